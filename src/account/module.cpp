#include "account/module.h"

#include "account/account.h"
#include "account/sign_in.h"
#include "config/app_config.h"
#include "platform/ui/opener.h"
#include "platform/web/app.h"

#include <array>

namespace quorvane_desktop::account {

namespace {

// The account commands wait on the credential store and the website, so their bodies wait on the runtime's blocking
// pool: a slow website then holds up no other command.
template <class Body> Result<Answer> run_blocking(CommandContext& context, Body body)
{
    QV_TRY_ASSIGN(auto account, context.state<Account>("acct"));
    return Waiting([&app = context.app(), account = std::move(account), body = std::move(body)]() -> Result<Answer> {
        return body(app, *account);
    });
}

Result<Answer> status_answer(Result<std::string> status)
{
    QV_TRY_ASSIGN(auto text, std::move(status));
    return Answer(JsonText { std::move(text) });
}

Result<Answer> run_qv_account_status(CommandContext& context)
{
    return run_blocking(
        context, [](platform::App& app, Account& account) { return status_answer(qv_account_status(app, account)); });
}

Result<Answer> run_qv_account_sign_in(CommandContext& context)
{
    return run_blocking(context, [](platform::App& app, Account& account) {
        return status_answer(qv_account_sign_in(app, account, platform::open_url));
    });
}

Result<Answer> run_qv_account_cancel(CommandContext& context)
{
    return run_blocking(
        context, [](platform::App& app, Account& account) { return status_answer(qv_account_cancel(app, account)); });
}

Result<Answer> run_qv_account_sign_out(CommandContext& context)
{
    return run_blocking(
        context, [](platform::App& app, Account& account) { return status_answer(qv_account_sign_out(app, account)); });
}

Result<Answer> run_qv_account_open_device(CommandContext& context)
{
    return run_blocking(context, [](platform::App&, Account& account) -> Result<Answer> {
        QV_TRY(qv_account_open_device(account, platform::open_url));
        return Answer(nlohmann::json());
    });
}

constexpr std::array rows {
    CommandRow { "qv_account_status", CommandKind::async, run_qv_account_status },
    CommandRow { "qv_account_sign_in", CommandKind::async, run_qv_account_sign_in },
    CommandRow { "qv_account_cancel", CommandKind::async, run_qv_account_cancel },
    CommandRow { "qv_account_sign_out", CommandKind::async, run_qv_account_sign_out },
    CommandRow { "qv_account_open_device", CommandKind::async, run_qv_account_open_device },
};
static_assert(command_names_fit(rows));

} // namespace

std::span<const CommandRow> commands()
{
    return rows;
}

void install(platform::App& app, const SetupInputs& inputs)
{
    auto account = std::make_shared<Account>();
    account->site = std::string(config::website_base);
    account->service = std::string(config::identifier);
    const std::string name = inputs.config.name.empty() ? std::string(config::product_name) : inputs.config.name;
    account->client_name = device_label(name, host_sources_of_this_computer());
    account->enabled = inputs.config.account != false;
    account->current_status.state = account->enabled ? "unknown" : "off";
    app.manage(account);
    // A token poller runs on a thread of its own, which may outlive the application: from here on it only ends.
    app.on_teardown([account] {
        const std::lock_guard lock(account->sign_in_mutex);
        account->app_gone = true;
        next_sign_in_generation(*account);
    });
}

} // namespace quorvane_desktop::account
