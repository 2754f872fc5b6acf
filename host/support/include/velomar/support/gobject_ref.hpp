// Owning holders for GLib objects: the one RAII form of a GObject reference, a GError and a
// GVariant for every module on GLib.
#pragma once

#include <glib-object.h>
#include <memory>

namespace velomar::support {

struct GObjectUnref {
    void operator()(void* object) const {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};

// Holds one reference; the pointer must be a GObject.
template <class T> using GObjectRef = std::unique_ptr<T, GObjectUnref>;

// Takes a reference of its own on an object that someone else holds.
template <class T> GObjectRef<T> add_ref(T* object) {
    return GObjectRef<T>(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GVariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// Holds a g_malloc'ed string.
struct GFree {
    void operator()(void* memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

} // namespace velomar::support
