// KnowledgeGraph.compare: relates the selected nodes to the nodes of one
// target type by position, by embedded-text similarity, or clusters them,
// and returns a new handle whose last level holds the result.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "graph/fluent/compare.h"
#include "graph/fluent/valid_time_filters.h"
#include "pyapi/kg_fluent/fluent_handle.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

// Both names are required, as the signature in the docstring shows.
constexpr const char* kComparePos[] = {"target_type", "method"};
constexpr KeywordParam kCompareKw[] = {
    {"filter", false}, {"sort", false}, {"limit", false}, {"level_index", false}, {"new_level", false}};
constexpr ArgSpec kCompareSpec{"KnowledgeGraph", "compare", kComparePos, 0, 2, kCompareKw};
// Slot numbers for BoundArgs: the names in kComparePos first, then those in kCompareKw, in the
// same order. kCompareFilter is therefore 2, the first keyword after two positionals. A parameter
// added to either array must be added here at the matching place.
enum CompareSlot : std::size_t {
  kCompareTarget,
  kCompareMethod,
  kCompareFilter,
  kCompareSort,
  kCompareLimit,
  kCompareLevelIndex,
  kCompareNewLevel
};

// The value of a method dict key; null when the key is missing (and no
// error is set), or with the error set when the lookup failed.
PyObject* method_entry(PyObject* dict, const char* key) { return PyDict_GetItemString(dict, key); }

// The method_ readers share one contract: true with out unchanged when the key is missing, true
// with out set when the value fits, false with a Python error set otherwise. A key that is present
// with the value None is not missing, so it is refused as a wrong type.
bool method_text(PyObject* dict, const char* key, std::optional<std::string>& out) {
  PyObject* v = method_entry(dict, key);
  if (v == nullptr) return true;
  if (!PyUnicode_Check(v)) {
    raise_not_instance(v, "str");
    return false;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(v, &size);
  if (text == nullptr) return false;
  // Copies by length, so text containing a null character is kept whole. The buffer belongs to the
  // Python string.
  out = std::string(text, static_cast<std::size_t>(size));
  return true;
}

bool method_float(PyObject* dict, const char* key, std::optional<double>& out) {
  PyObject* v = method_entry(dict, key);
  if (v == nullptr) return true;
  const double d = PyFloat_AsDouble(v);
  // -1.0 is both a legal value and Python's failure signal, so the error flag decides. A threshold
  // of -1.0 passes; a string fails. Integers are accepted and converted.
  if (d == -1.0 && PyErr_Occurred()) return false;
  out = d;
  return true;
}

bool method_count(PyObject* dict, const char* key, std::optional<std::uint64_t>& out) {
  PyObject* v = method_entry(dict, key);
  if (v == nullptr) return true;
  // Floats are refused even when whole, so a k of 5.0 is an error. A bool passes, since Python's
  // bool is a kind of int.
  if (!PyLong_Check(v)) {
    raise_not_instance(v, "int");
    return false;
  }
  const unsigned long long n = PyLong_AsUnsignedLongLong(v);
  // A negative or too large integer sets OverflowError in the conversion above and ends here.
  if (PyErr_Occurred()) return false;
  out = n;
  return true;
}

bool method_features(PyObject* dict, std::optional<std::vector<std::string>>& out) {
  PyObject* v = method_entry(dict, "features");
  if (v == nullptr) return true;
  // A string is itself a sequence, so without the first test 'name' would be read as the four
  // features n, a, m and e.
  if (PyUnicode_Check(v) || !PySequence_Check(v)) {
    raise_not_instance(v, "Sequence");
    return false;
  }
  // Takes a new list from any sequence, such as a tuple. The Ref owns it, and the items fetched
  // below are borrowed from it.
  const Ref items = Ref::steal(PySequence_List(v));
  if (!items) return false;
  std::vector<std::string> names;
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);
    if (!PyUnicode_Check(item)) {
      raise_not_instance(item, "str");
      return false;
    }
    const char* text = PyUnicode_AsUTF8AndSize(item, nullptr);
    if (text == nullptr) return false;
    names.emplace_back(text);
  }
  // Assigned after the loop, so a bad item leaves out untouched.
  out = std::move(names);
  return true;
}

// The method argument as a method record; none with the error set.
std::optional<fluent::CompareMethod> compare_method_of(PyObject* method) {
  fluent::CompareMethod m;
  // A plain string is shorthand for a method with no settings. It returns here, without going
  // through compare_spatial_options.
  if (PyUnicode_Check(method)) {
    const char* text = PyUnicode_AsUTF8AndSize(method, nullptr);
    if (text == nullptr) return std::nullopt;
    m.type = text;
    return m;
  }
  if (!PyDict_Check(method)) {
    PyErr_SetString(PyExc_TypeError,
                    "method= must be a string (e.g. 'contains') or a dict (e.g. {'type': 'distance', 'max_m': 5000})");
    return std::nullopt;
  }
  // Checked up front to give a helpful message, and it guarantees that type holds a value when it
  // is dereferenced further down.
  if (method_entry(method, "type") == nullptr) {
    PyErr_SetString(PyExc_ValueError, "method dict must contain 'type' key (e.g. {'type': 'contains'})");
    return std::nullopt;
  }
  fluent::CompareArguments arguments;
  // An alias into arguments: filling settings also fills the record passed to
  // compare_spatial_options, while resolve sits beside it in arguments.
  fluent::CompareMethod& settings = arguments.settings;
  std::optional<std::string> type;
  // Short-circuits, so the first bad setting in this order is the one reported.
  if (!method_text(method, "type", type) || !method_text(method, "resolve", arguments.resolve) ||
      !method_float(method, "max_m", settings.max_m) || !method_text(method, "geometry", settings.geometry) ||
      !method_text(method, "property", settings.property) || !method_float(method, "threshold", settings.threshold) ||
      !method_text(method, "metric", settings.metric) || !method_text(method, "algorithm", settings.algorithm) ||
      !method_features(method, settings.features) || !method_count(method, "k", settings.k) ||
      !method_float(method, "eps", settings.eps) || !method_count(method, "min_samples", settings.min_samples)) {
    return std::nullopt;
  }
  settings.type = std::move(*type);
  // Turns the raw arguments into the final method record; a combination it rejects becomes an
  // argument error.
  auto options = fluent::compare_spatial_options(arguments);
  if (!options.ok()) {
    raise_argument(options.message());
    return std::nullopt;
  }
  return std::move(*options);
}

PyObject* compare_impl(PyObject* self, const BoundArgs& args) {
  // Taken before the arguments are examined, so a handle already in use is reported ahead of any
  // bad argument.
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  // None counts as omitted. The type is checked here, but the contents are parsed later, after the
  // target and method.
  PyObject* filter = args.get_unless_none(kCompareFilter);
  if (filter != nullptr && !PyDict_Check(filter)) {
    raise_not_instance(filter, "dict");
    args.fail_with_note(kCompareFilter);
    return nullptr;
  }
  std::optional<std::uint64_t> limit, level_index;
  std::optional<bool> new_level;
  if (!optional_count(args, kCompareLimit, limit) || !optional_count(args, kCompareLevelIndex, level_index) ||
      !optional_flag(args, kCompareNewLevel, new_level)) {
    return nullptr;
  }

  const KgHandle& h = kg(self)->value;
  // The result is built on a copy of the handle and a separate selection, so the caller's handle
  // keeps its own selection.
  KgHandle copy = fluent_working_copy(h);
  fluent::Selection selection = selection_of(h);
  // Must be counted before compare_selection runs, because the result becomes the last level and
  // the input size could no longer be read from there.
  const std::uint64_t input = fluent::last_level_node_count(selection);

  // None is refused like any other non-string.
  PyObject* target = args.get(kCompareTarget);
  if (target == Py_None) return raise_argument("target_type must be a string or list of strings");
  // Two layers of optional: an empty outer one means failure with the error set, an empty inner
  // one means no target type was named.
  auto names = target_type_names(target);
  if (!names) return nullptr;
  fluent::CompareRequest request;
  if (*names) {
    if ((**names).size() > 1) {
      return raise_argument("compare() supports one target_type; got " + std::to_string((**names).size()) +
                            ". Pass a single type, or call compare() once per type.");
    }
    request.target_type = std::move((**names).front());
  }
  auto method = compare_method_of(args.get(kCompareMethod));
  if (!method) return nullptr;
  request.method = std::move(*method);

  // filter_map and sort own what the request merely points to, so they must stay alive until
  // compare_selection has returned.
  std::optional<fluent::ConditionMap> filter_map;
  // Parses within the condition: an empty result means the error is already set, whereas an
  // omitted filter skips the parse and leaves the pointer null.
  if (filter != nullptr && !(filter_map = parse_condition_dict(filter))) return nullptr;
  std::optional<fluent::SortSpec> sort;
  if (PyObject* o = args.get_unless_none(kCompareSort)) {
    if (!(sort = parse_sort_spec(o, std::nullopt))) return nullptr;
  }
  request.filter = filter_map ? &*filter_map : nullptr;
  request.sort = sort ? &*sort : nullptr;
  request.limit = limit;
  // The target nodes are read as of the handle's date.
  fluent::FluentFilter dates;
  // Without a target type there is nothing to date, and the request points to a default filter
  // instead.
  if (request.target_type) {
    auto context = fluent::select_date_context(*h.graph, h.dates, *request.target_type, "compare()");
    if (!context.ok()) return raise_argument(context.message());
    dates = std::move(*context);
  }
  request.dates = &dates;

  Result<void> done = fluent::compare_selection(*h.graph, selection, request);
  if (!done.ok()) return raise_error(std::move(done).error());
  // Recorded only after success. The step holds the new node count, the target type and the
  // earlier input count; with no target type it shows the method's name, such as "cluster".
  fluent::record_selection_step(selection,
                                fluent::SelectionStep{fluent::last_level_node_count(selection), "COMPARE",
                                                      request.target_type.value_or(request.method.type), input});
  // Joins the copied handle and the new selection into the Python object returned; both are moved,
  // so neither may be used afterwards.
  return wrap_fluent_handle(std::move(copy), std::move(selection)).release();
}

// The settings named in the docstring are the keys compare_method_of reads, so the two lists must
// change together.
PyMethodDef kCompareMethods[] = {
    {"compare", as_pycfunction(&vector_entry<kCompareSpec, &compare_impl>), METH_FASTCALL | METH_KEYWORDS,
     "compare($self, target_type, method, *, filter=None, sort=None, limit=None, level_index=None, "
     "new_level=None)\n--\n\n"
     "Relate each selected node to the nodes of target_type by a spatial, text or clustering method;\n"
     "the result is a new level grouped by source node. Exactly one target type is supported: a\n"
     "single-element list is accepted for symmetry with traverse(), a list of two or more raises\n"
     "ArgumentError.\n\n"
     "method is a name ('contains', 'intersects', 'distance', 'text_score', 'cluster') or a dict with\n"
     "'type' and the method's settings (resolve, max_m, geometry, property, threshold, metric,\n"
     "algorithm, features, k, eps, min_samples). filter, sort and limit apply to each group.\n\n"
     "Examples:\n"
     "    g.select('Structure').compare('Well', 'contains')\n"
     "    g.select('Well').compare('Well', {'type': 'distance', 'max_m': 5000})\n"
     "    g.select('Well').compare('Well', {'type': 'text_score', 'property': 'name'})\n"
     "    g.select('Well').compare('Well', {'type': 'cluster', 'k': 5})"},
};

MethodBlock kCompareBlock{kKnowledgeGraphClass, kCompareMethods, {}, {}};
// Exists for the effect of its constructor, which runs when the module is loaded; the block above
// must already be defined by then.
const BlockRegistrar kCompareRegistrar(kCompareBlock);

}  // namespace
}  // namespace tessel::py
