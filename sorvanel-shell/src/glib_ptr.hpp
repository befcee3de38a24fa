#pragma once

// Owners for GLib resources, so that every reference taken is given back.

#include <glib-object.h>

#include <memory>

namespace sorvanel::shell {

template <class T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    explicit GObjectPtr(T* p) : m_p(p) {}  // takes the reference
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    GObjectPtr(GObjectPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& o) noexcept {
        reset(std::exchange(o.m_p, nullptr));
        return *this;
    }
    ~GObjectPtr() { reset(); }

    void reset(T* p = nullptr) {
        if (m_p) g_object_unref(m_p);
        m_p = p;
    }
    T* get() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError* e) const {
        if (e) g_error_free(e);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

}  // namespace sorvanel::shell
