#pragma once

#include <mutex>
#include <string>

namespace quorvane_desktop::account {

// Sign-in state of this computer on the service's website.
struct Account {
    static constexpr std::string_view type_name = "quorvane_desktop::account::Account";

    std::string site;
    std::string service;
    std::string device_label;
    bool enabled = true;

    std::mutex status_mutex;
    std::string status;
};

} // namespace quorvane_desktop::account
