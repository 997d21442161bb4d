// Class type objects: each Python class of the module is a heap type built
// from a PyType_Spec on first use, once per process, from the class's
// intrinsic items (instance layout, deallocation, constructor) plus every
// method block registered for it.
//
// A method block (a group of related methods declared together) registers
// itself while the shared library loads, before the interpreter calls the
// initialisation entry:
//
//   PyMethodDef kAlgoMethods[] = {...};
//   MethodBlock kAlgoBlock{kKnowledgeGraphClass, kAlgoMethods, {}, {}};
//   const BlockRegistrar kAlgoRegistrar(kAlgoBlock);
//
// Registration is a lock-free prepend of the static block onto the class's
// list; no block is allocated or freed.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "bridge/bridge.h"
#include "module/python.h"

namespace tessel::py {

struct ClassDef;

struct MethodBlock {
  ClassDef& owner;
  std::span<const PyMethodDef> methods;  // without the terminating entry
  std::span<const PyGetSetDef> getters;  // read-only: no setters anywhere
  std::span<const PyType_Slot> slots;    // special methods (Py_sq_length, Py_tp_iter, ...)
  MethodBlock* next = nullptr;           // written once, by registration
};

// The borrow state of an instance of a class that serialises its uses:
// 0 unborrowed, n > 0 shared borrows, -1 one exclusive borrow.
using BorrowFlag = std::atomic<std::int64_t>;

// Everything the PyType_Spec needs besides the method blocks.
// Invariant: constant-initialised (no dynamic initialiser), so blocks may
// register into it from any translation unit while the library loads.
struct ClassDef {
  const char* qualified_name;  // "tessel.KnowledgeGraph": module, a dot, the class name
  const char* doc;             // may begin with the constructor's text signature
  int basicsize;               // sizeof the instance record
  destructor dealloc;
  newfunc constructor;  // nullptr: the class cannot be called from Python
  int cell_index;       // cell_of(its ClassSlot): the class's process-wide type cell
  // False for a class whose instances can never be part of a reference
  // cycle (they hold no Python object that could reach back to them): the
  // collector then neither tracks nor visits them.
  bool collected = true;
  std::atomic<MethodBlock*> blocks{nullptr};
};

inline constexpr int kMaxClasses = 16;

// The type cell of each class of the module (ClassDef::cell_index).
enum class ClassSlot : int {
  KnowledgeGraph,
  FrozenGraph,
  Session,
  Transaction,
  ResultView,
  ResultIter,
  VaultReport,
  ExportReport,
  NumericColumn,
};
constexpr int cell_of(ClassSlot slot) { return static_cast<int>(slot); }

void register_method_block(MethodBlock& block) noexcept;
struct BlockRegistrar {
  explicit BlockRegistrar(MethodBlock& block) noexcept { register_method_block(block); }
};

// The class's type, created on first use; empty with the interpreter's error
// when it refuses the PyType_Spec.
Ref type_object(ClassDef& cls);

// The instance record of a class: the object header, the borrow flag where
// the class has one, then the native value.
template <class T, bool Borrowed>
struct Instance;
template <class T>
struct Instance<T, false> {
  PyObject ob_base;
  T value;
};
template <class T>
struct Instance<T, true> {
  PyObject ob_base;
  BorrowFlag borrow;
  T value;
};

template <class T, bool Borrowed>
Instance<T, Borrowed>* instance_of(PyObject* object) {
  return reinterpret_cast<Instance<T, Borrowed>*>(object);
}

// Drops the instance's native value (and whatever it owns), leaving the
// object's memory and its reference to the type; a panic in the value's
// destructor is reported as unraisable.
template <class T, bool Borrowed>
void drop_instance_value(PyObject* self) noexcept {
  try {
    std::destroy_at(&instance_of<T, Borrowed>(self)->value);
  } catch (...) {
    raise_panic("the native value of a tessel object failed to drop");
    PyErr_WriteUnraisable(self);
  }
}

// Deallocation of an instance: drops the native value, then frees the object
// and the instance's reference to its heap type.
template <class T, bool Borrowed>
void dealloc_instance(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  // The instance's reference to its heap type goes after the memory.
  const Ref type_ref = Ref::steal(reinterpret_cast<PyObject*>(type));
  if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC)) PyObject_GC_UnTrack(self);
  drop_instance_value<T, Borrowed>(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
}

// A new object of the class owning a value made in place from `args` (a
// value to take over, or nothing for a default one); on failure the
// arguments are left as they were and the result is empty with the error set.
template <class T, bool Borrowed, class... Args>
Ref new_instance(ClassDef& cls, Args&&... args) {
  Ref type = type_object(cls);
  if (!type) return {};
  auto* heap_type = reinterpret_cast<PyTypeObject*>(type.get());
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(heap_type, Py_tp_alloc));
  Ref object = Ref::steal(alloc(heap_type, 0));  // the instance holds its own reference to the type
  if (!object) return {};
  auto* inst = instance_of<T, Borrowed>(object.get());
  if constexpr (Borrowed) new (&inst->borrow) BorrowFlag(0);
  new (&inst->value) T(std::forward<Args>(args)...);
  return object;
}

// A shared or exclusive use of a borrowed instance for one call.
class Borrow {
 public:
  enum class Mode { Shared, Exclusive };
  // Tries to borrow; check ok() and raise the refusal when it failed.
  Borrow(BorrowFlag& flag, Mode mode) noexcept;
  ~Borrow();
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  bool ok() const { return flag_ != nullptr; }
  // RuntimeError "Already borrowed" (an exclusive use was asked for) or
  // "Already mutably borrowed" (a shared use was asked for); returns nullptr.
  static std::nullptr_t raise_refusal(Mode mode);

 private:
  BorrowFlag* flag_;
  Mode mode_;
};

// The receiver check of a method: `self` must be an instance of the class (or
// a subclass); otherwise the instance TypeError naming the class. Returns
// false with the error set.
bool check_receiver(PyObject* self, ClassDef& cls);

}  // namespace tessel::py
