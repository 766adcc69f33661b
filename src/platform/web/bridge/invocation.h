#pragma once

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane_desktop::platform {

class WebviewWindow;

// Bytes a page sent: a sealed memory file mapped read-only, so the receiver reads them without a copy.
class IncomingBytes {
public:
    IncomingBytes() = default;
    explicit IncomingBytes(std::vector<std::uint8_t> owned);
    // Takes over fd (a sealed memfd of exactly size bytes) and maps it.
    static std::unique_ptr<IncomingBytes> map_sealed(int fd, std::size_t size);
    ~IncomingBytes();
    IncomingBytes(IncomingBytes&&) noexcept;
    IncomingBytes& operator=(IncomingBytes&&) noexcept;
    IncomingBytes(const IncomingBytes&) = delete;
    IncomingBytes& operator=(const IncomingBytes&) = delete;

    std::span<const std::uint8_t> data() const;
    std::size_t size() const { return data().size(); }
    // The sealed memory file behind mapped bytes, still owned here, or -1 for owned bytes. A consumer that only
    // copies the bytes on (into a file) can let the system copy from it, without touching the mapping at all.
    int sealed_fd() const { return m_fd.get(); }

private:
    std::vector<std::uint8_t> m_owned;
    UniqueFd m_fd;
    void* m_map = nullptr;
    std::size_t m_map_size = 0;
};

// Bytes for the page: a memory file the producer fills in place, an owned buffer, or any readable descriptor of
// known size (a memfd, or the opened file itself for a read), so large answers need not be copied in the UI process.
class OutgoingBytes {
public:
    // A memory file of size bytes to be filled through writable() before it is answered with; it is sealed when
    // sent, so that the page's copy out of it is the only one. Prefer it to from_vector for anything large.
    static Result<OutgoingBytes> allocate(std::size_t size);
    static OutgoingBytes from_vector(std::vector<std::uint8_t> bytes);
    static OutgoingBytes from_string(std::string bytes);
    // Takes over fd; the page receives size bytes read from offset 0.
    static OutgoingBytes from_fd(int fd, std::size_t size);

    OutgoingBytes(OutgoingBytes&&) noexcept;
    OutgoingBytes& operator=(OutgoingBytes&&) noexcept;
    OutgoingBytes(const OutgoingBytes&) = delete;
    OutgoingBytes& operator=(const OutgoingBytes&) = delete;
    ~OutgoingBytes();

    std::size_t size() const;
    // The bytes of an allocate()d file, to fill; empty for the other kinds and once the descriptor was released.
    std::span<std::uint8_t> writable();
    // The descriptor to send, made on demand for owned buffers and sealed for allocated ones; -1 on failure.
    // Ownership passes to the caller.
    int release_fd();

private:
    OutgoingBytes() = default;
    void unmap();

    std::vector<std::uint8_t> m_bytes;
    int m_fd = -1;
    std::size_t m_fd_size = 0;
    void* m_map = nullptr;
    bool m_seal_when_sent = false;
};

// Request headers sent with a command; names are kept as sent and compared without regard to case.
class Headers {
public:
    void add(std::string name, std::string value);
    const std::string* find(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& entries() const { return m_entries; }

private:
    std::vector<std::pair<std::string, std::string>> m_entries;
};

// Answers one invocation, once, from any thread. Later answers are ignored. When the page or its window went
// away in the meantime the answer is dropped.
class Responder {
public:
    class Channel {
    public:
        virtual ~Channel() = default;
        // Called on any thread, exactly once. The channel hops to the main thread itself.
        virtual void send_json(std::string json_text) = 0;
        virtual void send_bytes(OutgoingBytes bytes) = 0;
        virtual void send_error(std::string text) = 0;
    };

    Responder() = default;
    explicit Responder(std::shared_ptr<Channel> channel);

    void json(std::string json_text);
    // Texts that are not valid UTF-8 are written with U+FFFD in place of the invalid bytes.
    void json(const nlohmann::json& value)
    {
        json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    void null() { json(std::string("null")); }
    void bytes(OutgoingBytes bytes);
    void error(std::string text);
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// A command's JSON argument as the bridge read it.
struct JsonBody {
    nlohmann::json value;
    // Whether some object of the text named a member twice; value holds only the last of them.
    bool has_duplicate_member = false;
};

// Reads the JSON text of a command, nested no deeper than the strict reader allows.
Result<JsonBody> parse_json_body(const char* text);

struct Invocation {
    std::string command;
    // The page's JSON argument (an empty object when it passed none), or raw bytes.
    std::variant<nlohmann::json, std::shared_ptr<IncomingBytes>> body = nlohmann::json::object();
    // The JSON text as the page sent it, kept only when some object in it named a member twice (body then holds
    // the last of each); empty otherwise.
    std::string json_text;
    Headers headers;
    // The document URL the command was sent from, bound when the page's invoke object was made.
    std::string origin;
    // The address the sending view showed when the command arrived, as the UI process knows it: unlike the origin,
    // a renderer cannot choose it.
    std::string view_uri;
    std::shared_ptr<WebviewWindow> window;
    Responder responder;

    bool has_raw_body() const { return std::holds_alternative<std::shared_ptr<IncomingBytes>>(body); }
};

} // namespace quorvane_desktop::platform
