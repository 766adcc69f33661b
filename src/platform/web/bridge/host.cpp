#include "platform/web/bridge/host.h"

#include "platform/base/gobject.h"
#include "platform/base/memfd.h"
#include "platform/json/json.h"
#include "platform/threads/main_thread.h"
#include "platform/ui/webview_window.h"
#include "platform/web/app.h"
#include "platform/web/bridge/wire.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <gio/gunixfdlist.h>
#include <optional>
#include <webkit2/webkit2.h>

namespace quorvane_desktop::platform::bridge {

namespace {

// GVariant texts must be valid UTF-8 without U+0000.
std::string variant_text(std::string text)
{
    if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) {
        text = platform::lossy_utf8(text);
        for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at))
            text.replace(at, 1, "\xEF\xBF\xBD");
    }
    return text;
}

GVariant* reply_parameters(wire::Kind kind, const std::string& text, std::uint64_t size)
{
    return g_variant_new(wire::reply_type, static_cast<guint32>(kind), text.c_str(), static_cast<guint64>(size));
}

// The answer of most commands, made once: building the same small variant for every reply shows in a round trip.
GVariant* null_reply_parameters()
{
    static GVariant* const parameters = g_variant_ref_sink(reply_parameters(wire::Kind::json, "null", 0));
    return parameters;
}

WebKitUserMessage* make_reply(wire::Kind kind, const std::string& text, int fd, std::size_t size)
{
    if (kind == wire::Kind::json && text == "null")
        return webkit_user_message_new(wire::reply_name, null_reply_parameters());
    if (kind != wire::Kind::bytes || size == 0)
        return webkit_user_message_new(wire::reply_name, reply_parameters(kind, text, size));
    const auto fds = GRef<GUnixFDList>::adopt(g_unix_fd_list_new());
    if (fd < 0 || g_unix_fd_list_append(fds.get(), fd, nullptr) < 0) {
        return webkit_user_message_new(
            wire::reply_name, reply_parameters(wire::Kind::error, "the answer's bytes cannot be sent", 0));
    }
    return webkit_user_message_new_with_fd_list(wire::reply_name, reply_parameters(kind, text, size), fds.get());
}

// Replies to one page message. The reply itself is always sent on the main thread, and the message is released
// there too; a channel that goes away unanswered still answers, so that no page promise waits forever.
class MessageChannel final : public Responder::Channel {
public:
    MessageChannel(WebKitWebView* view, WebKitUserMessage* message)
        : m_message(GRef<WebKitUserMessage>::retain(message))
    {
        g_weak_ref_init(&m_view, view);
    }

    ~MessageChannel() override
    {
        if (!m_sent.exchange(true))
            post(wire::Kind::error, "the command ended without an answer", -1, 0);
        g_weak_ref_clear(&m_view);
        // The last reference goes with the task, after it ran on the main thread.
        if (!is_main_thread())
            post_to_main([message = std::move(m_message)] {});
    }

    MessageChannel(const MessageChannel&) = delete;
    MessageChannel& operator=(const MessageChannel&) = delete;

    void send_json(std::string json_text) override
    {
        if (!m_sent.exchange(true))
            post(wire::Kind::json, variant_text(std::move(json_text)), -1, 0);
    }

    void send_error(std::string text) override
    {
        if (!m_sent.exchange(true))
            post(wire::Kind::error, variant_text(std::move(text)), -1, 0);
    }

    void send_bytes(OutgoingBytes bytes) override
    {
        if (m_sent.exchange(true))
            return;
        // Copying an owned buffer into a memory file happens here, on the answering thread, not on the main one.
        std::size_t size = bytes.size();
        int fd = size > 0 ? bytes.release_fd() : -1;
        if (size > 0 && fd < 0) {
            post(wire::Kind::error, "the answer's bytes cannot be sent", -1, 0);
            return;
        }
        post(wire::Kind::bytes, std::string(), fd, size);
    }

private:
    void post(wire::Kind kind, std::string text, int fd, std::size_t size)
    {
        GWeakRef* view = &m_view;
        // The weak reference dies with this channel; take the view (if still there) now that it is needed.
        // The references go with the task, after it ran on the main thread.
        auto held = GRef<WebKitWebView>::adopt(static_cast<WebKitWebView*>(g_weak_ref_get(view)));
        auto send = [kind, text = std::move(text), fd, size, held = std::move(held), message = m_message] {
            UniqueFd owned(fd);
            // A view that is gone, or being destroyed, takes no answer.
            if (held && !gtk_widget_in_destruction(GTK_WIDGET(held.get())))
                webkit_user_message_send_reply(message.get(), make_reply(kind, text, owned.get(), size));
        };
        // An answer given on the main thread (every synchronous command's) goes out at once.
        if (is_main_thread())
            send();
        else
            post_to_main(std::move(send));
    }

    GWeakRef m_view;
    GRef<WebKitUserMessage> m_message;
    std::atomic<bool> m_sent { false };
};

// A JSON argument this long or longer is parsed on a worker thread, not on the main one: a page may send any size,
// and parsing a few hundred megabytes takes seconds, for which every window would stand still.
constexpr std::size_t parse_aside_from = 1024 * 1024;

// One command of a view on its way to the dispatcher. Commands reach it in the order the view sent them, so a
// command behind one whose argument is still being parsed waits for it.
struct Arrival {
    explicit Arrival(WebKitUserMessage* page_message)
        : message(GRef<WebKitUserMessage>::retain(page_message))
    {
    }
    Arrival(const Arrival&) = delete;
    Arrival& operator=(const Arrival&) = delete;

    GRef<WebKitUserMessage> message;
    Invocation invocation;
    // The argument's text while it is parsed aside; it lives in the message's parameters, which never change.
    const char* json_text = nullptr;
    std::atomic<bool> parsed { true };
    std::optional<std::string> refusal;
};

struct ViewBridge {
    ViewBridge() { g_weak_ref_init(&view, nullptr); }
    ~ViewBridge() { g_weak_ref_clear(&view); }
    ViewBridge(const ViewBridge&) = delete;
    ViewBridge& operator=(const ViewBridge&) = delete;

    std::weak_ptr<WebviewWindow> window;
    bool has_window = false;
    Dispatch dispatch;
    GWeakRef view;
    bool gone = false;
    std::deque<std::shared_ptr<Arrival>> waiting;
};

void reply_error(WebKitUserMessage* message, const char* text)
{
    webkit_user_message_send_reply(
        message, webkit_user_message_new(wire::reply_name, reply_parameters(wire::Kind::error, text, 0)));
}

void hand_over(ViewBridge& bridge, WebKitWebView* view, Arrival& arrival)
{
    if (arrival.refusal) {
        reply_error(arrival.message.get(), arrival.refusal->c_str());
        return;
    }
    Invocation& invocation = arrival.invocation;
    if (bridge.has_window) {
        invocation.window = bridge.window.lock();
        if (!invocation.window) {
            reply_error(arrival.message.get(), "the window is gone");
            return;
        }
    }
    try {
        invocation.responder = Responder(std::make_shared<MessageChannel>(view, arrival.message.get()));
        bridge.dispatch(std::move(invocation));
    } catch (const std::exception& error) {
        // The responder went out of scope unanswered and has answered the page already.
        std::fprintf(stderr, "page command failed: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "page command failed\n");
    }
}

// Hands the view's commands over in order, as far as their arguments are parsed.
void hand_over_ready(const std::shared_ptr<ViewBridge>& bridge)
{
    const auto view = GRef<WebKitWebView>::adopt(static_cast<WebKitWebView*>(g_weak_ref_get(&bridge->view)));
    while (!bridge->waiting.empty() && bridge->waiting.front()->parsed.load()) {
        std::shared_ptr<Arrival> next = std::move(bridge->waiting.front());
        bridge->waiting.pop_front();
        if (view && !bridge->gone)
            hand_over(*bridge, view.get(), *next);
    }
}

struct AsideParse {
    std::shared_ptr<ViewBridge> bridge;
    std::shared_ptr<Arrival> arrival;
};

void parse_aside(gpointer data, gpointer) noexcept
{
    std::unique_ptr<AsideParse> job(static_cast<AsideParse*>(data));
    Arrival& arrival = *job->arrival;
    try {
        auto body = parse_json_body(arrival.json_text);
        if (!body) {
            arrival.refusal = body.error();
        } else {
            arrival.invocation.body = std::move(body->value);
            if (body->has_duplicate_member)
                arrival.invocation.json_text = arrival.json_text;
        }
    } catch (...) {
        arrival.refusal = "out of memory for the argument";
    }
    // The view's queue holds the command until it is handed over, on the main thread, where its message must be let
    // go; this thread lets go of it first and touches it no more once it is marked parsed.
    job->arrival.reset();
    arrival.parsed.store(true);
    post_to_main([bridge = std::move(job->bridge)] { hand_over_ready(bridge); });
}

// Two threads: enough that one huge argument does not hold up every other one, few enough that a page sending many
// cannot take the machine.
GThreadPool* aside_parsers()
{
    static GThreadPool* const pool = g_thread_pool_new(parse_aside, nullptr, 2, FALSE, nullptr);
    return pool;
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) noexcept
{
    const auto& bridge = *static_cast<std::shared_ptr<ViewBridge>*>(data);
    const char* name = webkit_user_message_get_name(message);
    if (!name || std::string_view(name) != wire::invoke_name)
        return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(wire::invoke_type))) {
        reply_error(message, "malformed command");
        return TRUE;
    }
    try {
        const char* origin = nullptr;
        const char* command = nullptr;
        guint32 kind = 0;
        const char* json_text = nullptr;
        GVariantIter* headers = nullptr;
        guint64 size = 0;
        g_variant_get(parameters, "(&s&su&sa(ss)t)", &origin, &command, &kind, &json_text, &headers, &size);

        auto arrival = std::make_shared<Arrival>(message);
        Invocation& invocation = arrival->invocation;
        invocation.command = command;
        invocation.origin = origin;
        if (const char* view_uri = webkit_web_view_get_uri(view))
            invocation.view_uri = view_uri;
        const char* header_name = nullptr;
        const char* header_value = nullptr;
        while (g_variant_iter_next(headers, "(&s&s)", &header_name, &header_value))
            invocation.headers.add(header_name, header_value);
        g_variant_iter_free(headers);

        bool aside = false;
        if (static_cast<wire::Kind>(kind) == wire::Kind::json && std::string_view(json_text) == "{}") {
            // A call without an argument sends an empty object; the default body is one already.
        } else if (static_cast<wire::Kind>(kind) == wire::Kind::json && std::strlen(json_text) >= parse_aside_from) {
            aside = true;
            arrival->json_text = json_text;
            arrival->parsed.store(false);
        } else if (static_cast<wire::Kind>(kind) == wire::Kind::json) {
            auto body = parse_json_body(json_text);
            if (!body) {
                arrival->refusal = body.error();
            } else {
                invocation.body = std::move(body->value);
                // Decoders that refuse a member given twice read those members again from the text as it came.
                if (body->has_duplicate_member)
                    invocation.json_text = json_text;
            }
        } else if (static_cast<wire::Kind>(kind) == wire::Kind::bytes) {
            GUnixFDList* fds = webkit_user_message_get_fd_list(message);
            int fd = fds && g_unix_fd_list_get_length(fds) >= 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
            std::shared_ptr<IncomingBytes> bytes = IncomingBytes::map_sealed(fd, size);
            if (!bytes)
                arrival->refusal = "the bytes of the command cannot be read";
            else
                invocation.body = std::move(bytes);
        } else {
            arrival->refusal = "malformed command";
        }

        if (!aside && bridge->waiting.empty()) {
            hand_over(*bridge, view, *arrival);
            return TRUE;
        }
        bridge->waiting.push_back(arrival);
        if (aside)
            g_thread_pool_push(aside_parsers(), new AsideParse { bridge, arrival }, nullptr);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "page command failed: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "page command failed\n");
    }
    return TRUE;
}

void destroy_bridge(gpointer data, GClosure*) noexcept
{
    auto* bridge = static_cast<std::shared_ptr<ViewBridge>*>(data);
    // Commands still waiting for a parse go with the view; the parse that is running finds nobody to hand over to.
    (*bridge)->gone = true;
    g_weak_ref_set(&(*bridge)->view, nullptr);
    delete bridge;
}

// What a view's page was admitted with, kept to admit again the page of a web process that follows a crash.
struct Admission {
    explicit Admission(GVariant* message_parameters)
        : parameters(GRef<GVariant>::adopt(g_variant_ref_sink(message_parameters)))
    {
    }
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    GRef<GVariant> parameters;
    bool page_lost = false;
};

constexpr const char* admission_key = "qv-admission";

// A message sent to a page reaches it before any load or policy answer sent to the page after it, since they travel
// in order to the same page.
void send_admission(WebKitWebView* view, const Admission& admission)
{
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new(wire::admit_name, admission.parameters.get()), nullptr, nullptr, nullptr);
}

void on_page_lost(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) noexcept
{
    static_cast<Admission*>(data)->page_lost = true;
}

// The next page is made by the next load, which asks for a navigation decision first. Admitting it at once instead
// would start a web process of its own, and the load that follows would never finish.
gboolean readmit_before_load(
    WebKitWebView* view, WebKitPolicyDecision*, WebKitPolicyDecisionType type, gpointer data) noexcept
{
    auto* admission = static_cast<Admission*>(data);
    if (admission->page_lost && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        admission->page_lost = false;
        send_admission(view, *admission);
    }
    return FALSE;
}

} // namespace

void configure_web_context(WebKitWebContext* context, const std::filesystem::path& extensions_dir)
{
    // With the sandbox on, a folder outside the system's library folders is silently not loaded unless the web
    // process may read it.
    webkit_web_context_add_path_to_sandbox(context, extensions_dir.c_str(), TRUE);
    webkit_web_context_set_web_extensions_directory(context, extensions_dir.c_str());
}

void admit(WebKitWebView* view, std::vector<std::string> scripts, Invoke invoke)
{
    assert_main_thread();
    GVariantBuilder texts;
    g_variant_builder_init(&texts, G_VARIANT_TYPE_STRING_ARRAY);
    for (auto& script : scripts)
        g_variant_builder_add(&texts, "s", variant_text(std::move(script)).c_str());
    auto* admission = new Admission(g_variant_new(wire::admit_type, gboolean(invoke == Invoke::defined), &texts));
    g_object_set_data_full(
        G_OBJECT(view), admission_key, admission, [](gpointer data) noexcept { delete static_cast<Admission*>(data); });
    send_admission(view, *admission);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_page_lost), admission);
    g_signal_connect(view, "decide-policy", G_CALLBACK(readmit_before_load), admission);
}

void relay_to_page(WebKitWebView* view, std::uint64_t id, const std::string& json_text, const std::string& key,
    std::function<void(Result<void>)> done)
{
    assert_main_thread();
    auto* heard = new std::function<void(Result<void>)>(std::move(done));
    webkit_web_view_send_message_to_page(
        view,
        webkit_user_message_new(
            wire::relay_name, g_variant_new(wire::relay_type, guint64(id), json_text.c_str(), key.c_str())),
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
            std::unique_ptr<std::function<void(Result<void>)>> heard(
                static_cast<std::function<void(Result<void>)>*>(data));
            GError* error = nullptr;
            GRef<WebKitUserMessage> reply = GRef<WebKitUserMessage>::adopt(
                webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error));
            Result<void> made;
            if (!reply) {
                made = failure(
                    std::string("the page did not take the message: ") + (error ? error->message : "no reply"));
                g_clear_error(&error);
            } else if (GVariant* why = webkit_user_message_get_parameters(reply.get())) {
                const char* text = g_variant_is_of_type(why, G_VARIANT_TYPE("(s)")) ? nullptr : "malformed reply";
                if (!text)
                    g_variant_get(why, "(&s)", &text);
                made = failure(std::string(text));
            }
            if (*heard)
                (*heard)(std::move(made));
        },
        heard);
}

void attach(App& app, const std::shared_ptr<WebviewWindow>& window)
{
    attach_view(window->web_view(), window, [&app](Invocation invocation) { app.dispatch(std::move(invocation)); });
}

void attach_view(WebKitWebView* view, const std::shared_ptr<WebviewWindow>& window, Dispatch dispatch)
{
    assert_main_thread();
    auto bridge = std::make_shared<ViewBridge>();
    bridge->window = window;
    bridge->has_window = window != nullptr;
    bridge->dispatch = std::move(dispatch);
    g_weak_ref_set(&bridge->view, view);
    g_signal_connect_data(view, "user-message-received", G_CALLBACK(on_user_message),
        new std::shared_ptr<ViewBridge>(std::move(bridge)), destroy_bridge, GConnectFlags(0));
}

} // namespace quorvane_desktop::platform::bridge
