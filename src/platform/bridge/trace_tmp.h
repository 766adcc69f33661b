/*
 * Records marks of (id, CLOCK_MONOTONIC nanoseconds) into a fixed global buffer and prints them on
 * demand. It also prints a few lines about the current GLib main-loop source.
 */
#pragma once
// TEMPORARY latency instrumentation, removed before hand-off.
#include <cstdio>
#include <glib.h>
#include <time.h>
namespace qvtrace {
struct Mark {
    int id;
    long long ns;
};
inline Mark g_marks[1 << 20];
inline int g_count = 0;
inline long long now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}
inline void mark(int id)
{
    // Once the buffer's 1 << 20 entries are filled, further marks are dropped until dump empties
    // it.
    if (g_count < (1 << 20))
        g_marks[g_count++] = { id, now() };
}
inline void source_info(const char* what)
{
    static int printed = 0;
    // printed counts calls, so only the first four calls print.
    if (printed++ > 3)
        return;
    GSource* s = g_main_current_source();
    std::fprintf(stderr, "SRC %s name=%s prio=%d depth=%d\n", what, s ? g_source_get_name(s) : "(none)",
        s ? g_source_get_priority(s) : 0, g_main_depth());
}
inline void dump(const char* who)
{
    for (int i = 0; i < g_count; ++i)
        std::fprintf(stderr, "T %s %d %lld\n", who, g_marks[i].id, g_marks[i].ns);
    std::fflush(stderr);
    // Resetting the count lets the buffer fill again for the next dump.
    g_count = 0;
}
}
