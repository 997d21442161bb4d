// KnowledgeGraph BM25 text indexes from Python: build_text_index,
// drop_text_index and has_text_index. Cypher ranks with them through
// text_bm25(n, 'property', 'query'). The indexes are derived from the graph;
// a durable graph logs their builds and drops, and recovery builds them
// again from the recovered graph.
#include <cstdint>
#include <optional>
#include <string>

#include "bridge/bridge.h"
#include "datatypes/py_in.h"
#include "datatypes/py_out.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/embeddings/text_indexes.h"
#include "pyapi/cypher_entry.h"
#include "pyapi/durable_state.h"
#include "pyapi/knowledge_graph.h"
#include "pyapi/vector_common.h"

namespace tessel::py {
namespace {

// Shared by the drop and has specs below, so renaming a parameter here renames it for both
// methods.
constexpr const char* kTextIndexPos[] = {"node_type", "property"};
// Repeats the two names above in the same slots and adds the limit at slot 2, the index
// kg_build_text_index reads it from.
constexpr const char* kBuildTextIndexPos[] = {"node_type", "property", "auto_refresh_limit"};
constexpr ArgSpec kBuildTextIndexSpec{"KnowledgeGraph", "build_text_index", kBuildTextIndexPos, 0, 2, {}};
constexpr ArgSpec kDropTextIndexSpec{"KnowledgeGraph", "drop_text_index", kTextIndexPos, 0, 2, {}};
constexpr ArgSpec kHasTextIndexSpec{"KnowledgeGraph", "has_text_index", kTextIndexPos, 0, 2, {}};

PyObject* kg_build_text_index(PyObject* self, const BoundArgs& args) {
  std::string node_type, property;
  std::optional<std::uint64_t> limit;
  // Arguments are converted before the borrow, and a failure returns with the converter's error
  // set. `limit` stays empty when the caller names none, and that is passed on as it is, leaving
  // the choice of a default to the build.
  if (!args.to_string(0, node_type) || !args.to_string(1, property) || !optional_u64_arg(args, 2, limit))
    return nullptr;
  // Held through the whole build, including the part without the interpreter lock, so another
  // thread that calls a method on this handle is refused and does not see a half-built index.
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  if (!check_write_allowed(h)) return nullptr;
  // Declared outside the callback because write_stores hands back just a bool; the counts leave
  // the callback through this variable.
  embeddings::TextIndexBuild result;
  // The callback runs on the writable graph and must set a Python error whenever it answers false,
  // as write_stores passes the false on without raising anything itself.
  const bool written = write_stores(h, [&](DirGraph& g) {
    g.bump_version();
    // The initial failure is a placeholder that gives the variable a value before the inner block;
    // the assignment under the released lock replaces it.
    MessageOr<embeddings::TextIndexBuild> built = fail_text("");
    {
      ReleasedLock unlocked;
      built = embeddings::build_node_text_index(g, node_type, property, limit);
    }
    // Inspected after the block, when the interpreter lock is held again, since raising needs it.
    if (!built.ok()) {
      raise_value_error(built.message());
      return false;
    }
    result = *built;
    return true;
  });
  // Either the build or the publishing to the log failed. Both leave their error set, so there is
  // nothing to raise here.
  if (!written) return nullptr;
  const embeddings::TextIndexBuild* built = &result;
  return new_dict([&](PyObject* dict) {
           // Stops at the first failed insert, so the error from it is what the caller gets.
           return set_item(dict, "indexed", Ref::steal(PyLong_FromUnsignedLongLong(built->indexed))) &&
                  set_item(dict, "skipped", Ref::steal(PyLong_FromUnsignedLongLong(built->skipped))) &&
                  set_item(dict, "terms", Ref::steal(PyLong_FromUnsignedLongLong(built->terms)));
         })
      .release();
}

PyObject* kg_drop_text_index(PyObject* self, const BoundArgs& args) {
  std::string node_type, property;
  if (!args.to_string(0, node_type) || !args.to_string(1, property)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  if (!check_write_allowed(h)) return nullptr;
  bool dropped = false;
  // The callback answers true even when no index was there: a missing index is not a failure, so
  // the call goes on through publishing and reports it as False. Answering `dropped` instead would
  // return null to Python without an exception set.
  if (!write_stores(h, [&](DirGraph& g) {
        dropped = embeddings::drop_node_text_index(g, node_type, property);
        return true;
      }))
    return nullptr;
  return PyBool_FromLong(dropped);
}

PyObject* kg_has_text_index(PyObject* self, const BoundArgs& args) {
  std::string node_type, property;
  if (!args.to_string(0, node_type) || !args.to_string(1, property)) return nullptr;
  // A shared borrow is enough and no write check is made, so the question can also be asked of a
  // handle that may not write.
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  return PyBool_FromLong(embeddings::has_node_text_index(*kg(self)->value.graph, node_type, property));
}

// Expands to two initializers of a PyMethodDef entry, the function pointer and the call flags, so
// it fits only between the name and the docstring of a table row.
#define TESSEL_FAST(spec, impl) as_pycfunction(&vector_entry<spec, impl>), METH_FASTCALL | METH_KEYWORDS

PyMethodDef kTextIndexMethods[] = {
    {"build_text_index", TESSEL_FAST(kBuildTextIndexSpec, &kg_build_text_index),
     "build_text_index($self, node_type, property, auto_refresh_limit=None)\n--\n\nBuild a BM25 lexical index over a "
     "node type's text or string/null-list property."},
    {"drop_text_index", TESSEL_FAST(kDropTextIndexSpec, &kg_drop_text_index),
     "drop_text_index($self, node_type, property)\n--\n\nDrop the BM25 text index for a property; True if one "
     "existed."},
    {"has_text_index", TESSEL_FAST(kHasTextIndexSpec, &kg_has_text_index),
     "has_text_index($self, node_type, property)\n--\n\nWhether a BM25 text index is built over a property."},
};

#undef TESSEL_FAST

MethodBlock kTextIndexBlock{kKnowledgeGraphClass, kTextIndexMethods, {}, {}};
const BlockRegistrar kTextIndexRegistrar(kTextIndexBlock);

}  // namespace
}  // namespace tessel::py
