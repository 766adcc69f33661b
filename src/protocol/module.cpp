/*
 * Stores a shared Site, made from the app folder and the configured site headers, in the app's
 * managed state.
 */
#include "protocol/module.h"

#include "platform/web/app.h"
#include "protocol/site.h"

namespace quorvane_desktop::protocol {

void install(platform::App& app, const SetupInputs& inputs)
{
    app.manage(std::make_shared<Site>(Site { inputs.app_folder, site_headers(inputs.config) }));
}

} // namespace quorvane_desktop::protocol
