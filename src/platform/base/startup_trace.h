#pragma once

namespace quorvane_desktop::platform {

// With QUORVANE_DESKTOP_TRACE_STARTUP set, writes "quorvane-trace <CLOCK_MONOTONIC ns> <step>" to standard error,
// so that a start can be laid beside the exec times of the processes it spawns (same clock). Otherwise nothing.
// The variable is read once; step must be a literal or live for the call.
void trace_startup(const char* step) noexcept;

} // namespace quorvane_desktop::platform
