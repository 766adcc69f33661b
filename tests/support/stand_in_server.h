#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane_desktop::testkit {

struct StandInRequest {
    std::string method;
    std::string path;
    // The host and port the request named (for a proxy, the target's).
    std::string authority;
    // Names in lower case.
    std::map<std::string, std::string> headers;
    std::string body;

    std::string header(const std::string& name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct StandInReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // The answer waits this long on the server's own loop, without holding up other requests.
    std::chrono::milliseconds delay { 0 };
    // The answer waits until the test releases its route, without holding up other requests.
    bool held = false;
};

// A scripted HTTP server on 127.0.0.1 with a port of its own, running on its own thread and main context. Each
// route ("POST /api/v1/device/code") answers through its handler, called on the server's thread; other requests
// get 404. Every request is recorded and counted as it arrives, before its handler runs.
class StandInServer {
public:
    using Handler = std::function<StandInReply(const StandInRequest&)>;

    StandInServer();
    ~StandInServer();
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string base() const;
    int port() const { return m_port; }

    void on(const std::string& route, Handler handler);
    // Answers the route with these replies in turn, the last one for ever after.
    void script(const std::string& route, std::vector<StandInReply> replies);

    std::vector<StandInRequest> requests() const;
    std::size_t count(const std::string& route) const;
    // Gives the held answers of the route that have been asked for so far.
    void release(const std::string& route);
    // Gives every held answer, and from then on answers held replies at once.
    void release_held();
    // How many answers on the route have gone out; a delayed one counts once its delay is over.
    std::size_t answered(const std::string& route) const;
    // Waits (sleeping, off any loop) until the route has been asked count times.
    bool wait_for(const std::string& route, std::size_t count,
        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
    int m_port = 0;
};

// Sets an environment variable (or unsets it, for none) for one scope and puts the earlier value back after.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value)
        : m_name(std::move(name))
    {
        if (const char* old = std::getenv(m_name.c_str()))
            m_old = old;
        if (value)
            ::setenv(m_name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// Every proxy variable the HTTP client reads, unset for the scope.
struct NoProxyEnvironment {
    ScopedEnv vars[8] { { "ALL_PROXY", std::nullopt }, { "all_proxy", std::nullopt }, { "HTTPS_PROXY", std::nullopt },
        { "https_proxy", std::nullopt }, { "HTTP_PROXY", std::nullopt }, { "http_proxy", std::nullopt },
        { "NO_PROXY", std::nullopt }, { "no_proxy", std::nullopt } };
};

// Serves exactly the given bytes to each connection and closes it, for answers no well-behaved server writes.
// Filler bytes may follow them (made as they are sent, so that a large answer takes no memory here), and the
// connection may end with a reset instead of a close.
class RawServer {
public:
    enum class End { close, reset };
    explicit RawServer(std::string bytes, std::size_t filler = 0, End end = End::close);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;
    std::string base() const;

private:
    int m_fd = -1;
    int m_port = 0;
    std::string m_bytes;
    std::size_t m_filler = 0;
    End m_end = End::close;
    std::thread* m_thread = nullptr;
};

} // namespace quorvane_desktop::testkit
