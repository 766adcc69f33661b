#include "main/run_shell.h"

#include "config/app_config.h"
#include "files/delivery.h"
#include "main/dispatch.h"
#include "main/setup.h"
#include "platform/base/startup_trace.h"
#include "platform/secret/secret_store.h"
#include "platform/threads/main_thread.h"
#include "platform/updater/install.h"
#include "platform/web/app.h"
#include "protocol/scheme_handler.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/resource.h>

namespace quorvane_desktop {

namespace {

// A desktop session's soft limit of 1,024 descriptors is soon reached by a busy page and the endpoint's clients
// together; the hard limit is the process's to take.
void raise_descriptor_limit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

// The build-time application context: fixed values, made once before the application is built.
struct AppContext {
    std::string identifier;
    std::string product_name;
    std::string version;
};

AppContext build_context()
{
    return AppContext { std::string(config::identifier), std::string(config::product_name),
        std::string(config::version) };
}

void* context_thread_body(void* out) noexcept
{
    *static_cast<AppContext*>(out) = build_context();
    return nullptr;
}

AppContext make_context_on_own_thread()
{
    AppContext context;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack_size);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, context_thread_body, &context);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        platform::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    pthread_join(thread, nullptr);
    return context;
}

} // namespace

bool is_main_label(const char* label, unsigned long length)
{
    return length == 4 && std::memcmp(label, "main", 4) == 0;
}

platform::AppOptions shell_app_options()
{
    platform::AppOptions options;
    options.identifier = std::string(config::identifier);
    options.on_second_launch = files::on_second_launch;
    options.window_state_filter = [](std::string_view label) { return is_main_label(label.data(), label.size()); };
    options.scheme = "quorvane";
    options.scheme_handler = protocol::app_scheme_handler;
    options.invoke_handler = invoke_handler;
    options.setup = [](platform::App& app) { return setup_shell(app); };
    return options;
}

void run_shell(int argc, char** argv, ShellSeams seams)
{
    platform::trace_startup("main");
    raise_descriptor_limit();
    if (seams.credential_store_limit)
        platform::SecretStore::shared().set_time_limit(*seams.credential_store_limit);
    // A new tree that never came up gives way to the old one before anything of this one runs.
    const auto running = std::make_shared<platform::updater::RunningTree>(seams.updater);
    running->settle(argv);
    const AppContext context = make_context_on_own_thread();
    platform::trace_startup("context");
    auto options = shell_app_options();
    options.identifier = context.identifier;
    options.setup = [seams = std::move(seams)](platform::App& app) { return setup_shell(app, seams); };
    int exit_status = 0;
    {
        // The application goes before the process ends, so that its tasks are joined while every state exists.
        platform::App app(std::move(options));
        app.manage(running);
        auto status = app.run(argc, argv);
        if (!status)
            platform::fatal("Quorvane desktop shell failed to start: " + status.error());
        exit_status = *status;
    }
    // An installed update: the windows have saved their state and the threads are joined.
    running->exec_requested_restart(argv);
    std::exit(exit_status);
}

} // namespace quorvane_desktop
