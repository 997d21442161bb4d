// KnowledgeGraph.describe(): the graph's self-description for agents, and
// set_instructions(), the free text it shows first.
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "graph/describe/describe.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/introspection/describe_instructions.h"
#include "pyapi/kg_core_write.h"
#include "pyapi/kg_fluent/fluent_handle.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py::describe_methods {
namespace {

using describe::SectionRequest;

// None and False: off; True: all; a list of str: those names.
bool section_arg(const BoundArgs& args, std::size_t slot, const char* name, SectionRequest& out) {
  PyObject* v = args.get_unless_none(slot);
  if (v == nullptr || v == Py_False) return true;
  if (v == Py_True) {
    out = SectionRequest::all();
    return true;
  }
  // A list counts only if each item converts. With ["KNOWS", 3] the second item empties `names`,
  // so its size 0 differs from n = 2 and the code falls through to the TypeError. An empty list
  // gives 0 == 0 and becomes a named request with no names.
  if (PyList_Check(v)) {
    std::vector<std::string> names;
    const Py_ssize_t n = PyList_Size(v);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GetItem(v, i);
      Py_ssize_t len = 0;
      const char* text = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &len) : nullptr;
      if (text == nullptr) {
        // A str with a lone surrogate has no UTF-8 form and leaves a UnicodeEncodeError pending.
        // It is cleared here so that the caller gets the one TypeError that names the argument.
        PyErr_Clear();
        names.clear();
        break;
      }
      names.emplace_back(text, static_cast<std::size_t>(len));
    }
    if (static_cast<Py_ssize_t>(names.size()) == n) {
      out = SectionRequest::named(std::move(names));
      return true;
    }
  }
  PyErr_Format(PyExc_TypeError, "%s must be bool or list of strings", name);
  return false;
}

// The order here fixes the slot numbers that kg_describe reads: 0 is types and 6 is
// sample_truncate. Moving a name means changing the indices there as well.
constexpr const char* kDescribePos[] = {"types",  "type_search", "connections",    "cypher",
                                        "fluent", "max_pairs",   "sample_truncate"};
constexpr ArgSpec kDescribeSpec{"KnowledgeGraph", "describe", kDescribePos, 0, 0, {}};

// Converts all arguments into DescribeOptions first, then borrows the graph and renders the text.
// Arguments that are omitted or None leave their option at its default, except sample_truncate,
// where the two cases differ. `types` may be any iterable of str, while the section arguments
// accept only a bool or a list.
PyObject* kg_describe(PyObject* self, const BoundArgs& args) {
  describe::DescribeOptions o;
  if (PyObject* types = args.get_unless_none(0)) {
    // A str is itself iterable, so without this test "Person" would be taken as the six type names
    // "P", "e", "r", "s", "o" and "n".
    if (PyUnicode_Check(types)) {
      PyErr_SetString(PyExc_TypeError, "types must be a list of strings");
      return nullptr;
    }
    std::vector<std::string> names;
    Ref iter = Ref::steal(PyObject_GetIter(types));
    if (!iter) return nullptr;
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
      Py_ssize_t len = 0;
      const char* text = PyUnicode_Check(item.get()) ? PyUnicode_AsUTF8AndSize(item.get(), &len) : nullptr;
      if (text == nullptr) {
        // An encoding error raised by the conversion is kept; the TypeError is set only for an
        // item that is not a str.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "types must be a list of strings");
        return nullptr;
      }
      names.emplace_back(text, static_cast<std::size_t>(len));
    }
    // PyIter_Next returns null both at the end and when the iterator raises, so the pending error
    // is what tells a complete list from a broken one.
    if (PyErr_Occurred()) return nullptr;
    o.types = std::move(names);
  }
  if (args.get_unless_none(1) != nullptr) {
    std::string pattern;
    if (!args.to_string(1, pattern)) return nullptr;
    o.type_search = std::move(pattern);
  }
  if (!section_arg(args, 2, "connections", o.connections) || !section_arg(args, 3, "cypher", o.cypher) ||
      !section_arg(args, 4, "fluent", o.fluent))
    return nullptr;
  if (!optional_count(args, 5, o.max_pairs)) return nullptr;
  // An omitted argument means 40. An explicit None is a given value and goes through
  // optional_count, so it does not turn into the default.
  if (args.get(6) == nullptr) {
    o.sample_truncate = 40;
  } else if (!optional_count(args, 6, o.sample_truncate)) {
    return nullptr;
  }
  // Borrowed only after the conversions, because iterating `types` can run Python code that uses
  // this same graph.
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  MessageOr<std::string> text = describe::describe(*kg(self)->value.graph, o);
  if (!text.ok()) return raise_error(GraphError::argument(text.message()));
  return new_str(*text).release();
}

constexpr const char* kInstructionsPos[] = {"text"};
constexpr KeywordParam kInstructionsKw[] = {{"channel", false}};
constexpr ArgSpec kInstructionsSpec{"KnowledgeGraph", "set_instructions", kInstructionsPos, 0, 1, kInstructionsKw};

// Returns the receiver itself, so that the call can be chained.
PyObject* kg_set_instructions(PyObject* self, const BoundArgs& args) {
  std::string text, channel;
  if (!args.to_string(0, text)) return nullptr;
  // None is treated like an omitted channel: the conversion is skipped, and `channel` is passed on
  // as it was constructed.
  if (args.get_unless_none(1) != nullptr && !args.to_string(1, channel)) return nullptr;
  return kg_graph_write(self, false, [&](DirGraph& g) -> Ref {
    introspection::set_describe_instructions(g, channel, text);
    return Ref::borrow(self);
  });
}

PyMethodDef kDescribeMethods[] = {
    {"describe", as_pycfunction(&vector_entry<kDescribeSpec, &kg_describe>), METH_FASTCALL | METH_KEYWORDS,
     "describe($self, types=None, type_search=None, connections=None, cypher=None, fluent=None, max_pairs=None, "
     "sample_truncate=40)\n--\n\nReturn an XML description of this graph for AI agents (progressive disclosure).\n\n"
     "What it holds and how to query it. Without arguments an overview sized to the schema; types= details node types, "
     "type_search= searches type "
     "names, connections= lists (True) or details (a list of names) relationship types, cypher= and fluent= give "
     "the query references. sample_truncate=None keeps long values whole."},
    {"set_instructions", as_pycfunction(&vector_entry<kInstructionsSpec, &kg_set_instructions>),
     METH_FASTCALL | METH_KEYWORDS,
     "set_instructions($self, text, *, channel=None)\n--\n\nSet free-text instructions rendered verbatim at the "
     "top of describe().\n\nReturns this same graph (not a copy), so the call can be chained."},
};

MethodBlock kDescribeBlock{kKnowledgeGraphClass, kDescribeMethods, {}, {}};
const BlockRegistrar kDescribeRegistrar(kDescribeBlock);

}  // namespace
}  // namespace tessel::py::describe_methods
