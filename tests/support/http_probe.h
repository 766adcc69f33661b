#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane_desktop::testkit {

// One request as a tool on this machine would send it with libcurl. Headers go out as given: "Name:" with nothing
// after the colon removes one that curl would add (Host, Accept, Content-Type), "Name;" sends it empty.
struct Probe {
    std::string method = "POST";
    std::string url;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    // The request line's target instead of the URL's path, e.g. an absolute "http://elsewhere/mcp".
    std::optional<std::string> target;
    // Sends "Expect: 100-continue" and waits for the interim answer before the body.
    bool expect_continue = false;
    bool http10 = false;
    // "NAME:PORT:ADDRESS" entries that name resolves to, as a rebinding name server would answer.
    std::vector<std::string> resolve;
    std::chrono::milliseconds timeout { 20000 };
};

struct ProbeReply {
    long status = 0;
    // The final answer's header lines in order, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Interim answers (100) seen before the final one.
    std::vector<long> interim;
    // Empty when the transfer worked.
    std::string error;

    // The value of the first header of that name (letter case ignored); none when absent.
    std::optional<std::string> header(const std::string& name) const;
    std::vector<std::string> header_names() const;
};

ProbeReply send_probe(const Probe& probe);

// Writes bytes to 127.0.0.1:port as they are, then reads until the peer closes or one whole answer (its headers
// and Content-Length bytes of body) has come; for requests no HTTP library would send.
std::string send_raw(
    std::uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

// The status code of a raw answer, 0 when there is none.
int raw_status(const std::string& answer);

// A plain connection that stays open, idle, until it goes away.
class IdleConnection {
public:
    explicit IdleConnection(std::uint16_t port);
    ~IdleConnection();
    IdleConnection(IdleConnection&& other) noexcept;
    IdleConnection(const IdleConnection&) = delete;
    IdleConnection& operator=(const IdleConnection&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// The threads of this process right now.
int thread_count();

} // namespace quorvane_desktop::testkit
