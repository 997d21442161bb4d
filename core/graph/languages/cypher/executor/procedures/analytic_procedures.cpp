// The graph-algorithm procedures, their configuration check and node scope,
// the catalogue listing and the schema name listings.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <set>

#include "datatypes/list_text.h"
#include "datatypes/name_suggestion.h"
#include "graph/algorithms/centrality.h"
#include "graph/algorithms/communities.h"
#include "graph/algorithms/structure.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/indexes/type_index.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/pipeline/clauses.h"
#include "graph/languages/cypher/executor/procedures/procedure_families.h"
#include "graph/languages/cypher/parser/parser.h"
#include "graph/languages/cypher/procedures/procedure_catalogue.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/interned_key.h"

namespace tessel::cypher::exec {
namespace {

// Accepted on top of the own keys by each procedure that has a key list. The list must contain the
// names check_analytic_config copies aliases to, since its key check runs after the copying.
constexpr std::array<std::string_view, 5> kScopeKeys = {"node_type", "node_types", "relationship", "connection_types",
                                                        "timeout_ms"};

// The procedure's own configuration keys; none: the check is skipped.
std::optional<std::vector<std::string_view>> own_config_keys(std::string_view name) {
  using V = std::vector<std::string_view>;
  // A key that a procedure reads must be listed here, or check_analytic_config refuses the call
  // before the value is looked at.
  if (name == "pagerank") return V{"damping_factor", "max_iterations", "tolerance", "where"};
  if (name == "degree") return V{"normalized", "where"};
  if (name == "closeness" || name == "betweenness") return V{"normalized", "sample_size", "where"};
  if (name == "louvain" || name == "leiden") return V{"resolution", "weight_property", "where"};
  if (name == "label_propagation") return V{"max_iterations", "where"};
  // "edge" names the dependency relationship, as the catalogue text writes it.
  if (name == "ready_set") return V{"done", "edge"};
  // An empty list is not the same as nullopt: these procedures are still checked and take the
  // scope keys alone.
  if (name == "k_core" || name == "diameter" || name == "eccentricity" || name == "triangle_count" ||
      name == "connected_components" || name == "clustering_coefficient")
    return V{};
  return std::nullopt;
}

// Sorted because check_analytic_config looks names up with a binary search, and the metadata map's
// own order is not to be relied on.
std::vector<std::string> connection_type_names(const DirGraph& g) {
  std::vector<std::string> out;
  for (const auto& [type, meta] : *g.connection_type_metadata) out.push_back(type);
  std::sort(out.begin(), out.end());
  return out;
}

// Every label a node carries, with or without properties, in name order;
// the graph's own recipe and skill nodes are not the user's labels.
std::vector<std::string> node_type_names(const DirGraph& g) {
  std::vector<std::string> labels = indexes::node_type_names(g);
  std::set<std::string> out(labels.begin(), labels.end());
  // Adds labels known from the metadata to those of the type index; the set removes duplicates and
  // gives the sorted order that the binary search in check_analytic_config needs.
  for (const auto& [type, meta] : *g.node_type_metadata) out.insert(type);
  return {out.begin(), out.end()};
}

std::string hint(std::string_view key, const std::vector<std::string>& names) {
  std::vector<std::string_view> views(names.begin(), names.end());
  return name_suggestion(key, views);
}

// Declared ahead because build_node_scope calls it.
Result<algo::NodeSet> nodes_where(const ReadCall& call, const std::vector<storage::NodeIndex>& candidates,
                                  const std::string& where);

// The optional node scope of the algorithm family: the nodes of `node_type`,
// narrowed by the `where` predicate over `n`.
Result<std::optional<algo::NodeSet>> build_node_scope(const ReadCall& call) {
  // Relies on check_analytic_config having run, which copies `node_types` to `node_type`. A
  // `where` that is blank or not a string counts as not given.
  const auto types = name_list_param(call.params, "node_type");
  std::optional<std::string> where;
  if (const Value* w = find_param(call.params, "where");
      w && w->as_string() && !trim_white_space(*w->as_string()).empty())
    where = *w->as_string();
  // Nullopt means no scope at all, while an empty set means a scope that matched nothing.
  // check_whole_graph_scan tests for this difference, so the two must not be merged.
  if (!types && !where) return std::optional<algo::NodeSet>();
  const std::vector<storage::NodeIndex> candidates = algo::resolve_scope_nodes(call.g, types, std::nullopt);
  if (!where) return std::optional(algo::NodeSet(candidates.begin(), candidates.end()));
  return std::optional(TESSEL_TRY(nodes_where(call, candidates, *where)));
}

// The candidates for which the predicate text over `n` holds.
Result<algo::NodeSet> nodes_where(const ReadCall& call, const std::vector<storage::NodeIndex>& candidates,
                                  const std::string& where) {
  algo::NodeSet scope;
  // The predicate is wrapped in a full query so that the ordinary parser reads it. That is why the
  // predicate has to call the node n.
  auto parsed = parse_query(fmt::format("MATCH (n) WHERE {} RETURN n", where));
  if (!parsed.ok())
    return GraphError::execution(fmt::format("invalid `where` predicate '{}': {}", where, parsed.error().to_string()));
  const Predicate* predicate = nullptr;
  for (const Clause& c : parsed->clauses) {
    // The condition is accepted as a clause of its own or attached to the MATCH. The pointer leads
    // into the parsed query, which therefore has to live until the rows are filtered.
    if (const auto* w = c.as<Clause::Where>()) predicate = &w->clause.predicate;
    if (const auto* m = c.as<Clause::Match>(); m && m->clause.where_clause)
      predicate = &m->clause.where_clause->predicate;
  }
  // The predicate must be the whole text: MATCH, one WHERE, RETURN n.
  if (predicate == nullptr || parsed->clauses.size() != 3)
    return GraphError::execution(fmt::format("`where` predicate '{}' did not parse to a condition", where));
  RowSet rows;
  rows.columns = {"n"};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Looks at the deadline at rows 0, 65536, 131072 and so on, which keeps the cost of the check
    // small against building the rows.
    if (i % 65536 == 0) TESSEL_TRY(check_deadline(call.ctx));
    BindingRow row;
    row_set_node(row, "n", candidates[i]);
    rows.rows.push_back(std::move(row));
  }
  // Filtering goes through the same code as a WHERE clause, so a node for which the predicate is
  // null is dropped just like one for which it is false.
  const RowSet kept = TESSEL_TRY(apply_where_to_rows(call.ctx, *predicate, std::move(rows)));
  for (const BindingRow& row : kept.rows)
    if (auto n = row_node(row, "n")) scope.insert(*n);
  return scope;
}

// Reads `connection_types`, which check_analytic_config also fills from `relationship`; calling
// this before that check would miss the other spelling. Absent and null both give nullopt.
std::optional<std::vector<std::string>> connection_types_param(const ProcedureParams& params) {
  const Value* v = find_param(params, "connection_types");
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (const std::string* s = v->as_string(); s && s->starts_with("[")) {
    // A JSON list of names written as one text.
    std::vector<std::string> out;
    std::string current;
    bool in_string = false;
    for (char c : *s) {
      // Every double quote switches between inside and outside, and a closing one stores the name.
      // In ["CALLS","IMPORTS"] the brackets and the comma fall outside and are ignored, leaving
      // CALLS and IMPORTS. Backslashes have no special meaning.
      if (c == '"') {
        if (in_string) out.push_back(current);
        current.clear();
        in_string = !in_string;
      } else if (in_string) {
        current += c;
      }
    }
    return out;
  }
  return name_list_param(params, "connection_types");
}

// The rows keep the order in which the algorithm returned its scores; nothing is sorted here.
ProcedureRows scored_rows(const algo::ScoredResult& scored) {
  ProcedureRows rows;
  rows.reserve(scored.size());
  // Each row is new: its two bindings go in without a search for the name.
  for (const algo::ScoredNode& s : scored) {
    BindingRow& row = rows.emplace_back();
    row.nodes.emplace_back("node", s.node);
    row.values.emplace_back("score", Value(s.score));
  }
  return rows;
}

// T picks the accepted kinds: bool takes booleans, double takes floats and integers, and other
// types take integers and truncated floats. A value of another kind gives the fallback and not an
// error, so a `damping_factor` given as text runs with 0.85.
template <class T>
T param_or(const ProcedureParams& params, std::string_view key, T fallback) {
  const Value* v = find_param(params, key);
  if (v == nullptr) return fallback;
  if constexpr (std::is_same_v<T, bool>) {
    if (const bool* b = v->as_bool()) return *b;
  } else if constexpr (std::is_same_v<T, double>) {
    if (const double* d = v->as_float()) return *d;
    if (const std::int64_t* i = v->as_int()) return static_cast<double>(*i);
  } else {
    // Negative numbers become 0 before the cast; converted directly to uint64_t, -1 would turn
    // into 18446744073709551615 iterations. A float of 20.7 becomes 20.
    if (const std::int64_t* i = v->as_int()) return *i < 0 ? T{0} : static_cast<T>(*i);
    if (const double* d = v->as_float()) return *d < 0 ? T{0} : static_cast<T>(*d);
  }
  return fallback;
}

}  // namespace

namespace {

constexpr std::uint64_t kWholeGraphGuardNodes = 2'000'000;

// An algorithm's own failure text (its time-out, its size caps) fails the CALL
// as the call's message, like the procedure's other failures.
template <class T>
Result<T> call_failure(Result<T> r) {
  if (r.ok()) return r;
  // Just the Argument kind is rewrapped, with its message unchanged; other kinds of error pass
  // through as they are.
  if (const auto* a = r.error().template as<GraphError::Argument>()) return GraphError::execution(a->message);
  return r;
}

// The procedure as the query wrote it, for the messages of the checks.
std::string_view called_name(const ReadCall& call) { return call.called_name.empty() ? call.name : call.called_name; }

// An unscoped call under a deadline on more than 2,000,000 nodes would scan
// the whole graph: refused before it starts. Louvain and Leiden on disk or
// mapped storage run without the guard.
Result<void> check_whole_graph_scan(const ReadCall& call, const std::optional<algo::NodeSet>& scope) {
  // Tests whether a scope was given, not its size: a scope holding no nodes still counts as one.
  if (scope || !call.ctx.deadline) return {};
  // Looks beneath any wrapping backend, because the storage kind tested below is that of the
  // innermost one.
  const storage::GraphBackend& inner = call.g.backend.innermost();
  if ((call.name == "louvain" || call.name == "leiden") &&
      (inner.disk() != nullptr || std::holds_alternative<storage::MappedBackend>(inner.variant)))
    return {};
  const std::uint64_t nodes = storage::backend_node_count(call.g.backend);
  // Exactly 2,000,000 nodes still run; 2,000,001 are refused.
  if (nodes <= kWholeGraphGuardNodes) return {};
  return GraphError::execution(fmt::format(
      "CALL {}() on a graph with {} nodes would scan the whole graph. Scope it with {{node_type: '...', where: "
      "'...'}}, try a smaller graph, or pass timeout_ms=0 to override this guard.",
      called_name(call), nodes));
}

}  // namespace

// The cancel flag is passed as a raw pointer that the context still owns, so the context must
// outlive the algorithm run. The pointer is null when the context has no flag.
algo::AlgorithmDeadline algorithm_deadline(const ExecutionContext& ctx) {
  algo::AlgorithmDeadline d;
  d.deadline = ctx.deadline;
  d.cancel = ctx.cancel_flag.get();
  return d;
}

// Runs first in each graph-algorithm procedure, since it also rewrites call.params: aliases are
// copied to the names the later code reads. Then come unknown keys, relationship types and node
// types, in that order, and the first failure ends the call.
Result<void> check_analytic_config(ReadCall& call) {
  auto own = own_config_keys(call.name);
  if (!own) return {};
  ProcedureParams& p = call.params;
  // Must precede the next step: an `edge` of ready_set becomes `relationship` here and is then
  // copied on to `connection_types`, where structure_scope finds it. A `relationship` given
  // explicitly is not overwritten.
  if (call.name == "ready_set" && find_param(p, "edge") && !find_param(p, "relationship"))
    set_param(p, "relationship", *find_param(p, "edge"));
  if (find_param(p, "relationship") && !find_param(p, "connection_types"))
    set_param(p, "connection_types", *find_param(p, "relationship"));
  if (find_param(p, "connection_types") && !find_param(p, "relationship"))
    set_param(p, "relationship", *find_param(p, "connection_types"));
  // Copied one way, because the code below reads `node_type` and not the plural; an explicit
  // `node_type` wins.
  if (find_param(p, "node_types") && !find_param(p, "node_type"))
    set_param(p, "node_type", *find_param(p, "node_types"));
  std::vector<std::string> accepted(own->begin(), own->end());
  accepted.insert(accepted.end(), kScopeKeys.begin(), kScopeKeys.end());
  for (const auto& [key, value] : p)
    if (std::find(accepted.begin(), accepted.end(), key) == accepted.end())
      return GraphError::execution(
          fmt::format("CALL {}(): unknown config key '{}'.{}", called_name(call), key, hint(key, accepted)));

  std::vector<std::string> warnings;
  const std::vector<std::string> rel_types = connection_type_names(call.g);
  // A graph with no known relationship types skips the check, so a call on an empty graph is not
  // refused over a name.
  if (!rel_types.empty()) {
    for (const std::string& type : name_list_param(p, "relationship").value_or(std::vector<std::string>{})) {
      if (std::binary_search(rel_types.begin(), rel_types.end(), type)) continue;
      // A locked schema turns an unknown type into an error for any procedure; ready_set refuses
      // it in either case. Otherwise the call goes on with a warning.
      if (call.name == "ready_set" || call.g.schema_locked)
        return GraphError::execution(fmt::format(
            "CALL {}(): unknown relationship type '{}'.{}\n  Valid types: {}\n  A relationship type that matches no "
            "edges would report every node as ready (an empty dependency list satisfies the 'all dependencies done' "
            "test vacuously), so this is refused rather than answered.",
            called_name(call), type, hint(type, rel_types), fmt::join(rel_types, ", ")));
      warnings.push_back(fmt::format(
          "CALL {}() references unknown relationship type '{}' \u2014 the graph has no such edge type, so the scoped "
          "subgraph has no edges of it.",
          called_name(call), type));
    }
  }
  const std::vector<std::string> node_types = node_type_names(call.g);
  if (!node_types.empty()) {
    for (const std::string& type : name_list_param(p, "node_type").value_or(std::vector<std::string>{})) {
      if (std::binary_search(node_types.begin(), node_types.end(), type)) continue;
      // Unlike an unknown relationship type, an unknown node type is refused under a locked schema
      // alone, for ready_set as well.
      if (call.g.schema_locked)
        return GraphError::execution(fmt::format("CALL {}(): unknown node type '{}'.{}\n  Valid types: {}",
                                                 called_name(call), type, hint(type, node_types),
                                                 fmt::join(node_types, ", ")));
      warnings.push_back(fmt::format(
          "CALL {}() references unknown node type '{}' \u2014 the graph has no such type, so it contributes no nodes.",
          called_name(call), type));
    }
  }
  // The warnings are held back until all checks have passed, so a refused call reports its error
  // without them.
  for (std::string& w : warnings) push_query_warning_quiet(call.ctx, std::move(w));
  return {};
}

Result<ProcedureRows> centrality_procedure(ReadCall& call) {
  TESSEL_TRY(check_analytic_config(call));
  const std::optional<algo::NodeSet> scope = TESSEL_TRY(build_node_scope(call));
  // Needs the finished scope, and stands before the algorithm so that a call too large for its
  // deadline fails at once.
  TESSEL_TRY(check_whole_graph_scan(call, scope));
  algo::CentralityScope s;
  s.connection_types = connection_types_param(call.params);
  // Points into the local `scope`, which has to stay alive until the algorithm returns; null
  // stands for the whole graph.
  s.node_set = scope ? &*scope : nullptr;
  s.deadline = algorithm_deadline(call.ctx);
  const ProcedureParams& p = call.params;
  algo::ScoredResult scored;
  if (call.name == "pagerank") {
    algo::PageRankOptions o;
    o.scope = s;
    o.damping = param_or(p, "damping_factor", 0.85);
    o.max_iterations = param_or<std::uint64_t>(p, "max_iterations", 100);
    o.tolerance = param_or(p, "tolerance", 1e-6);
    scored = TESSEL_TRY(call_failure(algo::pagerank(call.g, o)));
  } else if (call.name == "degree") {
    algo::DegreeOptions o;
    o.scope = s;
    o.normalized = param_or(p, "normalized", true);
    scored = TESSEL_TRY(call_failure(algo::degree_centrality(call.g, o)));
  } else {
    algo::SampledOptions o;
    o.scope = s;
    o.normalized = param_or(p, "normalized", true);
    // The option is left untouched unless an integer was given, so a float or a text does not turn
    // sampling on. A negative integer reaches the algorithm as 0.
    if (const Value* v = find_param(p, "sample_size"); v && v->as_int())
      o.sample_size = param_or<std::uint64_t>(p, "sample_size", 0);
    scored = call.name == "closeness" ? TESSEL_TRY(call_failure(algo::closeness_centrality(call.g, o)))
                                      : TESSEL_TRY(call_failure(algo::betweenness_centrality(call.g, o)));
  }
  // When the caller wants just the number of rows, it goes out through call.row_count and no rows
  // are built. The algorithm itself has still run in full.
  if (call.count_only) {
    call.row_count = scored.size();
    return ProcedureRows{};
  }
  return scored_rows(scored);
}

Result<ProcedureRows> components_procedure(ReadCall& call) {
  TESSEL_TRY(check_analytic_config(call));
  const std::optional<algo::NodeSet> scope = TESSEL_TRY(build_node_scope(call));
  TESSEL_TRY(check_whole_graph_scan(call, scope));
  const auto keys = algo::connection_keys(connection_types_param(call.params));
  const algo::NodeSet* set = scope ? &*scope : nullptr;
  const std::vector<storage::NodeIndex> nodes = algo::scope_node_list(call.g, set);
  // Union-find over the scoped nodes; components numbered by first appearance.
  absl::flat_hash_map<storage::NodeIndex, std::uint32_t> position;
  // Maps each node to its place in `nodes`, so that the union-find can work on a plain vector of
  // small integers.
  for (std::uint32_t i = 0; i < nodes.size(); ++i) position.emplace(nodes[i], i);
  std::vector<std::uint32_t> parent(nodes.size());
  std::iota(parent.begin(), parent.end(), 0u);
  // Shortens paths while it searches, by pointing each visited entry at its grandparent. On the
  // chain 3, 2, 1, 0, a search from 3 sets parent[3] to 1, moves there and ends at 0.
  auto find = [&](std::uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  const algo::AlgorithmDeadline deadline = algorithm_deadline(call.ctx);
  TESSEL_TRY(call_failure(algo::scan_scope_edges(call.g, keys, set, &deadline,
                                                 [&](storage::EdgeIndex, storage::NodeIndex a, storage::NodeIndex b) {
                                                   auto pa = position.find(a), pb = position.find(b);
                                                   // An edge with an end outside the node list joins
                                                   // nothing.
                                                   if (pa == position.end() || pb == position.end()) return;
                                                   const std::uint32_t ra = find(pa->second), rb = find(pb->second);
                                                   // The smaller position becomes the root, so parents
                                                   // lie at or before their children and no cycle can
                                                   // form. Which end is the source plays no part, so
                                                   // the components ignore edge direction.
                                                   if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
                                                 })));
  absl::flat_hash_map<std::uint32_t, std::int64_t> numbers;
  ProcedureRows rows;
  rows.reserve(nodes.size());
  for (std::uint32_t i = 0; i < nodes.size(); ++i) {
    const std::uint32_t root = find(i);
    // The argument is read before the insertion, so a new root takes the next free number and a
    // known root keeps its own. With nodes A, B, C, D and one edge between B and D, the roots are
    // 0, 1, 2, 1 and so are the component numbers.
    auto [it, fresh] = numbers.try_emplace(root, static_cast<std::int64_t>(numbers.size()));
    BindingRow row;
    row_set_node(row, "node", nodes[i]);
    row_set_value(row, "component", Value(it->second));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<ProcedureRows> community_procedure(ReadCall& call) {
  TESSEL_TRY(check_analytic_config(call));
  const std::optional<algo::NodeSet> scope = TESSEL_TRY(build_node_scope(call));
  TESSEL_TRY(check_whole_graph_scan(call, scope));
  const ProcedureParams& p = call.params;
  algo::CommunityResult result;
  if (call.name == "label_propagation") {
    algo::LabelPropagationOptions o;
    o.connection_types = connection_types_param(p);
    o.max_iterations = param_or<std::uint64_t>(p, "max_iterations", 100);
    o.node_set = scope ? &*scope : nullptr;
    o.deadline = algorithm_deadline(call.ctx);
    result = TESSEL_TRY(call_failure(algo::label_propagation(call.g, o)));
  } else {
    algo::CommunityOptions o;
    o.connection_types = connection_types_param(p);
    // A weight property that is not a string is ignored, and the option keeps its default.
    if (const Value* w = find_param(p, "weight_property"); w && w->as_string()) o.weight_property = *w->as_string();
    o.resolution = param_or(p, "resolution", 1.0);
    o.node_set = scope ? &*scope : nullptr;
    o.deadline = algorithm_deadline(call.ctx);
    result = call.name == "louvain" ? TESSEL_TRY(call_failure(algo::louvain_communities(call.g, o)))
                                    : TESSEL_TRY(call_failure(algo::leiden_communities(call.g, o)));
  }
  ProcedureRows rows;
  // Writes one row for each node of an assignment; the `level` column is present just when a
  // number is passed.
  auto add = [&](const algo::CommunityAssignment& level, std::optional<std::int64_t> number) {
    for (const auto& [node, community] : level) {
      BindingRow row;
      row_set_node(row, "node", node);
      row_set_value(row, "community", Value(static_cast<std::int64_t>(community)));
      if (number) row_set_value(row, "level", Value(*number));
      rows.push_back(std::move(row));
    }
  };
  // Yielding `level` answers one row per node per recorded level, finest first.
  const bool by_level =
      call.name != "label_propagation" &&
      std::find(call.named_yields.begin(), call.named_yields.end(), "level") != call.named_yields.end();
  if (by_level) {
    // The level number is the index in result.levels, so a node recorded in three levels appears
    // in three rows, numbered 0 to 2.
    for (std::size_t l = 0; l < result.levels.size(); ++l) add(result.levels[l], static_cast<std::int64_t>(l));
  } else {
    add(result.assignments, std::nullopt);
  }
  return rows;
}

namespace {

// Passes type names on to the algorithm instead of a node set, so build_node_scope is not
// involved; the procedures that use this do not accept `where`. The aliases must already be
// resolved by check_analytic_config.
algo::StructureScope structure_scope(const ReadCall& call) {
  algo::StructureScope scope;
  scope.node_types = name_list_param(call.params, "node_type");
  scope.keys = algo::connection_keys(connection_types_param(call.params));
  scope.deadline = algorithm_deadline(call.ctx);
  return scope;
}

// Shared by the procedures that return one count per node; the caller supplies the column name,
// such as "coreness" or "dependency_count".
ProcedureRows count_rows(const std::vector<algo::NodeCount>& counts, const std::string& column) {
  ProcedureRows rows;
  rows.reserve(counts.size());
  for (const algo::NodeCount& c : counts) {
    BindingRow row;
    row_set_node(row, "node", c.node);
    row_set_value(row, column, Value(static_cast<std::int64_t>(c.count)));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// k_core, eccentricity and clustering_coefficient answer one row per node, while diameter and the
// triangle counts answer a single row for the whole scope.
Result<ProcedureRows> structure_procedure(ReadCall& call) {
  TESSEL_TRY(check_analytic_config(call));
  const algo::StructureScope scope = structure_scope(call);
  if (call.name == "k_core")
    return count_rows(TESSEL_TRY(call_failure(algo::k_core_decomposition(call.g, scope))), "coreness");
  if (call.name == "eccentricity")
    return count_rows(TESSEL_TRY(call_failure(algo::eccentricities(call.g, scope))), "eccentricity");
  ProcedureRows rows;
  if (call.name == "clustering_coefficient") {
    for (const algo::NodeValue64& v : TESSEL_TRY(call_failure(algo::local_clustering_coefficients(call.g, scope)))) {
      BindingRow row;
      row_set_node(row, "node", v.node);
      row_set_value(row, "coefficient", Value(v.value));
      rows.push_back(std::move(row));
    }
    return rows;
  }
  // From here on the answer is one row, whose columns depend on the procedure; any name other than
  // diameter is treated as the triangle summary.
  BindingRow row;
  if (call.name == "diameter") {
    row_set_value(row, "diameter",
                  Value(static_cast<std::int64_t>(TESSEL_TRY(call_failure(algo::graph_diameter(call.g, scope))))));
  } else {
    const algo::TriangleSummary summary = TESSEL_TRY(call_failure(algo::triangle_summary(call.g, scope)));
    row_set_value(row, "triangles", Value(static_cast<std::int64_t>(summary.triangles)));
    row_set_value(row, "transitivity", Value(summary.transitivity));
  }
  rows.push_back(std::move(row));
  return rows;
}

Result<ProcedureRows> ready_set_procedure(ReadCall& call) {
  TESSEL_TRY(check_analytic_config(call));
  const Value* done = find_param(call.params, "done");
  // Missing, not a string and blank are refused alike, before any node is looked at.
  if (done == nullptr || done->as_string() == nullptr || trim_white_space(*done->as_string()).empty())
    return GraphError::execution(
        "CALL ready_set(): requires a `done` predicate over `n`, e.g. done: 'n.status = \"done\"'");
  // The predicate is tested on all nodes, not just those of `node_type`, so a finished dependency
  // of another type still counts as done. The type filter applies afterwards, through
  // structure_scope.
  const algo::NodeSet done_set =
      TESSEL_TRY(nodes_where(call, algo::scope_node_list(call.g, nullptr), *done->as_string()));
  return count_rows(TESSEL_TRY(call_failure(algo::find_ready_nodes(call.g, structure_scope(call), done_set))),
                    "dependency_count");
}

Result<ProcedureRows> list_procedures_body(ReadCall& call) {
  PROCEDURE_TRY(check_procedure_params(fmt::format("CALL {}", call.name), call.params, {}));
  ProcedureRows rows;
  for (const ProcedureInfo& info : procedure_catalogue()) {
    BindingRow row;
    row_set_value(row, "name", Value(std::string(info.name)));
    row_set_value(row, "description", Value(std::string(info.description)));
    // The columns are joined into one text, for example "node, score", and not returned as a list.
    row_set_value(row, "yield_columns", Value(fmt::format("{}", fmt::join(info.yield_columns, ", "))));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<ProcedureRows> schema_names_procedure(ReadCall& call) {
  PROCEDURE_TRY(check_procedure_params(fmt::format("CALL {}", call.name), call.params, {}));
  std::vector<std::string> names;
  std::string column;
  if (call.name == "db.labels") {
    column = "label";
    names = node_type_names(call.g);
  } else if (call.name == "db.relationshipTypes") {
    column = "relationshipType";
    names = connection_type_names(call.g);
  } else {
    // Reached for any name other than the two above. Property names are gathered from node types
    // and relationship types into one set, so a name used by both appears once and the listing
    // comes out sorted.
    column = "propertyKey";
    std::set<std::string> keys;
    for (const auto& [type, props] : *call.g.node_type_metadata)
      for (const auto& [prop, word] : props) keys.insert(prop);
    for (const auto& [type, meta] : *call.g.connection_type_metadata)
      for (const auto& [prop, word] : meta.property_types) keys.insert(prop);
    names.assign(keys.begin(), keys.end());
  }
  ProcedureRows rows;
  for (std::string& n : names) {
    BindingRow row;
    row_set_value(row, column, Value(std::move(n)));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tessel::cypher::exec
