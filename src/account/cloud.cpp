#include "account/cloud.h"

#include "account/website.h"
#include "config/app_config.h"
#include "platform/base/ascii.h"
#include "platform/base/mapping.h"
#include "platform/base/memfd.h"
#include "platform/json/json.h"
#include "platform/threads/stop.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace quorvane_desktop::account {

namespace {

constexpr std::string_view not_allowed = "not_allowed: only the sync API";

// The most a frame's head can take: the header JSON of four values of at most one header line each.
constexpr std::size_t frame_head_room = 1024 * 1024;

// The client's limit for a whole call (new_web_agent), which also bounds a wait for the frame's memory.
constexpr std::chrono::seconds call_limit { 60 };

// The reply headers a page is shown, in the order their keys sort.
constexpr std::array<std::string_view, 4> shown_reply_headers {
    "content-type",
    "retry-after",
    "x-quorvane-sha256",
    "x-quorvane-version",
};

std::optional<std::string> text_header(const platform::Headers& headers, std::string_view name)
{
    const std::string* value = headers.find(name);
    if (!value || !is_header_text(*value))
        return std::nullopt;
    return *value;
}

// Writes the reply frame into a memory file of its own as the answer arrives: the head once the headers are in,
// then the body where it lands, so that the body is copied once, from the connection into the file that the page
// reads. The file grows in large steps, since having each page allocated as it is written is several times slower.
// The file's memory comes from the replies' common budget, which it waits for within the call's time limit.
class FrameFile final : public platform::HttpSink {
public:
    explicit FrameFile(ReplyMemory& memory)
        : m_share(memory, frame_head_room + cloud_body_limit)
        , m_memory(memory)
        , m_deadline(std::chrono::steady_clock::now() + call_limit)
    {
    }

    bool open()
    {
        auto fd = platform::sized_memfd("qv-cloud-reply", 0);
        if (!fd)
            return fail_with_errno();
        m_fd = std::move(*fd);
        return true;
    }

    bool begin(long status, const std::vector<platform::HttpHeader>& headers) override
    {
        m_status = status;
        const std::string head = reply_frame_head(status, reply_header_json(headers));
        m_body_offset = head.size();
        // A declared length lets the whole file be reserved at once; a wrong one only costs a later step.
        std::size_t expected = 0;
        bool chunked = false;
        for (const auto& header : headers) {
            if (platform::equal_ignoring_ascii_case(header.name, "Transfer-Encoding"))
                chunked = true;
            if (!platform::equal_ignoring_ascii_case(header.name, "Content-Length") || expected)
                continue;
            const char* end = header.value.data() + header.value.size();
            if (std::from_chars(header.value.data(), end, expected).ptr != end || expected > cloud_body_limit)
                expected = 0;
        }
        // The client reads no more than a declared length of a body sent whole, so the reply holds no more.
        if (expected && !chunked)
            m_share.expect_at_most(head.size() + expected);
        if (!reserve(head.size() + expected))
            return false;
        return append(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
    }

    bool take(std::span<const std::uint8_t> bytes) override { return append(bytes.data(), bytes.size()); }

    long status() const { return m_status; }
    const std::string& error() const { return m_error; }

    // The body as it was written, mapped for reading; the mapping must be gone before the file is sealed.
    template <class Reader> auto read_body(Reader reader)
    {
        const std::size_t length = m_size - m_body_offset;
        if (length == 0)
            return reader(std::span<const std::uint8_t>());
        void* map = mmap(nullptr, m_size, PROT_READ, MAP_SHARED, m_fd.get(), 0);
        if (map == MAP_FAILED)
            return reader(std::span<const std::uint8_t>());
        auto result
            = reader(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(map) + m_body_offset, length));
        munmap(map, m_size);
        return result;
    }

    // The whole frame, sealed, for the page.
    Result<platform::OutgoingBytes> finish()
    {
        if (ftruncate(m_fd.get(), static_cast<off_t>(m_size)) != 0 || !platform::seal_memfd(m_fd.get())) {
            fail_with_errno();
            return failure("network: " + m_error);
        }
        return platform::OutgoingBytes::from_fd(m_fd.release(), m_size);
    }

private:
    bool reserve(std::size_t size)
    {
        if (size <= m_reserved)
            return true;
        if (!m_share.grow(size - m_reserved, platform::this_thread_stop_token(), m_deadline)) {
            m_error = "the cloud replies being received hold the " + std::to_string(m_memory.total())
                + " bytes they may hold in all, and this one's time ran out while it waited for its share";
            return false;
        }
        if (fallocate(m_fd.get(), 0, 0, static_cast<off_t>(size)) != 0)
            return fail_with_errno();
        m_reserved = size;
        return true;
    }

    bool append(const std::uint8_t* data, std::size_t length)
    {
        if (m_size + length > m_reserved) {
            // The file doubles, by 1 MiB at least and 64 MiB at most, and never past the largest frame there can be.
            constexpr std::size_t mib = 1024 * 1024;
            const std::size_t grown
                = std::min(m_reserved + std::clamp(m_reserved, mib, 64 * mib), m_body_offset + cloud_body_limit);
            if (!reserve(std::max(m_size + length, grown)))
                return false;
        }
        const int error = platform::write_all_at(m_fd.get(), data, length, static_cast<off_t>(m_size));
        if (error != 0) {
            errno = error == platform::wrote_nothing ? EIO : error;
            return fail_with_errno();
        }
        m_size += length;
        return true;
    }

    bool fail_with_errno()
    {
        m_error = std::strerror(errno);
        return false;
    }

    ReplyMemory::Share m_share;
    ReplyMemory& m_memory;
    const std::chrono::steady_clock::time_point m_deadline;
    platform::UniqueFd m_fd;
    long m_status = 0;
    std::size_t m_size = 0;
    std::size_t m_reserved = 0;
    std::size_t m_body_offset = 0;
    std::string m_error;
};

ReplyMemory& shared_reply_memory()
{
    static ReplyMemory memory(cloud_replies_memory);
    return memory;
}

} // namespace

ReplyMemory::Share::Share(ReplyMemory& memory, std::size_t most)
    : m_memory(memory)
    , m_most(std::min(most, memory.m_total))
{
    std::lock_guard lock(m_memory.m_mutex);
    m_memory.m_shares.push_back(this);
}

ReplyMemory::Share::~Share()
{
    {
        std::lock_guard lock(m_memory.m_mutex);
        std::erase(m_memory.m_shares, this);
        m_memory.m_held -= m_held;
    }
    m_memory.m_changed.notify_all();
}

void ReplyMemory::Share::expect_at_most(std::size_t most)
{
    {
        std::lock_guard lock(m_memory.m_mutex);
        m_most = std::max(m_held, std::min(most, m_memory.m_total));
    }
    m_memory.m_changed.notify_all();
}

bool ReplyMemory::Share::grow(std::size_t bytes, std::stop_token stop, std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(m_memory.m_mutex);
    if (!m_memory.safe_with(*this, bytes)) {
        ++m_memory.m_waiting;
        const bool granted = m_memory.m_changed.wait_until(
            lock, stop, deadline, [this, bytes] { return m_memory.safe_with(*this, bytes); });
        --m_memory.m_waiting;
        if (!granted)
            return false;
    }
    m_held += bytes;
    m_most = std::max(m_most, m_held);
    m_memory.m_held += bytes;
    return true;
}

std::size_t ReplyMemory::held() const
{
    std::lock_guard lock(m_mutex);
    return m_held;
}

std::size_t ReplyMemory::waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

bool ReplyMemory::safe_with(const Share& share, std::size_t bytes) const
{
    if (m_held + bytes > m_total || share.m_held + bytes > share.m_most)
        return false;
    // The replies that hold memory, by what they hold and what they may still want once share has grown.
    struct Part {
        std::size_t held;
        std::size_t wanted;
    };
    std::vector<Part> parts;
    for (const Share* other : m_shares) {
        const std::size_t held = other->m_held + (other == &share ? bytes : 0);
        if (held > 0)
            parts.push_back({ held, other->m_most - held });
    }
    // Some reply must be able to get all it may still want from what is free, and give it all back when it ends.
    std::size_t free = m_total - m_held - bytes;
    while (!parts.empty()) {
        auto next = std::find_if(parts.begin(), parts.end(), [free](const Part& part) { return part.wanted <= free; });
        if (next == parts.end())
            return false;
        free += next->held;
        parts.erase(next);
    }
    return true;
}

bool is_header_text(std::string_view value)
{
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

bool is_cloud_path_allowed(std::string_view path)
{
    if (!path.starts_with("/api/v1/sync/") && path != "/api/v1/me" && !path.starts_with("/api/v1/me?"))
        return false;
    if (path.find("..") != std::string_view::npos || path.find_first_of("#\\") != std::string_view::npos)
        return false;
    for (std::string_view escaped : { "%2e", "%2f", "%5c" }) {
        if (platform::contains_ignoring_ascii_case(path, escaped))
            return false;
    }
    return std::all_of(path.begin(), path.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x21 && byte <= 0x7E;
    });
}

std::string reply_header_json(const std::vector<platform::HttpHeader>& headers)
{
    nlohmann::json shown = nlohmann::json::object();
    for (std::string_view name : shown_reply_headers) {
        const platform::HttpHeader* first = platform::header_named(headers, name);
        if (first && is_header_text(first->value))
            shown[std::string(name)] = first->value;
    }
    return shown.dump();
}

std::string reply_frame_head(long status, std::string_view header_json)
{
    const auto code = static_cast<std::uint16_t>(status);
    const auto length = static_cast<std::uint32_t>(header_json.size());
    std::string head;
    head.reserve(6 + header_json.size());
    head.push_back(static_cast<char>(code >> 8));
    head.push_back(static_cast<char>(code & 0xFF));
    for (int shift = 24; shift >= 0; shift -= 8)
        head.push_back(static_cast<char>((length >> shift) & 0xFF));
    head.append(header_json);
    return head;
}

bool says_token_is_dead(std::span<const std::uint8_t> body)
{
    // An error object is small: a larger body, or one that nests deeper than any answer of the website's, says
    // nothing about the token.
    if (body.size() > json_answer_limit)
        return false;
    const auto parsed
        = platform::json::parse_bounded(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!parsed)
        return false;
    const auto code = text_member(*parsed, "code");
    return code
        && (*code == "token_revoked" || *code == "token_expired" || *code == "invalid_token"
            || *code == "account_inactive");
}

std::string json_call_body(const nlohmann::json& value)
{
    if (value.is_null())
        return {};
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<CloudCall> read_cloud_call(const platform::Headers& headers)
{
    CloudCall call;
    call.method = platform::to_ascii_upper(text_header(headers, "x-qv-method").value_or("GET"));
    auto path = text_header(headers, "x-qv-path");
    if (!path)
        return failure("missing path");
    if (!is_cloud_path_allowed(*path))
        return failure(std::string(not_allowed));
    call.path = std::move(*path);
    call.content_type = text_header(headers, "x-qv-content-type").value_or("application/octet-stream");
    return call;
}

Result<CloudReply> send_cloud_call(const std::string& site, std::string_view token, const CloudCall& call,
    std::span<const std::uint8_t> body, ReplyMemory* memory)
{
    platform::HttpRequest request;
    request.url = site + call.path;
    request.method = call.method;
    if (call.method == "POST")
        request.headers.push_back({ "Content-Type", call.content_type });
    else
        body = {};
    // The page's body is a fresh mapping of its memory file: mapping it in one call spares the sender a fault for
    // every 4 KiB.
    if (body.size() > 1024 * 1024)
        platform::populate_for_reading(body);
    FrameFile frame(memory ? *memory : shared_reply_memory());
    if (!frame.open())
        return failure("network: " + frame.error());
    auto client = new_web_agent();
    std::string authorization = "Bearer ";
    authorization.append(token);
    request.headers.push_back({ "Authorization", std::move(authorization) });
    auto sent = client.stream(request, body, frame, cloud_body_limit);
    platform::wipe(request.headers.back().value);
    if (!sent)
        return failure("network: " + (frame.error().empty() ? sent.error() : frame.error()));
    const bool dead = frame.status() == 401 && frame.read_body(says_token_is_dead);
    QV_TRY_ASSIGN(auto bytes, frame.finish());
    return CloudReply { std::move(bytes), dead };
}

Result<platform::OutgoingBytes> qv_cloud_request(
    Account& account, const platform::Headers& headers, std::span<const std::uint8_t> body)
{
    const AccountSettings settings = account.settings();
    if (!settings.enabled)
        return failure("off: this build has no sign-in");
    QV_TRY_ASSIGN(CloudCall call, read_cloud_call(headers));
    const std::string host = website_host(settings.site);
    // A sign-in, cancel or sign-out that comes while the call runs decides the token's fate instead.
    const std::uint64_t generation = account.generation();
    auto token = read_stored_token(account);
    if (!token)
        return failure("signed_out: sign in to " + host + " first");
    if (call.method != "GET" && call.method != "POST")
        return failure("only GET and POST");
    auto reply = send_cloud_call(settings.site, token->view(), call, body);
    token.reset();
    if (!reply)
        return failure(std::move(reply.error()));
    if (reply->token_dead && account.generation() == generation) {
        delete_stored_token(account);
        AccountStatus revoked { "signed_out" };
        revoked.reason = "revoked";
        revoked.message = "This computer was signed out on " + host
            + ". Sign in again to use your cloud drawings; nothing on this computer was lost.";
        account.push_if_current(generation, std::move(revoked));
    }
    return std::move(reply->frame);
}

} // namespace quorvane_desktop::account
