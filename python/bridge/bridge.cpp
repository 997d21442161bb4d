#include "bridge/bridge.h"

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "bridge/once_cell.h"
#include "platform/mutex.h"

namespace tessel::py {
namespace {

Mutex g_release_mutex;
std::vector<PyObject*> g_release_queue ABSL_GUARDED_BY(g_release_mutex);

OnceCell g_engine_panic;

constexpr const char kEnginePanicDoc[] =
    "Raised when the native code of tessel panics (an internal failure it could not report as an "
    "error).\n\nLike SystemExit, it derives from BaseException rather than Exception, so ordinary "
    "`except Exception` handlers do not catch it and it normally propagates to the top.";

// True when `object` is an instance of the numpy scalar type bool (recognised
// by its type's module and name, without importing numpy).
bool is_numpy_bool(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  PyObject* module = PyObject_GetAttrString(type, "__module__");
  if (module == nullptr) {
    PyErr_Clear();
    return false;
  }
  bool numpy = PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "numpy") == 0;
  Py_DECREF(module);
  if (!numpy) return false;
  PyObject* name = PyObject_GetAttrString(type, "__name__");
  if (name == nullptr) {
    PyErr_Clear();
    return false;
  }
  bool match = PyUnicode_Check(name) && (PyUnicode_CompareWithASCIIString(name, "bool_") == 0 ||
                                         PyUnicode_CompareWithASCIIString(name, "bool") == 0);
  Py_DECREF(name);
  return match;
}

}  // namespace

void release_later(PyObject* object) {
  if (object == nullptr) return;
  MutexLock lock(g_release_mutex);
  g_release_queue.push_back(object);
}

void drain_released_references() {
  std::vector<PyObject*> pending;
  {
    MutexLock lock(g_release_mutex);
    if (g_release_queue.empty()) return;
    pending.swap(g_release_queue);
  }
  // Outside the mutex: a release may run a finaliser that queues again.
  for (PyObject* object : pending) Py_DECREF(object);
}

ReleasedLock::ReleasedLock() : saved_(PyEval_SaveThread()) {}
ReleasedLock::~ReleasedLock() {
  PyEval_RestoreThread(saved_);
  drain_released_references();
}

PyObject* engine_panic_class() {
  return g_engine_panic.get_or_create(
      [] { return PyErr_NewExceptionWithDoc("tessel.EnginePanic", kEnginePanicDoc, PyExc_BaseException, nullptr); });
}

void raise_panic(std::string_view message) {
  try {
    PyObject* cls = engine_panic_class();
    if (cls == nullptr) return;  // the interpreter's own error stays pending
    PyObject* text = new_str(message);
    if (text != nullptr) {
      PyErr_SetObject(cls, text);
      Py_DECREF(text);
    }
    Py_DECREF(cls);
  } catch (...) {
    Py_FatalError("uncaught panic at ffi boundary");
  }
}

// ---- Arguments -------------------------------------------------------------

bool BoundArgs::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Py_ssize_t n_kw = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
  if (spec_.slot_count() > kMaxArgSlots) {
    PyErr_SetString(PyExc_SystemError, "tessel: an entry point declares more parameters than the bridge holds");
    return false;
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
    if (utf8 == nullptr) return false;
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
  return true;
}

bool BoundArgs::fail_with_note(std::size_t slot) const {
  add_note_to_pending(std::string("while processing '") + spec_.slot_name(slot) + "'");
  return false;
}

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

bool BoundArgs::to_u64(std::size_t slot, std::uint64_t& out) const {
  PyObject* index = PyNumber_Index(slots_[slot]);
  if (index == nullptr) return fail_with_note(slot);
  unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail_with_note(slot);
  out = v;
  return true;
}

bool BoundArgs::to_bool(std::size_t slot, bool& out) const {
  PyObject* o = slots_[slot];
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
  if (v == -1.0 && PyErr_Occurred()) return fail_with_note(slot);
  out = v;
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

PyObject* call_constructor(const ArgSpec& spec, ConstructorImpl impl, PyTypeObject* type, PyObject* args,
                           PyObject* kwargs) noexcept {
  return call_guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // Lay the tuple and the dict out as a vector call: positional values,
    // then the keyword values in the order of their names.
    const Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
    const Py_ssize_t n_kw = kwargs != nullptr ? PyDict_Size(kwargs) : 0;
    std::vector<PyObject*> values;
    values.reserve(static_cast<std::size_t>(nargs + n_kw));
    for (Py_ssize_t i = 0; i < nargs; ++i) values.push_back(PyTuple_GetItem(args, i));
    PyObject* kwnames = nullptr;
    if (n_kw > 0) {
      kwnames = PyTuple_New(n_kw);
      if (kwnames == nullptr) return nullptr;
      Py_ssize_t pos = 0, k = 0;
      PyObject *key = nullptr, *value = nullptr;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        PyTuple_SetItem(kwnames, k++, Py_NewRef(key));
        values.push_back(value);
      }
    }
    BoundArgs bound(spec);
    PyObject* result = bound.bind(values.data(), nargs, kwnames) ? impl(type, bound) : nullptr;
    Py_XDECREF(kwnames);
    return result;
  });
}

// ---- Shared helpers ------------------------------------------------------------

std::string type_name_of(PyObject* object) {
  PyObject* name = PyType_GetName(Py_TYPE(object));
  if (name == nullptr) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
  std::string out = utf8 != nullptr ? std::string(utf8, static_cast<std::size_t>(size)) : std::string("object");
  if (utf8 == nullptr) PyErr_Clear();
  Py_DECREF(name);
  return out;
}

std::nullptr_t raise_not_instance(PyObject* object, std::string_view expected) {
  std::string message = object == Py_None
                            ? fmt::format("'None' is not an instance of '{}'", expected)
                            : fmt::format("'{}' object is not an instance of '{}'", type_name_of(object), expected);
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return nullptr;
}

void add_note_to_pending(std::string_view note) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && PyObject_HasAttrString(value, "add_note")) {
    PyObject* text = new_str(note);
    PyObject* r = text != nullptr ? PyObject_CallMethod(value, "add_note", "O", text) : nullptr;
    Py_XDECREF(text);
    if (r == nullptr) PyErr_Clear();  // the original error matters more than its note
    Py_XDECREF(r);
  }
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  PyErr_Restore(type, value, traceback);
}

int add_to_module(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return -1;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      Py_DECREF(value);
      return -1;
    }
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return -1;
    }
  }
  if (!PyList_Check(all)) {
    raise_not_instance(all, "list");
    Py_DECREF(all);
    Py_DECREF(value);
    return -1;
  }
  PyObject* key = PyUnicode_FromString(name);
  int rc = key != nullptr ? PyList_Append(all, key) : -1;
  Py_XDECREF(key);
  Py_DECREF(all);
  if (rc < 0) {
    Py_DECREF(value);
    return -1;
  }
  rc = PyObject_SetAttrString(module, name, value);
  Py_DECREF(value);
  return rc;
}

void announce_user_warning(std::string_view message) {
  PyGILState_STATE gil = PyGILState_Ensure();
  if (warn_user(message) < 0) PyErr_Clear();
  PyGILState_Release(gil);
}

PyObject* new_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

int warn_user(std::string_view message) {
  if (message.find('\0') != std::string_view::npos) return PyErr_WarnEx(PyExc_UserWarning, "", 1);
  PyObject* text = new_str(message);  // valid UTF-8 from here on
  if (text == nullptr) return -1;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, nullptr);
  const int rc = utf8 != nullptr ? PyErr_WarnEx(PyExc_UserWarning, utf8, 1) : -1;
  Py_DECREF(text);
  return rc;
}

}  // namespace tessel::py
