// The web-process half of the page bridge: defines the page's invoke object and runs the shell's scripts in every
// main-frame document of a page the UI process admitted, and carries its calls to the UI process as user messages. It
// runs inside the page's process, so it trusts nothing the page hands it and never lets a failure end the process.

#include "platform/base/gobject.h"
#include "platform/base/memfd.h"
#include "platform/web/bridge/names.h"
#include "platform/web/bridge/wire.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <webkit2/webkit-web-extension.h>

namespace {

namespace wire = quorvane_desktop::platform::bridge::wire;
using quorvane_desktop::platform::read_exactly_at;
using quorvane_desktop::platform::sealed_memfd;
using Fd = quorvane_desktop::platform::UniqueFd;

using quorvane_desktop::platform::GRef;
using quorvane_desktop::platform::GUnique;
using quorvane_desktop::platform::GUniqueOut;

// What one document's invoke function knows: the page it belongs to and the document address it was made for.
// It holds the page weakly and no context at all, so that it keeps neither alive.
struct Binding {
    GWeakRef page;
    GWeakRef frame;
    std::string origin;

    Binding(WebKitWebPage* web_page, WebKitFrame* main_frame, std::string document_uri)
        : origin(std::move(document_uri))
    {
        g_weak_ref_init(&page, web_page);
        g_weak_ref_init(&frame, main_frame);
    }
    ~Binding()
    {
        g_weak_ref_clear(&page);
        g_weak_ref_clear(&frame);
    }
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;
};

// One call waiting for its answer: the promise's functions and the context they belong to.
struct Pending {
    GRef<WebKitFrame> frame;
    GRef<JSCContext> context;
    GRef<JSCValue> resolve;
    GRef<JSCValue> reject;
    bool carries_bytes = false;
    // The page asked for a reply frame's head and body as arrays of their own.
    bool answer_as_frame = false;
};

void release_bytes_slot(WebKitWebPage* page);

void call(JSCValue* function, JSCValue* argument)
{
    auto result = GRef<JSCValue>::adopt(jsc_value_function_call(function, JSC_TYPE_VALUE, argument, G_TYPE_NONE));
    jsc_context_clear_exception(jsc_value_get_context(function));
}

void reject_with(JSCContext* context, JSCValue* reject, std::string_view text)
{
    std::string copy(text);
    auto message = GRef<JSCValue>::adopt(jsc_value_new_string(context, copy.c_str()));
    call(reject, message.get());
}

// Takes the pending exception of context as the rejection text, or fallback when there is none.
std::string take_exception(JSCContext* context, std::string_view fallback)
{
    JSCException* exception = jsc_context_get_exception(context);
    std::string text = exception && jsc_exception_get_message(exception) ? jsc_exception_get_message(exception)
                                                                         : std::string(fallback);
    jsc_context_clear_exception(context);
    return text;
}

// The UTF-8 text of a JavaScript string, or none when it is not a string, holds U+0000 or a lone surrogate.
std::optional<std::string> text_of(JSCValue* value, JSCValue* well_formed)
{
    if (!jsc_value_is_string(value))
        return std::nullopt;
    // UTF-8 conversion would replace a lone surrogate silently, and the shell would then see another text than
    // the one the page sent.
    if (well_formed && jsc_value_is_function(well_formed)) {
        auto ok = GRef<JSCValue>::adopt(jsc_value_function_call(well_formed, JSC_TYPE_VALUE, value, G_TYPE_NONE));
        jsc_context_clear_exception(jsc_value_get_context(value));
        if (!ok || !jsc_value_to_boolean(ok.get()))
            return std::nullopt;
    }
    const auto bytes = GRef<GBytes>::adopt(jsc_value_to_string_as_bytes(value));
    if (!bytes)
        return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    std::optional<std::string> text;
    if (size == 0)
        text.emplace();
    else if (g_utf8_validate_len(data, size, nullptr))
        text.emplace(data, size);
    return text;
}

// The buffer is fresh memory of the page's allocator and is written in full right away. Asking for huge pages and
// faulting them in at once spares one page fault per 4 KiB, which is what a first write into fresh memory costs
// most on a virtual machine. Both only advise the kernel; the allocator's memory keeps its contents and owner.
void prepare_destination(std::uint8_t* data, std::size_t size)
{
    constexpr std::uintptr_t huge = 2 * 1024 * 1024;
    auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0) {
        auto mask = static_cast<std::uintptr_t>(page) - 1;
        auto first = (reinterpret_cast<std::uintptr_t>(data) + mask) & ~mask;
        auto last = (reinterpret_cast<std::uintptr_t>(data) + size) & ~mask;
        if (last > first)
            madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
    }
#endif
}

// The answer's descriptor: a regular file that holds at least size bytes.
std::optional<Fd> answer_file(WebKitUserMessage* reply, guint64 size, std::string& error)
{
    GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
    if (!fds || g_unix_fd_list_get_length(fds) < 1) {
        error = "the answer's bytes are missing";
        return std::nullopt;
    }
    Fd fd(g_unix_fd_list_get(fds, 0, nullptr));
    struct stat info { };
    if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)
        || static_cast<guint64>(info.st_size) < size) {
        error = "the answer's bytes cannot be read";
        return std::nullopt;
    }
    return fd;
}

// A Uint8Array that the page owns, holding the size bytes of fd from offset on.
JSCValue* read_into_array(JSCContext* context, int fd, std::size_t size, off_t offset, std::string& error)
{
    auto array = GRef<JSCValue>::adopt(jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size));
    if (!array || jsc_context_get_exception(context)) {
        error = take_exception(context, "out of memory for the answer's bytes");
        return nullptr;
    }
    if (size == 0)
        return array.release();
    gsize length = 0;
    auto* data = static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(array.get(), &length));
    if (!data || length != size) {
        error = "out of memory for the answer's bytes";
        return nullptr;
    }
    prepare_destination(data, length);
    if (!read_exactly_at(fd, data, length, offset)) {
        error = "the answer's bytes cannot be read";
        return nullptr;
    }
    return array.release();
}

// A Uint8Array that the page owns, filled from the answer's descriptor.
JSCValue* bytes_from_reply(JSCContext* context, WebKitUserMessage* reply, guint64 size, std::string& error)
{
    if (size == 0)
        return jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, 0);
    auto fd = answer_file(reply, size, error);
    return fd ? read_into_array(context, fd->get(), static_cast<std::size_t>(size), 0, error) : nullptr;
}

// A cloud reply frame (status in 2 bytes, n in 4, n bytes of header JSON, then the body; big-endian) as the pair
// [head, body] of arrays the page owns, the head being the first 6 + n bytes. The page script copies the body out of
// the frame anyway; reading it into an array of its own straight from the file spares that copy into fresh memory,
// which costs as much again as the read. An answer that is no frame comes whole, as any other, for the page script to
// refuse.
JSCValue* frame_from_reply(JSCContext* context, WebKitUserMessage* reply, guint64 size, std::string& error)
{
    constexpr std::size_t fixed = 6;
    if (size < fixed)
        return bytes_from_reply(context, reply, size, error);
    auto fd = answer_file(reply, size, error);
    if (!fd)
        return nullptr;
    std::uint8_t start[fixed];
    if (!read_exactly_at(fd->get(), start, fixed, 0)) {
        error = "the answer's bytes cannot be read";
        return nullptr;
    }
    const std::uint64_t header_length = (std::uint64_t(start[2]) << 24) | (std::uint64_t(start[3]) << 16)
        | (std::uint64_t(start[4]) << 8) | std::uint64_t(start[5]);
    if (header_length > size - fixed)
        return read_into_array(context, fd->get(), static_cast<std::size_t>(size), 0, error);
    const auto head_size = static_cast<std::size_t>(fixed + header_length);
    auto head = GRef<JSCValue>::adopt(read_into_array(context, fd->get(), head_size, 0, error));
    if (!head)
        return nullptr;
    auto body = GRef<JSCValue>::adopt(read_into_array(
        context, fd->get(), static_cast<std::size_t>(size) - head_size, static_cast<off_t>(head_size), error));
    if (!body)
        return nullptr;
    return jsc_value_new_array(context, JSC_TYPE_VALUE, head.get(), JSC_TYPE_VALUE, body.get(), G_TYPE_NONE);
}

// The main frame holds its document's context for as long as it shows that document. Without a holder, the
// context's wrapper would be made for each call's arguments and dropped after it, and each drop reports the
// document's whole heap to the collector as abandoned, which costs more than the call itself.
constexpr const char* document_context_key = "qv-document-context";

void hold_document_context(WebKitFrame* frame, JSCContext* context)
{
    g_object_set_data_full(G_OBJECT(frame), document_context_key, g_object_ref(context), g_object_unref);
}

// The page's main frame, as its documents are made; held weakly, since the page owns it.
constexpr const char* main_frame_key = "qv-main-frame";

void remember_main_frame(WebKitWebPage* page, WebKitFrame* frame)
{
    auto* held = static_cast<GWeakRef*>(g_object_get_data(G_OBJECT(page), main_frame_key));
    if (!held) {
        held = new GWeakRef;
        g_weak_ref_init(held, nullptr);
        g_object_set_data_full(G_OBJECT(page), main_frame_key, held, [](gpointer data) noexcept {
            g_weak_ref_clear(static_cast<GWeakRef*>(data));
            delete static_cast<GWeakRef*>(data);
        });
    }
    g_weak_ref_set(held, frame);
}

GRef<WebKitFrame> main_frame_of(WebKitWebPage* page)
{
    auto* held = static_cast<GWeakRef*>(g_object_get_data(G_OBJECT(page), main_frame_key));
    return GRef<WebKitFrame>::adopt(held ? static_cast<WebKitFrame*>(g_weak_ref_get(held)) : nullptr);
}

// The main frame keeps its object across navigations; its context is that of the document it shows now.
bool is_current_document(WebKitFrame* frame, JSCContext* context)
{
    return frame && g_object_get_data(G_OBJECT(frame), document_context_key) == context;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) noexcept
{
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    if (pending->carries_bytes)
        release_bytes_slot(WEBKIT_WEB_PAGE(source));
    GUniqueOut<GError> error;
    auto reply = GRef<WebKitUserMessage>::adopt(
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, error.out()));
    // A reload or navigation made a new document meanwhile: the old one's promises are gone with it.
    if (!is_current_document(pending->frame.get(), pending->context.get()))
        return;
    JSCContext* context = pending->context.get();
    if (!reply) {
        reject_with(context, pending->reject.get(), error ? error->message : "the shell did not answer");
        return;
    }
    GVariant* parameters = webkit_user_message_get_parameters(reply.get());
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(wire::reply_type))) {
        reject_with(context, pending->reject.get(), "malformed answer");
        return;
    }
    guint32 kind = 0;
    const char* text = nullptr;
    guint64 size = 0;
    g_variant_get(parameters, "(u&st)", &kind, &text, &size);
    switch (static_cast<wire::Kind>(kind)) {
    case wire::Kind::json: {
        // Most commands answer null; that needs no parser.
        auto value = GRef<JSCValue>::adopt(
            std::string_view(text) == "null" ? jsc_value_new_null(context) : jsc_value_new_from_json(context, text));
        if (!value || jsc_context_get_exception(context)) {
            reject_with(context, pending->reject.get(), take_exception(context, "malformed answer"));
            return;
        }
        call(pending->resolve.get(), value.get());
        return;
    }
    case wire::Kind::bytes: {
        std::string failure;
        auto array
            = GRef<JSCValue>::adopt(pending->answer_as_frame ? frame_from_reply(context, reply.get(), size, failure)
                                                             : bytes_from_reply(context, reply.get(), size, failure));
        if (!array) {
            reject_with(context, pending->reject.get(), failure);
            return;
        }
        call(pending->resolve.get(), array.get());
        return;
    }
    case wire::Kind::error: {
        reject_with(context, pending->reject.get(), text);
        return;
    }
    }
    reject_with(context, pending->reject.get(), "malformed answer");
}

// JSON text as the page's JSON.stringify writes it: pairs of surrogates come out as characters, so an escape of a
// surrogate is always a lone one, which the shell could not read.
bool has_lone_surrogate(std::string_view json)
{
    for (std::size_t at = 0; at + 1 < json.size(); ++at) {
        if (json[at] != '\\')
            continue;
        if (json[at + 1] == 'u' && at + 5 < json.size() && (json[at + 2] == 'd' || json[at + 2] == 'D')) {
            char third = static_cast<char>(g_ascii_tolower(json[at + 3]));
            if (third >= '8' && third <= '9')
                return true;
            if (third >= 'a' && third <= 'f')
                return true;
        }
        ++at; // the escaped character
    }
    return false;
}

struct Body {
    wire::Kind kind = wire::Kind::json;
    std::string json = "{}";
    // The page's bytes, in the page's own buffer: usable only while the call is being made.
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// The call's argument: nothing (an empty object), the bytes of a typed array or array buffer, or JSON text.
bool read_body(JSCContext* context, JSCValue* payload, Body& body, std::string& error)
{
    const std::uint8_t* data = nullptr;
    gsize size = 0;
    if (!payload || jsc_value_is_undefined(payload))
        return true;
    if (jsc_value_is_typed_array(payload)) {
        data = static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(payload, nullptr));
        size = jsc_value_typed_array_get_size(payload);
    } else if (jsc_value_is_array_buffer(payload)) {
        data = static_cast<const std::uint8_t*>(jsc_value_array_buffer_get_data(payload, &size));
    } else {
        const GUnique<char> json(jsc_value_to_json(payload, 0));
        if (!json) {
            error = take_exception(context, "the argument cannot be sent as JSON");
            return false;
        }
        body.json = json.get();
        if (has_lone_surrogate(body.json)) {
            error = "the argument holds a text that is not well-formed";
            return false;
        }
        return true;
    }
    body.kind = wire::Kind::bytes;
    body.json.clear();
    body.data = data;
    body.size = data ? size : 0;
    return true;
}

// A call whose bytes wait for one of the calls in flight to be answered. Its bytes are copied at once, so that the
// page sees the bytes it passed written even when it changes its buffer meanwhile, but no memory file or other
// descriptor is made until it is sent: a page that starts thousands of writes at once must not run this process or
// the shell out of descriptors.
struct Waiting {
    std::unique_ptr<Pending> pending;
    GRef<GVariant> parameters;
    std::vector<std::uint8_t> bytes;

    Waiting(std::unique_ptr<Pending> call, GVariant* message_parameters, std::vector<std::uint8_t> copy)
        : pending(std::move(call))
        , parameters(GRef<GVariant>::adopt(g_variant_ref_sink(message_parameters)))
        , bytes(std::move(copy))
    {
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
};

// A page's calls with bytes: how many are in flight, and the ones that wait, oldest first. It goes with its page.
struct BytesCalls {
    std::size_t in_flight = 0;
    std::deque<std::unique_ptr<Waiting>> waiting;
};

constexpr const char* bytes_calls_key = "qv-bytes-calls";

BytesCalls& bytes_calls_of(WebKitWebPage* page)
{
    auto* calls = static_cast<BytesCalls*>(g_object_get_data(G_OBJECT(page), bytes_calls_key));
    if (!calls) {
        calls = new BytesCalls;
        g_object_set_data_full(G_OBJECT(page), bytes_calls_key, calls,
            [](gpointer data) noexcept { delete static_cast<BytesCalls*>(data); });
    }
    return *calls;
}

// Sends a call with its bytes in a new sealed memory file; the call takes one of its page's slots for calls with
// bytes until it is answered.
void send_with_bytes(WebKitWebPage* page, std::unique_ptr<Pending> pending, GVariant* parameters,
    const std::uint8_t* data, std::size_t size)
{
    auto fd = sealed_memfd("qv-invoke", data, size);
    if (!fd) {
        std::string error = std::string("the bytes cannot be sent: ") + std::strerror(errno);
        g_variant_unref(g_variant_ref_sink(parameters));
        reject_with(pending->context.get(), pending->reject.get(), error);
        return;
    }
    const auto fds = GRef<GUnixFDList>::adopt(g_unix_fd_list_new());
    if (g_unix_fd_list_append(fds.get(), fd->get(), nullptr) < 0) {
        g_variant_unref(g_variant_ref_sink(parameters));
        reject_with(pending->context.get(), pending->reject.get(), "the bytes cannot be sent");
        return;
    }
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(wire::invoke_name, parameters, fds.get());
    pending->carries_bytes = true;
    ++bytes_calls_of(page).in_flight;
    webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, pending.release());
}

// An answered call with bytes gives its slot to the call that has waited longest. A waiting call whose document is
// gone meanwhile is dropped: its promise went with that document.
void release_bytes_slot(WebKitWebPage* page)
{
    BytesCalls& calls = bytes_calls_of(page);
    if (calls.in_flight > 0)
        --calls.in_flight;
    while (calls.in_flight < wire::bytes_calls_in_flight && !calls.waiting.empty()) {
        std::unique_ptr<Waiting> next = std::move(calls.waiting.front());
        calls.waiting.pop_front();
        if (!is_current_document(next->pending->frame.get(), next->pending->context.get()))
            continue;
        send_with_bytes(page, std::move(next->pending), next->parameters.get(), next->bytes.data(), next->bytes.size());
    }
}

bool read_headers(
    JSCContext* context, JSCValue* options, JSCValue* well_formed, GVariantBuilder& headers, std::string& error)
{
    if (!options || !jsc_value_is_object(options))
        return true;
    auto map = GRef<JSCValue>::adopt(jsc_value_object_get_property(options, "headers"));
    if (jsc_context_get_exception(context)) {
        error = take_exception(context, "the headers cannot be read");
        return false;
    }
    if (!map || !jsc_value_is_object(map.get()))
        return true;
    gchar** names = jsc_value_object_enumerate_properties(map.get());
    bool ok = true;
    for (gchar** name = names; ok && name && *name; ++name) {
        auto value = GRef<JSCValue>::adopt(jsc_value_object_get_property(map.get(), *name));
        if (jsc_context_get_exception(context)) {
            error = take_exception(context, "the headers cannot be read");
            ok = false;
            break;
        }
        auto text = text_of(value.get(), well_formed);
        if (!text || !g_utf8_validate(*name, -1, nullptr)) {
            error = std::string("invalid header ") + *name;
            ok = false;
            break;
        }
        g_variant_builder_add(&headers, "(ss)", *name, text->c_str());
    }
    g_strfreev(names);
    return ok;
}

// Whether the options ask for the answer as a reply frame's head and body ("answer": "frame"). What the page's own
// getter might throw only leaves the answer whole.
bool wants_frame(JSCContext* context, JSCValue* options)
{
    if (!options || !jsc_value_is_object(options))
        return false;
    auto shape = GRef<JSCValue>::adopt(jsc_value_object_get_property(options, "answer"));
    jsc_context_clear_exception(context);
    if (!shape || !jsc_value_is_string(shape.get()))
        return false;
    const GUnique<char> text(jsc_value_to_string(shape.get()));
    jsc_context_clear_exception(context);
    return text && std::string_view(text.get()) == "frame";
}

JSCValue* argument(GPtrArray* arguments, guint index)
{
    return index < arguments->len ? static_cast<JSCValue*>(g_ptr_array_index(arguments, index)) : nullptr;
}

// send(resolve, reject, cmd[, payload[, options, checkHeader]]) lands here from the page's invoke; it sends the call
// or rejects at once. It takes its arguments as they are: a function of typed parameters would convert each one,
// and converting undefined (the usual payload and options) throws and reports the throw at a cost far above the
// call's own. The page script has already checked that cmd is a well-formed text, and leaves out the trailing
// arguments it has no use for, since each one passed costs a wrapper made and dropped here.
void on_send(GPtrArray* arguments, gpointer data) noexcept
{
    auto* binding = static_cast<Binding*>(data);
    JSCValue* resolve = argument(arguments, 0);
    JSCValue* reject = argument(arguments, 1);
    JSCValue* command = argument(arguments, 2);
    JSCValue* payload = argument(arguments, 3);
    JSCValue* options = argument(arguments, 4);
    JSCValue* well_formed = argument(arguments, 5);
    if (!resolve || !reject || !command || !jsc_value_is_function(reject))
        return;
    JSCContext* context = jsc_value_get_context(resolve);
    auto page = GRef<WebKitWebPage>::adopt(static_cast<WebKitWebPage*>(g_weak_ref_get(&binding->page)));
    auto frame = GRef<WebKitFrame>::adopt(static_cast<WebKitFrame*>(g_weak_ref_get(&binding->frame)));
    if (!page || !is_current_document(frame.get(), context)) {
        reject_with(context, reject, "the page is gone");
        return;
    }
    auto name = text_of(command, nullptr);
    if (!name) {
        reject_with(context, reject, "the command name must be a well-formed text");
        return;
    }
    Body body;
    std::string error;
    if (!read_body(context, payload, body, error)) {
        reject_with(context, reject, error);
        return;
    }
    GVariantBuilder headers;
    g_variant_builder_init(&headers, G_VARIANT_TYPE("a(ss)"));
    if (!read_headers(context, options, well_formed, headers, error)) {
        g_variant_builder_clear(&headers);
        reject_with(context, reject, error);
        return;
    }

    GVariant* parameters = g_variant_new(wire::invoke_type, binding->origin.c_str(), name->c_str(),
        static_cast<guint32>(body.kind), body.json.c_str(), &headers, static_cast<guint64>(body.size));
    auto pending = std::make_unique<Pending>(Pending { GRef<WebKitFrame>::retain(frame.get()),
        GRef<JSCContext>::retain(context), GRef<JSCValue>::retain(resolve), GRef<JSCValue>::retain(reject) });
    pending->answer_as_frame = wants_frame(context, options);
    if (body.kind != wire::Kind::bytes) {
        WebKitUserMessage* message = webkit_user_message_new(wire::invoke_name, parameters);
        webkit_web_page_send_message_to_view(page.get(), message, nullptr, on_reply, pending.release());
        return;
    }
    BytesCalls& calls = bytes_calls_of(page.get());
    if (calls.in_flight < wire::bytes_calls_in_flight && calls.waiting.empty()) {
        send_with_bytes(page.get(), std::move(pending), parameters, body.data, body.size);
        return;
    }
    std::vector<std::uint8_t> copy;
    try {
        copy.assign(body.data, body.data + body.size);
    } catch (const std::bad_alloc&) {
        g_variant_unref(g_variant_ref_sink(parameters));
        reject_with(context, reject, "out of memory for the bytes");
        return;
    }
    calls.waiting.push_back(std::make_unique<Waiting>(std::move(pending), parameters, std::move(copy)));
}

void destroy_binding(gpointer data) noexcept
{
    delete static_cast<Binding*>(data);
}

// Made with the document's own built-ins before any of its scripts ran, so later changes by the page to Promise,
// Object.freeze or String.prototype do not reach the transport.
// A lone surrogate is checked here, in the page's own terms, since UTF-8 conversion later would replace it silently
// and the shell would see another name than the one the page sent; U+0000 is refused when the name is sent.
constexpr const char* maker_source = R"JS((function (send) {
    'use strict';
    const P = Promise;
    const wellFormed = Function.prototype.call.bind(String.prototype.isWellFormed);
    const check = function (text) { return typeof text !== 'string' || wellFormed(text); };
    return Object.freeze({
        invoke: function invoke(cmd, payload, options) {
            return new P(function (resolve, reject) {
                if (typeof cmd !== 'string' || !wellFormed(cmd))
                    reject('the command name must be a well-formed text');
                else if (options !== undefined)
                    send(resolve, reject, cmd, payload, options, check);
                else if (payload !== undefined)
                    send(resolve, reject, cmd, payload);
                else
                    send(resolve, reject, cmd);
            });
        },
    });
}))JS";

// What the UI process admitted a page with. A page holds none until then: a popup is made in its opener's process
// and shares its opener's content, so only this tells the shell's own windows apart from the pages they open.
struct Admission {
    bool invoke = false;
    std::vector<std::string> scripts;
};

constexpr const char* admission_key = "qv-admission";

// The text of the exception pending in context, cleared; none when nothing was thrown.
std::optional<std::string> thrown(JSCContext* context)
{
    if (!jsc_context_get_exception(context))
        return std::nullopt;
    return take_exception(context, "the page threw");
}

// Calls the page's relay handler with the relay id, the message parsed from its JSON text by the page's own JSON.parse
// (so that a member named "__proto__" stays a member) and the session object; where the page has no handler, sends the
// "missing" answer through the page's invoke object itself. The error text when neither could be done.
std::optional<std::string> call_relay_handler(
    JSCContext* context, std::uint64_t id, const char* json_text, const char* key)
{
    namespace names = quorvane_desktop::platform::bridge;
    const std::string handler_name(names::relay_handler_global);
    auto global = GRef<JSCValue>::adopt(jsc_context_get_global_object(context));
    auto handler = GRef<JSCValue>::adopt(jsc_value_object_get_property(global.get(), handler_name.c_str()));
    if (auto error = thrown(context))
        return error;
    auto relay_id = GRef<JSCValue>::adopt(jsc_value_new_number(context, static_cast<double>(id)));
    if (handler && jsc_value_to_boolean(handler.get())) {
        if (!jsc_value_is_function(handler.get()))
            return handler_name + " is not a function";
        auto json = GRef<JSCValue>::adopt(jsc_value_object_get_property(global.get(), "JSON"));
        if (auto error = thrown(context))
            return error;
        if (!json || !jsc_value_is_object(json.get()))
            return std::string("JSON is not an object");
        auto message = GRef<JSCValue>::adopt(
            jsc_value_object_invoke_method(json.get(), "parse", G_TYPE_STRING, json_text, G_TYPE_NONE));
        if (auto error = thrown(context))
            return error;
        auto session = GRef<JSCValue>::adopt(jsc_value_new_object(context, nullptr, nullptr));
        auto session_key = GRef<JSCValue>::adopt(jsc_value_new_string(context, key));
        jsc_value_object_set_property(session.get(), "id", session_key.get());
        auto result = GRef<JSCValue>::adopt(jsc_value_object_invoke_method(global.get(), handler_name.c_str(),
            JSC_TYPE_VALUE, relay_id.get(), JSC_TYPE_VALUE, message.get(), JSC_TYPE_VALUE, session.get(), G_TYPE_NONE));
        return thrown(context);
    }
    const std::string internals_name(names::invoke_global);
    auto internals = GRef<JSCValue>::adopt(jsc_value_object_get_property(global.get(), internals_name.c_str()));
    if (auto error = thrown(context))
        return error;
    if (!internals || !jsc_value_is_object(internals.get()))
        return internals_name + " is not an object";
    const std::string payload_text = "{\"id\":" + std::to_string(id) + ",\"answer\":null,\"missing\":true}";
    auto payload = GRef<JSCValue>::adopt(jsc_value_new_from_json(context, payload_text.c_str()));
    const std::string command(names::relay_fallback_command);
    auto result = GRef<JSCValue>::adopt(jsc_value_object_invoke_method(
        internals.get(), "invoke", G_TYPE_STRING, command.c_str(), JSC_TYPE_VALUE, payload.get(), G_TYPE_NONE));
    return thrown(context);
}

// A relayed message for the page's current main-frame document; the reply is empty, or holds why the call failed.
void on_relay_message(WebKitWebPage* page, WebKitUserMessage* message) noexcept
{
    GVariant* parameters = webkit_user_message_get_parameters(message);
    std::optional<std::string> error;
    GRef<WebKitFrame> frame = main_frame_of(page);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(wire::relay_type))) {
        error = "malformed relay";
    } else if (!frame) {
        error = "the page has no document";
    } else {
        guint64 id = 0;
        const char* json_text = nullptr;
        const char* key = nullptr;
        g_variant_get(parameters, "(t&s&s)", &id, &json_text, &key);
        // The document's own context when the invoke object was made for it; otherwise a wrapper made for this call.
        auto* held = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(frame.get()), document_context_key));
        auto context
            = held ? GRef<JSCContext>::retain(held) : GRef<JSCContext>::adopt(webkit_frame_get_js_context(frame.get()));
        if (!context)
            error = "the page has no script context";
        else
            error = call_relay_handler(context.get(), id, json_text, key);
    }
    GVariant* reply = error ? g_variant_new("(s)", error->c_str()) : nullptr;
    webkit_user_message_send_reply(message, webkit_user_message_new(wire::relay_name, reply));
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) noexcept
{
    const char* name = webkit_user_message_get_name(message);
    if (name && std::string_view(name) == wire::relay_name) {
        on_relay_message(page, message);
        return TRUE;
    }
    if (!name || std::string_view(name) != wire::admit_name)
        return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(wire::admit_type)))
        return TRUE;
    auto admission = std::make_unique<Admission>();
    gboolean invoke = FALSE;
    GVariantIter* scripts = nullptr;
    g_variant_get(parameters, "(bas)", &invoke, &scripts);
    admission->invoke = invoke;
    const char* script = nullptr;
    while (g_variant_iter_next(scripts, "&s", &script))
        admission->scripts.emplace_back(script);
    g_variant_iter_free(scripts);
    g_object_set_data_full(G_OBJECT(page), admission_key, admission.release(),
        [](gpointer data) noexcept { delete static_cast<Admission*>(data); });
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) noexcept
{
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

void define_invoke(WebKitWebPage* page, WebKitFrame* frame, JSCContext* context)
{
    // The frame's own URI can still be the previous document's here; the new document knows its address, and no
    // script of the page has run yet that could have changed how it reports it.
    auto url = GRef<JSCValue>::adopt(jsc_context_evaluate(context, "document.URL", -1));
    std::optional<std::string> address = url ? text_of(url.get(), nullptr) : std::nullopt;
    jsc_context_clear_exception(context);
    hold_document_context(frame, context);
    auto* binding = new Binding(page, frame, address.value_or(std::string()));
    auto send = GRef<JSCValue>::adopt(
        jsc_value_new_function_variadic(context, nullptr, G_CALLBACK(on_send), binding, destroy_binding, G_TYPE_NONE));
    auto maker = GRef<JSCValue>::adopt(jsc_context_evaluate(context, maker_source, -1));
    GRef<JSCValue> internals;
    if (maker && jsc_value_is_function(maker.get()))
        internals
            = GRef<JSCValue>::adopt(jsc_value_function_call(maker.get(), JSC_TYPE_VALUE, send.get(), G_TYPE_NONE));
    if (!internals || !jsc_value_is_object(internals.get())) {
        jsc_context_clear_exception(context);
        return;
    }
    auto global = GRef<JSCValue>::adopt(jsc_context_get_global_object(context));
    std::string name(quorvane_desktop::platform::bridge::invoke_global);
    jsc_value_object_define_property_data(global.get(), name.c_str(), JSCValuePropertyFlags(0), internals.get());
    jsc_context_clear_exception(context);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) noexcept
{
    if (!webkit_frame_is_main_frame(frame))
        return;
    remember_main_frame(page, frame);
    const auto* admission = static_cast<const Admission*>(g_object_get_data(G_OBJECT(page), admission_key));
    if (!admission)
        return;
    auto context = GRef<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
    if (!context)
        return;
    if (admission->invoke)
        define_invoke(page, frame, context.get());
    // The window object is made for the new document before any of the document's own scripts run, so these run
    // first, in their order, as scripts at the start of the document would.
    for (const auto& script : admission->scripts) {
        auto result = GRef<JSCValue>::adopt(jsc_context_evaluate(context.get(), script.c_str(), gssize(script.size())));
        jsc_context_clear_exception(context.get());
    }
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension);

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension)
{
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(
        webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
}
