// KnowledgeGraph.explore: one markdown answer to a "how does X work" question
// over a graph built from source code, with the entry points' source lines
// read from inside the source roots (the working directory by default).
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bridge/bridge.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/fluent/code_explore.h"
#include "pyapi/kg_fluent/fluent_handle.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

constexpr const char* kExplorePos[] = {"query", "max_entities", "max_depth", "include_source", "source_roots"};
constexpr ArgSpec kExploreSpec{"KnowledgeGraph", "explore", kExplorePos, 0, 1, {}};

// source_roots: a sequence of str (a str itself is refused). A stored path
// is looked up under the working directory first, then under each root.
bool explore_roots(const BoundArgs& args, std::size_t slot, std::vector<std::filesystem::path>& out) {
  std::error_code ec;
  out.push_back(std::filesystem::current_path(ec));
  PyObject* o = args.get_unless_none(slot);
  if (o == nullptr) return true;
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    raise_not_instance(o, "Sequence");
    return args.fail_with_note(slot);
  }
  const Ref items = Ref::steal(PySequence_List(o));
  if (!items) return false;
  std::vector<std::string> names;
  if (!str_list_items(args, slot, items.get(), names)) return false;
  for (std::string& name : names) out.emplace_back(std::move(name));
  return true;
}

PyObject* explore_impl(PyObject* self, const BoundArgs& args) {
  std::string query;
  fluent::ExploreOptions options;
  std::vector<std::filesystem::path> roots;
  if (!args.to_string(0, query) || (args.given(1) && !args.to_u64(1, options.max_entities)) ||
      (args.given(2) && !args.to_u64(2, options.max_depth)) ||
      (args.given(3) && !args.to_bool(3, options.include_source)) || !explore_roots(args, 4, roots)) {
    return nullptr;
  }
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  return new_str(fluent::explore_code(*kg(self)->value.graph, query, options, roots)).release();
}

PyMethodDef kExploreMethods[] = {
    {"explore", as_pycfunction(&vector_entry<kExploreSpec, &explore_impl>), METH_FASTCALL | METH_KEYWORDS,
     "explore($self, query, max_entities=10, max_depth=2, include_source=True, source_roots=None)\n--\n\n"
     "One-call codebase exploration: lexical search over Function/Class/Struct/Interface/... titles,\n"
     "signatures and docstrings, the neighbourhood along CALLS, USES_TYPE, HAS_METHOD, DEFINES and\n"
     "REFERENCES_FN, and the entry points' source lines (read only from inside source_roots, the\n"
     "working directory by default). Returns markdown."},
};

MethodBlock kExploreBlock{kKnowledgeGraphClass, kExploreMethods, {}, {}};
const BlockRegistrar kExploreRegistrar(kExploreBlock);

}  // namespace
}  // namespace tessel::py
