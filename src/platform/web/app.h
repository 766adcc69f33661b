#pragma once

#include "platform/base/gobject.h"
#include "platform/base/result.h"
#include "platform/threads/clock.h"
#include "platform/threads/main_thread.h"
#include "platform/web/bridge/invocation.h"
#include "platform/web/scheme.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

typedef struct _GtkApplication GtkApplication;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitDownload WebKitDownload;
typedef struct _GApplication GApplication;
typedef struct _GApplicationCommandLine GApplicationCommandLine;

namespace quorvane_desktop::platform {

class Runtime;
class WebviewWindow;
class WindowState;

struct AppOptions {
    std::string identifier;
    // A later launch of the program: its arguments (program name first) and working folder. Main thread.
    std::function<void(class App&, std::vector<std::string> argv, std::string cwd)> on_second_launch;
    // Runs once on the main thread when the loop is ready, before any window exists.
    std::function<Result<void>(class App&)> setup;
    // The app's own URI scheme; the handler is called on the main thread and may respond from any thread.
    std::string scheme;
    std::function<void(class App&, SchemeRequest, SchemeResponder)> scheme_handler;
    // Page commands; returns false for an unknown command name (the page then hears "Command {} not found").
    std::function<bool(class App&, Invocation)> invoke_handler;
    // Windows whose size, place and modes are kept in ".window-state.json".
    std::function<bool(std::string_view label)> window_state_filter;
    // The time source of every timed rule; the steady clock unless a test gives its own.
    Clock* clock = nullptr;
};

// The running application: the GTK application, the shared web context, managed states and windows.
class App {
public:
    explicit App(AppOptions options);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Runs the loop; returns its exit status. A later launch hands its command line over and returns 0.
    // Fails before anything was built when the window layer cannot start.
    Result<int> run(int argc, char** argv);
    void quit();
    // Starts the application inside a process that runs the loop itself (the tests): no single-instance check,
    // arguments stand for the command line; the caller runs setup and spins the default main context.
    Result<void> start_embedded(std::vector<std::string> arguments = {});

    // Managed states: one shared instance per type, registered once, looked up from any thread.
    template <class T> void manage(std::shared_ptr<T> state)
    {
        std::lock_guard lock(m_states_mutex);
        m_states.emplace(std::type_index(typeid(T)), std::move(state));
    }
    template <class T> std::shared_ptr<T> try_state() const
    {
        std::lock_guard lock(m_states_mutex);
        auto it = m_states.find(std::type_index(typeid(T)));
        return it == m_states.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }
    // Ends the process with the missing-state report when T was never registered.
    template <class T> T& state() const
    {
        if (auto found = try_state<T>())
            return *found;
        state_missing(T::type_name);
    }
    [[noreturn]] static void state_missing(std::string_view type_name);

    // Windows by label; lookups work from any thread, the windows themselves are main-thread objects.
    std::shared_ptr<WebviewWindow> window(std::string_view label) const;
    std::vector<std::shared_ptr<WebviewWindow>> windows() const;

    Runtime& runtime() { return *m_runtime; }
    Clock& clock() const { return m_options.clock ? *m_options.clock : Clock::steady(); }
    WindowState& window_state() { return *m_window_state; }
    WebKitWebContext* web_context() const { return m_context.get(); }
    GtkApplication* gtk_app() const { return m_gtk_app.get(); }
    const AppOptions& options() const { return m_options; }
    // The first launch's own arguments (program name first) and working folder, as setup sees them.
    const std::vector<std::string>& arguments() const { return m_arguments; }

    // Runs hook first thing when the application goes, while every window and state still exists: for work of
    // its own that would otherwise outlive it. By then the runtime is stopping, so every wait that honours a stop
    // token has been cut short. Hooks run on the thread that destroys the application.
    void on_teardown(std::function<void()> hook);

    // Runs fn on the main thread with this application, unless the application is gone by then. Any thread.
    void post(std::function<void(App&)> fn);

    // Builds the window, registers it under its label, restores and follows its kept state when the window-state
    // filter names it, attaches the bridge unless its page commands are off, then loads and shows it. Main thread.
    // Fails when the label is taken.
    Result<std::shared_ptr<WebviewWindow>> open_window(const class WebviewWindowBuilder& builder);

    // Used by the bridge.
    void dispatch(Invocation invocation);

private:
    static int on_command_line(GApplication*, GApplicationCommandLine*, gpointer self) noexcept;
    static void on_startup(GApplication*, gpointer self) noexcept;
    static void on_shutdown(GApplication*, gpointer self) noexcept;
    void make_web_context();
    void connect(const char* signal, GCallback callback);
    void unregister_window(const WebviewWindow& window);
    void release_instance_name();
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) noexcept;

    // A later launch that arrived before setup had run, kept until it has.
    struct PendingLaunch {
        std::vector<std::string> argv;
        std::string cwd;
    };

    AppOptions m_options;
    GRef<GtkApplication> m_gtk_app;
    GRef<WebKitWebContext> m_context;
    std::unique_ptr<Runtime> m_runtime;
    std::unique_ptr<WindowState> m_window_state;
    bool m_setup_done = false;
    std::vector<std::string> m_arguments;
    std::vector<PendingLaunch> m_pending_launches;
    std::vector<std::function<void()>> m_teardown_hooks;
    std::vector<SignalConnection> m_signals;
    // One per download that waits for its destination; a connection whose download is gone is dropped.
    std::vector<SignalConnection> m_download_signals;
    // Lives exactly as long as the application, so that work posted to the main thread can tell whether it still
    // does; it is only touched on the main thread. Other threads copy the weak handle, which is never written.
    std::shared_ptr<App*> m_alive = std::make_shared<App*>(this);
    const std::weak_ptr<App*> m_alive_handle = m_alive;
    bool m_embedded = false;

    mutable std::mutex m_states_mutex;
    std::map<std::type_index, std::shared_ptr<void>> m_states;

    mutable std::mutex m_windows_mutex;
    std::map<std::string, std::shared_ptr<WebviewWindow>, std::less<>> m_windows;
};

} // namespace quorvane_desktop::platform
