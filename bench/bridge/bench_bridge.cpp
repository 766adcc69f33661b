// The page bridge against the other ways a page can reach native code: fetch() to a custom scheme and base64 text
// in a script message, with a plain fill of fresh memory as the floor. One sandboxed web view; the page times each
// round trip with performance.now() and reports medians. The cloud row sends 64 MiB to a loopback website and takes
// 64 MiB back through the cloud proxy's transfer, against a plain libcurl program doing the same.

#include "account/cloud.h"
#include "pages/pages.h"
#include "platform/base/memfd.h"
#include "platform/threads/main_thread.h"
#include "platform/web/bridge/host.h"
#include "platform/web/scheme.h"
#include "protocol/site.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <gio/gunixinputstream.h>
#include <glib/gspawn.h>
#include <map>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <webkit2/webkit2.h>

using namespace quorvane_desktop;
using nlohmann::json;

namespace {

// One mebibyte in bytes; every map in Payloads is keyed by byte size, so a 64 MiB entry is found
// under 64 * mib = 67108864.
constexpr std::size_t mib = 1024 * 1024;
// The sizes, in MiB, that runBench walks and the table prints; main hands them to the page as the
// JSON array [1,8,32,64].
const std::vector<std::size_t> sizes_mib = { 1, 8, 32, 64 };

// The same pattern held in four forms, built once by prepare_payloads: a vector for copying, a
// sealed memory file for 'fd' answers, a GBytes for fetch of /source/, and base64 text for script
// messages.
struct Payloads {
    std::map<std::size_t, std::vector<std::uint8_t>> bytes;
    std::map<std::size_t, platform::UniqueFd> memfds;
    std::map<std::size_t, GBytes*> gbytes;
    std::map<std::size_t, std::string> base64;
    // Answers made before they are timed, so that making them is not counted as transport: owned buffers, and
    // memory files their producer filled in place.
    std::map<std::size_t, std::deque<std::vector<std::uint8_t>>> ready;
    // Filled by the "prepare" command and drained one entry per "source" call, so a size has
    // answers only while the page has not asked for more than it prepared.
    std::map<std::size_t, std::deque<platform::OutgoingBytes>> ready_in_place;
};

// A function-local static, so dispatch, the scheme handlers and the loopback site's thread share
// one instance; it lives until the process exits.
Payloads& payloads()
{
    static Payloads all;
    return all;
}

// Must run before the page loads: the handlers look payloads up with at(), which throws for a size
// not built here.
void prepare_payloads()
{
    for (auto size_mib : sizes_mib) {
        std::size_t size = size_mib * mib;
        std::vector<std::uint8_t> bytes(size);
        // The page rebuilds the same pattern with (i * 131 + 7) & 255 and compares the last byte;
        // for 1 MiB, i = 1048575 gives (255 * 131 + 7) mod 256 = 132.
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
        // A sealed copy of the bytes; the 'fd' answer hands out a duplicate of this descriptor
        // each time, so the map keeps its own.
        payloads().memfds.emplace(size, *platform::sealed_memfd("bench", bytes.data(), size));
        // g_bytes_new copies the data, so the GBytes stays valid after the vector is moved below.
        payloads().gbytes[size] = g_bytes_new(bytes.data(), size);
        // g_base64_encode returns newly allocated text; it is copied into the map's string and
        // then freed.
        char* encoded = g_base64_encode(bytes.data(), size);
        payloads().base64[size] = encoded;
        g_free(encoded);
        // Moved last, because the three steps above still read from this vector.
        payloads().bytes[size] = std::move(bytes);
    }
}

// A loopback website for the cloud row: it takes a POST's body and answers "ok", and answers a GET with the 64 MiB
// payload, one connection per request as the proxy makes them, on a thread of its own.
class LoopbackSite {
public:
    LoopbackSite()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 16) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        m_port = ntohs(address.sin_port);
        // Started only after m_fd and m_port are set, since serve() reads m_fd at once.
        m_thread = std::thread([this] { serve(); });
    }
    // Shutting down the listening socket makes the pending accept4 fail, so serve() returns and
    // join() can finish; the descriptor is closed only after that, while the thread no longer uses
    // it.
    ~LoopbackSite()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    // Loops because send may take only part of the data; MSG_NOSIGNAL turns a closed peer into an
    // error return rather than SIGPIPE. Returns false on an error or a zero-byte send.
    static bool send_all(int fd, const char* data, std::size_t size)
    {
        while (size > 0) {
            const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            data += sent;
            size -= static_cast<std::size_t>(sent);
        }
        return true;
    }
    // Handles one request per connection in turn: read the head, drain the body without keeping
    // it, answer, then wait for the peer to close.
    void serve()
    {
        // One 1 MiB buffer is reused for every read; the body is counted, never stored.
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            std::string head;
            std::size_t body_seen = 0;
            // Reads until the blank line ending the head; the last read may already hold part of
            // the body, which is counted below.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
                if (got <= 0)
                    break;
                head.append(buffer.data(), static_cast<std::size_t>(got));
            }
            const auto end = head.find("\r\n\r\n");
            if (end != std::string::npos) {
                // Body bytes that arrived with the head, i.e. everything after the four bytes of
                // "\r\n\r\n".
                body_seen = head.size() - end - 4;
                std::size_t length = 0;
                // The match is exact and case-sensitive; with no such header the length stays 0
                // and no body is read.
                const auto at = head.find("Content-Length: ");
                if (at != std::string::npos)
                    length = std::stoull(head.substr(at + 16));
                while (body_seen < length) {
                    const ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
                    if (got <= 0)
                        break;
                    body_seen += static_cast<std::size_t>(got);
                }
                // A POST is answered with the two-byte body "ok", which the page's cloud POST
                // checks as body.length === 2.
                if (head.starts_with("POST")) {
                    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                    send_all(client, reply.data(), reply.size());
                } else {
                    // Any other method gets the 64 MiB payload, the same pattern the page compares
                    // on its last byte.
                    const auto& payload = payloads().bytes.at(64 * mib);
                    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                              "Content-Length: "
                        + std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n";
                    if (send_all(client, reply.data(), reply.size()))
                        send_all(client, reinterpret_cast<const char*>(payload.data()), payload.size());
                }
            }
            ::shutdown(client, SHUT_WR);
            // Half-closing and then reading until the peer closes lets the client read the whole
            // reply; closing with unread incoming data can make TCP reset the connection instead.
            while (::recv(client, buffer.data(), buffer.size(), 0) > 0) { }
            ::close(client);
        }
    }

    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
};

// Set in main from the loopback site's base before the cloud row runs; each cloud call is sent to
// it.
std::string cloud_site;
// How long the shell's side of each cloud call took, from the command's arrival to its answer, in ms.
std::map<std::string, std::vector<double>> cloud_native_ms;

// The cloud proxy's transfer, on a thread of its own as the blocking pool would run it: the page's body from its
// sealed memory file, the reply written into the answer's memory file.
void serve_cloud(platform::Invocation invocation)
{
    // Detached, so the main thread keeps serving the page while the transfer blocks; the
    // invocation is moved in and answered from this thread.
    std::thread([invocation = std::move(invocation)]() mutable {
        // Timing starts before the call's headers are read, so cloud_native_ms covers parsing, the
        // transfer and building the reply.
        const auto start = std::chrono::steady_clock::now();
        auto call = account::read_cloud_call(invocation.headers);
        if (!call)
            return invocation.responder.error(call.error());
        // Stays empty when the invocation has no raw body, as for the GET.
        std::span<const std::uint8_t> body;
        if (invocation.has_raw_body())
            body = std::get<std::shared_ptr<platform::IncomingBytes>>(invocation.body)->data();
        auto reply = account::send_cloud_call(cloud_site, "qvt_bench", *call, body);
        if (!reply)
            return invocation.responder.error(reply.error());
        // Recorded only for calls that succeeded, under the call's method, e.g. "POST" or "GET",
        // which print_cloud reads back.
        cloud_native_ms[call->method].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        invocation.responder.bytes(std::move(reply->frame));
    }).detach();
}

// Routes the page's invoke() calls by command name; each branch answers through the responder,
// either at once or, for cloud requests, from serve_cloud's thread.
void dispatch(platform::Invocation invocation)
{
    const auto& command = invocation.command;
    // The smallest round trip: no body in, null out.
    if (command == "tiny") {
        invocation.responder.null();
    } else if (command == "qv_cloud_request") {
        serve_cloud(std::move(invocation));
    } else if (command == "sink") {
        // Answers with the number of bytes received, which the page checks against the size it
        // sent; a JSON body counts as 0.
        std::size_t size = invocation.has_raw_body()
            ? std::get<std::shared_ptr<platform::IncomingBytes>>(invocation.body)->size()
            : 0;
        invocation.responder.json(json(size));
    } else if (command == "prepare") {
        // Body such as {"size": 8388608, "count": 5}, which queues five owned copies and five
        // memory-file copies, so building them is outside the timed "source" calls.
        auto& body = std::get<json>(invocation.body);
        std::size_t size = body.at("size");
        const auto& source = payloads().bytes.at(size);
        for (int i = body.at("count").get<int>(); i > 0; --i) {
            payloads().ready[size].push_back(source);
            auto in_place = platform::OutgoingBytes::allocate(size);
            // On a failed allocation the error is answered at once; copies already queued for this
            // size stay in the queues.
            if (!in_place)
                return invocation.responder.error(in_place.error());
            // The pattern is written into the memory file here, before timing, so the timed answer
            // only hands the file over.
            std::copy(source.begin(), source.end(), in_place->writable().begin());
            payloads().ready_in_place[size].push_back(std::move(*in_place));
        }
        invocation.responder.null();
    } else if (command == "source") {
        auto& body = std::get<json>(invocation.body);
        std::size_t size = body.at("size");
        std::string kind = body.at("kind");
        if (kind == "fd") {
            // Answers straight from the sealed memory file made at startup, through a new
            // duplicate of its descriptor.
            invocation.responder.bytes(platform::OutgoingBytes::from_fd(dup(payloads().memfds.at(size).get()), size));
        } else if (kind == "in_place") {
            // operator[] yields an empty queue for a size never prepared, which is answered with
            // "not prepared".
            auto& queue = payloads().ready_in_place[size];
            if (queue.empty())
                return invocation.responder.error("not prepared");
            auto bytes = std::move(queue.front());
            queue.pop_front();
            invocation.responder.bytes(std::move(bytes));
        } else {
            // Any kind other than "fd" and "in_place" takes the owned-buffer path, which the page
            // calls "vector".
            auto& queue = payloads().ready[size];
            if (queue.empty())
                return invocation.responder.error("not prepared");
            auto bytes = std::move(queue.front());
            queue.pop_front();
            invocation.responder.bytes(platform::OutgoingBytes::from_vector(std::move(bytes)));
        }
    } else {
        invocation.responder.error("unknown");
    }
}

// The memory stream takes its own reference to the bytes, so callers may unref them right after;
// the stream is released once the request has it.
void finish_with(WebKitURISchemeRequest* request, GBytes* bytes, const char* type)
{
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), type);
    g_object_unref(stream);
}

// Built in main before the first load and served as /index.html.
std::string page_html;
// Its root is the temporary folder made in main, which holds big.bin for the scheme row.
protocol::Site site;

// Resident memory of this process now, in KiB.
long rss_kib()
{
    // The second field of /proc/self/statm is the resident page count; both stay 0 if the file
    // cannot be opened, and resident is reset to 0 if parsing fails.
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    // Pages to KiB: with 4096-byte pages each page is 4 KiB, so 25000 resident pages give 100000
    // KiB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The app content scheme's own path: the site reply on a thread of its own, answered through the shell's responder.
void serve_from_site(WebKitURISchemeRequest* request, std::string path)
{
    // The method is copied into a std::string here, on the calling thread, before the work moves
    // to the new thread.
    std::string method = webkit_uri_scheme_request_get_http_method(request);
    std::thread([responder = platform::SchemeResponder(request), method, path]() mutable {
        // The path keeps its leading slash: "/site/big.bin".substr(5) gives "/big.bin".
        auto reply = protocol::serve_app_request(site, method, path, "");
        responder.respond(platform::SchemeReply {
            reply.status, std::move(reply.headers), std::move(reply.body), std::move(reply.file) });
    }).detach();
}

// The floor: a bare handler that streams the same file, opened on the spot.
void serve_bare(WebKitURISchemeRequest* request, const std::string& name)
{
    // For "/file/big.bin" the name is "big.bin", joined to the site root.
    auto file = site.root / name;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // TRUE makes the stream close the descriptor when the stream is closed.
    GInputStream* stream = g_unix_input_stream_new(fd, TRUE);
    webkit_uri_scheme_request_finish(
        request, stream, static_cast<gint64>(std::filesystem::file_size(file)), "application/octet-stream");
    g_object_unref(stream);
}

// Routes every qvbench: request by path; anything unmatched gets an empty text reply, which is
// what the page's fetch of /tiny receives.
void on_scheme(WebKitURISchemeRequest* request, gpointer) noexcept
{
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path == "/index.html") {
        GBytes* bytes = g_bytes_new(page_html.data(), page_html.size());
        finish_with(request, bytes, "text/html");
        g_bytes_unref(bytes);
        return;
    }
    // Reads the request body in 1 MiB chunks until a read gives 0 bytes, and answers the byte
    // count as text, which the page compares with Number(got).
    if (path == "/sink") {
        std::size_t total = 0;
        if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
            std::vector<char> buffer(1 << 20);
            gsize got = 0;
            while (g_input_stream_read_all(body, buffer.data(), buffer.size(), &got, nullptr, nullptr) && got > 0)
                total += got;
            g_object_unref(body);
        }
        std::string answer = std::to_string(total);
        GBytes* bytes = g_bytes_new(answer.data(), answer.size());
        finish_with(request, bytes, "text/plain");
        g_bytes_unref(bytes);
        return;
    }
    if (path.starts_with("/site/"))
        return serve_from_site(request, path.substr(5));
    if (path.starts_with("/file/"))
        return serve_bare(request, path.substr(6));
    // "/source/8388608" gives 8388608; the size must be one prepare_payloads built, or at()
    // throws.
    if (path.starts_with("/source/")) {
        std::size_t size = std::stoull(path.substr(8));
        finish_with(request, payloads().gbytes.at(size), "application/octet-stream");
        return;
    }
    GBytes* empty = g_bytes_new(nullptr, 0);
    finish_with(request, empty, "text/plain");
    g_bytes_unref(empty);
}

gboolean on_script_message(
    WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) noexcept
{
    // The answer is made in the message's own context: a context of another virtual machine corrupts the heap.
    JSCContext* context = jsc_value_get_context(value);
    JSCValue* answer = nullptr;
    // Text from the page is base64 of its payload; the answer is the decoded size. For 1 MiB the
    // text is 4 * ceil(1048576 / 3) = 1398104 characters, decoding to 1048576.
    if (jsc_value_is_string(value)) {
        // jsc_value_to_string() of a text this long trips an allocator check of WebKitGTK 2.50.6 in this process.
        GBytes* bytes = jsc_value_to_string_as_bytes(value);
        gsize length = 0;
        const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &length));
        std::string text(data, length);
        g_bytes_unref(bytes);
        gsize size = 0;
        // Decodes over the text's own buffer and sets size to the decoded byte count.
        g_base64_decode_inplace(text.data(), &size);
        answer = jsc_value_new_number(context, static_cast<double>(size));
    } else if (jsc_value_is_object(value)) {
        // An object {n: size} asks for the payload of that byte size as base64 text, which the
        // page decodes.
        JSCValue* n = jsc_value_object_get_property(value, "n");
        auto size = static_cast<std::size_t>(jsc_value_to_double(n));
        g_object_unref(n);
        answer = jsc_value_new_string(context, payloads().base64.at(size).c_str());
    } else {
        // The tiny round trip posts null and gets null back.
        answer = jsc_value_new_null(context);
    }
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    // TRUE tells WebKit this handler has answered through the reply.
    return TRUE;
}

// The timed span covers the mmap and the memset, so faulting in every fresh page is counted, as in
// the page's fill; the unmap comes after the clock stops.
double native_fresh_fill_ms(std::size_t size)
{
    auto start = std::chrono::steady_clock::now();
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::memset(memory, 1, size);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    munmap(memory, size);
    return ms;
}

// The page half, inlined into index.html by main. timed() and median() report the upper middle of
// each run's times. runBench measures page-to-native (p2n) and native-to-page (n2p) transfers by
// bridge, fetch and base64 for each size, checking length and last byte; runScheme alternates
// /site/ and /file/ fetches of big.bin; runCloudOnce times one cloud POST, GET or bare body
// crossing; fetchTogether issues several fetches at once for memory sampling. Each function's
// result comes back to main as JSON through on_done.
constexpr const char* page_script = R"JS(
const invoke = window.__qvInternals.invoke;
const MiB = 1024 * 1024;
const median = v => { v = v.slice().sort((a, b) => a - b); return v[Math.floor(v.length / 2)]; };
async function timed(fn, reps) {
    const times = [];
    for (let i = 0; i < reps; i++) {
        const start = performance.now();
        await fn();
        times.push(performance.now() - start);
    }
    return median(times);
}
function check(ok, what) { if (!ok) throw new Error('wrong result: ' + what); }
function b64encode(bytes) {
    if (bytes.toBase64) return bytes.toBase64();
    let s = '';
    for (let i = 0; i < bytes.length; i += 32768) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
    return btoa(s);
}
function b64decode(text) {
    if (Uint8Array.fromBase64) return Uint8Array.fromBase64(text);
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
}
// The two tiny round trips take turns in blocks, the order flipping each block, so that a machine whose speed
// drifts meets both alike.
async function tinyRoundTrips(out) {
    const blocks = 10, perBlock = 200;
    for (let i = 0; i < 200; i++) { await invoke('tiny'); await webkit.messageHandlers.bench.postMessage(null); }
    let bridge = 0, message = 0;
    const runBridge = async () => {
        const start = performance.now();
        for (let i = 0; i < perBlock; i++) await invoke('tiny');
        bridge += performance.now() - start;
    };
    const runMessage = async () => {
        const start = performance.now();
        for (let i = 0; i < perBlock; i++) await webkit.messageHandlers.bench.postMessage(null);
        message += performance.now() - start;
    };
    for (let b = 0; b < blocks; b++) {
        if (b % 2) { await runMessage(); await runBridge(); } else { await runBridge(); await runMessage(); }
    }
    out.tiny_us = bridge * 1000 / (blocks * perBlock);
    out.script_msg_us = message * 1000 / (blocks * perBlock);
    return out;
}
window.runTiny = async function () { return tinyRoundTrips({}); };
window.runBench = async function (sizes, reps) {
    const out = { native64: {}, sizes: {} };
    await tinyRoundTrips(out);
    let start;
    start = performance.now();
    for (let i = 0; i < 500; i++) await (await fetch('qvbench://localhost/tiny')).arrayBuffer();
    out.fetch_us = (performance.now() - start) * 1000 / 500;
    out.fast_base64 = !!(Uint8Array.fromBase64 && Uint8Array.prototype.toBase64);

    for (const sizeMiB of sizes) {
        const size = sizeMiB * MiB;
        const payload = new Uint8Array(size);
        for (let i = 0; i < size; i++) payload[i] = (i * 131 + 7) & 255;
        const r = {};
        r.p2n_bridge = await timed(async () => check(await invoke('sink', payload) === size, 'sink'), reps);
        r.p2n_fetch = await timed(async () => {
            const got = await (await fetch('qvbench://localhost/sink', { method: 'POST', body: payload })).text();
            check(Number(got) === size, 'fetch sink');
        }, reps);
        r.p2n_base64 = await timed(async () => {
            check(await webkit.messageHandlers.bench.postMessage(b64encode(payload)) === size, 'base64 sink');
        }, reps);
        await invoke('prepare', { size, count: reps });
        // The three kinds of answer take turns, the order rotating, so that each meets the page's heap alike: the
        // first answers of a run land in fresh memory, the later ones in memory that earlier arrays gave back.
        const kinds = ['in_place', 'vector', 'fd'];
        const n2p = { in_place: [], vector: [], fd: [] };
        for (let i = 0; i < reps; i++) {
            for (let k = 0; k < kinds.length; k++) {
                const kind = kinds[(i + k) % kinds.length];
                const start = performance.now();
                const got = await invoke('source', { size, kind });
                n2p[kind].push(performance.now() - start);
                check(got.length === size && got[size - 1] === payload[size - 1], 'source ' + kind);
            }
        }
        r.n2p_bridge = median(n2p.in_place);
        r.n2p_bridge_vector = median(n2p.vector);
        r.n2p_bridge_fd = median(n2p.fd);
        r.n2p_fetch = await timed(async () => {
            const got = new Uint8Array(await (await fetch('qvbench://localhost/source/' + size)).arrayBuffer());
            check(got.length === size && got[size - 1] === payload[size - 1], 'fetch source');
        }, reps);
        r.n2p_base64 = await timed(async () => {
            const got = b64decode(await webkit.messageHandlers.bench.postMessage({ n: size }));
            check(got.length === size && got[size - 1] === payload[size - 1], 'base64 source');
        }, reps);
        const fills = [];
        for (let i = 0; i < reps; i++) fills.push(__qvBenchFill(size));
        r.fill_web = median(fills);
        r.fill_js = await timed(async () => { new Uint8Array(size).fill(1); }, reps);
        out.sizes[sizeMiB] = r;
    }
    return out;
};
window.runScheme = async function (reps) {
    const size = 64 * MiB;
    const get = async (path) => {
        const got = new Uint8Array(await (await fetch(path)).arrayBuffer());
        check(got.length === size && got[size - 1] === ((size - 1) * 131 + 7) % 256, path);
    };
    const site = [], bare = [];
    for (let i = 0; i < reps; i++) {
        for (const [path, times] of (i % 2 ? [['/file/big.bin', bare], ['/site/big.bin', site]]
                                         : [['/site/big.bin', site], ['/file/big.bin', bare]])) {
            const start = performance.now();
            await get(path);
            times.push(performance.now() - start);
        }
    }
    return { site: median(site), bare: median(bare) };
};
// The cloud row's page half: the shipped page script's cloud.request, which sends the body and decodes the reply
// frame, copying the body out of it.
async function cloudRequest(method, path, body) {
    return window.quorvaneDesktop.cloud.request(
        { method: method, path: path, body: body || null, contentType: 'application/octet-stream' });
}
window.cloudPayload = null;
// One POST of 64 MiB or one GET of 64 MiB, timed; or, as 'CROSS', the same body's crossing to the shell alone.
window.runCloudOnce = async function (method) {
    const size = 64 * MiB;
    if (!window.cloudPayload) {
        cloudPayload = new Uint8Array(size);
        for (let i = 0; i < size; i++) cloudPayload[i] = (i * 131 + 7) & 255;
    }
    const start = performance.now();
    if (method === 'CROSS') {
        check(await invoke('sink', cloudPayload) === size, 'cloud crossing');
    } else if (method === 'POST') {
        const posted = await cloudRequest('POST', '/api/v1/sync/up', cloudPayload);
        check(posted.status === 200 && posted.body.length === 2, 'cloud post');
    } else {
        const got = await cloudRequest('GET', '/api/v1/sync/down');
        check(got.status === 200 && got.body.length === size && got.body[size - 1] === cloudPayload[size - 1],
            'cloud get');
    }
    return performance.now() - start;
};
// Several requests for the same file at once, so that memory per request shows.
window.fetchTogether = async function (path, count) {
    const size = 64 * MiB;
    await Promise.all(Array.from({ length: count }, async () => {
        const got = await (await fetch(path)).arrayBuffer();
        check(got.byteLength === size, path);
    }));
    return true;
};
)JS";

// Stores the script's result as JSON, or null JSON on failure, so the waiting spin_until stops
// either way and callers tell failure by is_null().
void on_done(GObject* source, GAsyncResult* result, gpointer data) noexcept
{
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    auto* out = static_cast<std::optional<json>*>(data);
    if (!value) {
        std::fprintf(stderr, "bench failed: %s\n", error ? error->message : "?");
        *out = json();
        return;
    }
    char* text = jsc_value_to_json(value, 0);
    *out = json::parse(text ? text : "null");
    g_free(text);
    g_object_unref(value);
}

// The bytes held in memory files by this process: an answer's file is not mapped, so it is not in the resident set.
long memfd_kib()
{
    // Sums the disk blocks of every descriptor whose link target starts with "/memfd:", so the
    // sealed payload files made at startup are in each baseline and cancel out of a rise.
    long total = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (!fds)
        return 0;
    while (dirent* entry = readdir(fds)) {
        // Zeroed, and readlink is given one byte less than the buffer, so the target always ends
        // in a NUL that string_view can rely on.
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0 || !std::string_view(target).starts_with("/memfd:"))
            continue;
        struct stat info { };
        if (stat(link.c_str(), &info) == 0)
            total += static_cast<long>(info.st_blocks) / 2;
    }
    closedir(fds);
    return total;
}

long rss_and_memfd_kib()
{
    // The cloud row's measure: an answer held in a memory file that is not mapped never shows in
    // the resident set, so both are added.
    return rss_kib() + memfd_kib();
}

// Takes a copy to sort; for an even count it picks the upper middle, e.g. {1,2,3,4} gives 3, and
// an empty vector gives 0.
double median_of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Runs the default main context, blocking in each iteration until some event arrives; callbacks
// such as on_done set the state that done() reads.
void spin_until(const std::function<bool()>& done)
{
    while (!done())
        g_main_context_iteration(nullptr, TRUE);
}

// Runs script in the page while measure (KiB) is sampled every 2 ms: the script's result and the highest rise seen,
// in MiB.
std::pair<json, double> run_sampled(WebKitWebView* view, const std::string& script, long (*measure)())
{
    // Lives on this stack frame; the timer source is removed before return, so the callback never
    // outlives it.
    struct Sampling {
        long (*measure)();
        long peak;
    } sampling { measure, measure() };
    // The first sample is the baseline, and peak starts from it, so the reported rise is never
    // negative.
    const long before = sampling.peak;
    // The timer fires only because spin_until below iterates the same default main context while
    // the script runs.
    guint sampler = g_timeout_add(
        2,
        [](gpointer data) noexcept -> gboolean {
            auto& sampling = *static_cast<Sampling*>(data);
            sampling.peak = std::max(sampling.peak, sampling.measure());
            return G_SOURCE_CONTINUE;
        },
        &sampling);
    std::optional<json> done;
    webkit_web_view_call_async_javascript_function(
        view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, on_done, &done);
    spin_until([&done] { return done.has_value(); });
    g_source_remove(sampler);
    // KiB to MiB: a baseline of 200000 KiB and a peak of 330000 KiB give 130000 / 1024, about 127
    // MiB.
    return { *done, static_cast<double>(sampling.peak - before) / 1024.0 };
}

double mib_per_s(std::size_t size_mib, double ms)
{
    // For example 64 MiB in 32 ms gives 64 / 0.032 = 2000 MiB/s.
    return static_cast<double>(size_mib) / (ms / 1000.0);
}

} // namespace

int main(int argc, char** argv)
{
    // GTK must be initialised before any widget or web view is created below.
    gtk_init(&argc, &argv);
    platform::init_main_thread();
    // The repetition count for every row; it defaults to 5.
    int reps = argc > 1 ? std::atoi(argv[1]) : 5;
    // Before the site file and the page exist, since both draw on the 64 MiB payload.
    prepare_payloads();
    // mkdtemp replaces the trailing six X characters in place and creates the folder.
    char folder[] = "/tmp/qv-bench-site-XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    site.root = folder;
    {
        // big.bin is the 64 MiB payload, whose last byte runScheme checks against the same
        // pattern.
        const auto& big = payloads().bytes.at(64 * mib);
        std::ofstream(site.root / "big.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
    }
    page_html = std::string("<!doctype html><title>bench</title><script>") + page_script + "</script>";

    std::filesystem::path extensions = QV_BENCH_EXTENSIONS_DIR;
    // An ephemeral data manager keeps no website data on disk; the context holds its own
    // reference, so this one is dropped.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    platform::bridge::configure_web_context(context, extensions);
    webkit_web_context_register_uri_scheme(context, "qvbench", on_scheme, nullptr, nullptr);
    // Marking the scheme secure gives pages loaded from it the standing of a secure origin.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "qvbench");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The "bench" handler in the default script world, the one on_script_message answers.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_script_message), nullptr);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    // Admitted before its first load, as the shell admits its page windows: only an admitted page gets the invoke
    // object.
    // The page also gets the shipped page script, whose cloud.request the cloud row calls.
    platform::bridge::admit(view, { std::string(pages::bridge_js()) }, platform::bridge::Invoke::defined);
    // Commands the page sends through invoke() go to dispatch.
    platform::bridge::attach_view(view, nullptr, dispatch);

    webkit_web_view_load_uri(view, "qvbench://localhost/index.html");
    // The page script must have run, defining runBench and the rest, before any function is
    // called.
    spin_until([view] { return !webkit_web_view_is_loading(view); });

    // The scheme row: run after the bridge's figures, or alone with "scheme" as the second argument.
    std::optional<json> scheme;
    // -1 marks a row that failed; run_scheme treats either negative rise as failure.
    double site_rise_mib = -1, bare_rise_mib = -1;
    // Samples both handlers first, then times runScheme, then deletes the temporary site folder,
    // so this row can run only once per process.
    auto run_scheme = [&]() -> bool {
        // Resident memory is sampled while three requests for the file are served at once, by each handler in turn: a
        // reply read whole into memory would show as a rise of three times the file's size.
        auto serve_sampled = [view](const char* path) {
            auto [done, rise]
                = run_sampled(view, std::string("return await fetchTogether('") + path + "', 3);", rss_kib);
            // A failed script yields -1 instead of a rise.
            return done.is_null() ? -1.0 : rise;
        };
        site_rise_mib = serve_sampled("/site/big.bin");
        bare_rise_mib = serve_sampled("/file/big.bin");

        // For example "return await runScheme(5);".
        std::string scheme_call = "return await runScheme(" + std::to_string(reps) + ");";
        webkit_web_view_call_async_javascript_function(
            view, scheme_call.c_str(), -1, nullptr, nullptr, nullptr, nullptr, on_done, &scheme);
        spin_until([&scheme] { return scheme.has_value(); });
        std::filesystem::remove_all(site.root);
        return !scheme->is_null() && site_rise_mib >= 0 && bare_rise_mib >= 0;
    };
    auto print_scheme = [&] {
        // site_vs_bare above 1 means the site path was slower than the bare stream.
        double site_ms = (*scheme)["site"].get<double>();
        double bare_ms = (*scheme)["bare"].get<double>();
        std::printf("scheme: site_64MiB_ms=%.0f bare_stream_64MiB_ms=%.0f site_vs_bare=%.2f "
                    "rss_rise_3_requests_MiB=%.0f bare_rss_rise_3_requests_MiB=%.0f\n",
            site_ms, bare_ms, site_ms / bare_ms, site_rise_mib, bare_rise_mib);
    };
    // Exits before the loopback site is created, so the scheme-only run has no cloud server.
    if (argc > 2 && std::string_view(argv[2]) == "scheme") {
        if (!run_scheme())
            return 1;
        print_scheme();
        return 0;
    }

    // The cloud row: run after the scheme row, or alone with "cloud" as the second argument. Each repetition is one
    // POST and one GET by the page, then the same by the plain program; the bench process's resident memory and the
    // memory files it holds are sampled every 2 ms during the page's GET.
    LoopbackSite loopback;
    // Every cloud request from here on goes to the loopback site's port.
    cloud_site = loopback.base();
    std::vector<double> cloud_post, cloud_get, plain_post, plain_get, crossing;
    double cloud_rise_mib = 0;
    // Each repetition samples the page's POST, GET and bare body crossing, then runs the plain
    // program once; only the GET's rise is kept, as the highest over all repetitions. Any failure
    // ends the row with false.
    auto run_cloud = [&]() -> bool {
        for (int i = 0; i < reps; ++i) {
            auto [posted, post_rise] = run_sampled(view, "return await runCloudOnce('POST');", rss_and_memfd_kib);
            auto [got, get_rise] = run_sampled(view, "return await runCloudOnce('GET');", rss_and_memfd_kib);
            auto [crossed, cross_rise] = run_sampled(view, "return await runCloudOnce('CROSS');", rss_and_memfd_kib);
            if (posted.is_null() || got.is_null() || crossed.is_null())
                return false;
            crossing.push_back(crossed.get<double>());
            cloud_post.push_back(posted.get<double>());
            cloud_get.push_back(got.get<double>());
            cloud_rise_mib = std::max(cloud_rise_mib, get_rise);

            const std::string command = std::string(QV_BENCH_PLAIN_CLOUD) + " " + cloud_site + "/api/v1/sync/down "
                + cloud_site + "/api/v1/sync/up " + std::to_string(64 * mib) + " 1";
            gchar* out = nullptr;
            gint status = 0;
            // The call fails when the program cannot be run, and a nonzero status means it did not
            // exit cleanly.
            if (!g_spawn_command_line_sync(command.c_str(), &out, nullptr, &status, nullptr) || status != 0) {
                g_free(out);
                return false;
            }
            // Its standard output is read as JSON with "post" and "get" arrays; the first entry of
            // each is this repetition's time.
            const json plain = json::parse(out ? out : "null");
            g_free(out);
            plain_post.push_back(plain["post"][0].get<double>());
            plain_get.push_back(plain["get"][0].get<double>());
        }
        return true;
    };
    // front() is the first repetition, so the first figure is cold and the second is the median.
    auto print_cloud = [&] {
        // Medians of 300 ms for the page POST, 50 ms for the crossing and 200 ms for the plain
        // POST give post_vs_floor = 300 / (50 + 200) = 1.2.
        std::printf("cloud 64 MiB (ms, first / median of %d): page POST %.0f / %.0f, plain POST %.0f / %.0f; page GET "
                    "%.0f / %.0f, plain GET %.0f / %.0f; the shell's side alone (median): POST %.0f, GET %.0f; the "
                    "body's crossing to the shell %.0f / %.0f\n",
            reps, cloud_post.front(), median_of(cloud_post), plain_post.front(), median_of(plain_post),
            cloud_get.front(), median_of(cloud_get), plain_get.front(), median_of(plain_get),
            median_of(cloud_native_ms["POST"]), median_of(cloud_native_ms["GET"]), crossing.front(),
            median_of(crossing));
        // The page's POST cannot beat its body's crossing to the shell followed by the plain program's POST.
        std::printf("cloud: post_ratio=%.2f post_vs_floor=%.2f get_ratio=%.2f rss_rise_MiB=%.0f\n",
            median_of(cloud_post) / median_of(plain_post),
            median_of(cloud_post) / (median_of(crossing) + median_of(plain_post)),
            median_of(cloud_get) / median_of(plain_get), cloud_rise_mib);
    };
    if (argc > 2 && std::string_view(argv[2]) == "cloud") {
        if (!run_cloud())
            return 1;
        print_cloud();
        return 0;
    }

    // "tiny" as the second argument measures the two tiny round trips alone, for quick comparisons.
    if (argc > 2 && std::string_view(argv[2]) == "tiny") {
        std::optional<json> tiny;
        webkit_web_view_call_async_javascript_function(
            view, "return await runTiny();", -1, nullptr, nullptr, nullptr, nullptr, on_done, &tiny);
        spin_until([&tiny] { return tiny.has_value(); });
        if (tiny->is_null())
            return 1;
        // A ratio above 1 means the bridge's round trip took longer than a script message's.
        std::printf("tiny: tiny_rtt_us=%.0f script_msg_rtt_us=%.0f ratio=%.2f\n", (*tiny)["tiny_us"].get<double>(),
            (*tiny)["script_msg_us"].get<double>(),
            (*tiny)["tiny_us"].get<double>() / (*tiny)["script_msg_us"].get<double>());
        return 0;
    }
    std::optional<json> result;
    // For example "return await runBench([1,8,32,64], 5);".
    std::string call = "return await runBench(" + json(sizes_mib).dump() + ", " + std::to_string(reps) + ");";
    webkit_web_view_call_async_javascript_function(
        view, call.c_str(), -1, nullptr, nullptr, nullptr, nullptr, on_done, &result);
    spin_until([&result] { return result.has_value(); });
    // The scheme and cloud rows run only if the bridge run succeeded, and the cloud row only if
    // the scheme row did.
    if (result->is_null() || !run_scheme() || !run_cloud())
        return 1;
    const json& r = *result;

    std::printf("bridge benchmark: WebKitGTK %u.%u.%u, sandbox on, median of %d runs, MiB/s (higher is better)\n",
        webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version(), reps);
    std::printf("tiny round trip: bridge %.0f us, script message %.0f us, fetch %.0f us\n", r["tiny_us"].get<double>(),
        r["script_msg_us"].get<double>(), r["fetch_us"].get<double>());
    std::printf("base64 in the page: %s\n",
        r["fast_base64"].get<bool>() ? "Uint8Array.toBase64/fromBase64" : "btoa/atob loops");
    // n2p bridge: an answer its producer wrote in place into a memory file; n2p vector: an owned buffer, copied into
    // one when answered; n2p fd: an existing file's descriptor.
    std::printf("%-6s | %-10s %-10s %-10s | %-10s %-10s %-10s %-10s %-10s | %-10s %-10s %-10s\n", "size", "p2n bridge",
        "p2n fetch", "p2n b64", "n2p bridge", "n2p vector", "n2p fd", "n2p fetch", "n2p b64", "fill web", "fill js",
        "fill here");
    double fill_native64 = 0;
    for (auto size_mib : sizes_mib) {
        // The page's result object is keyed by size in MiB as text, so 8 MiB is found under "8".
        const json& s = r["sizes"][std::to_string(size_mib)];
        std::vector<double> native;
        // The bench process's own fill, measured here after the page's figures are in.
        for (int i = 0; i < reps; ++i)
            native.push_back(native_fresh_fill_ms(size_mib * mib));
        std::sort(native.begin(), native.end());
        double fill_native = native[native.size() / 2];
        if (size_mib == 64)
            fill_native64 = fill_native;
        // For example a p2n_bridge median of 10 ms at 8 MiB gives 800 MiB/s.
        auto rate = [&](const char* key) { return mib_per_s(size_mib, s[key].get<double>()); };
        std::printf("%3zu MiB | %10.0f %10.0f %10.0f | %10.0f %10.0f %10.0f %10.0f %10.0f | %10.0f %10.0f %10.0f\n",
            size_mib, rate("p2n_bridge"), rate("p2n_fetch"), rate("p2n_base64"), rate("n2p_bridge"),
            rate("n2p_bridge_vector"), rate("n2p_bridge_fd"), rate("n2p_fetch"), rate("n2p_base64"), rate("fill_web"),
            rate("fill_js"), mib_per_s(size_mib, fill_native));
    }
    const json& big = r["sizes"]["64"];
    // GiB per second: 64 MiB is 0.0625 GiB, so 20 ms gives 0.0625 / 0.02 = 3.125 GiB/s.
    double p2n = 64.0 / 1024.0 / (big["p2n_bridge"].get<double>() / 1000.0);
    double n2p = 64.0 / 1024.0 / (big["n2p_bridge"].get<double>() / 1000.0);
    // The 64 MiB answer's time over the web process's fill of the same size; 1 would mean the
    // transfer costs no more than filling fresh memory.
    double ratio = big["n2p_bridge"].get<double>() / big["fill_web"].get<double>();
    std::printf("64 MiB times (ms): p2n bridge %.1f, fetch %.1f, base64 %.1f; n2p bridge %.1f (owned buffer %.1f, "
                "from a descriptor %.1f), fetch %.1f, base64 %.1f; fresh fill: web process %.1f, page JS %.1f, bench "
                "process %.1f\n",
        big["p2n_bridge"].get<double>(), big["p2n_fetch"].get<double>(), big["p2n_base64"].get<double>(),
        big["n2p_bridge"].get<double>(), big["n2p_bridge_vector"].get<double>(), big["n2p_bridge_fd"].get<double>(),
        big["n2p_fetch"].get<double>(), big["n2p_base64"].get<double>(), big["fill_web"].get<double>(),
        big["fill_js"].get<double>(), fill_native64);
    print_scheme();
    std::printf("bridge: p2n_64MiB_GiBps=%.2f n2p_64MiB_GiBps=%.2f n2p_vs_fresh_fill=%.2f tiny_rtt_us=%.0f "
                "script_msg_rtt_us=%.0f\n",
        p2n, n2p, ratio, r["tiny_us"].get<double>(), r["script_msg_us"].get<double>());
    print_cloud();
    // The loopback site's destructor runs after this, at main's end, stopping its thread.
    gtk_widget_destroy(window);
    return 0;
}
