/*
 * Sends HTTP requests to test servers in two ways. send_probe goes through libcurl and records the
 * status, interim statuses, headers and body in a ProbeReply. send_raw writes given bytes over a
 * loopback socket and reads until one whole answer has arrived or time runs out. IdleConnection
 * holds a loopback connection open without sending, raw_status reads the code from raw text, and
 * thread_count reads this process's thread count from /proc.
 */
#include "support/http_probe.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <curl/curl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvane_desktop::testkit {

namespace {

bool same_name(const std::string& a, const std::string& b)
{
    // Names compare case-insensitively, byte by byte; the unsigned char cast keeps tolower defined
    // for bytes above 127.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

size_t on_body(char* data, size_t size, size_t count, void* reply)
{
    static_cast<ProbeReply*>(reply)->body.append(data, size * count);
    // Returning the full size tells libcurl every byte was taken; any other value aborts the
    // transfer.
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* reply_data)
{
    auto* reply = static_cast<ProbeReply*>(reply_data);
    std::string line(data, size * count);
    // libcurl passes each header line with its line ending, including the blank line that closes a
    // block, which has no colon and is skipped.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.starts_with("HTTP/")) {
        // A new status line: what came before was an interim answer.
        if (reply->status != 0)
            reply->interim.push_back(reply->status);
        reply->headers.clear();
        // The status is the three characters after the first space. For example, "HTTP/1.1 100
        // Continue" gives 100; when the 200 line follows, 100 moves to interim and the headers
        // start over.
        reply->status = std::stol(line.substr(line.find(' ') + 1, 3));
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        reply->headers.emplace_back(line.substr(0, colon), value);
    }
    return size * count;
}

} // namespace

std::optional<std::string> ProbeReply::header(const std::string& name) const
{
    // When a name repeats, the first value wins.
    for (const auto& [key, value] : headers) {
        if (same_name(key, name))
            return value;
    }
    return std::nullopt;
}

std::vector<std::string> ProbeReply::header_names() const
{
    std::vector<std::string> names;
    for (const auto& [key, value] : headers)
        names.push_back(key);
    return names;
}

ProbeReply send_probe(const Probe& probe)
{
    ProbeReply reply;
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const auto& header : probe.headers)
        headers = curl_slist_append(headers, header.c_str());
    // An empty "Expect:" stops libcurl from adding its own Expect header, so 100-continue goes out
    // only when the probe asks for it.
    if (!probe.expect_continue)
        headers = curl_slist_append(headers, "Expect:");
    else
        headers = curl_slist_append(headers, "Expect: 100-continue");
    curl_slist* resolve = nullptr;
    for (const auto& entry : probe.resolve)
        resolve = curl_slist_append(resolve, entry.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl, CURLOPT_URL, probe.url.c_str());
    // Proxy settings from the environment are bypassed for every host.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(probe.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    // Wait for the interim answer as long as it takes, so that a test sees whether it came.
    curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, long(probe.timeout.count()));
    if (probe.http10)
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    if (probe.target)
        curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, probe.target->c_str());
    // HEAD goes through NOBODY, so libcurl reads no body from the answer; every other method is
    // sent as given.
    if (probe.method == "HEAD")
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    else
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, probe.method.c_str());
    if (probe.body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, probe.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(probe.body->size()));
    }
    const CURLcode code = curl_easy_perform(curl);
    // A transport failure still returns whatever status, headers and body arrived before it.
    if (code != CURLE_OK)
        reply.error = curl_easy_strerror(code);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    return reply;
}

namespace {

int connect_loopback(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect");
    }
    return fd;
}

// Whether answer holds a whole answer: its headers and as much body as its Content-Length names.
bool complete(const std::string& answer)
{
    auto end = answer.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    std::string head = answer.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    auto at = head.find("\r\ncontent-length:");
    // Offset 17 is the length of "\r\ncontent-length:", and stoul skips the spaces after it. A
    // head without that header counts as having no body. For example, if the head ends at 40 and
    // names Content-Length: 5, the answer needs 49 bytes.
    std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
    return answer.size() >= end + 4 + length;
}

} // namespace

std::string send_raw(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout)
{
    int fd = connect_loopback(port);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!complete(answer)) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready { fd, POLLIN, 0 };
        // Each poll waits only for the time left before one overall deadline, not for the full
        // timeout again.
        if (left.count() <= 0 || ::poll(&ready, 1, int(left.count())) <= 0)
            break;
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // A closed peer or a read error ends the loop with whatever has arrived.
        if (got <= 0)
            break;
        answer.append(buffer, std::size_t(got));
    }
    ::close(fd);
    return answer;
}

int raw_status(const std::string& answer)
{
    if (!answer.starts_with("HTTP/1.") || answer.size() < 12)
        return 0;
    // Characters 9 to 11 of "HTTP/1.1 404 Not Found" give 404; shorter text, or text that is not
    // HTTP/1.x, gives 0.
    return std::stoi(answer.substr(9, 3));
}

IdleConnection::IdleConnection(std::uint16_t port)
    : m_fd(connect_loopback(port))
{
}

IdleConnection::~IdleConnection()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

IdleConnection::IdleConnection(IdleConnection&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

int thread_count()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Threads:"))
            return std::stoi(line.substr(8));
    }
    return -1;
}

} // namespace quorvane_desktop::testkit
