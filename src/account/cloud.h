#pragma once

#include "account/account.h"
#include "platform/base/result.h"
#include "platform/net/http_client.h"
#include "platform/web/bridge/invocation.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane_desktop::account {

// The most of a reply's body that a page can be handed.
inline constexpr std::size_t cloud_body_limit = 200 * 1024 * 1024;

// The memory that the frames of cloud replies being received may hold together. Each reply may need up to its
// head and the body limit; a reply whose frame would grow past what keeps every reply able to finish waits for
// others to finish (the banker's rule, so that replies never wait on each other for good), and one that waits until
// its deadline or a stop fails.
class ReplyMemory {
public:
    explicit ReplyMemory(std::size_t total)
        : m_total(total)
    {
    }
    ReplyMemory(const ReplyMemory&) = delete;
    ReplyMemory& operator=(const ReplyMemory&) = delete;

    // One reply's part: what it holds and the most it may come to hold. Gives back what it holds when it goes.
    class Share {
    public:
        Share(ReplyMemory& memory, std::size_t most);
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        // Lowers the most this reply may hold, once its length is known.
        void expect_at_most(std::size_t most);
        // Holds bytes more, waiting while others must finish first; false when stop or the deadline came first.
        bool grow(std::size_t bytes, std::stop_token stop, std::chrono::steady_clock::time_point deadline);
        std::size_t held() const { return m_held; }

    private:
        friend class ReplyMemory;
        ReplyMemory& m_memory;
        std::size_t m_held = 0;
        std::size_t m_most;
    };

    std::size_t total() const { return m_total; }
    std::size_t held() const;
    // How many replies wait for memory now.
    std::size_t waiting() const;

private:
    // Whether every reply could still finish, one after another, if share held bytes more.
    bool safe_with(const Share& share, std::size_t bytes) const;

    const std::size_t m_total;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::vector<Share*> m_shares;
    std::size_t m_held = 0;
    std::size_t m_waiting = 0;
};

// What the replies of all cloud calls in flight hold at most: two replies of the largest size, or many smaller ones.
inline constexpr std::size_t cloud_replies_memory = 2 * (cloud_body_limit + 1024 * 1024);

// A header value counts as text when every byte is a tab or in 0x20-0x7E.
bool is_header_text(std::string_view value);

// Whether a page may reach path on the website: the sync API below "/api/v1/sync/", or "/api/v1/me" with or
// without a query, and nothing that could be read as another path once the website decodes or normalises it.
bool is_cloud_path_allowed(std::string_view path);

// The reply headers a page is shown, as compact JSON with sorted keys: the first value of each listed header, when
// it is text.
std::string reply_header_json(const std::vector<platform::HttpHeader>& headers);

// The start of the reply frame: the status (2 bytes) and the header JSON's length (4 bytes), big-endian, then the
// header JSON. The body follows it byte for byte.
std::string reply_frame_head(long status, std::string_view header_json);

// Whether a 401 reply's body says that the token is dead, so that this computer is signed out.
bool says_token_is_dead(std::span<const std::uint8_t> body);

// What the page asked for, read from its request headers.
struct CloudCall {
    // Upper-cased; checked only once a token is known to be there.
    std::string method;
    std::string path;
    std::string content_type;
};

// Reads the method, the path and the content type, and holds the path to the rules.
Result<CloudCall> read_cloud_call(const platform::Headers& headers);

// A reply as the page receives it, and whether it says the token is dead.
struct CloudReply {
    platform::OutgoingBytes frame;
    bool token_dead = false;
};

// Sends a checked call to site with the token and writes the reply frame, whose memory comes from memory (by
// default the one all cloud calls share). Fails with "network: " and the client's text when no whole reply came.
Result<CloudReply> send_cloud_call(const std::string& site, std::string_view token, const CloudCall& call,
    std::span<const std::uint8_t> body, ReplyMemory* memory = nullptr);

// The page's request forwarded to the website with the stored token, answered as a reply frame in a sealed memory
// file. The body goes out from the page's own sealed memory file and the reply is written into the frame as it
// arrives. Blocks on the credential store and the website, up to the client's limit.
Result<platform::OutgoingBytes> qv_cloud_request(
    Account& account, const platform::Headers& headers, std::span<const std::uint8_t> body);

// The body a call without raw bytes sends: nothing for JSON null, else its compact JSON text.
std::string json_call_body(const nlohmann::json& value);

} // namespace quorvane_desktop::account
