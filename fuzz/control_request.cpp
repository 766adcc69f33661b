// Whole requests to the control endpoint, sent as raw bytes over loopback to a running endpoint whose hub answers
// at once. In the input "{P}" stands for the endpoint's port and "{T}" for its token, so that seeds reach past the
// host and token tests. A request answered with success must have come with the token, an own Host and no Origin.
#include "control/control.h"
#include "control/relay.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

using namespace quorvane_desktop;
using nlohmann::json;

namespace {

std::shared_ptr<control::Control> endpoint;
std::uint16_t port = 0;
std::string token;

std::string lower(std::string_view text)
{
    std::string lowered(text);
    for (char& c : lowered)
        c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    return lowered;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The hub answers with the message's "answer" when it has one (null for no answer), else with a result.
control::HubLink hub_link()
{
    return [](std::uint64_t id, std::string text, std::string) {
        const json message = json::parse(text);
        json answer = message.contains("answer")
            ? message["answer"]
            : json { { "jsonrpc", "2.0" }, { "id", message.value("id", json()) }, { "result", json::object() } };
        (void)control::qv_control_reply(*endpoint, "main", id, std::move(answer), false);
    };
}

// Ports above those the unit tests take, so that a fuzzer run beside them never takes theirs.
void start_endpoint()
{
    endpoint = std::make_shared<control::Control>(std::uint16_t(50000 + (::getpid() % 500) * 20));
    auto status = endpoint->start(hub_link()).get();
    if (!status)
        std::abort();
    port = (*status)["port"];
    token = (*status)["token"];
}

// Whether one whole answer is in: its head, and its body by Content-Length or the chunked ending. Interim 100s are
// skipped.
bool answer_complete(std::string_view answer, bool head_request)
{
    while (answer.starts_with("HTTP/1.1 100") || answer.starts_with("HTTP/1.0 100")) {
        const auto end = answer.find("\r\n\r\n");
        if (end == std::string_view::npos)
            return false;
        answer.remove_prefix(end + 4);
    }
    const auto end = answer.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return false;
    const std::string head = lower(answer.substr(0, end));
    const std::string_view body = answer.substr(end + 4);
    if (head_request || head.starts_with("http/1.1 204") || head.starts_with("http/1.0 204"))
        return true;
    if (head.find("transfer-encoding: chunked") != std::string::npos)
        return body.ends_with("0\r\n\r\n");
    const auto length = head.find("content-length: ");
    if (length == std::string::npos)
        return false;
    return body.size() >= std::strtoull(head.c_str() + length + 16, nullptr, 10);
}

std::string exchange(const std::string& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        std::abort();
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // The end of the request is the end of what is sent: a request that is not whole is dropped at once, not waited
    // for. (Loopback connections reuse the ports that this leaves waiting.)
    ::shutdown(fd, SHUT_WR);
    const bool head_request = request.starts_with("HEAD ");
    char buffer[65536];
    for (pollfd ready { fd, POLLIN, 0 }; ::poll(&ready, 1, 2000) > 0;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        answer.append(buffer, std::size_t(got));
        if (answer_complete(answer, head_request))
            break;
    }
    ::close(fd);
    return answer;
}

bool has_header_line(std::string_view head, std::string_view lowered_start)
{
    const std::string lowered = "\n" + lower(head);
    return lowered.find("\n" + std::string(lowered_start)) != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The server keeps the connection of an answered request open after its client closed it, so that a long run
    // would use up the process's descriptors; a restart of the endpoint drops them.
    static int since_start = 0;
    if (endpoint && ++since_start % 1000 == 0) {
        endpoint->stop().get();
        // The old server may still hold its port for a moment: the new one can take the next.
        auto status = endpoint->start(hub_link()).get();
        if (!status)
            std::abort();
        port = (*status)["port"];
    }
    if (!endpoint)
        start_endpoint();
    std::string request(reinterpret_cast<const char*>(data), size);
    request = replace_all(replace_all(std::move(request), "{P}", std::to_string(port)), "{T}", token);
    const std::string answer = exchange(request);
    // Only a request that passed every test is answered with 2xx; the first request of the input is the answered one.
    std::string_view status = answer;
    while (status.starts_with("HTTP/1.1 100") || status.starts_with("HTTP/1.0 100")) {
        const auto end = status.find("\r\n\r\n");
        status = end == std::string_view::npos ? std::string_view() : status.substr(end + 4);
    }
    if (status.size() < 10 || status[9] != '2')
        return 0;
    const auto blank = std::min(request.find("\r\n\r\n"), request.find("\n\n"));
    const std::string_view head = std::string_view(request).substr(0, blank);
    const std::string own_port = ":" + std::to_string(port);
    const std::string lowered = lower(head);
    if (head.find("Bearer " + token) == std::string_view::npos || has_header_line(head, "origin:")
        || (lowered.find("127.0.0.1" + own_port) == std::string::npos
            && lowered.find("localhost" + own_port) == std::string::npos))
        std::abort();
    return 0;
}
