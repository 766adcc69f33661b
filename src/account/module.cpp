#include "account/module.h"

#include "account/account.h"
#include "account/sign_in.h"
#include "config/app_config.h"
#include "platform/threads/runtime.h"
#include "platform/ui/opener.h"
#include "platform/web/app.h"

#include <array>

namespace quorvane_desktop::account {

namespace {

// The account commands wait on the credential store and the website, so their bodies leave the runtime's workers
// for its blocking pool: a slow website then holds up no other command.
template <class Body> Result<Answer> run_blocking(CommandContext& context, Body body)
{
    QV_TRY_ASSIGN(auto account, context.state<Account>("acct"));
    platform::App& app = context.app();
    app.runtime().spawn_blocking([&app, account, body = std::move(body), responder = context.defer()]() mutable {
        body(app, *account, responder);
    });
    return Answer(nullptr);
}

void answer_status(platform::Responder& responder, Result<std::string> result)
{
    if (result)
        responder.json(std::move(*result));
    else
        responder.error(std::move(result.error()));
}

Result<Answer> run_qv_account_status(CommandContext& context)
{
    return run_blocking(context, [](platform::App& app, Account& account, platform::Responder& responder) {
        answer_status(responder, qv_account_status(app, account));
    });
}

Result<Answer> run_qv_account_sign_in(CommandContext& context)
{
    return run_blocking(context, [](platform::App& app, Account& account, platform::Responder& responder) {
        answer_status(responder, qv_account_sign_in(app, account, platform::open_url));
    });
}

Result<Answer> run_qv_account_cancel(CommandContext& context)
{
    return run_blocking(context, [](platform::App& app, Account& account, platform::Responder& responder) {
        answer_status(responder, qv_account_cancel(app, account));
    });
}

Result<Answer> run_qv_account_sign_out(CommandContext& context)
{
    return run_blocking(context, [](platform::App& app, Account& account, platform::Responder& responder) {
        answer_status(responder, qv_account_sign_out(app, account));
    });
}

Result<Answer> run_qv_account_open_device(CommandContext& context)
{
    return run_blocking(context, [](platform::App&, Account& account, platform::Responder& responder) {
        auto opened = qv_account_open_device(account, platform::open_url);
        if (opened)
            responder.null();
        else
            responder.error(std::move(opened.error()));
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
