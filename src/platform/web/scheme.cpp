/*
 * Turns a SchemeReply into a web engine response and lets a SchemeResponder finish one scheme
 * request exactly once from any thread. respond() either passes the reply to a deliver function on
 * the calling thread or posts the finish to the main thread. There, finish() builds a stream from
 * the reply's file or string body, sets status and headers, and completes the request. A responder
 * dropped without answering sends an empty 500.
 */
#include "platform/web/scheme.h"

#include "platform/base/ascii.h"
#include "platform/base/gobject.h"
#include "platform/threads/main_thread.h"

#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <string_view>
#include <webkit2/webkit2.h>

namespace quorvane_desktop::platform {

namespace {

GInputStream* body_stream(SchemeReply& reply, gint64& length)
{
    if (reply.file) {
        length = static_cast<gint64>(reply.file->size);
        // The stream takes the descriptor and closes it when done; the length is the reply's
        // recorded size, not read from the file.
        return g_unix_input_stream_new(reply.file->fd.release(), TRUE);
    }
    // The string moves to the heap so its bytes outlive this call; the free function deletes it
    // when the GBytes is freed.
    auto* body = new std::string(std::move(reply.body));
    const auto bytes = GRef<GBytes>::adopt(g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) noexcept { delete static_cast<std::string*>(data); }, body));
    length = static_cast<gint64>(g_bytes_get_size(bytes.get()));
    return g_memory_input_stream_new_from_bytes(bytes.get());
}

void finish(WebKitURISchemeRequest* request, SchemeReply reply)
{
    gint64 length = 0;
    const auto stream = GRef<GInputStream>::adopt(body_stream(reply, length));
    const auto response = GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), guint(reply.status), nullptr);

    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string* content_type = nullptr;
    // Every header is appended in order, and content_type ends up pointing at the last
    // Content-Type given.
    for (const auto& [name, value] : reply.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        if (equal_ignoring_ascii_case(name, "Content-Type"))
            content_type = &value;
    }
    // Setting the header list replaces the content type, so the shell's own (the last one added) goes after it.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    if (content_type)
        webkit_uri_scheme_response_set_content_type(response.get(), content_type->c_str());

    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace

SchemeResponder::SchemeResponder(WebKitURISchemeRequest* request)
    : m_request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)))
{
}

SchemeResponder::SchemeResponder(std::function<void(SchemeReply)> deliver)
    : m_deliver(std::move(deliver))
{
}

SchemeResponder::SchemeResponder(SchemeResponder&& other) noexcept
    : m_request(std::exchange(other.m_request, nullptr))
    , m_deliver(std::exchange(other.m_deliver, nullptr))
{
}

SchemeResponder& SchemeResponder::operator=(SchemeResponder&& other) noexcept
{
    // Swapping passes this object's old request or deliver function to other, whose destructor
    // then answers it with a 500 instead of losing it.
    std::swap(m_request, other.m_request);
    std::swap(m_deliver, other.m_deliver);
    return *this;
}

SchemeResponder::~SchemeResponder()
{
    // A request must never be left hanging: one dropped unanswered gets an empty 500.
    if (m_request || m_deliver)
        respond(SchemeReply { 500, {}, {}, {} });
}

void SchemeResponder::respond(SchemeReply reply)
{
    // Clearing m_deliver first means a second respond, or the destructor, finds nothing left to
    // answer.
    if (auto deliver = std::exchange(m_deliver, nullptr)) {
        deliver(std::move(reply));
        return;
    }
    // adopt takes over the reference from the constructor, so it is released once the posted task
    // has finished the request.
    auto request = GRef<WebKitURISchemeRequest>::adopt(std::exchange(m_request, nullptr));
    if (!request)
        return;
    // The posted task must be copyable, and an opened file is not. The request goes with the task, on the main
    // thread.
    auto shared = std::make_shared<SchemeReply>(std::move(reply));
    post_to_main([request = std::move(request), shared] { finish(request.get(), std::move(*shared)); });
}

} // namespace quorvane_desktop::platform
