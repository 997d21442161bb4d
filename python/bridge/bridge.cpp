/*
 * Carries calls from the interpreter into native functions and turns their failures into Python
 * exceptions. call_with_args and call_constructor both bring the arguments into vector-call
 * layout, let BoundArgs::bind place them into slots, and run the implementation only if that
 * worked; the to_* methods then convert single slots. A false or null result normally means that
 * an exception is pending. Apart from calls, the code keeps a queue of references that threads
 * without the interpreter lock may hand over, to be dropped once a thread holds that lock again.
 */
#include "bridge/bridge.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "bridge/once_cell.h"
#include "errors/error_py.h"
#include "graph/dir_graph/read_faults.h"
#include "platform/mutex.h"
#include "platform/thread_storage.h"

namespace tessel::py {
namespace {

Mutex g_release_mutex;
// Each entry is one owned reference, given up by drain_released_references.
std::vector<PyObject*> g_release_queue ABSL_GUARDED_BY(g_release_mutex);
// Set while the queue may hold references, so that a call entering the
// bridge with nothing queued takes no lock.
std::atomic<bool> g_release_pending{false};

OnceCell g_engine_panic;

constexpr const char kEnginePanicDoc[] =
    "Raised when the native code of tessel panics (an internal failure it could not report as an "
    "error).\n\nLike SystemExit, it derives from BaseException rather than Exception, so ordinary "
    "`except Exception` handlers do not catch it and it normally propagates to the top.";

// True when `object` is an instance of the numpy scalar type bool (recognised
// by its type's module and name, without importing numpy).
bool is_numpy_bool(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module) {
    // A failed lookup just means "no", so its exception must not stay pending for the caller.
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
  Ref name = Ref::steal(PyObject_GetAttrString(type, "__name__"));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  // Both spellings are accepted because numpy releases differ in the name of this type.
  return PyUnicode_Check(name.get()) && (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
                                         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

}  // namespace

// Takes over one reference to `object`. It makes no interpreter call, so the thread need not hold
// the interpreter lock; the count is lowered later, in drain_released_references.
void release_later(PyObject* object) {
  if (object == nullptr) return;
  MutexLock lock(g_release_mutex);
  g_release_queue.push_back(object);
  g_release_pending.store(true, std::memory_order_release);
}

// Must run with the interpreter lock held, since dropping a reference can destroy the object and
// run Python code.
void drain_released_references() {
  if (!g_release_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> pending;
  {
    MutexLock lock(g_release_mutex);
    // The flag is cleared under the same mutex that guards the swap. A push that comes later sets
    // it again, so no reference stays queued behind a false flag.
    g_release_pending.store(false, std::memory_order_relaxed);
    if (g_release_queue.empty()) return;
    // Swapping takes the whole batch in constant time and leaves an empty queue for other threads.
    pending.swap(g_release_queue);
  }
  // Outside the mutex: a release may run a finaliser that queues again.
  for (PyObject* object : pending) Ref::steal(object).reset();
}

// Gives up the interpreter lock for the lifetime of the object; until it ends, this thread must
// not touch Python objects.
ReleasedLock::ReleasedLock() : saved_(PyEval_SaveThread()) {}
ReleasedLock::~ReleasedLock() {
  // The lock has to come back first, because the drain on the next line drops references.
  PyEval_RestoreThread(saved_);
  drain_released_references();
}

Ref engine_panic_class() {
  return g_engine_panic.get_or_create([] {
    return Ref::steal(PyErr_NewExceptionWithDoc("tessel.EnginePanic", kEnginePanicDoc, PyExc_BaseException, nullptr));
  });
}

void raise_panic(std::string_view message) {
  try {
    Ref cls = engine_panic_class();
    if (!cls) return;  // the interpreter's own error stays pending
    // If the text cannot be made, no EnginePanic is set and the error from new_str stays pending
    // instead.
    if (Ref text = new_str(message)) PyErr_SetObject(cls.get(), text.get());
  } catch (...) {
    // A C++ exception raised while reporting the panic cannot be reported in turn, so the process
    // is aborted here.
    Py_FatalError("uncaught panic at ffi boundary");
  }
}

// ---- Arguments -------------------------------------------------------------

namespace {

// Placements of keyword tuples met before. A call site passes the same
// kwnames tuple on every call (the interpreter keeps it with the code), so a
// repeated call finds its slots here by the tuple's identity instead of
// comparing its names again. An entry holds a reference to its tuple, so the
// address cannot be reused by another tuple while the entry stands. Only
// calls that fitted are kept; read and filled with the interpreter lock held.
struct KnownPlacement {
  const ArgSpec* spec = nullptr;
  PyObject* kwnames = nullptr;  // a reference held by the entry
  // Part of the key, because the same names can fit one count and not another: ("path",) fits
  // load() with no positional, but is a duplicate with one.
  Py_ssize_t nargs = 0;
  // slots[k] belongs to the k-th name of the tuple; entries past the number of names mean nothing.
  std::array<std::uint8_t, kMaxArgSlots> slots{};
};
constexpr std::size_t kKnownPlacements = 64;  // a slot per (spec, tuple), the newest wins
// Slot numbers are stored as uint8_t, so the highest one must not exceed 255.
static_assert(kMaxArgSlots <= 256);

std::array<KnownPlacement, kKnownPlacements>& known_placements() {
  static auto* table = new std::array<KnownPlacement, kKnownPlacements>();  // never destroyed
  return *table;
}

KnownPlacement& placement_slot(const ArgSpec& spec, PyObject* kwnames) {
  // The shift drops low address bits, which alignment tends to make equal. Two pairs that land on
  // the same entry merely replace each other, since bind compares the full key before using it.
  const auto mixed =
      (reinterpret_cast<std::uintptr_t>(&spec) >> 4) * 31 + (reinterpret_cast<std::uintptr_t>(kwnames) >> 4);
  return known_placements()[mixed % kKnownPlacements];
}

}  // namespace

// Stores the argument pointers without taking references, so the caller's array and its objects
// must outlive the use of the slots. On false an exception is pending and nothing may be
// converted.
bool BoundArgs::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Py_ssize_t n_kw = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
  // Comes before any slot is written: the arrays below hold kMaxArgSlots entries, and a larger
  // spec would run past their end.
  if (spec_.slot_count() > kMaxArgSlots) {
    PyErr_SetString(PyExc_SystemError, "tessel: an entry point declares more parameters than the bridge holds");
    return false;
  }
  KnownPlacement* known = n_kw > 0 && n_kw <= static_cast<Py_ssize_t>(kMaxArgSlots) && PyTuple_CheckExact(kwnames)
                              ? &placement_slot(spec_, kwnames)
                              : nullptr;
  if (known != nullptr && known->spec == &spec_ && known->kwnames == kwnames && known->nargs == nargs) {
    for (Py_ssize_t i = 0; i < nargs; ++i) slots_[static_cast<std::size_t>(i)] = args[i];
    // For example, with nargs 1 and names (seed, persons) placed at slots {3, 1}, args[1] goes to
    // slot 3 and args[2] to slot 1.
    for (Py_ssize_t k = 0; k < n_kw; ++k) slots_[known->slots[static_cast<std::size_t>(k)]] = args[nargs + k];
    return true;
  }
  std::array<std::string_view, kMaxArgSlots> names;
  std::array<std::size_t, kMaxArgSlots> kw_slots{};
  std::array<bool, kMaxArgSlots> filled{};
  // More keywords than slots cannot fit anyway; match the ones that do so the
  // message names a real culprit, and refuse the rest as duplicates below.
  const std::size_t n_names = static_cast<std::size_t>(std::min<Py_ssize_t>(n_kw, kMaxArgSlots));
  for (std::size_t k = 0; k < n_names; ++k) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(PyTuple_GetItem(kwnames, static_cast<Py_ssize_t>(k)), &size);
    // A name with a lone surrogate has no UTF-8 form; the encoding error is left pending.
    if (utf8 == nullptr) return false;
    // The view points into the UTF-8 buffer that the str object caches, which lasts as long as
    // `kwnames` holds the name.
    names[k] = std::string_view(utf8, static_cast<std::size_t>(size));
  }
  auto refusal = match_arguments(spec_, static_cast<std::size_t>(nargs), std::span(names.data(), n_names),
                                 std::span(kw_slots.data(), n_names), std::span(filled.data(), spec_.slot_count()));
  if (!refusal && static_cast<std::size_t>(n_kw) > n_names) {
    refusal = spec_.full_name() + " got too many keyword arguments";
  }
  if (refusal) {
    PyErr_SetString(PyExc_TypeError, refusal->c_str());
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots_[static_cast<std::size_t>(i)] = args[i];
  for (std::size_t k = 0; k < n_names; ++k) slots_[kw_slots[k]] = args[nargs + static_cast<Py_ssize_t>(k)];
  if (known != nullptr) {
    // The replaced entry gives back its reference to the old tuple before the new one is stored.
    Py_XDECREF(known->kwnames);
    known->spec = &spec_;
    known->kwnames = Py_NewRef(kwnames);
    known->nargs = nargs;
    for (std::size_t k = 0; k < n_names; ++k) known->slots[k] = static_cast<std::uint8_t>(kw_slots[k]);
  }
  return true;
}

// Needs an exception to be pending already; it adds the parameter's name to it. Returning false
// lets a converter end with this call.
bool BoundArgs::fail_with_note(std::size_t slot) const {
  add_note_to_pending(std::string("while processing '") + spec_.slot_name(slot) + "'");
  return false;
}

// The slot must hold an object, as null is not tested here; the caller has to rule out an omitted
// optional argument first.
bool BoundArgs::to_string(std::size_t slot, std::string& out) const {
  PyObject* o = slots_[slot];
  if (!PyUnicode_Check(o)) {
    raise_not_instance(o, "str");
    return fail_with_note(slot);
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
  if (utf8 == nullptr) return fail_with_note(slot);
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

// With path_like, str, bytes and objects with __fspath__ are accepted, and bytes are copied as
// they are; otherwise only str is.
bool BoundArgs::to_path(std::size_t slot, std::string& out, bool path_like) const {
  if (!path_like) {
    if (!to_string(slot, out)) return false;
  } else {
    const Ref fspath = Ref::steal(PyOS_FSPath(slots_[slot]));
    if (!fspath) return fail_with_note(slot);
    if (PyUnicode_Check(fspath.get())) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(fspath.get(), &size);
      if (utf8 != nullptr) out.assign(utf8, static_cast<std::size_t>(size));
    } else {
      char* bytes = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(fspath.get(), &bytes, &size) == 0) out.assign(bytes, static_cast<std::size_t>(size));
    }
    // One check covers a failed conversion in either branch above, which is why those branches do
    // not return themselves.
    if (PyErr_Occurred()) return fail_with_note(slot);
  }
  // Applies to both ways of reading the path. For the text ab, NUL, c the reported index is 2,
  // counted in bytes of `out`.
  const std::size_t nul = out.find('\0');
  if (nul == std::string::npos) return true;
  const std::string text = fmt::format(
      "{}: '{}' contains a NUL byte (at index {}), which no file name can hold; the system would read the path cut "
      "short there and reach another file. Remove the NUL byte from the path.",
      spec_.full_name(), spec_.slot_name(slot), nul);
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return fail_with_note(slot);
}

bool BoundArgs::to_u64(std::size_t slot, std::uint64_t& out) const {
  // Accepts int and objects with __index__, and refuses float, which would otherwise lose its
  // fraction.
  Ref index = Ref::steal(PyNumber_Index(slots_[slot]));
  if (!index) return fail_with_note(slot);
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The error value equals 2^64 - 1, a valid argument, so only a pending exception tells failure
  // apart. Negative and too large integers end here with OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail_with_note(slot);
  out = v;
  return true;
}

bool BoundArgs::to_bool(std::size_t slot, bool& out) const {
  PyObject* o = slots_[slot];
  // Compared by identity, so the integers 0 and 1 are not taken for booleans.
  if (o == Py_True || o == Py_False) {
    out = o == Py_True;
    return true;
  }
  if (is_numpy_bool(o)) {
    int truth = PyObject_IsTrue(o);
    if (truth < 0) return fail_with_note(slot);
    out = truth != 0;
    return true;
  }
  raise_not_instance(o, "bool");
  return fail_with_note(slot);
}

bool BoundArgs::to_f64(std::size_t slot, double& out) const {
  double v = PyFloat_AsDouble(slots_[slot]);
  // -1.0 is also a valid number, so the pending exception decides.
  if (v == -1.0 && PyErr_Occurred()) return fail_with_note(slot);
  out = v;
  return true;
}

namespace {
// Counts the entry scopes open on this thread; it goes above 1 when native code calls Python,
// which enters the bridge again.
thread_local int t_entry_depth = 0;
}  // namespace

EntryScope::EntryScope() noexcept : outermost_(t_entry_depth++ == 0) {
  // Done only by the outermost scope, so nested entries skip the preparation.
  if (outermost_) platform::prepare_thread_storage();
}
EntryScope::~EntryScope() { --t_entry_depth; }

bool raise_noted_engine_fault() noexcept {
  std::optional<GraphError> fault = take_read_guard_fault();
  // The fault is taken before this test, and an exception that is already pending wins over it.
  if (!fault || PyErr_Occurred() != nullptr) return false;
  raise_error(std::move(*fault));
  return true;
}

PyObject* call_with_args(const ArgSpec& spec, FunctionImpl impl, PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return call_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    BoundArgs bound(spec);
    if (!bound.bind(args, nargs, kwnames)) return nullptr;
    return impl(self, bound);
  });
}

// tp_new receives a tuple and a dict, while bind expects one array with a tuple of names, so the
// arguments are rearranged first.
PyObject* call_constructor(const ArgSpec& spec, ConstructorImpl impl, PyTypeObject* type, PyObject* args,
                           PyObject* kwargs) noexcept {
  return call_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // Lay the tuple and the dict out as a vector call: positional values,
    // then the keyword values in the order of their names.
    const Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
    const Py_ssize_t n_kw = kwargs != nullptr ? PyDict_Size(kwargs) : 0;
    std::vector<PyObject*> values;
    values.reserve(static_cast<std::size_t>(nargs + n_kw));
    // The values are borrowed from `args` and `kwargs`, which keep them alive during the call.
    for (Py_ssize_t i = 0; i < nargs; ++i) values.push_back(PyTuple_GetItem(args, i));
    Ref kwnames;
    if (n_kw > 0) {
      kwnames = Ref::steal(PyTuple_New(n_kw));
      if (!kwnames) return nullptr;
      Py_ssize_t pos = 0, k = 0;
      PyObject *key = nullptr, *value = nullptr;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        // PyTuple_SetItem takes over a reference while PyDict_Next lends one, hence the new
        // reference. Name and value are added in the same pass, so name k belongs to values[nargs
        // + k].
        PyTuple_SetItem(kwnames.get(), k++, Py_NewRef(key));
        values.push_back(value);
      }
    }
    BoundArgs bound(spec);
    return bound.bind(values.data(), nargs, kwnames.get()) ? impl(type, bound) : nullptr;
  });
}

// ---- Shared helpers ------------------------------------------------------------

std::string type_name_of(PyObject* object) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::nullptr_t raise_not_instance(PyObject* object, std::string_view expected) {
  std::string message = object == Py_None
                            ? fmt::format("'None' is not an instance of '{}'", expected)
                            : fmt::format("'{}' object is not an instance of '{}'", type_name_of(object), expected);
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return nullptr;
}

// A __repr__ that raises, or text without a UTF-8 form, yields the placeholder and leaves no
// exception pending.
std::string repr_of(PyObject* object) {
  const Ref text = Ref::steal(PyObject_Repr(object));
  Py_ssize_t size = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

Ref new_u64(std::uint64_t v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }

Ref optional_u64(const std::optional<std::uint64_t>& v) { return v ? new_u64(*v) : Ref::none(); }

std::nullptr_t raise_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

PyObject* return_self(PyObject* self) {
  Py_INCREF(self);
  return self;
}

void add_note_to_pending(std::string_view note) {
  // The exception is taken out of the pending state because the calls below must not run with one
  // set; restore() puts it back.
  FetchedError error = FetchedError::fetch(/*normalised=*/true);
  if (!error.pending()) return;
  PyObject* value = error.value.get();
  // An exception object without add_note simply goes on without the note.
  if (value != nullptr && PyObject_HasAttrString(value, "add_note")) {
    Ref text = new_str(note);
    Ref r = text ? Ref::steal(PyObject_CallMethod(value, "add_note", "O", text.get())) : Ref();
    if (!r) PyErr_Clear();  // the original error matters more than its note
  }
  // The traceback was fetched apart from the value, so it is attached again before the restore.
  if (error.traceback && value != nullptr) PyException_SetTraceback(value, error.traceback.get());
  error.restore();
}

int add_to_module(PyObject* module, const char* name, Ref value) {
  // A null value means its creation failed with an exception set, so callers can pass a new object
  // without testing it.
  if (!value) return -1;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing __all__ is replaced by a new list; any other error goes back to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  if (!PyList_Check(all.get())) {
    raise_not_instance(all.get(), "list");
    return -1;
  }
  if (!append(all.get(), Ref::steal(PyUnicode_FromString(name)))) return -1;
  return PyObject_SetAttrString(module, name, value.get());
}

// Can be called from a thread that does not hold the interpreter lock, as PyGILState_Ensure
// acquires it when needed. A warning filter may turn the warning into an exception, which is
// dropped because nothing is returned to carry it.
void announce_user_warning(std::string_view message) {
  PyGILState_STATE gil = PyGILState_Ensure();
  if (warn_user(message) < 0) PyErr_Clear();
  PyGILState_Release(gil);
}

Ref new_str(std::string_view text) {
  // Invalid bytes become U+FFFD instead of raising, so engine text in any encoding can be shown.
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

int warn_user(std::string_view message) {
  if (message.find('\0') != std::string_view::npos) return PyErr_WarnEx(PyExc_UserWarning, "", 1);
  Ref text = new_str(message);  // valid UTF-8 from here on
  if (!text) return -1;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), nullptr);
  // The result is -1 with an exception pending when a filter turns the warning into an error; the
  // caller has to pass that on or clear it.
  return utf8 != nullptr ? PyErr_WarnEx(PyExc_UserWarning, utf8, 1) : -1;
}

}  // namespace tessel::py
