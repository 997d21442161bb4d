// Owning references to Python objects. A Ref holds one strong reference and
// drops it when it goes out of scope, so a function that takes references
// reads as its happy path: every early return releases what it holds, and
// nothing is released twice.
//
//   Ref::steal(p)   takes over a new reference (what a call that returns one
//                   gives back; nullptr stays empty, its error pending);
//   Ref::borrow(p)  takes a reference of its own to a borrowed object;
//   r.new_ref()     another owner of the same object;
//   r.release()     hands the reference out: to a caller that returns a new
//                   reference, or to a call that steals one.
//
// Move-only. REQUIRES: every Ref is made, moved onto and dropped with the
// interpreter lock held; a thread without the lock hands its object to
// release_later (bridge.h) instead.
#pragma once

#include <cstddef>
#include <utility>

#include "module/python.h"

namespace tessel::py {

class Ref {
 public:
  Ref() noexcept = default;
  // Empty: `return nullptr;` (or a raising helper's nullptr) from a function
  // that returns a Ref.
  Ref(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)
  [[nodiscard]] static Ref steal(PyObject* object) noexcept { return Ref(object); }
  [[nodiscard]] static Ref borrow(PyObject* object) noexcept { return Ref(Py_XNewRef(object)); }
  [[nodiscard]] static Ref none() noexcept { return borrow(Py_None); }

  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    // The old object is dropped last: its finaliser may run Python code.
    Ref old(std::exchange(object_, std::exchange(other.object_, nullptr)));
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  // The object, borrowed from this Ref (nullptr when empty).
  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  [[nodiscard]] Ref new_ref() const noexcept { return borrow(object_); }
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  void reset() noexcept { Ref old(std::exchange(object_, nullptr)); }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// The filling steps of a new container. Each returns false with the error
// set, also when `value` is empty (whatever made it left its error pending),
// and never takes over `value`.
inline bool set_item(PyObject* dict, PyObject* key, const Ref& value) {
  return value && PyDict_SetItem(dict, key, value.get()) == 0;
}
inline bool set_item(PyObject* dict, const char* key, const Ref& value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}
inline bool append(PyObject* list, const Ref& value) { return value && PyList_Append(list, value.get()) == 0; }

// A new dict or list filled by `fill` (called with the borrowed container,
// false with the error set); empty when making or filling it failed.
template <class Fill>
Ref new_dict(Fill&& fill) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !fill(dict.get())) return {};
  return dict;
}
template <class Fill>
Ref new_list(Fill&& fill) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list || !fill(list.get())) return {};
  return list;
}
// A new list of `convert(item)` (a Ref) for each item, in order; empty when
// a conversion or an append failed.
template <class Items, class Convert>
Ref new_list_of(const Items& items, Convert&& convert) {
  return new_list([&](PyObject* list) {
    for (const auto& item : items)
      if (!append(list, convert(item))) return false;
    return true;
  });
}

// The pending exception taken out of the interpreter, owned until restore()
// puts it back (or the holder drops it). `normalised`: value is an instance
// of type.
struct FetchedError {
  Ref type, value, traceback;

  static FetchedError fetch(bool normalised) {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    if (normalised && t != nullptr) PyErr_NormalizeException(&t, &v, &tb);
    return FetchedError{Ref::steal(t), Ref::steal(v), Ref::steal(tb)};
  }
  bool pending() const { return static_cast<bool>(type); }
  void restore() { PyErr_Restore(type.release(), value.release(), traceback.release()); }
};

}  // namespace tessel::py
