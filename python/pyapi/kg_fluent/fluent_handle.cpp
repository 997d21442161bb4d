/*
 * Turns Python arguments into the condition, sort and name structures of the fluent engine, and
 * makes the handle copies that fluent and storing methods work on. A condition dict enters through
 * parse_condition_dict, which hands a nested dict to operator_dict and each operator in it to
 * operator_condition. The exported parsers answer with an empty optional or false once a Python
 * exception is set, so a caller only has to return. Handles start in fluent_working_copy, are
 * narrowed by derive_graph_handle for storing methods, and become Python objects in
 * wrap_fluent_handle.
 */
#include "pyapi/kg_fluent/fluent_handle.h"

#include <string>
#include <string_view>
#include <utility>

#include "bridge/bridge.h"
#include "datatypes/py_in.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/key_names.h"
#include "graph/dir_graph/write_capture.h"
#include "graph/fluent/condition_regex.h"

namespace tessel::py {
namespace {

using Kind = fluent::FilterCondition::Kind;

// operator_condition replaces the first {} with the operator it was given. The list has to be kept
// in step with the comparisons there.
constexpr const char* kUnsupported =
    "Unsupported operator: {}. Supported: ==, !=, >, >=, <, <=, in, between, is_null, is_not_null, contains, "
    "starts_with, ends_with, regex, =~, not_contains, not_starts_with, not_ends_with, not_in, not_regex";

// A snapshot of a dict's (key, value) pairs holding its own references, so
// conversions that run Python code cannot change what is being read.
class DictItems {
 public:
  // PyDict_Items returns a new list, or null with an exception set, so ok() must be checked before
  // size() or at().
  explicit DictItems(PyObject* dict) : list_(Ref::steal(PyDict_Items(dict))) {}
  bool ok() const { return static_cast<bool>(list_); }
  Py_ssize_t size() const { return PyList_Size(list_.get()); }
  // Both pointers are borrowed from the pair tuple and stay valid only while this object lives.
  // `i` must be below size().
  std::pair<PyObject*, PyObject*> at(Py_ssize_t i) const {
    PyObject* pair = PyList_GetItem(list_.get(), i);
    return {PyTuple_GetItem(pair, 0), PyTuple_GetItem(pair, 1)};
  }

 private:
  Ref list_;
};

// A str as UTF-8; none with the TypeError set for anything else.
std::optional<std::string> str_of(PyObject* o) {
  if (!PyUnicode_Check(o)) {
    raise_not_instance(o, "str");
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // Fails with an exception for a str that has no UTF-8 form, such as one with a lone surrogate.
  // The explicit size keeps embedded NUL characters in the copy.
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

// True, False or numpy's boolean scalar.
std::optional<bool> bool_of(PyObject* o) {
  // Identity, not truthiness, is the test: the int 1 is no bool here, so ('age', 1) is not taken
  // as a sort pair.
  if (o == Py_True || o == Py_False) return o == Py_True;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  const Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module) {
    // The lookup error is dropped because callers read an empty result as "not a bool" and choose
    // their own message.
    PyErr_Clear();
    return std::nullopt;
  }
  const bool numpy = PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
  // The scalar type's name is bool_ or bool depending on the numpy release, so both are accepted.
  // Matching by name avoids importing numpy.
  if (!numpy || (type_name_of(o) != "bool_" && type_name_of(o) != "bool")) return std::nullopt;
  const int truth = PyObject_IsTrue(o);
  if (truth < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return truth != 0;
}

// The list's item at `i`, held: converting it can run Python code (a tzinfo's
// utcoffset) that drops it from the list. Empty with IndexError set when the
// list has become shorter.
Ref list_item(PyObject* list, Py_ssize_t i) { return Ref::borrow(PyList_GetItem(list, i)); }

// Only a list is accepted, so {'in': (1, 2)} raises ValueError. An empty list is passed on as a
// condition with no items.
std::optional<fluent::FilterCondition> in_condition(PyObject* operand) {
  if (!PyList_Check(operand)) {
    raise_value_error("'in' operator requires a list value");
    return std::nullopt;
  }
  std::vector<Value> items;
  // The length is read again before every item: a list changed by a callback
  // is followed to its current end, as the value reader follows it.
  for (Py_ssize_t i = 0; i < PyList_Size(operand); ++i) {
    const Ref item = list_item(operand, i);
    if (!item) return std::nullopt;
    auto v = py_to_value_fresh(item.get());
    if (!v) return std::nullopt;
    items.push_back(std::move(*v));
  }
  return fluent::FilterCondition::in(std::move(items));
}

// `op` is only used in the message, which names the spelling the caller wrote: regex, =~ or
// not_regex.
std::optional<fluent::FilterCondition> regex_condition(std::string_view op, PyObject* operand) {
  if (!PyUnicode_Check(operand)) {
    raise_value_error("'" + std::string(op) + "' operator requires a string pattern");
    return std::nullopt;
  }
  auto pattern = str_of(operand);
  if (!pattern) return std::nullopt;
  // The compiled pattern is used only to reject bad syntax while the arguments are being read. The
  // condition itself carries the pattern text.
  auto compiled = fluent::compile_condition_regex(*pattern);
  if (!compiled.ok()) {
    raise_argument("Invalid regex pattern '" + *pattern + "': " + compiled.message());
    return std::nullopt;
  }
  return fluent::FilterCondition::of(Kind::Regex, Value(*pattern));
}

// Maps one operator and its operand to a condition. The not_ operators build the positive
// condition first and wrap it, so operand checks and error messages are shared between the two
// forms.
std::optional<fluent::FilterCondition> operator_condition(const std::string& op, PyObject* operand) {
  const auto plain = [&](Kind kind) -> std::optional<fluent::FilterCondition> {
    auto v = py_to_value_fresh(operand);
    if (!v) return std::nullopt;
    return fluent::FilterCondition::of(kind, std::move(*v));
  };
  // An empty input passes straight through, which keeps the exception set by the inner reader.
  const auto negated = [](std::optional<fluent::FilterCondition> c) -> std::optional<fluent::FilterCondition> {
    if (!c) return std::nullopt;
    return fluent::FilterCondition::negate(std::move(*c));
  };
  // Equality with a list means membership: {'==': ['Oslo', 'Bergen']} gives the same condition as
  // {'in': ['Oslo', 'Bergen']}.
  if (op == "==") return PyList_Check(operand) ? in_condition(operand) : plain(Kind::Equals);
  if (op == "!=") return plain(Kind::NotEquals);
  if (op == ">") return plain(Kind::GreaterThan);
  if (op == ">=") return plain(Kind::GreaterThanEquals);
  if (op == "<") return plain(Kind::LessThan);
  if (op == "<=") return plain(Kind::LessThanEquals);
  if (op == "in") return in_condition(operand);
  if (op == "not_in") return negated(in_condition(operand));
  if (op == "between") {
    if (!PyList_Check(operand)) {
      raise_value_error("'between' operator requires a list of [min, max] values");
      return std::nullopt;
    }
    if (PyList_Size(operand) != 2) {
      raise_value_error("'between' operator requires a list of exactly 2 values [min, max]");
      return std::nullopt;
    }
    // The low bound is converted before the high item is fetched. That conversion can run Python
    // code that shortens the list, and list_item then reports an IndexError for the high one. The
    // bounds are passed on in the order given, without sorting them.
    const Ref low_item = list_item(operand, 0);
    auto low = low_item ? py_to_value_fresh(low_item.get()) : std::nullopt;
    if (!low) return std::nullopt;
    const Ref high_item = list_item(operand, 1);
    auto high = high_item ? py_to_value_fresh(high_item.get()) : std::nullopt;
    if (!high) return std::nullopt;
    return fluent::FilterCondition::between(std::move(*low), std::move(*high));
  }
  // The operator alone names the test: its operand is neither read nor
  // converted, so {'is_null': False} still tests for null.
  if (op == "is_null") return fluent::FilterCondition::of(Kind::IsNull);
  if (op == "is_not_null") return fluent::FilterCondition::of(Kind::IsNotNull);
  if (op == "contains") return plain(Kind::Contains);
  if (op == "starts_with") return plain(Kind::StartsWith);
  if (op == "ends_with") return plain(Kind::EndsWith);
  if (op == "not_contains") return negated(plain(Kind::Contains));
  if (op == "not_starts_with") return negated(plain(Kind::StartsWith));
  if (op == "not_ends_with") return negated(plain(Kind::EndsWith));
  if (op == "regex" || op == "=~") return regex_condition(op, operand);
  if (op == "not_regex") return negated(regex_condition(op, operand));
  std::string message = kUnsupported;
  message.replace(message.find("{}"), 2, op);
  raise_value_error(message);
  return std::nullopt;
}

// Each entry becomes one condition and all of them must hold: {'>=': 18, '<': 65} gives two
// conditions joined by all(). The first entry that cannot be read ends the parse.
std::optional<fluent::FilterCondition> operator_dict(PyObject* dict) {
  std::vector<fluent::FilterCondition> conditions;
  DictItems items(dict);
  if (!items.ok()) return std::nullopt;
  for (Py_ssize_t i = 0; i < items.size(); ++i) {
    auto [key, operand] = items.at(i);
    auto op = str_of(key);
    if (!op) return std::nullopt;
    auto c = operator_condition(*op, operand);
    if (!c) return std::nullopt;
    conditions.push_back(std::move(*c));
  }
  // A dict without operators would otherwise become a condition that tests nothing, so it is
  // refused.
  if (conditions.empty()) {
    raise_value_error("Empty operator dictionary");
    return std::nullopt;
  }
  // A single condition is returned bare, without the all() wrapper.
  if (conditions.size() == 1) return std::move(conditions.front());
  return fluent::FilterCondition::all(std::move(conditions));
}

// One (name, bool) pair of a sort argument; none without an error when
// the object does not have that shape.
std::optional<fluent::SortKey> name_bool_pair(PyObject* first, PyObject* second) {
  if (!PyUnicode_Check(first)) return std::nullopt;
  auto direction = bool_of(second);
  if (!direction) return std::nullopt;
  auto name = str_of(first);
  if (!name) return std::nullopt;
  return fluent::SortKey{std::move(*name), *direction};
}

// An empty result has two meanings: the object is no (str, bool) tuple, or reading its name
// raised. Callers tell them apart with PyErr_Occurred() before they try another shape.
std::optional<fluent::SortKey> tuple_pair(PyObject* o) {
  if (!PyTuple_Check(o) || PyTuple_Size(o) != 2) return std::nullopt;
  return name_bool_pair(PyTuple_GetItem(o, 0), PyTuple_GetItem(o, 1));
}

// Reads one element of a sort list. 'age' gives the flag true, ('age', False) and ['age', False]
// give false. The tuple form falls through when its shape is wrong, while a list raises an error
// that names the part at fault.
std::optional<fluent::SortKey> sort_item(PyObject* item) {
  if (PyUnicode_Check(item)) {
    auto name = str_of(item);
    if (!name) return std::nullopt;
    return fluent::SortKey{std::move(*name), true};
  }
  if (auto pair = tuple_pair(item)) return pair;
  if (PyErr_Occurred()) return std::nullopt;
  if (PyList_Check(item)) {
    if (PyList_Size(item) != 2) {
      raise_value_error("List specification must have exactly 2 elements");
      return std::nullopt;
    }
    PyObject* first = PyList_GetItem(item, 0);
    PyObject* second = PyList_GetItem(item, 1);
    if (!PyUnicode_Check(first)) {
      raise_not_instance(first, "str");
      return std::nullopt;
    }
    // Checked here first because name_bool_pair reports a wrong flag without setting an exception.
    if (!bool_of(second)) {
      raise_not_instance(second, "bool");
      return std::nullopt;
    }
    return name_bool_pair(first, second);
  }
  raise_value_error("Invalid sort specification");
  return std::nullopt;
}

}  // namespace

// Returns a reference to either the handle's own selection or one function-wide empty one, so a
// handle without a selection is not modified by reading it. Do not keep the reference past a
// change of the handle's selection pointer.
const fluent::Selection& selection_of(const KgHandle& h) {
  static const fluent::Selection kFresh = fluent::new_selection();
  return h.selection ? *h.selection : kFresh;
}

// A new query default on KgHandle has to be added here, or handles made along the chain lose it.
void copy_query_defaults(const KgHandle& from, KgHandle& to) {
  to.default_timeout_ms = from.default_timeout_ms;
  to.default_max_work_units = from.default_max_work_units;
  to.default_row_limit = from.default_row_limit;
  to.scratch = from.scratch;
  to.embedder = from.embedder;
  to.dates = from.dates;
}

KgHandle fluent_working_copy(const KgHandle& h) {
  KgHandle copy;
  copy.graph = h.graph;
  copy_query_defaults(h, copy);
  copy.save_target = h.save_target;
  copy.disk = h.disk;
  copy.lease = h.lease;
  // The copy has no durable log of its own, so this flag records where it came from. It is sticky:
  // a copy of a copy sees a null `durable` but still inherits the flag.
  copy.derived_from_durable = h.durable != nullptr || h.derived_from_durable;
  // Also sticky. It becomes true as soon as the source carries it or the graph itself captures
  // changes at the time of the copy.
  copy.shares_change_capture = h.shares_change_capture || captures_changes(*h.graph);
  copy.opener_pid = h.opener_pid;
  // Only the pointer is copied. The selection behind it is const, and a changed one is installed
  // as a new object by wrap_fluent_handle.
  copy.selection = h.selection;
  copy.reports = h.reports;  // the report history and operation index travel along the chain
  return copy;
}

// Starting from the working copy keeps the two write-refusal flags and the query defaults. The
// resets touch only the copy, so the calling handle keeps its path, disk state and lease.
KgHandle derive_graph_handle(const KgHandle& h, bool keep_selection) {
  KgHandle copy = fluent_working_copy(h);
  copy.save_target.reset();
  copy.disk.reset();
  copy.lease.reset();
  if (!keep_selection) copy.selection.reset();
  return copy;
}

// The result points at `h`, which must outlive it. With a durable log `copy` stays empty and
// target() yields `h` itself; otherwise target() yields the copy and `h` is left alone.
StoringWrite storing_write(KgHandle& h) {
  StoringWrite w;
  w.origin = &h;
  if (!h.durable) w.copy.emplace(fluent_working_copy(h));
  return w;
}

// The dict is checked before the flag, so when both are wrong the error is about properties.
bool read_storing_write_args(const BoundArgs& args, PyObject*& properties, std::optional<bool>& keep_selection) {
  properties = args.get(0);
  if (!PyDict_Check(properties)) {
    raise_not_instance(properties, "dict");
    return args.fail_with_note(0);
  }
  return optional_flag(args, 1, keep_selection);
}

// The selection goes into a fresh shared object, so other handles that still point at the previous
// one do not see the change.
Ref wrap_fluent_handle(KgHandle handle, fluent::Selection selection) {
  handle.selection = std::make_shared<const fluent::Selection>(std::move(selection));
  return wrap_fluent_handle(std::move(handle));
}

Ref wrap_fluent_handle(KgHandle handle) {
  return new_instance<KgHandle, true>(kKnowledgeGraphClass, std::move(handle));
}

// `out` is written only after a successful conversion. When the argument is absent or None it
// keeps what the caller put there, so pass it in empty. optional_flag and optional_text follow the
// same rule.
bool optional_count(const BoundArgs& args, std::size_t slot, std::optional<std::uint64_t>& out) {
  if (args.get_unless_none(slot) == nullptr) return true;
  std::uint64_t v = 0;
  if (!args.to_u64(slot, v)) return false;
  out = v;
  return true;
}

bool optional_flag(const BoundArgs& args, std::size_t slot, std::optional<bool>& out) {
  if (args.get_unless_none(slot) == nullptr) return true;
  bool v = false;
  if (!args.to_bool(slot, v)) return false;
  out = v;
  return true;
}

bool optional_text(const BoundArgs& args, std::size_t slot, std::optional<std::string>& out) {
  if (args.get_unless_none(slot) == nullptr) return true;
  std::string v;
  if (!args.to_string(slot, v)) return false;
  out = std::move(v);
  return true;
}

CollectedNode collected_node(const DirGraph& g, const fluent::FluentNode& node) {
  CollectedNode out;
  // If the type's name cannot be resolved, `type` keeps its default and the rest of the node is
  // still filled in.
  if (auto type = key_name(g, node.type); type.ok()) out.type = std::string(*type);
  out.id = fluent::node_id_value(node);
  out.title = fluent::node_title_value(node);
  auto props = std::make_shared<PropMap>();
  for (auto& [name, value] : node_properties_at(g, node.view)) {
    // These three are already held in their own fields, so a stored property of the same name
    // would show up twice.
    if (name != "title" && name != "id" && name != "type")
      props->entries.emplace_back(std::move(name), std::move(value));
  }
  out.properties = std::move(props);
  return out;
}

// `list` must be a list already. Names read before a failing item stay in `out`, so callers should
// discard it on false.
bool str_list_items(const BoundArgs& args, std::size_t slot, PyObject* list, std::vector<std::string>& out) {
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyObject* item = PyList_GetItem(list, i);
    const char* text = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, nullptr) : nullptr;
    if (text == nullptr) {
      // A non-str item gets here without an exception, but a str that cannot be encoded has
      // already set one, which is kept.
      if (!PyErr_Occurred()) raise_not_instance(item, "str");
      return args.fail_with_note(slot);
    }
    out.emplace_back(text);
  }
  return true;
}

bool optional_node_indices(const BoundArgs& args, std::size_t slot, std::optional<std::vector<NodeIndex>>& out) {
  PyObject* o = args.get_unless_none(slot);
  if (o == nullptr) return true;
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    raise_not_instance(o, "Sequence");
    return args.fail_with_note(slot);
  }
  const Ref items = Ref::steal(PySequence_List(o));
  if (!items) return args.fail_with_note(slot);
  // Set before the loop so that an empty sequence yields an empty vector, which differs from the
  // unset result for None.
  out.emplace();
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    const unsigned long long n = PyLong_AsUnsignedLongLong(PyList_GetItem(items.get(), i));
    // 4294967295 passes and 4294967296 is refused. The conversion signals failure with an all-ones
    // value, which is also above the limit, so the error check comes first to keep the original
    // exception.
    if (!PyErr_Occurred() && n > 0xFFFFFFFFull) PyErr_SetString(PyExc_OverflowError, "node index out of range");
    if (PyErr_Occurred()) return args.fail_with_note(slot);
    out->push_back(static_cast<NodeIndex>(n));
  }
  return true;
}

std::nullptr_t raise_argument(std::string message) { return raise_error(GraphError::argument(std::move(message))); }

// A nested dict is read as operators and every other value as an equality test. {'age': {'>': 30},
// 'city': 'Oslo'} gives a GreaterThan entry for age and an Equals entry for city, in dict order.
std::optional<fluent::ConditionMap> parse_condition_dict(PyObject* dict) {
  fluent::ConditionMap map;
  DictItems items(dict);
  if (!items.ok()) return std::nullopt;
  for (Py_ssize_t i = 0; i < items.size(); ++i) {
    auto [key, value] = items.at(i);
    auto name = str_of(key);
    if (!name) return std::nullopt;
    std::optional<fluent::FilterCondition> condition;
    if (PyDict_Check(value)) {
      condition = operator_dict(value);
    } else if (auto v = py_to_value_fresh(value)) {
      condition = fluent::FilterCondition::of(Kind::Equals, std::move(*v));
    }
    // Covers both branches above: a refused operator dict and a value that could not be converted.
    if (!condition) return std::nullopt;
    map.emplace_back(std::move(*name), std::move(*condition));
  }
  return map;
}

// Expects a list, which the caller must have checked. An empty list gives an empty vector, so
// whether that is acceptable is the caller's decision.
std::optional<std::vector<fluent::ConditionMap>> condition_dict_items(PyObject* list) {
  std::vector<fluent::ConditionMap> maps;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyObject* item = PyList_GetItem(list, i);
    if (!PyDict_Check(item)) {
      raise_argument("where_any expects a list of condition dicts");
      return std::nullopt;
    }
    auto map = parse_condition_dict(item);
    if (!map) return std::nullopt;
    maps.push_back(std::move(*map));
  }
  return maps;
}

// A separate direction goes with a plain name only, so that branch comes first and a tuple or list
// there raises TypeError. Without it, ('age', False) is one key, while ['age', ('name', False)] is
// a list of two keys, the first with the flag true.
std::optional<fluent::SortSpec> parse_sort_spec(PyObject* value, std::optional<bool> direction) {
  if (direction) {
    auto name = str_of(value);
    if (!name) return std::nullopt;
    return fluent::SortSpec{{std::move(*name), *direction}};
  }
  if (PyUnicode_Check(value)) {
    auto name = str_of(value);
    if (!name) return std::nullopt;
    return fluent::SortSpec{{std::move(*name), true}};
  }
  if (auto pair = tuple_pair(value)) return fluent::SortSpec{std::move(*pair)};
  // Without this check, an encoding error from the tuple's name would be replaced by the "list"
  // TypeError below.
  if (PyErr_Occurred()) return std::nullopt;
  if (!PyList_Check(value)) {
    raise_not_instance(value, "list");
    return std::nullopt;
  }
  if (PyList_Size(value) == 0) {
    raise_value_error("Sort specification cannot be empty");
    return std::nullopt;
  }
  fluent::SortSpec spec;
  for (Py_ssize_t i = 0; i < PyList_Size(value); ++i) {
    auto key = sort_item(PyList_GetItem(value, i));
    if (!key) return std::nullopt;
    spec.push_back(std::move(*key));
  }
  return spec;
}

// The outer optional is empty on error and the inner one is empty when no names were given.
// 'Person' gives one name, while null, [] and () all give the empty inner value.
std::optional<std::optional<std::vector<std::string>>> target_type_names(PyObject* o) {
  const auto refuse = []() -> std::optional<std::optional<std::vector<std::string>>> {
    raise_argument("target_type must be a string or list of strings");
    return std::nullopt;
  };
  if (o == nullptr) return std::optional<std::vector<std::string>>();
  std::vector<std::string> names;
  if (PyUnicode_Check(o)) {
    const char* text = PyUnicode_AsUTF8AndSize(o, nullptr);
    if (text == nullptr) return std::nullopt;
    names.emplace_back(text);
    return std::optional<std::vector<std::string>>(std::move(names));
  }
  if (!PyList_Check(o) && !PyTuple_Check(o)) return refuse();
  // Copies a list or tuple into a new list, so one loop serves both.
  const Ref items = Ref::steal(PySequence_List(o));
  if (!items) return std::nullopt;
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);
    const char* text = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, nullptr) : nullptr;
    if (text == nullptr) {
      if (PyErr_Occurred()) return std::nullopt;
      return refuse();
    }
    names.emplace_back(text);
  }
  if (names.empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(names));
}

}  // namespace tessel::py
