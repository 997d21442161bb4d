// KnowledgeGraph centralities over the whole graph: pagerank,
// degree_centrality, closeness_centrality and betweenness_centrality. Each
// reads its keywords, runs the engine with the interpreter lock released and
// answers rows of (type, title, id, score) in descending score, as a
// ResultView or a data frame.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "datatypes/py_frame.h"
#include "errors/error_py.h"
#include "graph/algorithms/centrality.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/key_names.h"
#include "pyapi/algorithm_args.h"
#include "pyapi/cypher_entry.h"
#include "pyapi/knowledge_graph.h"
#include "pyapi/result_view.h"

namespace tessel::py {
namespace {

// One str, or a sequence of str; an empty sequence means every type.
bool centrality_types_arg(const BoundArgs& args, std::size_t slot, std::optional<std::vector<std::string>>& out) {
  // A null here counts as success and leaves `out` unset, so the engine gets no list of types at
  // all rather than an empty one.
  PyObject* o = args.get_unless_none(slot);
  if (o == nullptr) return true;
  // The str case comes first because the list and tuple test further down would refuse it; "KNOWS"
  // becomes the one-element vector {"KNOWS"}.
  if (PyUnicode_Check(o)) {
    std::string name;
    if (!args.to_string(slot, name)) return false;
    out = std::vector<std::string>{std::move(name)};
    return true;
  }
  // Sets the Python error and gives back the false that the caller must return, so each refusal
  // below is one step.
  auto refuse = [&] {
    raise_error(GraphError::argument("connection_types must be a string or list of strings"));
    return false;
  };
  // Sets, generators and other iterables are refused here too, although they could be walked.
  if (!PyList_Check(o) && !PyTuple_Check(o)) return refuse();
  std::vector<std::string> names;
  // A private list gives tuples and lists the same access calls below, and it keeps the items
  // alive while the loop uses the borrowed pointers from PyList_GetItem.
  const Ref seq = Ref::steal(PySequence_List(o));
  if (!seq) return false;
  for (Py_ssize_t i = 0; i < PyList_Size(seq.get()); ++i) {
    PyObject* item = PyList_GetItem(seq.get(), i);
    Py_ssize_t size = 0;
    // A null text has two causes. An item that is not a str leaves no Python error set and gets
    // the argument error; a str that cannot be encoded, such as one with a lone surrogate, has
    // already set its own error, which must not be replaced. The size is taken as well, so a name
    // with an embedded NUL is kept whole.
    const char* text = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &size) : nullptr;
    if (text == nullptr) {
      if (PyErr_Occurred()) return false;
      return refuse();
    }
    names.emplace_back(text, static_cast<std::size_t>(size));
  }
  // `out` is written after every item has passed, so a bad third name never leaves the first two
  // behind.
  if (!names.empty()) out = std::move(names);
  return true;
}

// `out` must already hold the default: an absent or None argument succeeds without touching it,
// and false means that the conversion failed.
bool optional_f64(const BoundArgs& args, std::size_t slot, double& out) {
  return args.get_unless_none(slot) == nullptr || args.to_f64(slot, out);
}

bool optional_bool(const BoundArgs& args, std::size_t slot, bool& out) {
  return args.get_unless_none(slot) == nullptr || args.to_bool(slot, out);
}

// The shared tail of every centrality: top_k, timeout_ms and to_df sit in
// these slots, connection_types before them.
struct TailSlots {
  // The numbers are positions in a method's keyword table, in this field order. They differ by
  // method because its own keywords come first: pagerank has three and passes {3, 4, 5, 6},
  // degree_centrality has one and passes {1, 2, 3, 4}.
  std::size_t connection_types, top_k, timeout_ms, to_df;
};

// Unset optionals stand for "not given"; an unset top_k means a row for every scored node that
// resolves.
struct CommonArgs {
  std::optional<std::uint64_t> top_k, timeout_ms;
  bool to_df = false;
  std::optional<std::vector<std::string>> connection_types;
};

// The chain stops at the first reader that fails, so with both a bad top_k and bad
// connection_types it is top_k that gets reported.
bool read_tail(const BoundArgs& args, const TailSlots& s, CommonArgs& out) {
  return optional_u64_arg(args, s.top_k, out.top_k) && timeout_arg(args, s.timeout_ms, out.timeout_ms) &&
         optional_bool(args, s.to_df, out.to_df) &&
         centrality_types_arg(args, s.connection_types, out.connection_types);
}

// Rows of (type, title, id, score), at most top_k; a node that no longer
// resolves spends its place without a row.
PyObject* centrality_answer(const DirGraph& g, const algo::ScoredResult& scored, const CommonArgs& common) {
  // The cut takes the front of `scored` and sorts nothing, so it relies on the engine's descending
  // order. With 3 scored nodes, top_k 10 gives a budget of 3, top_k 2 gives 2 and an unset top_k
  // gives 3.
  const std::size_t budget = common.top_k ? std::min<std::uint64_t>(*common.top_k, scored.size()) : scored.size();
  std::vector<std::vector<Value>> rows;
  rows.reserve(budget);
  for (std::size_t i = 0; i < budget; ++i) {
    const NodeIndex n = scored[i].node;
    std::optional<InternedKey> type = node_type_at(g, n);
    // The loop does not reach past the budget to make up for a skipped node: with top_k 3 and the
    // second node gone, the answer has 2 rows.
    if (!type) continue;
    auto name = key_name(g, *type);
    // Unlike a node that is gone, a type without a name fails the whole call, and the rows made so
    // far are dropped.
    if (!name.ok()) return raise_error(std::move(name).error());
    Value title = node_title_at(g, n).value_or(Value());
    // The frame's title column is kept to str alone, so a missing or numeric title turns into an
    // empty string there; the ResultView gets the value as it is.
    if (common.to_df && title.as_string() == nullptr) title = Value(std::string());
    rows.push_back(
        {Value(std::string(*name)), std::move(title), node_id_at(g, n).value_or(Value()), Value(scored[i].score)});
  }
  std::vector<std::string> columns{"type", "title", "id", "score"};
  if (common.to_df) return result_to_dataframe(columns, rows).release();
  ViewContents view;
  view.columns = std::move(columns);
  view.rows = std::move(rows);
  return wrap_result_view(std::move(view)).release();
}

// Runs the engine with the interpreter lock released, then answers rows.
template <class Engine>
PyObject* run_centrality(PyObject* self, const CommonArgs& common, Engine&& engine) {
  // Taken by value rather than as a reference into the handle, so `g` does not hang on the
  // handle's field while other Python threads can run.
  const SharedDirGraph graph = kg(self)->value.graph;
  const DirGraph& g = *graph;
  // The clock starts here, after the arguments are read. The deadline goes to the engine alone;
  // making the rows afterwards is not bounded by it.
  const algo::AlgorithmDeadline deadline = deadline_after(common.timeout_ms);
  // The optional lets the result be built inside the block below and still be there after it.
  std::optional<Result<algo::ScoredResult>> scored;
  {
    // The block ends the release before any error is raised or row is made, since both need the
    // interpreter lock. An engine passed in must therefore touch no Python object; the lambdas in
    // this file capture plain C++ values.
    ReleasedLock unlocked;
    scored.emplace(engine(g, deadline));
  }
  if (!scored->ok()) return raise_error(std::move(*scored).error());
  return centrality_answer(g, **scored, common);
}

// The records the method reads from a disk graph's maps, its answer's
// titles and ids too, live until it returns.
#define TESSEL_BORROW_SHARED(self)                                   \
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);                \
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared); \
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph)

// ---- pagerank ----

constexpr const char* kPageRankPos[] = {"damping_factor", "max_iterations", "tolerance", "connection_types",
                                        "top_k",          "timeout_ms",     "to_df"};
constexpr ArgSpec kPageRankSpec{"KnowledgeGraph", "pagerank", kPageRankPos, 0, 0, {}};

PyObject* kg_pagerank(PyObject* self, const BoundArgs& args) {
  // The macro declares its guards in this function's own scope and can return from it, so it has
  // to come first and must not be wrapped in an inner block, which would end the guards before the
  // answer is made.
  TESSEL_BORROW_SHARED(self);
  double damping = 0.85, tolerance = 1e-6;
  std::optional<std::uint64_t> max_iterations;
  CommonArgs common;
  // Slots 0 to 2 are pagerank's own and 3 to 6 the shared tail; a keyword added to kPageRankPos
  // shifts these numbers.
  if (!optional_f64(args, 0, damping) || !optional_u64_arg(args, 1, max_iterations) ||
      !optional_f64(args, 2, tolerance) || !read_tail(args, {3, 4, 5, 6}, common))
    return nullptr;
  // Capturing by reference is sound because run_centrality calls the engine before it returns,
  // while these locals still exist.
  return run_centrality(self, common, [&](const DirGraph& g, const algo::AlgorithmDeadline& deadline) {
    algo::PageRankOptions o{
        {common.connection_types, nullptr, deadline}, damping, max_iterations.value_or(100), tolerance};
    return algo::pagerank(g, o);
  });
}

// ---- degree_centrality ----

constexpr const char* kDegreePos[] = {"normalized", "connection_types", "top_k", "timeout_ms", "to_df"};
constexpr ArgSpec kDegreeSpec{"KnowledgeGraph", "degree_centrality", kDegreePos, 0, 0, {}};

PyObject* kg_degree_centrality(PyObject* self, const BoundArgs& args) {
  TESSEL_BORROW_SHARED(self);
  bool normalized = true;
  CommonArgs common;
  if (!optional_bool(args, 0, normalized) || !read_tail(args, {1, 2, 3, 4}, common)) return nullptr;
  return run_centrality(self, common, [&](const DirGraph& g, const algo::AlgorithmDeadline& deadline) {
    return algo::degree_centrality(g, algo::DegreeOptions{{common.connection_types, nullptr, deadline}, normalized});
  });
}

// ---- closeness_centrality / betweenness_centrality ----

constexpr const char* kSampledPos[] = {"normalized", "sample_size", "connection_types", "top_k", "timeout_ms", "to_df"};
// Both specs share one keyword table, which is what lets sampled_centrality read the same slots
// for either method.
constexpr ArgSpec kClosenessSpec{"KnowledgeGraph", "closeness_centrality", kSampledPos, 0, 0, {}};
constexpr ArgSpec kBetweennessSpec{"KnowledgeGraph", "betweenness_centrality", kSampledPos, 0, 0, {}};

// The engine is a template argument, so it must match this signature exactly. An unset sample_size
// is passed on unset, which leaves it to the engine to tell "no sampling" from a number.
template <Result<algo::ScoredResult> (*Engine)(const DirGraph&, const algo::SampledOptions&)>
PyObject* sampled_centrality(PyObject* self, const BoundArgs& args) {
  TESSEL_BORROW_SHARED(self);
  bool normalized = true;
  std::optional<std::uint64_t> sample_size;
  CommonArgs common;
  if (!optional_bool(args, 0, normalized) || !optional_u64_arg(args, 1, sample_size) ||
      !read_tail(args, {2, 3, 4, 5}, common))
    return nullptr;
  return run_centrality(self, common, [&](const DirGraph& g, const algo::AlgorithmDeadline& deadline) {
    return Engine(g, algo::SampledOptions{{common.connection_types, nullptr, deadline}, sample_size, normalized});
  });
}

PyObject* kg_closeness_centrality(PyObject* self, const BoundArgs& args) {
  return sampled_centrality<&algo::closeness_centrality>(self, args);
}
PyObject* kg_betweenness_centrality(PyObject* self, const BoundArgs& args) {
  return sampled_centrality<&algo::betweenness_centrality>(self, args);
}

// CPython reads the text before "--" in each docstring as the signature, so its keywords and their
// order must be kept in step with the tables above by hand.
PyMethodDef kCentralityMethods[] = {
    {"pagerank", as_pycfunction(&vector_entry<kPageRankSpec, &kg_pagerank>), METH_FASTCALL | METH_KEYWORDS,
     "pagerank($self, damping_factor=None, max_iterations=None, tolerance=None, connection_types=None, top_k=None, "
     "timeout_ms=None, to_df=None)\n--\n\nPageRank of every node (damping 0.85, at most 100 iterations, tolerance "
     "1e-6 by default; the rank of nodes without outgoing edges is spread evenly). Returns rows of type, title, id "
     "and score in descending score, the first `top_k` only when given; a DataFrame with `to_df=True`. "
     "`timeout_ms` None or 0 means no deadline."},
    {"degree_centrality", as_pycfunction(&vector_entry<kDegreeSpec, &kg_degree_centrality>),
     METH_FASTCALL | METH_KEYWORDS,
     "degree_centrality($self, normalized=None, connection_types=None, top_k=None, timeout_ms=None, "
     "to_df=None)\n--\n\nEdges at each node (a self-loop counts twice, parallel edges each), divided by n - 1 "
     "when normalized (the default). Rows of type, title, id and score in descending score."},
    {"closeness_centrality", as_pycfunction(&vector_entry<kClosenessSpec, &kg_closeness_centrality>),
     METH_FASTCALL | METH_KEYWORDS,
     "closeness_centrality($self, normalized=None, sample_size=None, connection_types=None, top_k=None, "
     "timeout_ms=None, to_df=None)\n--\n\nCloseness of each node by the distances from the nodes that reach it "
     "along edge direction. With `sample_size` only that many evenly spaced nodes are scored. Rows of type, "
     "title, id and score in descending score."},
    {"betweenness_centrality", as_pycfunction(&vector_entry<kBetweennessSpec, &kg_betweenness_centrality>),
     METH_FASTCALL | METH_KEYWORDS,
     "betweenness_centrality($self, normalized=None, sample_size=None, connection_types=None, top_k=None, "
     "timeout_ms=None, to_df=None)\n--\n\nBetweenness of each node over the undirected graph (shortest paths by "
     "hops). With `sample_size` the sum over that many evenly spaced sources is scaled up to the whole. Rows of "
     "type, title, id and score in descending score."},
};

// The block must stay above its registrar: statics of one source file are initialised in order,
// and the registrar's constructor is given the block.
MethodBlock kCentralityBlock{kKnowledgeGraphClass, kCentralityMethods, {}, {}};
const BlockRegistrar kCentralityRegistrar(kCentralityBlock);

}  // namespace
}  // namespace tessel::py
