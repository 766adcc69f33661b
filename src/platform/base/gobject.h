#pragma once

#include <glib-object.h>
#include <utility>

namespace quorvane_desktop::platform {

// Owning reference to a GObject. adopt() takes over a reference the caller owns; retain() adds one.
template <class T> class GRef {
public:
    GRef() = default;
    static GRef adopt(T* object) { return GRef(object); }
    static GRef retain(T* object)
    {
        if (object)
            g_object_ref(object);
        return GRef(object);
    }
    GRef(const GRef& other)
        : m_ptr(other.m_ptr)
    {
        if (m_ptr)
            g_object_ref(m_ptr);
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
            g_object_unref(m_ptr);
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
