#include "platform/secret/secret_store.h"

#include "platform/base/gobject.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <libsecret/secret.h>
#include <mutex>
#include <optional>

namespace quorvane_desktop::platform {

// A secret value is reference counted by libsecret's own calls.
template <> struct GRefTraits<SecretValue> {
    static void ref(SecretValue* value) { secret_value_ref(value); }
    static void unref(SecretValue* value) { secret_value_unref(value); }
};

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

// One store call: the asynchronous libsecret calls run on a main context of the calling thread's own, which the
// call iterates until each answer is in. Its cancellable ends the call when the time limit passes (the Secret Service
// would otherwise wait as long as an unanswered prompt stays open) or when the stop token is stopped.
class StoreCall {
public:
    StoreCall(Clock& clock, std::chrono::milliseconds limit, std::stop_token stop)
        : m_context(GRef<GMainContext>::adopt(g_main_context_new()))
        , m_cancellable(GRef<GCancellable>::adopt(g_cancellable_new()))
    {
        g_main_context_push_thread_default(m_context.get());
        m_time_limit = clock.call_after(m_context.get(), limit, [this] {
            m_timed_out = true;
            g_cancellable_cancel(m_cancellable.get());
        });
        // Runs at once when the token is stopped already. Cancelling is safe from any thread; the answer of the
        // cancelled call then wakes this context.
        m_on_stop.emplace(std::move(stop), Canceller { this });
    }
    ~StoreCall()
    {
        m_on_stop.reset();
        m_time_limit.cancel();
        // Whatever a finished call left queued on the context is dispatched here rather than kept with it.
        while (g_main_context_iteration(m_context.get(), FALSE)) { }
        g_main_context_pop_thread_default(m_context.get());
    }
    StoreCall(const StoreCall&) = delete;
    StoreCall& operator=(const StoreCall&) = delete;

    GCancellable* cancellable() const { return m_cancellable.get(); }

    // Starts an asynchronous call through start(callback, data) and waits for its result, for the call's _finish.
    template <class Start> GRef<GAsyncResult> wait(Start start)
    {
        GRef<GAsyncResult> result;
        start(on_ready, &result);
        while (!result)
            g_main_context_iteration(m_context.get(), TRUE);
        return result;
    }

    std::string error_text(GError* error) const
    {
        if (m_stopped)
            return "the credential store call was cut short";
        if (m_timed_out)
            return "the credential store did not answer in time";
        return error && error->message ? error->message : "unknown error";
    }

private:
    struct Canceller {
        StoreCall* call;
        void operator()() const noexcept
        {
            call->m_stopped = true;
            g_cancellable_cancel(call->m_cancellable.get());
        }
    };
    static void on_ready(GObject*, GAsyncResult* result, gpointer out) noexcept
    {
        *static_cast<GRef<GAsyncResult>*>(out) = GRef<GAsyncResult>::retain(result);
    }

    GRef<GMainContext> m_context;
    GRef<GCancellable> m_cancellable;
    // Called on this context, so that the flag is read and set on this thread alone.
    Timer m_time_limit;
    bool m_timed_out = false;
    std::atomic<bool> m_stopped = false;
    std::optional<std::stop_callback<Canceller>> m_on_stop;
};

// The attributes that name an entry, borrowing its strings.
GRef<GHashTable> attributes_of(const SecretEntry& entry)
{
    auto table = GRef<GHashTable>::adopt(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("user"), const_cast<char*>(entry.user.c_str()));
    return table;
}

struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// The process-wide service proxy, made on first use; a failed connection is tried again by the next call. It is
// never released, so that no thread can still be using it while the process ends.
Result<SecretService*> connected_service(StoreCall& call)
{
    static std::mutex mutex;
    static SecretService* service = nullptr;
    std::lock_guard lock(mutex);
    if (service)
        return service;
    auto result = call.wait([&call](GAsyncReadyCallback ready, gpointer data) {
        secret_service_get(SECRET_SERVICE_NONE, call.cancellable(), ready, data);
    });
    GUniqueOut<GError> error;
    service = secret_service_get_finish(result.get(), error.out());
    if (!service)
        return failure(call.error_text(error.get()));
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

Result<std::optional<SecretText>> SecretStore::find(const SecretEntry& entry, std::stop_token stop)
{
    StoreCall call(*m_clock, m_time_limit, std::move(stop));
    QV_TRY_ASSIGN(SecretService * service, connected_service(call));
    const auto attributes = attributes_of(entry);
    // Without SECRET_SEARCH_UNLOCK a locked item comes back without its secret instead of raising a prompt.
    auto result = call.wait([&](GAsyncReadyCallback ready, gpointer data) {
        secret_service_search(service, credential_schema(), attributes.get(), SECRET_SEARCH_LOAD_SECRETS,
            call.cancellable(), ready, data);
    });
    GUniqueOut<GError> error;
    ItemList found { secret_service_search_finish(service, result.get(), error.out()) };
    if (error.get())
        return failure(call.error_text(error.get()));
    if (!found.items)
        return std::optional<SecretText>();
    auto* item = SECRET_ITEM(found.items->data);
    const auto value = GRef<SecretValue>::adopt(secret_item_get_secret(item));
    if (!value)
        return failure("the keyring is locked");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    std::optional<SecretText> text;
    if (bytes && g_utf8_validate(bytes, gssize(length), nullptr))
        text.emplace(std::string(bytes, length));
    if (!text)
        return failure("the stored secret is not text");
    return text;
}

Result<void> SecretStore::store(
    const SecretEntry& entry, std::string_view label, std::string_view text, std::stop_token stop)
{
    StoreCall call(*m_clock, m_time_limit, std::move(stop));
    QV_TRY_ASSIGN(SecretService * service, connected_service(call));
    // The default keyring is named here rather than by its alias, because libsecret creates a missing default
    // keyring by asking the person for a password, and unlocks a locked one the same way.
    auto found_result = call.wait([&](GAsyncReadyCallback ready, gpointer data) {
        secret_collection_for_alias(
            service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, call.cancellable(), ready, data);
    });
    GUniqueOut<GError> error;
    SecretCollection* found = secret_collection_for_alias_finish(found_result.get(), error.out());
    if (!found) {
        if (error.get())
            return failure(call.error_text(error.get()));
        return failure("there is no default keyring");
    }
    const auto collection = GRef<SecretCollection>::adopt(found);
    if (secret_collection_get_locked(collection.get()))
        return failure("the keyring is locked");
    const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()));

    std::string label_text(label);
    const auto attributes = attributes_of(entry);
    const auto value = GRef<SecretValue>::adopt(secret_value_new(text.data(), gssize(text.size()), "text/plain"));
    auto stored_result = call.wait([&](GAsyncReadyCallback ready, gpointer data) {
        secret_service_store(service, credential_schema(), attributes.get(), path, label_text.c_str(), value.get(),
            call.cancellable(), ready, data);
    });
    if (!secret_service_store_finish(service, stored_result.get(), error.out()))
        return failure(call.error_text(error.get()));
    return {};
}

Result<void> SecretStore::remove(const SecretEntry& entry, std::stop_token stop)
{
    StoreCall call(*m_clock, m_time_limit, std::move(stop));
    QV_TRY_ASSIGN(SecretService * service, connected_service(call));
    const auto attributes = attributes_of(entry);
    auto result = call.wait([&](GAsyncReadyCallback ready, gpointer data) {
        secret_service_search(
            service, credential_schema(), attributes.get(), SECRET_SEARCH_ALL, call.cancellable(), ready, data);
    });
    GUniqueOut<GError> error;
    ItemList found { secret_service_search_finish(service, result.get(), error.out()) };
    if (error.get())
        return failure(call.error_text(error.get()));
    for (GList* node = found.items; node; node = node->next) {
        auto deleted = call.wait([&](GAsyncReadyCallback ready, gpointer data) {
            secret_item_delete(SECRET_ITEM(node->data), call.cancellable(), ready, data);
        });
        GUniqueOut<GError> delete_error;
        if (!secret_item_delete_finish(SECRET_ITEM(node->data), deleted.get(), delete_error.out()))
            return failure(call.error_text(delete_error.get()));
    }
    return {};
}

} // namespace quorvane_desktop::platform
