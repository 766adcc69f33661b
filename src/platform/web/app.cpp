#include "platform/web/app.h"

#include "config/app_config.h"
#include "platform/base/gobject.h"
#include "platform/base/percent.h"
#include "platform/base/startup_trace.h"
#include "platform/fs/own_file.h"
#include "platform/fs/paths.h"
#include "platform/fs/read_file.h"
#include "platform/json/json.h"
#include "platform/threads/runtime.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/webview_window.h"
#include "platform/ui/window_state.h"
#include "platform/web/bridge/host.h"

#include <cerrno>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace quorvane_desktop::platform {

namespace {

// Set in a process whose working folder is gone. The folder a later start sends is then "/" (GLib's stand-in for a
// folder it cannot name), against which relative arguments would name other files than the person meant.
constexpr const char* no_working_folder_variable = "QUORVANE_DESKTOP_NO_WORKING_FOLDER";

bool working_folder_is_gone()
{
    std::string buffer(4096, '\0');
    while (!::getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE)
            return true;
        buffer.resize(buffer.size() * 2);
    }
    return false;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) noexcept
{
    auto* app = static_cast<App*>(data);
    SchemeRequest info;
    if (const char* method = webkit_uri_scheme_request_get_http_method(request))
        info.method = method;
    else
        info.method = "GET";
    if (const char* uri = webkit_uri_scheme_request_get_uri(request))
        info.uri = uri;
    if (const char* path = webkit_uri_scheme_request_get_path(request))
        info.path = path;
    app->options().scheme_handler(*app, std::move(info), SchemeResponder(request));
}

std::shared_ptr<WebviewWindow> window_of_view(const App& app, WebKitWebView* view)
{
    for (const auto& window : app.windows()) {
        if (window->web_view() == view)
            return window;
    }
    return nullptr;
}

gboolean on_decide_destination(WebKitDownload* download, char* suggested_name, gpointer data) noexcept
{
    auto* app = static_cast<App*>(data);
    auto window = window_of_view(*app, webkit_download_get_web_view(download));
    if (!window || !window->download_handler())
        return FALSE;
    // The download waits until its handler sets a destination or cancels it, which may be after a dialog.
    window->download_handler()(DownloadRequest(download, suggested_name ? suggested_name : "", window));
    return TRUE;
}

// The web engine's network process cannot fetch the app's own scheme, so it would fail such a download at once
// (a policy error, before any destination is asked). The shell takes it over: the person chooses where it goes as
// for any download, and the app content scheme's own reply is written there.
bool take_over_own_download(App& app, WebKitDownload* download)
{
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    if (!uri || app.options().scheme.empty() || !g_str_has_prefix(uri, (app.options().scheme + ":").c_str()))
        return false;
    webkit_download_cancel(download);
    auto window = window_of_view(app, webkit_download_get_web_view(download));
    g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
    if (!window || !window->download_handler() || !parsed)
        return true;
    SchemeRequest request { "GET", uri, g_uri_get_path(parsed) };
    const std::string_view path = request.path;
    std::string name(path.substr(path.rfind('/') + 1));
    if (auto decoded = percent_decode(name))
        name = platform::lossy_utf8(*decoded);
    // The name in the address is the page's choice and may be anything once decoded; DownloadRequest keeps only
    // its last component, and the dialog starts in the download folder. The chosen path counts as the download's
    // only once the app's own reply was written there.
    auto save = [&app, request = std::move(request)](std::string destination, std::function<void()> saved) {
        app.options().scheme_handler(
            app, request, SchemeResponder([destination, saved = std::move(saved)](SchemeReply reply) {
                if (reply.status != 200)
                    return;
                auto body
                    = reply.file ? read_opened_file(*reply.file) : std::optional<std::string>(std::move(reply.body));
                if (body && write_own_file(destination, *body) && saved)
                    saved();
            }));
    };
    window->download_handler()(DownloadRequest(std::move(name), window, std::move(save)));
    return true;
}

void set_default_icon()
{
    auto pixels = config::window_icon_rgba();
    auto icon = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8,
        config::icon_size, config::icon_size, config::icon_size * 4, nullptr, nullptr));
    gtk_window_set_default_icon(icon.get());
}

} // namespace

App::App(AppOptions options)
    : m_options(std::move(options))
{
}

App::~App()
{
    m_alive.reset();
    // Waits of tasks and jobs end early from here on, so neither the hooks nor the join below wait them out.
    if (m_runtime)
        m_runtime->request_stop();
    for (const auto& hook : m_teardown_hooks)
        hook();
    for (const auto& window : windows()) {
        if (window->gtk_window())
            gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
    }
    // Tasks and jobs reach the states through this application: they finish before any state goes. A job waiting
    // for the person is answered first.
    if (is_main_thread())
        dialogs::close_all();
    m_runtime.reset();
    m_download_signals.clear();
    m_signals.clear();
}

void App::post(std::function<void(App&)> fn)
{
    post_to_main([alive = m_alive_handle, fn = std::move(fn)] {
        if (auto app = alive.lock())
            fn(**app);
    });
}

void App::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) noexcept
{
    auto* app = static_cast<App*>(self);
    if (take_over_own_download(*app, download))
        return;
    std::erase_if(app->m_download_signals, [](const SignalConnection& signal) { return !signal.connected(); });
    app->m_download_signals.emplace_back(
        download, g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), app));
}

void App::on_teardown(std::function<void()> hook)
{
    m_teardown_hooks.push_back(std::move(hook));
}

void App::connect(const char* signal, GCallback callback)
{
    m_signals.emplace_back(m_gtk_app.get(), g_signal_connect(m_gtk_app.get(), signal, callback, this));
}

void App::state_missing(std::string_view type_name)
{
    fatal(std::string("state() called before manage() for ") + std::string(type_name));
}

Result<int> App::run(int argc, char** argv)
{
    init_main_thread();
    if (!gtk_init_check(nullptr, nullptr))
        return failure("cannot open display");
    trace_startup("gtk init");
    if (working_folder_is_gone())
        g_setenv(no_working_folder_variable, "1", TRUE);
    m_gtk_app = GRef<GtkApplication>::adopt(gtk_application_new(m_options.identifier.c_str(),
        GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_SEND_ENVIRONMENT)));
    connect("startup", G_CALLBACK(on_startup));
    connect("command-line", G_CALLBACK(on_command_line));
    connect("shutdown", G_CALLBACK(on_shutdown));
    // GLib reads options of its own from the command line ("--gapplication-service" turns the process into a bus
    // service without a window, so a later start would fail instead of handing over). The shell skips every
    // argument that begins with "-" anyway, so none reaches GLib.
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        if (i == 0 || argv[i][0] != '-')
            arguments.push_back(argv[i]);
    }
    arguments.push_back(nullptr);
    return g_application_run(G_APPLICATION(m_gtk_app.get()), int(arguments.size() - 1), arguments.data());
}

Result<void> App::start_embedded(std::vector<std::string> arguments)
{
    m_arguments = std::move(arguments);
    init_main_thread();
    if (!gtk_init_check(nullptr, nullptr))
        return failure("cannot open display");
    // Each embedded application gets an identifier of its own, so that several in one process never meet on the
    // session bus.
    static int embedded_count = 0;
    const std::string identifier
        = m_options.identifier + ".embedded" + std::to_string(getpid()) + "_" + std::to_string(++embedded_count);
    m_gtk_app = GRef<GtkApplication>::adopt(gtk_application_new(identifier.c_str(), G_APPLICATION_NON_UNIQUE));
    m_embedded = true;
    connect("startup", G_CALLBACK(on_startup));
    GUniqueOut<GError> error;
    if (!g_application_register(G_APPLICATION(m_gtk_app.get()), nullptr, error.out()))
        return failure(error ? error->message : "the application cannot be registered");
    m_setup_done = true;
    return {};
}

void App::quit()
{
    if (m_gtk_app)
        g_application_quit(G_APPLICATION(m_gtk_app.get()));
}

void App::on_startup(GApplication*, gpointer self) noexcept
{
    // Only the first instance starts up; a later launch only hands over its command line.
    auto* app = static_cast<App*>(self);
    trace_startup("startup");
    // The web context first: making it is most of the work here, and the sooner the first web view can follow,
    // the sooner WebKit's processes are on their way.
    app->make_web_context();
    trace_startup("web context");
    app->m_runtime = std::make_unique<Runtime>();
    auto config_dir = paths::user_config_dir();
    app->m_window_state
        = std::make_unique<WindowState>(config_dir ? std::optional(*config_dir / ".window-state.json") : std::nullopt,
            app->m_options.window_state_filter);
    set_default_icon();
    trace_startup("runtime, window state and icon");
}

void App::on_shutdown(GApplication*, gpointer self) noexcept
{
    auto* app = static_cast<App*>(self);
    if (app->m_window_state)
        (void)app->m_window_state->save();
}

int App::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self) noexcept
{
    auto* app = static_cast<App*>(self);
    if (g_application_command_line_get_is_remote(command_line)) {
        PendingLaunch launch;
        int argc = 0;
        gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
        for (int i = 0; i < argc; ++i)
            launch.argv.emplace_back(argv[i]);
        g_strfreev(argv);
        const char* cwd = g_application_command_line_get_cwd(command_line);
        if (cwd && !g_application_command_line_getenv(command_line, no_working_folder_variable))
            launch.cwd = cwd;
        if (!app->m_setup_done) {
            app->m_pending_launches.push_back(std::move(launch));
            return 0;
        }
        if (app->m_options.on_second_launch)
            app->m_options.on_second_launch(*app, std::move(launch.argv), std::move(launch.cwd));
        return 0;
    }

    if (app->m_setup_done)
        return 0;
    // The marker speaks of this start only, not of the programs this process starts later.
    g_unsetenv(no_working_folder_variable);
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    for (int i = 0; i < argc; ++i)
        app->m_arguments.emplace_back(argv[i]);
    g_strfreev(argv);
    app->m_setup_done = true;
    trace_startup("command line");
    if (app->m_options.setup) {
        auto result = app->m_options.setup(*app);
        if (!result)
            fatal("Failed to setup app: " + result.error());
    }
    for (auto& launch : std::exchange(app->m_pending_launches, {})) {
        if (app->m_options.on_second_launch)
            app->m_options.on_second_launch(*app, std::move(launch.argv), std::move(launch.cwd));
    }
    return 0;
}

void App::make_web_context()
{
    auto data_dir = paths::user_data_dir();
    auto cache_dir = paths::user_cache_dir();
    auto data = GRef<WebKitWebsiteDataManager>::adopt(
        webkit_website_data_manager_new("base-data-directory", data_dir ? (*data_dir / "webkit").c_str() : nullptr,
            "base-cache-directory", cache_dir ? (*cache_dir / "webkit").c_str() : nullptr, nullptr));
    m_context = GRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data.get()));

    webkit_web_context_set_sandbox_enabled(m_context.get(), TRUE);
    m_signals.emplace_back(
        m_context.get(), g_signal_connect(m_context.get(), "download-started", G_CALLBACK(on_download_started), this));
    if (auto extensions = paths::web_extensions_dir())
        bridge::configure_web_context(m_context.get(), *extensions);

    if (!m_options.scheme.empty() && m_options.scheme_handler) {
        webkit_web_context_register_uri_scheme(
            m_context.get(), m_options.scheme.c_str(), on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context.get());
        webkit_security_manager_register_uri_scheme_as_secure(security, m_options.scheme.c_str());
    }
}

std::shared_ptr<WebviewWindow> App::window(std::string_view label) const
{
    std::lock_guard lock(m_windows_mutex);
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<WebviewWindow>> App::windows() const
{
    std::lock_guard lock(m_windows_mutex);
    std::vector<std::shared_ptr<WebviewWindow>> all;
    for (const auto& [label, window] : m_windows)
        all.push_back(window);
    return all;
}

Result<std::shared_ptr<WebviewWindow>> App::open_window(const WebviewWindowBuilder& builder)
{
    assert_main_thread();
    if (window(builder.label()))
        return failure("a window with label `" + builder.label() + "` already exists");
    auto built
        = builder.build(m_context.get(), m_gtk_app.get(), [this](WebviewWindow& gone) { unregister_window(gone); });
    trace_startup("window built");
    {
        std::lock_guard lock(m_windows_mutex);
        m_windows.emplace(built->label(), built);
    }
    m_window_state->restore(*built);
    m_window_state->follow(*built);
    if (!builder.is_related())
        bridge::admit(built->web_view(), builder.main_frame_scripts(),
            builder.page_commands() ? bridge::Invoke::defined : bridge::Invoke::absent);
    if (builder.page_commands())
        bridge::attach(*this, built);
    built->start();
    trace_startup("window started");
    return built;
}

void App::unregister_window(const WebviewWindow& window)
{
    std::shared_ptr<WebviewWindow> last;
    {
        std::lock_guard lock(m_windows_mutex);
        auto it = m_windows.find(window.label());
        if (it != m_windows.end() && it->second.get() == &window) {
            last = std::move(it->second);
            m_windows.erase(it);
        }
        if (!last || !m_windows.empty())
            return;
    }
    release_instance_name();
    if (m_embedded)
        return;
    // The loop ends with the last window, so the work in flight is cut short from here on rather than once the
    // application goes. Quitting outright also spares the run its last pass over whatever is still queued, which
    // is only answers and pushes for pages that are gone.
    if (m_runtime)
        m_runtime->request_stop();
    quit();
}

void App::release_instance_name()
{
    // With its last window the application is on its way out, which may take a moment while work in flight is cut
    // short. A start in that moment must become the new first instance rather than hand its command line to this
    // one, which would never open a window for it.
    if (m_embedded || !m_gtk_app)
        return;
    GApplication* application = G_APPLICATION(m_gtk_app.get());
    GDBusConnection* bus = g_application_get_dbus_connection(application);
    if (!bus || !g_application_get_is_registered(application) || g_application_get_is_remote(application))
        return;
    GUniqueOut<GError> error;
    GRef<GVariant>::adopt(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", g_application_get_application_id(application)),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, error.out()));
}

void App::dispatch(Invocation invocation)
{
    auto responder = invocation.responder;
    std::string name = invocation.command;
    if (!m_options.invoke_handler || !m_options.invoke_handler(*this, std::move(invocation)))
        responder.error("Command " + name + " not found");
}

} // namespace quorvane_desktop::platform
