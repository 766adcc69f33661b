#pragma once

#include "platform/base/result.h"
#include "platform/base/secret_text.h"
#include "platform/threads/clock.h"
#include "platform/threads/stop.h"

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quorvane_desktop::platform {

// One item of the Secret Service, named by a service and a user.
struct SecretEntry {
    std::string service;
    std::string user;
};

// The system credential store (the freedesktop Secret Service on the per-user session bus). Every operation blocks
// its caller, never asks the person anything (a locked keyring is a failure, not a prompt) and gives up after a
// time limit, so a store that does not answer cannot hang a thread; a call whose stop token is stopped ends at once
// (by default the token of the work running on this thread). Safe to use from any thread but the main one.
class SecretStore {
public:
    // The process's one client, connected on first use.
    static SecretStore& shared();

    // None when the store cannot name such an item (an empty service or user).
    static std::optional<SecretEntry> entry(std::string service, std::string user);

    // The stored text, none when there is no item; a failure when the store cannot be reached, the item is locked
    // or its secret is not UTF-8 text.
    Result<std::optional<SecretText>> find(const SecretEntry& entry, std::stop_token stop = this_thread_stop_token());
    // Stores text in the default keyring, replacing the entry's earlier item.
    Result<void> store(const SecretEntry& entry, std::string_view label, std::string_view text,
        std::stop_token stop = this_thread_stop_token());
    // Removes every item of the entry; no item is not a failure.
    Result<void> remove(const SecretEntry& entry, std::stop_token stop = this_thread_stop_token());

    // The limit of every call, on the clock that measures it.
    void set_time_limit(std::chrono::milliseconds limit, Clock& clock = Clock::steady())
    {
        m_time_limit = limit;
        m_clock = &clock;
    }

private:
    SecretStore() = default;
    std::chrono::milliseconds m_time_limit = std::chrono::seconds(10);
    Clock* m_clock = &Clock::steady();
};

} // namespace quorvane_desktop::platform
