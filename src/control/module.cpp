#include "control/module.h"

#include "control/control.h"
#include "platform/web/app.h"

namespace quorvane_desktop::control {

void install(platform::App& app, const SetupInputs&)
{
    app.manage(std::make_shared<Control>());
}

} // namespace quorvane_desktop::control
