#include "bridge/type_object.h"

#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "bridge/embedded_python.h"

namespace tessel::py {
namespace {

using testing::run_python;
using testing::set_main_attr;

// A native value that counts its drops, so deallocation can be observed.
struct Probe {
  std::string name;
  std::shared_ptr<int> drops;
  Probe(std::string n, std::shared_ptr<int> d) : name(std::move(n)), drops(std::move(d)) {}
  Probe(Probe&&) = default;
  ~Probe() {
    if (drops) ++*drops;
  }
};
using ProbeInstance = Instance<Probe, true>;

std::shared_ptr<int> g_drops = std::make_shared<int>(0);

PyObject* probe_new(PyTypeObject* type, const BoundArgs& args);
constexpr KeywordParam kProbeNewKw[] = {{"name", false}};
constexpr ArgSpec kProbeNewSpec{"Probe", "__new__", {}, 0, 0, kProbeNewKw};

constinit ClassDef kProbeClass{
    "tessel.Probe",
    "Probe(*, name=None)\n--\n\nA class built by the bridge's type machinery for its tests.",
    sizeof(ProbeInstance),
    &dealloc_instance<Probe, true>,
    &constructor_entry<kProbeNewSpec, &probe_new>,
    kMaxClasses - 1,
};
constinit ClassDef kSealedClass{
    "tessel.mdv.Sealed",
    "A class that Python cannot call.",
    sizeof(Instance<Probe, false>),
    &dealloc_instance<Probe, false>,
    nullptr,
    kMaxClasses - 2,
};

PyObject* probe_new(PyTypeObject* /*type*/, const BoundArgs& args) {
  std::string name = "unnamed";
  if (args.get_unless_none(0) != nullptr && !args.to_string(0, name)) return nullptr;
  return new_instance<Probe, true>(kProbeClass, Probe(name, g_drops)).release();
}

// Block 1: reads and writes under the borrow flag.
PyObject* probe_label(PyObject* self) {
  auto* inst = instance_of<Probe, true>(self);
  Borrow use(inst->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  return new_str(inst->value.name).release();
}

constexpr const char* kRenamePos[] = {"name"};
constexpr ArgSpec kRenameSpec{"Probe", "rename", kRenamePos, 0, 1, {}};
PyObject* probe_rename(PyObject* self, const BoundArgs& args) {
  auto* inst = instance_of<Probe, true>(self);
  std::string name;
  if (!args.to_string(0, name)) return nullptr;
  Borrow use(inst->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  inst->value.name = name;
  Py_RETURN_NONE;
}

// Calls back into Python while holding a borrow of the given kind.
constexpr const char* kHoldPos[] = {"callback", "exclusive"};
constexpr ArgSpec kHoldSpec{"Probe", "hold", kHoldPos, 0, 1, {}};
PyObject* probe_hold(PyObject* self, const BoundArgs& args) {
  bool exclusive = false;
  if (args.given(1) && !args.to_bool(1, exclusive)) return nullptr;
  auto mode = exclusive ? Borrow::Mode::Exclusive : Borrow::Mode::Shared;
  Borrow use(instance_of<Probe, true>(self)->borrow, mode);
  if (!use.ok()) return Borrow::raise_refusal(mode);
  return PyObject_CallFunctionObjArgs(args.get(0), nullptr);
}

PyMethodDef kBlockOneMethods[] = {
    {"label", as_pycfunction(&receiver_entry<&probe_label>), METH_NOARGS, "label($self)\n--\n\nThe name."},
    {"rename", as_pycfunction(&vector_entry<kRenameSpec, &probe_rename>), METH_FASTCALL | METH_KEYWORDS,
     "rename($self, name)\n--\n\nRenames the probe."},
    {"hold", as_pycfunction(&vector_entry<kHoldSpec, &probe_hold>), METH_FASTCALL | METH_KEYWORDS,
     "hold($self, callback, exclusive=False)\n--\n\nCalls back while borrowed."},
};
PyGetSetDef kBlockOneGetters[] = {
    {"name", &getter_entry<&probe_label>, nullptr, "The probe's name.", nullptr},
};
MethodBlock kBlockOne{kProbeClass, kBlockOneMethods, kBlockOneGetters, {}};
const BlockRegistrar kBlockOneRegistrar(kBlockOne);

// Block 2: conversions, panics and a special method.
constexpr const char* kOptsPos[] = {"count", "flag", "ratio"};
constexpr ArgSpec kOptsSpec{"Probe", "opts", kOptsPos, 0, 1, {}};
PyObject* probe_opts(PyObject* /*self*/, const BoundArgs& args) {
  std::uint64_t count = 0;
  bool flag = true;
  double ratio = 1.5;
  if (!args.to_u64(0, count)) return nullptr;
  if (args.given(1) && !args.to_bool(1, flag)) return nullptr;
  if (args.given(2) && !args.to_f64(2, ratio)) return nullptr;
  return Py_BuildValue("(KOd)", static_cast<unsigned long long>(count), flag ? Py_True : Py_False, ratio);
}
PyObject* probe_panic(PyObject* /*self*/) { throw std::runtime_error("probe panicked"); }
Py_ssize_t probe_len(PyObject* self) {
  return static_cast<Py_ssize_t>(instance_of<Probe, true>(self)->value.name.size());
}

PyMethodDef kBlockTwoMethods[] = {
    {"opts", as_pycfunction(&vector_entry<kOptsSpec, &probe_opts>), METH_FASTCALL | METH_KEYWORDS,
     "opts($self, count, flag=True, ratio=1.5)\n--\n\n"},
    {"panic", as_pycfunction(&receiver_entry<&probe_panic>), METH_NOARGS, "panic($self)\n--\n\n"},
};
PyType_Slot kBlockTwoSlots[] = {
    {Py_sq_length, reinterpret_cast<void*>(&integer_entry<Py_ssize_t, &probe_len>)},
};
MethodBlock kBlockTwo{kProbeClass, kBlockTwoMethods, {}, kBlockTwoSlots};
const BlockRegistrar kBlockTwoRegistrar(kBlockTwo);

class TypeObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(set_main_attr("Probe", type_object(kProbeClass)));
    ASSERT_TRUE(set_main_attr("Sealed", type_object(kSealedClass)));
  }
};

TEST_F(TypeObjectTest, ClassShape) {
  EXPECT_TRUE(run_python(R"(
import inspect, weakref
assert Probe.__module__ == 'tessel' and Probe.__name__ == 'Probe'
assert Sealed.__module__ == 'tessel.mdv'
assert str(inspect.signature(Probe)) == '(*, name=None)'
assert Probe.__doc__ == "A class built by the bridge's type machinery for its tests."
assert str(inspect.signature(Probe(name='x').opts)) == '(count, flag=True, ratio=1.5)'
# Methods of both blocks, in registration order, and the getter.
names = [n for n in vars(Probe) if not n.startswith('__')]
assert names[:5] == ['label', 'rename', 'hold', 'opts', 'panic'], names
p = Probe(name='a')
assert p.label() == 'a' and p.name == 'a' and len(p) == 1
for attempt in (lambda: setattr(p, 'other', 1), lambda: setattr(p, 'name', 'b')):
    try:
        attempt()
    except AttributeError:
        pass
    else:
        raise AssertionError('attribute was set')
try:
    weakref.ref(p)
except TypeError:
    pass
else:
    raise AssertionError('weak reference made')
try:
    class Sub(Probe):
        pass
except TypeError:
    pass
else:
    raise AssertionError('subclass declared')
try:
    Sealed()
except TypeError:
    pass
else:
    raise AssertionError('sealed class instantiated')
)"));
}

TEST_F(TypeObjectTest, ArgumentMessagesOfMethodsAndConstructors) {
  EXPECT_TRUE(run_python(R"(
def message(f):
    try:
        f()
    except TypeError as e:
        return str(e), getattr(e, '__notes__', None)
    raise AssertionError('no TypeError')
p = Probe()
assert message(lambda: p.opts(1, True, 2.0, 4)) == ('Probe.opts() takes from 1 to 3 positional arguments but 4 were given', None)
assert message(lambda: p.rename()) == ("Probe.rename() missing 1 required positional argument: 'name'", None)
assert message(lambda: Probe('x')) == ('Probe.__new__() takes 0 positional arguments but 1 was given', None)
assert message(lambda: Probe(nam='x')) == ("Probe.__new__() got an unexpected keyword argument 'nam'", None)
assert message(lambda: p.opts(1, flag=1)) == ("'int' object is not an instance of 'bool'", ["while processing 'flag'"])
assert message(lambda: p.opts('1')) == ("'str' object cannot be interpreted as an integer", ["while processing 'count'"])
try:
    p.opts(-1)
except OverflowError as e:
    assert e.__notes__ == ["while processing 'count'"]
else:
    raise AssertionError('negative count accepted')
assert p.opts(2**64 - 1, ratio=3) == (2**64 - 1, True, 3.0)
assert p.opts(count=0, flag=False) == (0, False, 1.5)
try:
    import numpy as np
except ImportError:
    np = None
if np is not None:
    assert p.opts(np.uint8(3), np.bool_(False)) == (3, False, 1.5)
)"));
}

TEST_F(TypeObjectTest, BorrowsRefuseConflictingUse) {
  EXPECT_TRUE(run_python(R"(
p = Probe(name='a')
def expect_runtime(f, text):
    try:
        f()
    except RuntimeError as e:
        assert str(e) == text, str(e)
    else:
        raise AssertionError('no RuntimeError')
# Shared borrows coexist; an exclusive one is refused while any is held.
assert p.hold(lambda: p.label()) == 'a'
expect_runtime(lambda: p.hold(lambda: p.rename('b')), 'Already borrowed')
expect_runtime(lambda: p.hold(lambda: p.label(), True), 'Already mutably borrowed')
# The refused calls left the flag unborrowed.
p.rename('c')
assert p.name == 'c'
)"));
}

TEST_F(TypeObjectTest, PanicIsRaisedAsEnginePanic) {
  EXPECT_TRUE(run_python(R"(
p = Probe()
try:
    try:
        p.panic()
    except Exception:
        raise AssertionError('caught as Exception')
except BaseException as e:
    assert type(e).__name__ == 'EnginePanic' and str(e) == 'probe panicked'
)"));
}

TEST_F(TypeObjectTest, DeallocationDropsTheNativeValue) {
  const int before = *g_drops;
  Ref object = new_instance<Probe, true>(kProbeClass, Probe("made in C++", g_drops));
  ASSERT_TRUE(object);
  EXPECT_TRUE(check_receiver(object.get(), kProbeClass));
  EXPECT_EQ(*g_drops, before);
  object.reset();
  EXPECT_EQ(*g_drops, before + 1);

  EXPECT_FALSE(check_receiver(Ref::steal(PyLong_FromLong(3)).get(), kProbeClass));
  FetchedError error = FetchedError::fetch(/*normalised=*/false);
  ASSERT_TRUE(error.value);
  ASSERT_TRUE(set_main_attr("exc", std::move(error.value)));
  EXPECT_TRUE(run_python("assert str(exc) == \"'int' object is not an instance of 'Probe'\"\n"));
}

TEST_F(TypeObjectTest, TypeIsCreatedOnce) { EXPECT_EQ(type_object(kProbeClass).get(), type_object(kProbeClass).get()); }

}  // namespace
}  // namespace tessel::py
