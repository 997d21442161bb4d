// The call bridge: how every Python call enters the module. Each module
// function, method, getter and slot has a tiny entry routine that forwards to
// one of the trampolines below with its implementation. A trampoline
//   1. performs the Python reference releases that engine threads queued while
//      they did not hold the interpreter lock,
//   2. matches the arguments against the entry's static ArgSpec,
//   3. runs the implementation, containing any C++ exception that escapes it
//      (a panic: raised as EnginePanic, never unwinding into the interpreter),
//   4. returns the implementation's new reference, or its failure value with
//      exactly one Python exception pending.
//
// Implementations return a new reference, or nullptr with the Python error
// set (`raise_error` turns an engine GraphError into that). What they build
// lives in Refs (bridge/ref.h) and the result is handed out with release();
// helpers that build objects return a Ref. They hold the
// interpreter lock; slow engine work runs inside a `ReleasedLock` scope, after
// every Python argument has been converted, and touches no Python object.
#pragma once

#include <array>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "bridge/arg_match.h"
#include "bridge/ref.h"
#include "module/python.h"

namespace tessel::py {

// ---- Entry discipline ------------------------------------------------------

// Drops a Python reference from a thread that does not hold the interpreter
// lock (an engine worker): it is queued under a process-wide mutex and
// released by the next call that enters the bridge. Code that holds the lock
// releases its references directly.
void release_later(PyObject* object);
// REQUIRES: the interpreter lock is held. Releases the queued references in
// the order they were queued.
void drain_released_references();

// Gives up the interpreter lock for the scope (the engine's slow work) and
// takes it back at the end, then performs the queued releases.
// REQUIRES: the interpreter lock is held on entry; no Python object is touched
// inside the scope.
class ReleasedLock {
 public:
  ReleasedLock();
  ~ReleasedLock();
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

 private:
  PyThreadState* saved_;
};

// The class that a caught panic is raised as: derived from BaseException so
// that `except Exception` does not swallow it.
Ref engine_panic_class();
// Sets EnginePanic with the panic's message as the pending error.
void raise_panic(std::string_view message);

// The nesting of entry routines on the calling thread: a Python callback
// that the engine makes runs an inner one while the outer call still uses
// what it read.
class EntryScope {
 public:
  EntryScope() noexcept;
  ~EntryScope();
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;
  bool outermost() const { return outermost_; }

 private:
  bool outermost_;
};

// An internal fault the engine noted on the calling thread instead of
// failing (a disk graph's record read outside a read guard: raised as
// InternalError), or the damage a disk graph it read under a guard
// recorded: raised, answering true, unless another error is already pending
// (which is then the call's failure). False with nothing noted.
bool raise_noted_engine_fault() noexcept;

// Runs `body` (returning R) containing C++ exceptions: a failed allocation
// becomes MemoryError (the engine has already rolled back a statement whose
// allocation failed; what is left to fail here holds no engine state, such
// as converting arguments or results), any other std::exception EnginePanic
// with its what(), anything else EnginePanic with a fixed text. `failure` is
// what the trampoline returns then.
// An internal fault noted while the outermost one ran fails it (its result
// released).
template <class R, class Body>
R call_guarded(R failure, Body&& body) noexcept {
  drain_released_references();
  const EntryScope scope;
  try {
    R out = body();
    if (scope.outermost() && raise_noted_engine_fault()) {
      if constexpr (std::is_pointer_v<R>) Py_XDECREF(out == failure ? nullptr : out);
      return failure;
    }
    return out;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("the native code of tessel panicked");
  }
  return failure;
}

// ---- Arguments ---------------------------------------------------------------

// The filled parameter slots of one call, in ArgSpec slot order; borrowed
// references that live as long as the call.
class BoundArgs {
 public:
  explicit BoundArgs(const ArgSpec& spec) : spec_(spec) {}
  const ArgSpec& spec() const { return spec_; }
  // The argument in `slot`, or nullptr when it was not given.
  PyObject* get(std::size_t slot) const { return slots_[slot]; }
  bool given(std::size_t slot) const { return slots_[slot] != nullptr; }
  // Like get(), but an explicit None also counts as not given.
  PyObject* get_unless_none(std::size_t slot) const {
    PyObject* o = slots_[slot];
    return o == Py_None ? nullptr : o;
  }

  // Standard conversions. Each returns false with the Python error set; the
  // error keeps its class and message and gains the note
  // "while processing '<parameter>'".
  bool to_string(std::size_t slot, std::string& out) const;
  // A file-system path: a str, or with `path_like` also bytes or any
  // os.PathLike object. A path holding a NUL byte is refused with ValueError,
  // as the interpreter's own file functions refuse it: the system would read
  // it cut short and reach another file.
  bool to_path(std::size_t slot, std::string& out, bool path_like = false) const;
  bool to_u64(std::size_t slot, std::uint64_t& out) const;
  bool to_bool(std::size_t slot, bool& out) const;
  bool to_f64(std::size_t slot, double& out) const;
  // Adds the parameter's note to the pending error; for conversions of the
  // implementation's own. Always returns false.
  bool fail_with_note(std::size_t slot) const;

  // Fills the slots from a vector call; false with a TypeError set when the
  // call does not fit the argument table.
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

 private:
  const ArgSpec& spec_;
  std::array<PyObject*, kMaxArgSlots> slots_{};
};

// ---- Trampolines ---------------------------------------------------------------

using FunctionImpl = PyObject* (*)(PyObject* self, const BoundArgs& args);
using ReceiverImpl = PyObject* (*)(PyObject* self);

PyObject* call_with_args(const ArgSpec& spec, FunctionImpl impl, PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) noexcept;

// Entry routine of a module function or method with parameters
// (METH_FASTCALL | METH_KEYWORDS).
template <const ArgSpec& Spec, FunctionImpl Impl>
PyObject* vector_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return call_with_args(Spec, Impl, self, args, nargs, kwnames);
}

using ConstructorImpl = PyObject* (*)(PyTypeObject* type, const BoundArgs& args);

PyObject* call_constructor(const ArgSpec& spec, ConstructorImpl impl, PyTypeObject* type, PyObject* args,
                           PyObject* kwargs) noexcept;

// Entry routine of a class constructor (the `Py_tp_new` slot, which the
// interpreter calls with a tuple and a dict): matched like a vector call.
template <const ArgSpec& Spec, ConstructorImpl Impl>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return call_constructor(Spec, Impl, type, args, kwargs);
}

// Entry routine of a function or method without arguments (METH_NOARGS), of
// `__iter__`, `__next__` (which ends the iteration by returning nullptr with
// no error set), `__repr__`, `__str__` and of getters.
template <ReceiverImpl Impl>
PyObject* receiver_entry(PyObject* self, PyObject* /*unused*/) noexcept {
  return call_guarded<PyObject*>(nullptr, [&] { return Impl(self); });
}
template <ReceiverImpl Impl>
PyObject* getter_entry(PyObject* self, void* /*closure*/) noexcept {
  return call_guarded<PyObject*>(nullptr, [&] { return Impl(self); });
}

// Entry routine of `__getitem__` (receiver and key).
template <PyObject* (*Impl)(PyObject*, PyObject*)>
PyObject* binary_entry(PyObject* self, PyObject* key) noexcept {
  return call_guarded<PyObject*>(nullptr, [&] { return Impl(self, key); });
}

// Entry routine of `__len__` / `__bool__`: -1 with the error set on failure.
template <class Int, Int (*Impl)(PyObject*)>
Int integer_entry(PyObject* self) noexcept {
  return call_guarded<Int>(-1, [&] { return Impl(self); });
}

// The PyMethodDef function pointer of an entry routine.
template <class F>
PyCFunction as_pycfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// ---- Shared helpers of implementations ----------------------------------------------

// The type name of an object as messages show it ("int", "KnowledgeGraph").
std::string type_name_of(PyObject* object);
// Sets the TypeError "'<type>' object is not an instance of '<expected>'"
// ("'None' is not an instance of '<expected>'" for None); returns nullptr.
std::nullptr_t raise_not_instance(PyObject* object, std::string_view expected);
// repr(object) as UTF-8; "<unprintable>" (with no error left set) when repr fails.
std::string repr_of(PyObject* object);
// Sets a ValueError with `message`; returns nullptr.
std::nullptr_t raise_value_error(const std::string& message);
// A new reference to `self`: what chaining methods return.
PyObject* return_self(PyObject* self);
// A new Python int of an unsigned 64-bit count.
Ref new_u64(std::uint64_t v);
// The count as a Python int, None when absent.
Ref optional_u64(const std::optional<std::uint64_t>& v);
// Adds the note to the pending exception where the interpreter has notes.
void add_note_to_pending(std::string_view note);

// Adds `value` (empty: its maker's error is already set) to the module under
// `name`, first appending the name to the module's `__all__` (created on the
// first add). Returns 0 or -1 with the error set.
int add_to_module(PyObject* module, const char* name, Ref value);

// Issues a UserWarning at stack level 1 from any thread (the lock is taken if
// needed). A message holding a NUL byte is issued as the empty message; a
// warnings filter that turns it into an error is ignored.
void announce_user_warning(std::string_view message);

// A new str from UTF-8 bytes, invalid bytes replaced.
Ref new_str(std::string_view text);
// A new list of str from a sequence of texts; empty with the error set.
template <class Texts>
Ref new_str_list(const Texts& names) {
  return new_list_of(names, [](const auto& name) { return new_str(name); });
}

// Issues one UserWarning at stack level 1: a text holding a NUL byte is issued
// as the empty message, invalid UTF-8 with replacement characters. Returns
// PyErr_WarnEx's result (-1 with the error set when a filter made it an error).
// REQUIRES: the interpreter lock is held.
int warn_user(std::string_view message);

}  // namespace tessel::py
