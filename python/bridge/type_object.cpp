/*
 * Builds a heap type from a static ClassDef and the method blocks linked onto it, and keeps the
 * borrow counts and receiver checks of its instances. Blocks are pushed onto the class's list
 * first; the first successful type_object call flattens them into the class's cell, and later
 * calls return the cached type. A block registered after that does not reach the type.
 * check_receiver takes the same path, so it can itself trigger the creation.
 */
#include "bridge/type_object.h"

#include <array>
#include <vector>

#include "bridge/once_cell.h"

namespace tessel::py {
namespace {

// What a created type keeps pointing at: the interpreter stores the method
// and getter tables by address, so they live as long as the process.
struct TypeCell {
  OnceCell type;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getters;
};

std::array<TypeCell, kMaxClasses>& type_cells() {
  static std::array<TypeCell, kMaxClasses> cells;
  return cells;
}

// Heap-type instances reference their type; the collector must see that edge.
int traverse_instance(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}
int clear_instance(PyObject* /*self*/) { return 0; }

Ref create_type(ClassDef& cls, TypeCell& cell) {
  // Blocks were prepended while the library loaded; restore their order.
  std::vector<MethodBlock*> blocks;
  for (MethodBlock* b = cls.blocks.load(std::memory_order_acquire); b != nullptr; b = b->next) blocks.push_back(b);
  std::vector<PyType_Slot> slots;
  // A failed creation may be retried with the same cell, so entries left from the earlier attempt
  // must go.
  cell.methods.clear();
  cell.getters.clear();
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    const MethodBlock& block = **it;
    cell.methods.insert(cell.methods.end(), block.methods.begin(), block.methods.end());
    cell.getters.insert(cell.getters.end(), block.getters.begin(), block.getters.end());
    slots.insert(slots.end(), block.slots.begin(), block.slots.end());
  }
  // The terminators go in before data() is taken below: a later push_back could move the storage
  // the type points at.
  cell.methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  cell.getters.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

  slots.push_back({Py_tp_doc, const_cast<char*>(cls.doc)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(cls.dealloc)});
  if (cls.collected) {
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&traverse_instance)});
    slots.push_back({Py_tp_clear, reinterpret_cast<void*>(&clear_instance)});
  }
  slots.push_back({Py_tp_methods, cell.methods.data()});
  slots.push_back({Py_tp_getset, cell.getters.data()});
  if (cls.constructor != nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(cls.constructor)});
  slots.push_back({0, nullptr});

  // No instance dictionary, no weak references, no subclasses.
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (cls.collected) flags |= Py_TPFLAGS_HAVE_GC;
  if (cls.constructor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec{cls.qualified_name, cls.basicsize, 0, flags, slots.data()};
  return Ref::steal(PyType_FromSpec(&spec));
}

}  // namespace

void register_method_block(MethodBlock& block) noexcept {
  MethodBlock* head = block.owner.blocks.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads `head`, so `next` is set again on each attempt; the release order
    // publishes it to the acquire load in create_type.
    block.next = head;
  } while (
      !block.owner.blocks.compare_exchange_weak(head, &block, std::memory_order_release, std::memory_order_relaxed));
}

Ref type_object(ClassDef& cls) {
  if (cls.cell_index < 0 || cls.cell_index >= kMaxClasses) {
    PyErr_SetString(PyExc_SystemError, "tessel: class without a type cell");
    return {};
  }
  TypeCell& cell = type_cells()[static_cast<std::size_t>(cls.cell_index)];
  return cell.type.get_or_create([&] { return create_type(cls, cell); });
}

Borrow::Borrow(BorrowFlag& flag, Mode mode) noexcept : flag_(nullptr), mode_(mode) {
  std::int64_t current = flag.load(std::memory_order_relaxed);
  if (mode == Mode::Exclusive) {
    // One strong attempt: a weak exchange could fail spuriously and refuse a free instance. Any
    // other state, such as 2 shared borrows, is refused at once.
    if (current == 0 && flag.compare_exchange_strong(current, -1, std::memory_order_acquire)) flag_ = &flag;
    return;
  }
  // A failed exchange reloads `current`: 2 becomes 3 on success, while a -1 seen on the way ends
  // the loop with the borrow refused.
  while (current >= 0) {
    if (flag.compare_exchange_weak(current, current + 1, std::memory_order_acquire)) {
      flag_ = &flag;
      return;
    }
  }
}

Borrow::~Borrow() {
  // A refused borrow changed nothing, so it must not touch the holder's count.
  if (flag_ == nullptr) return;
  if (mode_ == Mode::Exclusive) {
    flag_->store(0, std::memory_order_release);
  } else {
    flag_->fetch_sub(1, std::memory_order_release);
  }
}

std::nullptr_t Borrow::raise_refusal(Mode mode) {
  PyErr_SetString(PyExc_RuntimeError, mode == Mode::Exclusive ? "Already borrowed" : "Already mutably borrowed");
  return nullptr;
}

bool check_receiver(PyObject* self, ClassDef& cls) {
  Ref type = type_object(cls);
  if (!type) return false;
  const bool ok = PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type.get()));
  if (!ok) {
    const char* name = cls.qualified_name;
    // Keeps what follows the last dot: "tessel.KnowledgeGraph" is reported as "KnowledgeGraph".
    for (const char* p = name; *p != '\0'; ++p) {
      if (*p == '.') name = p + 1;
    }
    raise_not_instance(self, name);
  }
  return ok;
}

}  // namespace tessel::py
