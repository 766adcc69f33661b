#include "platform/secret/secret_store.h"

#include "platform/base/gobject.h"

#include <condition_variable>
#include <cstring>
#include <libsecret/secret.h>
#include <mutex>
#include <thread>

namespace quorvane_desktop::platform {

namespace {

const SecretSchema* credential_schema()
{
    static const SecretSchema schema = {
        "com.quorvane.desktop.Credential",
        SECRET_SCHEMA_NONE,
        {
            { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { "user", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
    };
    return &schema;
}

// Cancels the operations of one store call when its time limit passes; the Secret Service would otherwise wait as
// long as an unanswered prompt stays open.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit)
        : m_cancellable(GRef<GCancellable>::adopt(g_cancellable_new()))
    {
        m_thread = std::thread([this, limit] {
            std::unique_lock lock(m_mutex);
            if (!m_wake.wait_for(lock, limit, [this] { return m_done; }))
                g_cancellable_cancel(m_cancellable.get());
        });
    }
    ~Deadline()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return m_cancellable.get(); }

private:
    GRef<GCancellable> m_cancellable;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;
};

std::string error_text(GError* error, const Deadline& deadline)
{
    if (g_cancellable_is_cancelled(deadline.cancellable()))
        return "the credential store did not answer in time";
    std::string text = error && error->message ? error->message : "unknown error";
    return text;
}

struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder()
    {
        if (error)
            g_error_free(error);
    }
    GError** out() { return &error; }
};

struct Attributes {
    GHashTable* table;
    explicit Attributes(const SecretEntry& entry)
        : table(g_hash_table_new(g_str_hash, g_str_equal))
    {
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
        g_hash_table_insert(table, const_cast<char*>("user"), const_cast<char*>(entry.user.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
};

struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// The process-wide service proxy, made on first use; a failed connection is tried again by the next call.
Result<GRef<SecretService>> connected_service(const Deadline& deadline)
{
    static std::mutex mutex;
    static GRef<SecretService> service;
    std::lock_guard lock(mutex);
    if (service)
        return service;
    GErrorHolder error;
    SecretService* made = secret_service_get_sync(SECRET_SERVICE_NONE, deadline.cancellable(), error.out());
    if (!made)
        return failure(error_text(error.error, deadline));
    service = GRef<SecretService>::adopt(made);
    return service;
}

} // namespace

SecretStore& SecretStore::shared()
{
    static SecretStore* store = new SecretStore();
    return *store;
}

std::optional<SecretEntry> SecretStore::entry(std::string service, std::string user)
{
    if (service.empty() || user.empty())
        return std::nullopt;
    return SecretEntry { std::move(service), std::move(user) };
}

Result<std::optional<SecretText>> SecretStore::find(const SecretEntry& entry)
{
    const Deadline deadline(m_time_limit);
    QV_TRY_ASSIGN(auto service, connected_service(deadline));
    const Attributes attributes(entry);
    GErrorHolder error;
    // Without SECRET_SEARCH_UNLOCK a locked item comes back without its secret instead of raising a prompt.
    ItemList found { secret_service_search_sync(service.get(), credential_schema(), attributes.table,
        SECRET_SEARCH_LOAD_SECRETS, deadline.cancellable(), error.out()) };
    if (error.error)
        return failure(error_text(error.error, deadline));
    if (!found.items)
        return std::optional<SecretText>();
    auto* item = SECRET_ITEM(found.items->data);
    SecretValue* value = secret_item_get_secret(item);
    if (!value)
        return failure("the keyring is locked");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::optional<SecretText> text;
    if (bytes && g_utf8_validate(bytes, gssize(length), nullptr))
        text.emplace(std::string(bytes, length));
    secret_value_unref(value);
    if (!text)
        return failure("the stored secret is not text");
    return text;
}

Result<void> SecretStore::store(const SecretEntry& entry, std::string_view label, std::string_view text)
{
    const Deadline deadline(m_time_limit);
    QV_TRY_ASSIGN(auto service, connected_service(deadline));
    GErrorHolder error;
    // The default keyring is named here rather than by its alias, because libsecret creates a missing default
    // keyring by asking the person for a password, and unlocks a locked one the same way.
    SecretCollection* found = secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.cancellable(), error.out());
    if (!found) {
        if (error.error)
            return failure(error_text(error.error, deadline));
        return failure("there is no default keyring");
    }
    const auto collection = GRef<SecretCollection>::adopt(found);
    if (secret_collection_get_locked(collection.get()))
        return failure("the keyring is locked");
    const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()));

    std::string label_text(label);
    const Attributes attributes(entry);
    SecretValue* value = secret_value_new(text.data(), gssize(text.size()), "text/plain");
    const gboolean stored = secret_service_store_sync(service.get(), credential_schema(), attributes.table, path,
        label_text.c_str(), value, deadline.cancellable(), error.out());
    secret_value_unref(value);
    if (!stored)
        return failure(error_text(error.error, deadline));
    return {};
}

Result<void> SecretStore::remove(const SecretEntry& entry)
{
    const Deadline deadline(m_time_limit);
    QV_TRY_ASSIGN(auto service, connected_service(deadline));
    const Attributes attributes(entry);
    GErrorHolder error;
    ItemList found { secret_service_search_sync(
        service.get(), credential_schema(), attributes.table, SECRET_SEARCH_ALL, deadline.cancellable(), error.out()) };
    if (error.error)
        return failure(error_text(error.error, deadline));
    for (GList* node = found.items; node; node = node->next) {
        GErrorHolder delete_error;
        if (!secret_item_delete_sync(SECRET_ITEM(node->data), deadline.cancellable(), delete_error.out()))
            return failure(error_text(delete_error.error, deadline));
    }
    return {};
}

} // namespace quorvane_desktop::platform
