/*
 * Keeps each thread's stop token in a thread-local; the guard swaps a token in and restores the
 * previous one, so guards nest.
 */
#include "platform/threads/stop.h"

#include <utility>

namespace quorvane_desktop::platform {

namespace {

thread_local std::stop_token g_this_thread_token;

} // namespace

std::stop_token this_thread_stop_token()
{
    return g_this_thread_token;
}

ScopedStopToken::ScopedStopToken(std::stop_token token)
    : m_previous(std::exchange(g_this_thread_token, std::move(token)))
{
}

ScopedStopToken::~ScopedStopToken()
{
    g_this_thread_token = std::move(m_previous);
}

} // namespace quorvane_desktop::platform
