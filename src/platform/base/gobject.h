#pragma once

#include <glib-object.h>
#include <memory>
#include <utility>

namespace quorvane_desktop::platform {

// How a GRef takes and drops a reference: GObject's own for every GObject type, the type's own for the reference
// counted GLib types that are not GObjects.
template <class T> struct GRefTraits {
    static void ref(T* object) { g_object_ref(object); }
    static void unref(T* object) { g_object_unref(object); }
};
#define QV_GREF_TRAITS(Type, ref_function, unref_function)                                                             \
    template <> struct GRefTraits<Type> {                                                                              \
        static void ref(Type* object) { ref_function(object); }                                                        \
        static void unref(Type* object) { unref_function(object); }                                                    \
    }
QV_GREF_TRAITS(GMainContext, g_main_context_ref, g_main_context_unref);
QV_GREF_TRAITS(GMainLoop, g_main_loop_ref, g_main_loop_unref);
QV_GREF_TRAITS(GSource, g_source_ref, g_source_unref);
QV_GREF_TRAITS(GVariant, g_variant_ref, g_variant_unref);
QV_GREF_TRAITS(GBytes, g_bytes_ref, g_bytes_unref);
QV_GREF_TRAITS(GDateTime, g_date_time_ref, g_date_time_unref);
QV_GREF_TRAITS(GHashTable, g_hash_table_ref, g_hash_table_unref);
#undef QV_GREF_TRAITS

// Owning reference to a GObject or a reference-counted GLib value. adopt() takes over a reference the caller owns;
// retain() adds one.
template <class T> class GRef {
public:
    GRef() = default;
    static GRef adopt(T* object) { return GRef(object); }
    static GRef retain(T* object)
    {
        if (object)
            GRefTraits<T>::ref(object);
        return GRef(object);
    }
    GRef(const GRef& other)
        : m_ptr(other.m_ptr)
    {
        if (m_ptr)
            GRefTraits<T>::ref(m_ptr);
    }
    GRef(GRef&& other) noexcept
        : m_ptr(std::exchange(other.m_ptr, nullptr))
    {
    }
    GRef& operator=(GRef other) noexcept
    {
        std::swap(m_ptr, other.m_ptr);
        return *this;
    }
    ~GRef()
    {
        if (m_ptr)
            GRefTraits<T>::unref(m_ptr);
    }
    T* get() const { return m_ptr; }
    T* release() { return std::exchange(m_ptr, nullptr); }
    explicit operator bool() const { return m_ptr; }

private:
    explicit GRef(T* object)
        : m_ptr(object)
    {
    }
    T* m_ptr = nullptr;
};

// How a GUnique frees what it owns: g_free for memory GLib allocated, the type's own free for boxed values.
template <class T> struct GUniqueDeleter {
    void operator()(T* pointer) const { g_free(pointer); }
};
template <> struct GUniqueDeleter<GError> {
    void operator()(GError* error) const { g_error_free(error); }
};

// Sole owner of a GError, or of a string or array GLib allocated (GUnique<char>).
template <class T> using GUnique = std::unique_ptr<T, GUniqueDeleter<T>>;

// What a GLib call hands out through a pointer to a pointer, most often an error: `call(..., error.out())`. It
// frees what it holds when it goes, or when out() is asked for again.
template <class T> class GUniqueOut {
public:
    GUniqueOut() = default;
    ~GUniqueOut() { reset(); }
    GUniqueOut(const GUniqueOut&) = delete;
    GUniqueOut& operator=(const GUniqueOut&) = delete;

    T** out()
    {
        reset();
        return &m_ptr;
    }
    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    explicit operator bool() const { return m_ptr; }
    GUnique<T> release() { return GUnique<T>(std::exchange(m_ptr, nullptr)); }

private:
    void reset() { GUnique<T> { std::exchange(m_ptr, nullptr) }; }
    T* m_ptr = nullptr;
};

// A signal connection that disconnects when it goes away (unless the instance is gone already).
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong id)
        : m_instance(instance)
        , m_id(id)
    {
        g_object_add_weak_pointer(G_OBJECT(m_instance), &m_instance);
    }
    SignalConnection(SignalConnection&& other) noexcept { *this = std::move(other); }
    SignalConnection& operator=(SignalConnection&& other) noexcept
    {
        if (this != &other) {
            disconnect();
            m_id = std::exchange(other.m_id, 0);
            if (other.m_instance) {
                g_object_remove_weak_pointer(G_OBJECT(other.m_instance), &other.m_instance);
                m_instance = std::exchange(other.m_instance, nullptr);
                g_object_add_weak_pointer(G_OBJECT(m_instance), &m_instance);
            }
        }
        return *this;
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    ~SignalConnection() { disconnect(); }

    // Whether the instance still exists and the handler is still connected.
    bool connected() const { return m_instance && m_id; }

    void disconnect()
    {
        if (m_instance) {
            g_object_remove_weak_pointer(G_OBJECT(m_instance), &m_instance);
            if (m_id)
                g_signal_handler_disconnect(m_instance, m_id);
        }
        m_instance = nullptr;
        m_id = 0;
    }

private:
    gpointer m_instance = nullptr;
    gulong m_id = 0;
};

} // namespace quorvane_desktop::platform
