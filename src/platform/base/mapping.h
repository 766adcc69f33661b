#pragma once

// Mapping helpers for every layer; header-only like the descriptor helpers beside it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/mman.h>
#include <unistd.h>

namespace quorvane_desktop::platform {

// Maps the pages behind bytes into this process in one call before they are read, instead of taking one page fault
// per page during the read. Only advice: it changes no byte, and where the system cannot do it nothing happens.
inline void populate_for_reading(std::span<const std::uint8_t> bytes)
{
#ifdef MADV_POPULATE_READ
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (bytes.empty() || page_size <= 0)
        return;
    const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
    const auto first_page = start & ~(static_cast<std::uintptr_t>(page_size) - 1);
    (void)::madvise(reinterpret_cast<void*>(first_page), start - first_page + bytes.size(), MADV_POPULATE_READ);
#else
    (void)bytes;
#endif
}

} // namespace quorvane_desktop::platform
