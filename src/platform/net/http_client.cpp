#include "platform/net/http_client.h"

#include "platform/base/secret_text.h"
#include "platform/base/shared_library.h"
#include "platform/threads/main_thread.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
// The calls go through pointers of their own, which the header's checking macros cannot wrap.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <limits>
#include <mutex>
#include <optional>

namespace quorvane_desktop::platform {

namespace {

// libcurl is loaded with the first client, not with the program: with it come its TLS, crypto and directory
// libraries, whose loading and set-up are a noticeable part of the time before main, and most starts send no
// request at all.
struct Curl {
    decltype(&curl_global_init) global_init;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_reset) easy_reset;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_multi_init) multi_init;
    decltype(&curl_multi_cleanup) multi_cleanup;
    decltype(&curl_multi_add_handle) multi_add_handle;
    decltype(&curl_multi_remove_handle) multi_remove_handle;
    decltype(&curl_multi_perform) multi_perform;
    decltype(&curl_multi_poll) multi_poll;
    decltype(&curl_multi_wakeup) multi_wakeup;
    decltype(&curl_multi_info_read) multi_info_read;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
};

const Curl& curl_library()
{
    static const Curl loaded = [] {
        const SharedLibrary library(
            "the HTTP client could not be initialized", "libcurl", { "libcurl.so.4", "libcurl-gnutls.so.4" });
        Curl curl {};
        bind(library, curl.global_init, "curl_global_init");
        bind(library, curl.easy_init, "curl_easy_init");
        bind(library, curl.easy_cleanup, "curl_easy_cleanup");
        bind(library, curl.easy_reset, "curl_easy_reset");
        bind(library, curl.easy_setopt, "curl_easy_setopt");
        bind(library, curl.multi_init, "curl_multi_init");
        bind(library, curl.multi_cleanup, "curl_multi_cleanup");
        bind(library, curl.multi_add_handle, "curl_multi_add_handle");
        bind(library, curl.multi_remove_handle, "curl_multi_remove_handle");
        bind(library, curl.multi_perform, "curl_multi_perform");
        bind(library, curl.multi_poll, "curl_multi_poll");
        bind(library, curl.multi_wakeup, "curl_multi_wakeup");
        bind(library, curl.multi_info_read, "curl_multi_info_read");
        bind(library, curl.easy_getinfo, "curl_easy_getinfo");
        bind(library, curl.easy_strerror, "curl_easy_strerror");
        bind(library, curl.slist_append, "curl_slist_append");
        bind(library, curl.slist_free_all, "curl_slist_free_all");
        if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            fatal("the HTTP client could not be initialized");
        return curl;
    }();
    return loaded;
}

std::string first_env(std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value && *value)
            return value;
    }
    return {};
}

// Header lines may carry a token, so every copy is wiped before it is freed.
class HeaderList {
public:
    ~HeaderList()
    {
        for (curl_slist* node = m_list; node; node = node->next)
            explicit_bzero(node->data, std::strlen(node->data));
        curl_library().slist_free_all(m_list);
    }
    void add(const std::string& line)
    {
        curl_slist* grown = curl_library().slist_append(m_list, line.c_str());
        if (!grown)
            fatal("out of memory");
        m_list = grown;
    }
    curl_slist* get() const { return m_list; }

private:
    curl_slist* m_list = nullptr;
};

struct Transfer {
    HttpResponse response;
    std::size_t body_limit = 0;
    // With a sink the body goes there as it arrives and a body over the limit ends the call.
    HttpSink* sink = nullptr;
    CURL* curl = nullptr;
    bool begun = false;
    // The blank line that ends the headers of the answer being read has come.
    bool headers_ended = false;
    std::size_t received = 0;
    std::stop_token stop;
};

// libcurl takes a header line of at most 100 KiB (CURL_MAX_HTTP_HEADER), and newer ones at most 300 KiB of headers
// in all. A longer header fails as CURLE_OUT_OF_MEMORY before 8.6, with no text of its own, and as CURLE_TOO_LARGE
// (which older headers do not name) from then on.
constexpr std::size_t header_line_limit = 100 * 1024;
constexpr std::size_t headers_limit = 300 * 1024;
constexpr int curle_too_large = 100;

// The text of a failure that came while the answer's headers were read; none when libcurl's own text says it.
std::optional<std::string> header_failure_text(CURLcode code)
{
    if (code == CURLE_OUT_OF_MEMORY)
        return "a header of the answer is longer than the limit of " + std::to_string(header_line_limit) + " bytes";
    if (int(code) == curle_too_large) {
        return "the answer's headers are longer than the limits of " + std::to_string(header_line_limit)
            + " bytes for one header and " + std::to_string(headers_limit) + " bytes for all of them";
    }
    return std::nullopt;
}

// Bodies above this size are sent through the largest upload buffer libcurl takes.
constexpr std::size_t large_body = 1024 * 1024;
constexpr std::size_t upload_buffer_size = 2 * 1024 * 1024;

// libcurl calls it at least once a second while a transfer runs; the transfer loop also looks at the stop whenever
// it wakes, which a stop makes it do at once.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept
{
    const auto& transfer = *static_cast<const Transfer*>(user);
    return transfer.stop.stop_requested() ? 1 : 0;
}

bool begin_sink(Transfer& transfer) noexcept
{
    transfer.begun = true;
    long status = 0;
    curl_library().easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    try {
        return transfer.sink->begin(status, transfer.response.headers);
    } catch (...) {
        return false;
    }
}

size_t on_body_to_sink(Transfer& transfer, char* data, size_t length) noexcept
{
    if (!transfer.begun && !begin_sink(transfer))
        return 0;
    if (length > transfer.body_limit - transfer.received) {
        transfer.response.body_over_limit = true;
        return 0;
    }
    transfer.received += length;
    try {
        return transfer.sink->take({ reinterpret_cast<const std::uint8_t*>(data), length }) ? length : 0;
    } catch (...) {
        return 0;
    }
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept
{
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (transfer.sink)
        return on_body_to_sink(transfer, data, length);
    const size_t room = transfer.body_limit - transfer.response.body.size();
    if (length > room) {
        transfer.response.body.append(data, room);
        transfer.response.body_over_limit = true;
        // A short count makes the transfer stop with CURLE_WRITE_ERROR, which the caller turns into an answer.
        return room;
    }
    try {
        transfer.response.body.append(data, length);
    } catch (...) {
        return 0;
    }
    return length;
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept
{
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    try {
        // A status line starts the headers of a new answer (after a 100 Continue, or of a proxy's CONNECT).
        if (line.starts_with("HTTP/")) {
            transfer.response.headers.clear();
            transfer.headers_ended = false;
            return length;
        }
        if (line.empty()) {
            transfer.headers_ended = true;
            return length;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return length;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        transfer.response.headers.push_back({ std::string(line.substr(0, colon)), std::string(value) });
    } catch (...) {
        return 0;
    }
    return length;
}

} // namespace

const std::string* HttpResponse::header(std::string_view name) const
{
    const HttpHeader* first = header_named(headers, name);
    return first ? &first->value : nullptr;
}

struct HttpClient::Impl {
    HttpClientOptions options;
    std::string proxy;
    std::string no_proxy;
    CURL* handle = nullptr;
    // The transfer runs in a multi handle of its own, whose wait a stop can wake; it also keeps the connections.
    CURLM* multi = nullptr;

    ~Impl()
    {
        if (handle)
            curl_library().easy_cleanup(handle);
        if (multi)
            curl_library().multi_cleanup(multi);
    }
};

HttpClient::HttpClient(HttpClientOptions options)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->options = std::move(options);
    if (!m_impl->options.direct) {
        m_impl->proxy
            = first_env({ "ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy" });
        m_impl->no_proxy = first_env({ "NO_PROXY", "no_proxy" });
    }
    m_impl->handle = curl_library().easy_init();
    m_impl->multi = curl_library().multi_init();
    if (!m_impl->handle || !m_impl->multi)
        fatal("the HTTP client could not be initialized");
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

const std::string& HttpClient::proxy() const
{
    return m_impl->proxy;
}

const std::string& HttpClient::no_proxy() const
{
    return m_impl->no_proxy;
}

namespace {

bool should_stop(const Transfer& transfer)
{
    return transfer.stop.stop_requested();
}

// Runs the transfer to its end, or until a stop, which wakes the wait for the peer at once.
CURLcode run_transfer(CURLM* multi, CURL* curl, const Transfer& transfer)
{
    const Curl& library = curl_library();
    if (library.multi_add_handle(multi, curl) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode code = CURLE_OK;
    {
        const std::stop_callback wake(transfer.stop, [&library, multi]() noexcept { library.multi_wakeup(multi); });
        int running = 1;
        for (;;) {
            if (library.multi_perform(multi, &running) != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                break;
            }
            if (!running) {
                int left = 0;
                while (CURLMsg* message = library.multi_info_read(multi, &left)) {
                    if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
                        code = message->data.result;
                }
                break;
            }
            if (should_stop(transfer)) {
                code = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            if (library.multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                break;
            }
        }
    }
    library.multi_remove_handle(multi, curl);
    return code;
}

Result<void> perform(CURL* curl, CURLM* multi, const HttpClientOptions& options, const std::string& proxy,
    const std::string& no_proxy, const HttpRequest& request, std::span<const std::uint8_t> body, Transfer& transfer)
{
    if (transfer.stop.stop_requested())
        return failure(std::string(HttpClient::cut_short_text));
    const Curl& library = curl_library();
    // The multi handle keeps the connections between calls; the easy handle keeps no option of an earlier call.
    library.easy_reset(curl);
    transfer.curl = curl;
    char error_text[CURL_ERROR_SIZE] = {};

    HeaderList headers;
    for (const auto& header : request.headers) {
        std::string line = header.name + ": " + header.value;
        headers.add(line);
        wipe(line);
    }
    // libcurl would otherwise label every POST as a form and ask large ones to wait for 100 Continue.
    if (!header_named(request.headers, "Content-Type"))
        headers.add("Content-Type:");
    headers.add("Expect:");

    library.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    library.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    library.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    library.easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    library.easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
    library.easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(options.timeout.count()));
    library.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    library.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    library.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) {
        library.easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
        library.easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    // An empty proxy turns off libcurl's own reading of the environment, whose order differs from ours.
    library.easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    library.easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
    library.easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    library.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    library.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    library.easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    library.easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    library.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    library.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    library.easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    if (request.method == "GET") {
        library.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method != "POST")
            library.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        library.easy_setopt(curl, CURLOPT_POST, 1L);
        library.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        // A null pointer would make libcurl read the body from its read callback, which is standard input.
        library.easy_setopt(curl, CURLOPT_POSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
        // libcurl copies the body through its upload buffer, one send each time it is full: the default 64 KiB makes
        // a large body a thousand sends per 64 MiB, a larger buffer a few dozen.
        if (body.size() > large_body)
            library.easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, long(upload_buffer_size));
    }
    if (transfer.sink) {
        // An answer that announces a longer body fails before any of it is read.
        library.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(transfer.body_limit));
        library.easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
    }

    const CURLcode code = run_transfer(multi, curl, transfer);
    // The handle must not keep pointers into this call's header list and buffers.
    library.easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    library.easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    if (code == CURLE_ABORTED_BY_CALLBACK)
        return failure(std::string(HttpClient::cut_short_text));
    // Cut at the limit as it arrives, or refused at once for the length it announced, a body over the limit says so.
    if (transfer.sink
        && ((code == CURLE_WRITE_ERROR && transfer.response.body_over_limit) || code == CURLE_FILESIZE_EXCEEDED))
        return failure("the answer's body is longer than " + std::to_string(transfer.body_limit) + " bytes");
    if (!transfer.headers_ended) {
        if (auto text = header_failure_text(code))
            return failure(std::move(*text));
    }
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.response.body_over_limit && !transfer.sink)) {
        std::string text = error_text[0] ? std::string(error_text) : std::string(library.easy_strerror(code));
        return failure(std::move(text));
    }
    library.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    if (transfer.sink && !transfer.begun && !begin_sink(transfer))
        return failure(std::string(library.easy_strerror(CURLE_WRITE_ERROR)));
    return {};
}

} // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::size_t body_limit, std::stop_token stop)
{
    Transfer transfer;
    transfer.body_limit = body_limit;
    transfer.stop = std::move(stop);
    const auto* body = reinterpret_cast<const std::uint8_t*>(request.body.data());
    QV_TRY(perform(m_impl->handle, m_impl->multi, m_impl->options, m_impl->proxy, m_impl->no_proxy, request,
        { body, request.body.size() }, transfer));
    return std::move(transfer.response);
}

Result<long> HttpClient::stream(const HttpRequest& request, std::span<const std::uint8_t> body, HttpSink& sink,
    std::size_t body_limit, std::stop_token stop)
{
    Transfer transfer;
    transfer.body_limit = body_limit;
    transfer.stop = std::move(stop);
    transfer.sink = &sink;
    QV_TRY(perform(
        m_impl->handle, m_impl->multi, m_impl->options, m_impl->proxy, m_impl->no_proxy, request, body, transfer));
    return transfer.response.status;
}

Result<HttpResponse> HttpClient::send_to(const HttpRequest& request, const BodySink& sink, std::stop_token stop)
{
    class Adapter final : public HttpSink {
    public:
        Adapter(const BodySink& body, HttpResponse& response)
            : m_body(body)
            , m_response(response)
        {
        }
        bool begin(long status, const std::vector<HttpHeader>& headers) override
        {
            m_response.status = status;
            m_response.headers = headers;
            return true;
        }
        bool take(std::span<const std::uint8_t> bytes) override
        {
            if (m_body(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
                return true;
            stopped = true;
            return false;
        }
        bool stopped = false;

    private:
        const BodySink& m_body;
        HttpResponse& m_response;
    };

    HttpResponse response;
    Adapter adapter(sink, response);
    const auto* body = reinterpret_cast<const std::uint8_t*>(request.body.data());
    auto status = stream(
        request, { body, request.body.size() }, adapter, std::numeric_limits<std::size_t>::max() / 2, std::move(stop));
    if (adapter.stopped)
        return failure("stopped by the receiver");
    if (!status)
        return failure(status.error());
    response.status = *status;
    return response;
}

} // namespace quorvane_desktop::platform
