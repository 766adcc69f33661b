#include "account/module.h"

#include "account/account.h"
#include "config/app_config.h"
#include "platform/app.h"

namespace quorvane_desktop::account {

void install(platform::App& app, const SetupInputs& inputs)
{
    auto account = std::make_shared<Account>();
    account->site = std::string(config::website_base);
    account->service = std::string(config::identifier);
    account->enabled = inputs.config.account != false;
    account->status = account->enabled ? "unknown" : "off";
    app.manage(account);
}

} // namespace quorvane_desktop::account
