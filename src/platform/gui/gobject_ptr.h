// Ownership of GObject references held beyond one function.
#pragma once

#include <memory>

#include <glib-object.h>

namespace velto::gui {

struct GObjectUnref {
    void operator()(gpointer object) const noexcept {
        if (object != nullptr) g_object_unref(object);
    }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes a new reference to `object`.
template <class T>
[[nodiscard]] GObjectPtr<T> retain(T* object) {
    return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

}  // namespace velto::gui
