/*
 * Holds the org.freedesktop.secrets name on a bus but never answers it. The constructor opens its
 * own connection and installs a filter that drops every incoming method call and counts it. Only
 * then does it request the name, so every call that reaches it goes unanswered and the caller
 * waits out its own timeout. The destructor closes the connection, which gives the name up.
 */
#pragma once

#include <atomic>
#include <gio/gio.h>
#include <stdexcept>
#include <string>

namespace quorvane_desktop::testkit {

// A credential store that takes the well-known name on the bus and never answers a call, as one that waits on a
// prompt nobody sees: every store call then waits for the store's own time limit.
class SilentSecretService {
public:
    explicit SilentSecretService(const std::string& bus_address)
    {
        GError* error = nullptr;
        // The flags make the connection authenticate as a client and register with the bus, so
        // that it gets a unique name and can ask for a well-known one.
        m_connection = g_dbus_connection_new_for_address_sync(bus_address.c_str(),
            GDBusConnectionFlags(
                G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!m_connection) {
            const std::string text = error ? error->message : "no connection";
            g_clear_error(&error);
            throw std::runtime_error("silent secret service: " + text);
        }
        // The filter runs on GDBus's worker thread, not the caller's, which is why the counter it
        // bumps is atomic.
        g_dbus_connection_add_filter(m_connection, swallow_calls, &m_calls, nullptr);
        // Flags 0 ask for the name plainly, with no replace or queue options. Only a failed call
        // throws; the returned result code is dropped unread.
        GVariant* reply = g_dbus_connection_call_sync(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 0u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) {
            const std::string text = error ? error->message : "no name";
            g_clear_error(&error);
            throw std::runtime_error("silent secret service: " + text);
        }
        g_variant_unref(reply);
    }
    ~SilentSecretService()
    {
        // Closing before the last unref ends the bus session at once, and with it the name.
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }
    SilentSecretService(const SilentSecretService&) = delete;
    SilentSecretService& operator=(const SilentSecretService&) = delete;
    int calls() const { return m_calls; }

private:
    // Replies, signals and outgoing messages pass through untouched. An incoming call is counted,
    // then the filter's reference is dropped and nullptr is returned, which tells GDBus to discard
    // it, so no reply of any kind goes back.
    static GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer calls)
    {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        ++*static_cast<std::atomic<int>*>(calls);
        g_object_unref(message);
        return nullptr;
    }

    GDBusConnection* m_connection = nullptr;
    // The number of calls swallowed so far, written by the filter and read by calls() from the
    // test thread.
    std::atomic<int> m_calls = 0;
};

} // namespace quorvane_desktop::testkit
