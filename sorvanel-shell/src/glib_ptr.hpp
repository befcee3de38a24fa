#pragma once

// Owners for GLib resources, so that every reference taken is given back.
// `GObjectPtr` holds one reference to a GObject; `GOwned<T, release>` holds
// anything else GLib hands out with its own release function (GBytes,
// GVariant, boxed WebKit types).

#include <glib-object.h>

#include <memory>
#include <utility>

namespace sorvanel::shell {

template <class T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    explicit GObjectPtr(T* p) : m_p(p) {}  // takes the reference
    // Takes a new reference of its own to `p`.
    static GObjectPtr ref(T* p) { return GObjectPtr(p ? static_cast<T*>(g_object_ref(p)) : p); }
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
    // Gives the reference up without releasing it.
    T* release() { return std::exchange(m_p, nullptr); }
    T* get() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

template <auto Release>
struct ReleaseWith {
    template <class T>
    void operator()(T* p) const {
        if (p) Release(p);
    }
};

template <class T, auto Release>
using GOwned = std::unique_ptr<T, ReleaseWith<Release>>;

using GCharPtr = GOwned<char, g_free>;
using GErrorPtr = GOwned<GError, g_error_free>;
using GBytesPtr = GOwned<GBytes, g_bytes_unref>;
using GVariantPtr = GOwned<GVariant, g_variant_unref>;

}  // namespace sorvanel::shell
