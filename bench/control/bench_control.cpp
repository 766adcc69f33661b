// The control endpoint's relay round trip (client -> shell -> hub page -> shell -> client) against the same client
// hitting two loopback libsoup servers on threads of their own: one that answers at once, and the relay's floor, one
// whose handler waits for one round trip with a page in a real web view (a script message with a reply) before it
// answers. The shell runs in this process, as start-up builds it, on a hub page that answers every message at once;
// clients keep one connection each.

#include "control/control.h"
#include "control/relay.h"
#include "main/run_shell.h"
#include "main/setup.h"
#include "platform/net/http_server.h"
#include "platform/threads/main_thread.h"
#include "platform/ui/webview_window.h"
#include "platform/web/app.h"
#include "support/http_probe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <deque>
#include <filesystem>
#include <fstream>
#include <glib.h>
#include <gtk/gtk.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include <webkit2/webkit2.h>

using namespace quorvane_desktop;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* hub_page = R"(<!doctype html><title>bench hub</title><script>
window.quorvaneDesktop.control.onRequest((message, session, reply) =>
  reply({ jsonrpc: '2.0', id: message.id, result: {} }));
</script>)";
constexpr const char* message = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr const char* answer = R"({"id":1,"jsonrpc":"2.0","result":{}})";

size_t keep(char* data, size_t size, size_t count, void* body)
{
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// One client with one kept-alive connection.
class Client {
public:
    Client(const std::string& url, const std::string& token)
        : m_curl(curl_easy_init())
    {
        m_headers = curl_slist_append(m_headers, ("Authorization: Bearer " + token).c_str());
        m_headers = curl_slist_append(m_headers, "Content-Type: application/json");
        m_headers = curl_slist_append(m_headers, "X-Quorvane-Session: bench");
        m_headers = curl_slist_append(m_headers, "Expect:");
        curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, message);
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, keep);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &m_body);
        curl_easy_setopt(m_curl, CURLOPT_TCP_NODELAY, 1L);
    }
    ~Client()
    {
        curl_slist_free_all(m_headers);
        curl_easy_cleanup(m_curl);
    }

    // The round trip in microseconds, or -1 when the answer was not the expected one.
    double once()
    {
        m_body.clear();
        const auto start = Clock::now();
        const CURLcode code = curl_easy_perform(m_curl);
        const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        long status = 0;
        curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
        if (code != CURLE_OK || status != 200 || m_body != answer)
            return -1;
        return took;
    }

private:
    CURL* m_curl;
    curl_slist* m_headers = nullptr;
    std::string m_body;
};

struct Figures {
    double median_us = 0;
    double p99_us = 0;
    double first_us = 0;
    double rps = 0;
    int failures = 0;
};

double quantile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(q * double(values.size())))];
}

// clients threads send per_client requests each, one after the other.
Figures measure(const std::string& url, const std::string& token, int clients, int per_client)
{
    std::vector<std::vector<double>> times(static_cast<std::size_t>(clients));
    std::vector<double> first(static_cast<std::size_t>(clients));
    std::atomic<int> failures { 0 };
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Client client(url, token);
            for (int i = 0; i < per_client; ++i) {
                const double took = client.once();
                if (took < 0)
                    ++failures;
                else if (i == 0)
                    first[std::size_t(c)] = took;
                else
                    times[std::size_t(c)].push_back(took);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& list : times)
        all.insert(all.end(), list.begin(), list.end());
    Figures figures;
    figures.failures = failures;
    if (!all.empty()) {
        figures.median_us = quantile(all, 0.5);
        figures.p99_us = quantile(all, 0.99);
    }
    figures.first_us = quantile(first, 0.5);
    figures.rps = double(clients) * per_client / seconds;
    return figures;
}

// Runs work on a thread of its own while the main loop keeps turning, and hands back its result.
template <class F> auto off_main(F work)
{
    using R = decltype(work());
    std::optional<R> result;
    std::atomic<bool> done { false };
    std::thread worker([&] {
        result = work();
        done = true;
        g_main_context_wakeup(nullptr);
    });
    while (!done)
        g_main_context_iteration(nullptr, TRUE);
    worker.join();
    return *result;
}

// The floor's page: lanes of script messages, each always waiting for its reply. A reply the shell side returns is
// the page's half of one round trip; the lane's next message, sent at once, is the other half.
constexpr const char* floor_page = R"(<!doctype html><title>bench floor</title><script>
for (let lane = 0; lane < 64; lane++)
  (async () => { for (;;) await window.webkit.messageHandlers.floor.postMessage(lane); })();
</script>)";

// The floor's server side: a request takes a lane's waiting reply and is answered when that lane's next message
// comes. Touched on the main thread only, but for the HTTP server's handler, which only posts there.
class PageFloor {
public:
    explicit PageFloor(WebKitWebContext* context)
    {
        m_content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(m_content, "floor", nullptr);
        g_signal_connect(m_content, "script-message-with-reply-received::floor", G_CALLBACK(on_message), this);
        m_view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", m_content, nullptr));
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        gtk_widget_show_all(m_window);
        webkit_web_view_load_html(m_view, floor_page, nullptr);
    }
    ~PageFloor()
    {
        for (auto& [reply, answer] : m_held) {
            webkit_script_message_reply_unref(reply);
            g_object_unref(answer);
        }
        gtk_widget_destroy(m_window);
        g_object_unref(m_content);
    }

    bool ready() const { return m_held.size() >= 64; }

    // Main thread.
    void take(std::shared_ptr<platform::HttpExchange> exchange)
    {
        if (m_held.empty()) {
            m_waiting.push_back(std::move(exchange));
            return;
        }
        auto [reply, answer] = m_held.front();
        m_held.pop_front();
        send(reply, answer, std::move(exchange));
    }

private:
    using Held = std::pair<WebKitScriptMessageReply*, JSCValue*>;

    void send(WebKitScriptMessageReply* reply, JSCValue* answer, std::shared_ptr<platform::HttpExchange> exchange)
    {
        const int lane = int(jsc_value_to_int32(answer));
        m_owed[std::size_t(lane)] = std::move(exchange);
        webkit_script_message_reply_return_value(reply, answer);
        webkit_script_message_reply_unref(reply);
        g_object_unref(answer);
    }

    static gboolean on_message(
        WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) noexcept
    {
        auto& floor = *static_cast<PageFloor*>(data);
        const int lane = jsc_value_is_number(value) ? int(jsc_value_to_int32(value)) : -1;
        if (lane < 0 || lane >= 64)
            return FALSE;
        if (auto owed = std::move(floor.m_owed[std::size_t(lane)])) {
            owed->respond(platform::HttpReply {
                .status = 200, .headers = { { "Content-Type", "application/json" } }, .body = std::string(answer) });
        }
        // The lane's number, made in the message's own context, is the reply's value.
        JSCValue* number = jsc_value_new_number(jsc_value_get_context(value), lane);
        webkit_script_message_reply_ref(reply);
        if (!floor.m_waiting.empty()) {
            auto next = std::move(floor.m_waiting.front());
            floor.m_waiting.pop_front();
            floor.send(reply, number, std::move(next));
        } else {
            floor.m_held.emplace_back(reply, number);
        }
        return TRUE;
    }

    WebKitUserContentManager* m_content;
    WebKitWebView* m_view;
    GtkWidget* m_window;
    std::deque<Held> m_held;
    std::deque<std::shared_ptr<platform::HttpExchange>> m_waiting;
    std::shared_ptr<platform::HttpExchange> m_owed[64];
};

void print_row(const char* name, const Figures& f)
{
    std::printf("%-28s median_us=%8.1f p99_us=%8.1f first_us=%8.1f rps=%8.0f failures=%d\n", name, f.median_us,
        f.p99_us, f.first_us, f.rps, f.failures);
}

} // namespace

int main(int argc, char** argv)
{
    const int per_client = argc > 1 ? std::atoi(argv[1]) : 2000;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    char pattern[] = "/tmp/qv-bench-control-XXXXXX";
    const fs::path site = ::mkdtemp(pattern);
    fs::create_directories(site / "app");
    std::ofstream(site / "app" / "index.html") << hub_page;
    std::ofstream(site / "shell.json") << R"({"suite": true})";
    ::setenv("QUORVANE_DESKTOP_ROOT", (site / "app").c_str(), 1);

    auto app = std::make_unique<platform::App>(shell_app_options());
    if (auto started = app->start_embedded({ "velbrook" }); !started) {
        std::fprintf(stderr, "the shell did not start: %s\n", started.error().c_str());
        return 1;
    }
    if (auto setup = setup_shell(*app); !setup) {
        std::fprintf(stderr, "setup failed: %s\n", setup.error().c_str());
        return 1;
    }
    auto hub = app->window("main");
    bool loaded = false;
    g_signal_connect(hub->web_view(), "load-changed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
            if (event == WEBKIT_LOAD_FINISHED)
                *static_cast<bool*>(done) = true;
        }),
        &loaded);
    while (!loaded)
        g_main_context_iteration(nullptr, TRUE);

    auto control = app->try_state<control::Control>();
    auto status = control->start(control::hub_window_link(*app, control)).get();
    if (!status) {
        std::fprintf(stderr, "the endpoint did not start: %s\n", status.error().c_str());
        return 1;
    }
    const std::string token = (*status)["token"];
    const std::string url = "http://127.0.0.1:" + std::to_string(int((*status)["port"])) + "/control";

    // The baseline: the same client against a libsoup server on its own thread that answers at once.
    auto listener = platform::listen_on_loopback(0);
    auto baseline = platform::HttpServer::create(std::move(*listener),
        platform::HttpServerOptions { .on_request = [](std::shared_ptr<platform::HttpExchange> exchange) {
            exchange->respond(platform::HttpReply {
                .status = 200, .headers = { { "Content-Type", "application/json" } }, .body = std::string(answer) });
        } });
    const std::string baseline_url = "http://127.0.0.1:" + std::to_string((*baseline)->port()) + "/control";

    // The floor: a libsoup server on its own thread whose handler waits for one page round trip before it answers.
    auto floor_page_side = std::make_unique<PageFloor>(app->web_context());
    PageFloor& floor = *floor_page_side;
    while (!floor.ready())
        g_main_context_iteration(nullptr, TRUE);
    auto floor_listener = platform::listen_on_loopback(0);
    auto floor_server = platform::HttpServer::create(std::move(*floor_listener),
        platform::HttpServerOptions { .on_request = [&floor](std::shared_ptr<platform::HttpExchange> exchange) {
            platform::post_to_main(
                [&floor, exchange = std::move(exchange)]() mutable { floor.take(std::move(exchange)); });
        } });
    const std::string floor_url = "http://127.0.0.1:" + std::to_string((*floor_server)->port()) + "/control";

    std::vector<std::pair<std::string, Figures>> rows;
    const std::pair<const char*, const std::string*> sides[]
        = { { "shell", &url }, { "baseline", &baseline_url }, { "floor", &floor_url } };
    for (int round = 0; round < 2; ++round) {
        // The order of the sides turns each round, so that none always meets a warmer machine.
        for (int turn = 0; turn < 3; ++turn) {
            const auto& [side, target] = sides[(turn + 2 * round) % 3];
            for (int clients : { 1, 16 }) {
                const int count = clients == 1 ? per_client : per_client / 4;
                auto figures = off_main([&] { return measure(*target, token, clients, count); });
                rows.emplace_back(
                    std::string(side) + " clients=" + std::to_string(clients) + " round=" + std::to_string(round),
                    figures);
            }
        }
    }
    auto finish = [&](int status) {
        control->shut_down();
        baseline->reset();
        floor_server->reset();
        floor_page_side.reset();
        app.reset();
        fs::remove_all(site);
        return status;
    };
    for (const auto& [name, figures] : rows)
        print_row(name.c_str(), figures);
    // Failed requests leave no figures to give: the benchmark cannot run.
    for (const auto& [name, figures] : rows) {
        if (figures.failures) {
            std::fprintf(stderr, "%s: %d requests failed\n", name.c_str(), figures.failures);
            return finish(1);
        }
    }

    auto pick = [&](const std::string& side, int clients) {
        std::vector<Figures> found;
        for (const auto& [name, figures] : rows) {
            if (name.starts_with(side + " clients=" + std::to_string(clients) + " "))
                found.push_back(figures);
        }
        // The better of the two rounds of each side: the machine is shared, so the quieter round counts.
        return *std::min_element(
            found.begin(), found.end(), [](const Figures& a, const Figures& b) { return a.median_us < b.median_us; });
    };
    const Figures shell_1 = pick("shell", 1);
    const Figures base_1 = pick("baseline", 1);
    const Figures shell_16 = pick("shell", 16);
    const Figures floor_1 = pick("floor", 1);

    // Idle connections: the shell's threads with none and with 500 open at once.
    for (int i = 0; i < 50; ++i)
        g_main_context_iteration(nullptr, FALSE);
    const int threads_at_0 = testkit::thread_count();
    std::vector<testkit::IdleConnection> idle;
    for (int i = 0; i < 500; ++i)
        idle.emplace_back(std::uint16_t(int((*status)["port"])));
    const auto settle = Clock::now();
    while (Clock::now() - settle < std::chrono::milliseconds(500))
        g_main_context_iteration(nullptr, FALSE);
    const int threads_at_500 = testkit::thread_count();
    auto still = off_main([&] { return measure(url, token, 1, 50); });
    idle.clear();

    double load[3] = {};
    ::getloadavg(load, 3);
    std::printf("threads: at_0=%d at_500=%d; with 500 idle connections open a request took median_us=%.1f "
                "(failures=%d)\n",
        threads_at_0, threads_at_500, still.median_us, still.failures);
    std::printf("load average: %.2f %.2f %.2f on %u cores (shared machine)\n", load[0], load[1], load[2],
        std::thread::hardware_concurrency());
    std::printf("control: rtt_ratio=%.2f rtt_vs_floor=%.2f p99_ms=%.2f rps_16=%.0f threads_at_500=%d\n",
        shell_1.median_us / base_1.median_us, shell_1.median_us / floor_1.median_us, shell_16.p99_us / 1000.0,
        shell_16.rps, threads_at_500 - threads_at_0);

    return finish(0);
}
