#pragma once

#include <cstddef>
#include <cstdint>

// The messages between the web-process extension and the UI process. Both sides are built from this tree, but
// the UI side still checks every message, since a web process runs whatever the page makes of it.
namespace quorvane_desktop::platform::bridge::wire {

// Page to UI: (origin, command, body kind, JSON text, headers, byte count). Raw bytes travel as the first
// descriptor of the message's fd list: a memfd sealed against shrinking, growing and writing.
inline constexpr const char* invoke_name = "qv.invoke";
inline constexpr const char* invoke_type = "(ssusa(ss)t)";

// UI to page, as the reply: (answer kind, JSON or error text, byte count). Bytes travel as the first descriptor of
// the reply's fd list: any readable file that holds at least the byte count.
inline constexpr const char* reply_name = "qv.reply";
inline constexpr const char* reply_type = "(ust)";

// UI to page, before the page's first document: admits the page as one of the shell's own windows, with whether it
// gets the invoke object and the scripts that each of its main-frame documents runs first, in order. A page never
// admitted (a popup, made in its opener's process) gets neither.
inline constexpr const char* admit_name = "qv.admit";
inline constexpr const char* admit_type = "(bas)";

// How many calls with bytes a web process has sent and not yet had answered; later ones wait in the web process, in
// the order they were made, each holding a copy of its bytes but no descriptor until it is sent. Each call in flight
// holds a memory file in both processes while the shell works on it, and the shell's file work runs a few dozen at
// a time anyway.
inline constexpr std::size_t bytes_calls_in_flight = 16;

// UI to page: (relay id, message as JSON text, session key). The page's relay handler is called with the id, the
// message parsed by the page's own JSON.parse and an object holding the key as "id"; a page without a handler answers
// "missing" through its invoke object instead. The reply has no parameters, or ("why") when neither could be done.
inline constexpr const char* relay_name = "qv.relay";
inline constexpr const char* relay_type = "(tss)";

enum class Kind : std::uint32_t {
    json = 0,
    bytes = 1,
    error = 2,
};

} // namespace quorvane_desktop::platform::bridge::wire
