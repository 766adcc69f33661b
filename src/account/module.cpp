#include "account/module.h"

#include "account/account.h"
#include "account/account_window.h"
#include "account/cloud.h"
#include "account/sign_in.h"
#include "config/app_config.h"
#include "platform/ui/opener.h"
#include "platform/ui/webview_window.h"
#include "platform/web/app.h"

#include <array>

namespace quorvane_desktop::account {

namespace {

// The account commands wait on the credential store and the website, so their bodies wait on the runtime's blocking
// pool: a slow website then holds up no other command. The page's cloud calls, which a page can start in any number
// and the website can hold, wait within the remote budget instead, so that they never take the threads the
// person's own commands need.
template <class Body>
Result<Answer> run_blocking(CommandContext& context, Body body, WaitBudget budget = WaitBudget::shared)
{
    QV_TRY_ASSIGN(auto account, context.state<Account>("acct"));
    return Waiting(
        [account = std::move(account), body = std::move(body)]() -> Result<Answer> { return body(*account); }, budget);
}

Result<Answer> status_answer(Result<std::string> status)
{
    QV_TRY_ASSIGN(auto text, std::move(status));
    return Answer(JsonText { std::move(text) });
}

Result<Answer> run_qv_account_status(CommandContext& context)
{
    return run_blocking(context, [](Account& account) { return status_answer(qv_account_status(account)); });
}

Result<Answer> run_qv_account_sign_in(CommandContext& context)
{
    return run_blocking(
        context, [](Account& account) { return status_answer(qv_account_sign_in(account, platform::open_url)); });
}

Result<Answer> run_qv_account_cancel(CommandContext& context)
{
    return run_blocking(context, [](Account& account) { return status_answer(qv_account_cancel(account)); });
}

Result<Answer> run_qv_account_sign_out(CommandContext& context)
{
    return run_blocking(context, [](Account& account) { return status_answer(qv_account_sign_out(account)); });
}

Result<Answer> run_qv_account_open_device(CommandContext& context)
{
    return run_blocking(context, [](Account& account) -> Result<Answer> {
        QV_TRY(qv_account_open_device(account, platform::open_url));
        return Answer(nlohmann::json());
    });
}

Result<Answer> run_qv_cloud_request(CommandContext& context)
{
    // The request's headers and body go with the job: the body stays in the page's sealed memory file, and a call
    // that carried JSON instead sends its text.
    const platform::Invocation& request = context.request();
    std::shared_ptr<platform::IncomingBytes> raw;
    std::string json_body;
    if (request.has_raw_body())
        raw = std::get<std::shared_ptr<platform::IncomingBytes>>(request.body);
    else
        json_body = json_call_body(std::get<nlohmann::json>(request.body));
    return run_blocking(
        context,
        [headers = request.headers, raw = std::move(raw), json_body = std::move(json_body)](
            Account& account) -> Result<Answer> {
            const auto body = raw
                ? raw->data()
                : std::span(reinterpret_cast<const std::uint8_t*>(json_body.data()), json_body.size());
            QV_TRY_ASSIGN(auto frame, qv_cloud_request(account, headers, body));
            return Answer(std::move(frame));
        },
        WaitBudget::remote);
}

Result<Answer> run_qv_account_window(CommandContext& context)
{
    QV_TRY_ASSIGN(auto account, context.state<Account>("acct"));
    QV_TRY(qv_account_window(context.app(), *account));
    return Answer(nullptr);
}

constexpr std::array rows {
    CommandRow { "qv_cloud_request", CommandKind::async, run_qv_cloud_request },
    CommandRow { "qv_account_window", CommandKind::sync, run_qv_account_window },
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
    AccountSettings settings;
    settings.site = std::string(config::website_base);
    settings.service = std::string(config::identifier);
    const std::string name = inputs.config.name.empty() ? std::string(config::product_name) : inputs.config.name;
    settings.client_name = device_label(name, host_sources_of_this_computer());
    settings.enabled = inputs.config.account != false;
    auto account = std::make_shared<Account>(std::move(settings), app.clock());
    // Every page window hears each status, in the order the state took them, on the main thread.
    account->set_status_sink([&app](const AccountStatus& status) {
        app.post([script = account_status_script(status)](platform::App& app) {
            for (const auto& window : app.windows())
                window->eval(script);
        });
    });
    app.manage(account);
    // The pollers reach the website and the store; they end, and are joined, before the application goes.
    app.on_teardown([account] { account->shut_down(); });
}

} // namespace quorvane_desktop::account
