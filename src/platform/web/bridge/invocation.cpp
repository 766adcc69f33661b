/*
 * Carries a command's bytes and its answer across the bridge between page and UI process.
 * IncomingBytes either owns a buffer or maps a memory file read-only, after checking that the file
 * is sealed against shrinking, growing and writing and has the stated size. OutgoingBytes holds an
 * answer in one of three forms: an owned buffer, a taken-over descriptor, or an allocated memory
 * file that the producer fills through writable(). release_fd() turns any of them into a single
 * descriptor, sealing an allocated file only after its mapping is dropped. Responder lets only the
 * first of json, bytes or error reach its channel, and parse_json_body reads JSON under a depth
 * limit while noting duplicate members.
 */
#include "platform/web/bridge/invocation.h"

#include "platform/base/ascii.h"
#include "platform/base/memfd.h"
#include "platform/json/json.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorvane_desktop::platform {

IncomingBytes::IncomingBytes(std::vector<std::uint8_t> owned)
    : m_owned(std::move(owned))
{
}

std::unique_ptr<IncomingBytes> IncomingBytes::map_sealed(int fd, std::size_t size)
{
    // The descriptor is owned from here on, so every early return below closes it; it is kept only
    // once the mapping succeeds.
    UniqueFd owner(fd);
    if (fd < 0)
        return nullptr;
    // Without these seals the sender could still change or cut the file while it is read here.
    constexpr int required = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & required) != required)
        return nullptr;
    struct stat info { };
    // The size must match exactly: a file of 10 bytes announced as 8 is refused rather than read
    // in part.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != size)
        return nullptr;
    auto bytes = std::make_unique<IncomingBytes>();
    // A zero length cannot be mapped, so the descriptor closes when owner goes out of scope and
    // the result holds no mapping and no descriptor.
    if (size == 0)
        return bytes;
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return nullptr;
    bytes->m_map = map;
    bytes->m_map_size = size;
    // Moving the descriptor in keeps it open for as long as the mapping, which is what sealed_fd()
    // hands out.
    bytes->m_fd = std::move(owner);
    return bytes;
}

IncomingBytes::~IncomingBytes()
{
    if (m_map)
        munmap(m_map, m_map_size);
}

IncomingBytes::IncomingBytes(IncomingBytes&& other) noexcept
    : m_owned(std::move(other.m_owned))
    , m_fd(std::move(other.m_fd))
    , m_map(std::exchange(other.m_map, nullptr))
    , m_map_size(std::exchange(other.m_map_size, 0))
{
}

IncomingBytes& IncomingBytes::operator=(IncomingBytes&& other) noexcept
{
    if (this != &other) {
        // Only the mapping needs releasing by hand; m_owned and m_fd release what they held
        // through their own assignment.
        if (m_map)
            munmap(m_map, m_map_size);
        m_owned = std::move(other.m_owned);
        m_fd = std::move(other.m_fd);
        m_map = std::exchange(other.m_map, nullptr);
        m_map_size = std::exchange(other.m_map_size, 0);
    }
    return *this;
}

std::span<const std::uint8_t> IncomingBytes::data() const
{
    // A mapping takes precedence, so the bytes come from either the file or the owned vector,
    // never both.
    if (m_map)
        return { static_cast<const std::uint8_t*>(m_map), m_map_size };
    return { m_owned.data(), m_owned.size() };
}

OutgoingBytes OutgoingBytes::from_vector(std::vector<std::uint8_t> bytes)
{
    OutgoingBytes out;
    out.m_bytes = std::move(bytes);
    return out;
}

OutgoingBytes OutgoingBytes::from_string(std::string bytes)
{
    return from_vector(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

OutgoingBytes OutgoingBytes::from_fd(int fd, std::size_t size)
{
    OutgoingBytes out;
    // The seal flag stays false, so release_fd() hands this descriptor back as it was given.
    out.m_fd = fd;
    out.m_fd_size = size;
    return out;
}

Result<OutgoingBytes> OutgoingBytes::allocate(std::size_t size)
{
    // A zero size gets a file but no mapping, so writable() is then empty.
    auto fd = sized_memfd("qv-answer", size);
    void* map = nullptr;
    if (fd && size > 0) {
        map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd->get(), 0);
        // A failed mapping also drops the descriptor, so both failures share the one errno-based
        // error path.
        if (map == MAP_FAILED)
            fd.reset();
    }
    if (!fd)
        return failure(std::string("the answer's bytes cannot be made: ") + std::strerror(errno));
#ifdef MADV_POPULATE_WRITE
    // The pages exist already; mapping them all in one call spares the producer a fault for every 4 KiB.
    if (map)
        madvise(map, size, MADV_POPULATE_WRITE);
#endif
    OutgoingBytes out;
    // From here on the raw descriptor is closed by the destructor or handed off by release_fd().
    out.m_fd = fd->release();
    out.m_fd_size = size;
    out.m_map = map;
    out.m_seal_when_sent = true;
    return out;
}

OutgoingBytes::OutgoingBytes(OutgoingBytes&& other) noexcept
    : m_bytes(std::move(other.m_bytes))
    , m_fd(std::exchange(other.m_fd, -1))
    , m_fd_size(std::exchange(other.m_fd_size, 0))
    , m_map(std::exchange(other.m_map, nullptr))
    , m_seal_when_sent(std::exchange(other.m_seal_when_sent, false))
{
}

OutgoingBytes& OutgoingBytes::operator=(OutgoingBytes&& other) noexcept
{
    if (this != &other) {
        // This object's own mapping and descriptor are released before it takes the other's, or
        // they would leak.
        unmap();
        if (m_fd >= 0)
            close(m_fd);
        m_bytes = std::move(other.m_bytes);
        m_fd = std::exchange(other.m_fd, -1);
        m_fd_size = std::exchange(other.m_fd_size, 0);
        m_map = std::exchange(other.m_map, nullptr);
        m_seal_when_sent = std::exchange(other.m_seal_when_sent, false);
    }
    return *this;
}

OutgoingBytes::~OutgoingBytes()
{
    unmap();
    if (m_fd >= 0)
        close(m_fd);
}

void OutgoingBytes::unmap()
{
    if (m_map)
        munmap(std::exchange(m_map, nullptr), m_fd_size);
}

std::size_t OutgoingBytes::size() const
{
    // Example: an allocated 4096-byte file reports 4096 while m_bytes is empty; after release_fd()
    // m_fd is -1 and the empty vector gives 0.
    return m_fd >= 0 ? m_fd_size : m_bytes.size();
}

std::span<std::uint8_t> OutgoingBytes::writable()
{
    if (!m_map)
        return {};
    return { static_cast<std::uint8_t*>(m_map), m_fd_size };
}

int OutgoingBytes::release_fd()
{
    if (m_fd >= 0) {
        // An allocated file is sealed only now, once its one writable mapping is gone.
        unmap();
        int fd = std::exchange(m_fd, -1);
        // If sealing fails, the descriptor is closed rather than sent unsealed, and the caller
        // gets -1.
        if (std::exchange(m_seal_when_sent, false) && !seal_memfd(fd)) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // An owned buffer is copied into a new sealed memory file; swapping with an empty vector then
    // frees its capacity, which clear() would keep.
    auto fd = sealed_memfd("qv-answer", m_bytes.data(), m_bytes.size());
    std::vector<std::uint8_t>().swap(m_bytes);
    return fd ? fd->release() : -1;
}

void Headers::add(std::string name, std::string value)
{
    m_entries.emplace_back(std::move(name), std::move(value));
}

const std::string* Headers::find(std::string_view name) const
{
    // A linear scan that returns the first match, so among repeated names the earliest added wins.
    auto it = std::find_if(m_entries.begin(), m_entries.end(),
        [name](const auto& entry) { return equal_ignoring_ascii_case(entry.first, name); });
    return it == m_entries.end() ? nullptr : &it->second;
}

struct Responder::State {
    std::shared_ptr<Channel> channel;
    // Shared by every copy of the Responder; exchange tests and sets in one atomic step, so two
    // threads answering at once cannot both pass claim().
    std::atomic<bool> answered { false };

    // True for the one caller that may answer.
    bool claim() { return channel && !answered.exchange(true); }
};

Responder::Responder(std::shared_ptr<Channel> channel)
    : m_state(std::make_shared<State>())
{
    // A null channel is kept as is; claim() then refuses every answer, as a default-constructed
    // Responder without state does.
    m_state->channel = std::move(channel);
}

void Responder::json(std::string json_text)
{
    // Any call after the first claim does nothing, and its text is dropped.
    if (m_state && m_state->claim())
        m_state->channel->send_json(std::move(json_text));
}

void Responder::bytes(OutgoingBytes bytes)
{
    // An unclaimed OutgoingBytes is destroyed at the end of this call, which unmaps and closes its
    // file.
    if (m_state && m_state->claim())
        m_state->channel->send_bytes(std::move(bytes));
}

void Responder::error(std::string text)
{
    if (m_state && m_state->claim())
        m_state->channel->send_error(std::move(text));
}

bool Responder::answered() const
{
    // True as soon as a claim succeeded, even before the channel has sent anything.
    return m_state && m_state->answered.load();
}

// Deeper JSON is refused before any command sees it: the JSON values are copied and written recursively later.
Result<JsonBody> parse_json_body(const char* text)
{
    bool too_deep = false;
    bool duplicate = false;
    // The members read so far of each object being read, innermost last: an object that ends with fewer members
    // than it named held a duplicate.
    std::vector<std::size_t> members;
    // Called by the parser for each event with its nesting depth; returning false makes the parser
    // discard that value, and too_deep stays set for the check after parsing.
    auto limit = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (depth > json::default_max_depth)
            too_deep = true;
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start)
            members.push_back(0);
        else if (event == Event::key && !members.empty())
            ++members.back();
        else if (event == Event::object_end && !members.empty()) {
            // Example: {"a":1,"a":2} fires two key events but leaves one member, so 1 != 2 marks a
            // duplicate.
            if (parsed.is_object() && parsed.size() != members.back())
                duplicate = true;
            members.pop_back();
        }
        return !too_deep;
    };
    // The false argument makes a syntax error yield a discarded value instead of throwing.
    auto value = nlohmann::json::parse(text, limit, false);
    // Depth is checked first, so an over-deep text gets its own message rather than the generic
    // one.
    if (too_deep)
        return failure("the argument is nested too deeply");
    if (value.is_discarded())
        return failure("the argument is not JSON");
    return JsonBody { std::move(value), duplicate };
}

} // namespace quorvane_desktop::platform
