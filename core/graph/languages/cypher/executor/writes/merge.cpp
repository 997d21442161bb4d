// MERGE: find the pattern for each row, else create it. A single node is
// looked up through the same node scan as MATCH (a bound variable, the id
// index, property indexes, else the label's nodes), so rows created by
// earlier rows of the same clause are found; a single relationship between
// two bound nodes is looked up among the source's outgoing relationships.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>

#include <absl/container/flat_hash_map.h>

#include "datatypes/value_text.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/match/node_scan.h"
#include "graph/languages/cypher/executor/match/property_tests.h"
#include "graph/languages/cypher/executor/writes/create_node.h"
#include "graph/languages/cypher/executor/writes/unwind_merge.h"
#include "graph/languages/cypher/executor/writes/write_clauses.h"
#include "graph/languages/cypher/planner/conditions.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/backend/node_ref_titles.h"

namespace tessel::cypher::exec {
namespace {

using Evaluated = std::vector<std::pair<std::string, Value>>;

// The row's values of the properties, in written order, into `out` (its
// room kept from row to row).
Result<void> evaluate_properties(const DirGraph& g, const ExecutionContext& ctx, const BindingRow& row,
                                 const std::vector<std::pair<std::string, Expression>>& properties, Evaluated& out) {
  out.clear();
  for (const auto& [key, expr] : properties) {
    Value v = TESSEL_TRY(evaluate_expression(ctx, expr, row));
    // What is stored names no storage slot: a node reference becomes its title.
    storage::resolve_stored_value(g.backend, v);
    if (v.is_null()) return GraphError::execution(fmt::format("MERGE cannot use null for property '{}'", key));
    out.emplace_back(key, std::move(v));
  }
  return ok();
}

// The pattern with every property replaced by its evaluated value.
std::vector<std::pair<std::string, Expression>> as_literals(const Evaluated& values) {
  std::vector<std::pair<std::string, Expression>> out;
  out.reserve(values.size());
  for (const auto& [key, value] : values) out.emplace_back(key, Expression(Expression::Literal{value}));
  return out;
}

// The node a variable names in the row: a live node binding or node value.
Result<std::optional<std::uint32_t>> bound_node(const DirGraph& g, const BindingRow& row, const std::string& name) {
  std::optional<std::uint32_t> node = row_node(row, name);
  if (!node) {
    if (const Value* v = row_value(row, name)) {
      if (const NodeValue* n = v->as_node())
        node = n->id;
      else if (v->as_rel())
        return GraphError::execution(fmt::format("Variable '{}' holds a relationship, not a node", name));
    }
  }
  if (node && storage::backend_node_record(g.backend, *node) == nullptr) return std::optional<std::uint32_t>();
  return node;
}

bool bound_to_null(const BindingRow& row, const std::string& name) {
  if (row_node(row, name)) return false;
  const Value* v = row_value(row, name);
  return v != nullptr && v->is_null();
}

std::string id_text(const Value& id) {
  if (const std::string* s = id.as_string()) return fmt::format("'{}'", *s);
  return value_display_string(id);
}

// With no match but a node of the same type and id, creating would make a
// second node with that id: say why the existing one did not match.
Result<void> diagnose_miss(const DirGraph& g, const NodePattern& pattern, const std::string& type,
                           const Evaluated& props, const QueryParameters& params) {
  auto id = std::find_if(props.begin(), props.end(), [](const auto& p) { return p.first == "id"; });
  if (id == props.end()) return {};
  std::optional<std::uint32_t> existing = indexes::lookup_node_by_id(g, type, id->second);
  if (!existing) return {};
  const std::string shown = id_text(id->second);
  const std::string head = fmt::format("MERGE would create a second :{} node with id {}", type, shown);
  std::vector<std::string> missing;
  for (const std::string& label : pattern.extra_labels)
    if (!node_has_label(g, *existing, name_key(label))) missing.push_back(label);
  if (!missing.empty()) {
    std::string listed;
    for (const std::string& l : missing) listed += (listed.empty() ? ":" : ", :") + l;
    return GraphError::execution(fmt::format(
        "{}; the existing node lacks label {} \u2014 match on the id and add the label (`MERGE (n:{} {{id: {}}}) "
        "SET n:{}`), or use ON MATCH SET",
        head, listed, type, shown, missing.front()));
  }
  std::vector<std::string> differs;
  for (const auto& [key, value] : props) {
    if (key == "id") continue;
    PropertyMap one;
    one.emplace(key, PropertyPredicate{PropertyPredicate::Equals{value}});
    if (!node_matches_properties(g, params, *existing, one)) differs.push_back(key);
  }
  std::string joined;
  for (const std::string& d : differs) joined += (joined.empty() ? "" : ", ") + d;
  return GraphError::execution(fmt::format(
      "{}; the existing node differs in {} \u2014 match on the id alone and set the properties (`MERGE (n:{} {{id: "
      "{}}}) SET n.{} = \u2026`), or use ON MATCH SET",
      head, differs.empty() ? std::string("its properties") : joined, type, shown,
      differs.empty() ? std::string("property") : differs.front()));
}

// The names under which a type's declared id and title fields are matched.
std::string matched_key(const DirGraph& g, const std::string& type, const std::string& key) {
  if (auto id = declared_type_field(*g.id_field_aliases, type); id && *id == key) return "id";
  if (auto title = declared_type_field(*g.title_field_aliases, type); title && *title == key) return "title";
  return key;
}

Result<std::vector<std::uint32_t>> find_nodes(const ExecutionContext& ctx, const DirGraph& g,
                                              const CreateNodePattern& element, const Evaluated& props) {
  NodePattern pattern;
  pattern.variable = element.variable;
  pattern.node_type = element.label;
  pattern.extra_labels = element.extra_labels;
  const std::string type = element.label.value_or("Node");
  if (!props.empty()) {
    PropertyMap map;
    for (const auto& [key, value] : props)
      map.insert_or_assign(matched_key(g, type, key), PropertyPredicate{PropertyPredicate::Equals{value}});
    pattern.properties = std::move(map);
  }
  PatternMatcher matcher = new_pattern_matcher(ctx, g, std::nullopt);
  std::vector<NodeIdx> found = TESSEL_TRY(scan_nodes(matcher, pattern, false, kNoScanLimit));
  if (found.empty() && element.label) {
    Evaluated keyed;
    for (const auto& [key, value] : props) keyed.emplace_back(matched_key(g, type, key), value);
    TESSEL_TRY(diagnose_miss(g, pattern, type, keyed, ctx.parameters.map()));
  }
  return std::vector<std::uint32_t>(found.begin(), found.end());
}

struct EdgeMatch {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::uint32_t slot = 0;
};

Result<std::vector<EdgeMatch>> find_edges(const DirGraph& g, std::uint32_t from, std::uint32_t to,
                                          const std::string& type, const Evaluated& props) {
  std::vector<EdgeMatch> out;
  const InternedKey type_key = name_key(type);
  storage::EdgesIter it = storage::backend_edges_directed(g.backend, from, storage::Direction::Outgoing);
  while (std::optional<storage::EdgeRef> edge = it.next()) {
    if (edge->record == nullptr || edge->record->connection_type != type_key) continue;
    auto ends = storage::edge_endpoints_by_index(g.backend, edge->index);
    if (!ends || ends->second != to) continue;
    bool all = true;
    for (const auto& [key, wanted] : props) {
      const InternedKey k = name_key(key);
      auto held = std::find_if(edge->record->properties.begin(), edge->record->properties.end(),
                               [&](const auto& kv) { return kv.first == k; });
      if (held == edge->record->properties.end() || !value_equals(held->second, wanted)) {
        all = false;
        break;
      }
    }
    if (all) out.push_back(EdgeMatch{from, to, edge->index});
  }
  return out;
}

void merge_bindings(BindingRow& into, const BindingRow& from) {
  for (const auto& [name, node] : from.nodes) row_set_node(into, name, node);
  for (const auto& entry : from.relationships) {
    auto it = std::find_if(into.relationships.begin(), into.relationships.end(),
                           [&](const auto& r) { return r.first == entry.first; });
    if (it != into.relationships.end())
      it->second = entry.second;
    else
      into.relationships.emplace_back(entry.first, entry.second);
  }
}

Result<void> apply_items(DirGraph& g, const std::optional<std::vector<SetItem>>& items, BindingRow& row,
                         const std::vector<std::string>& columns, MutationStats& stats, const WriteRunContext& wctx) {
  if (!items || items->empty()) return {};
  RowSet one{{std::move(row)}, columns, std::nullopt};
  Result<void> applied = execute_set(g, SetClause{*items}, one, stats, wctx);
  row = std::move(one.rows.front());
  return applied;
}

// The endpoint of a relationship MERGE: a bound, live node.
Result<std::uint32_t> merge_endpoint(const DirGraph& g, const BindingRow& row, const CreateElement& element,
                                     std::string_view side) {
  const CreateNodePattern* node = element.node();
  const std::string missing = fmt::format("MERGE path: {} node must be bound by prior MATCH", side);
  if (node == nullptr || !node->variable) return GraphError::execution(missing);
  if (bound_to_null(row, *node->variable) ||
      (row_node(row, *node->variable) &&
       storage::backend_node_record(g.backend, *row_node(row, *node->variable)) == nullptr))
    return GraphError::execution(
        fmt::format("MERGE cannot attach a relationship to '{}': it is null (unmatched, or its node was deleted "
                    "earlier in this statement)",
                    *node->variable));
  std::optional<std::uint32_t> bound = TESSEL_TRY(bound_node(g, row, *node->variable));
  if (!bound) return GraphError::execution(missing);
  return *bound;
}

// Expressions whose value depends on the row and the query alone, read
// without the per-row caches an execution context carries (spatial, text
// retrieval): one context serves every row for them.
bool reads_row_only(const Expression& e) {
  return e.as<Expression::Literal>() != nullptr || e.as<Expression::Parameter>() != nullptr ||
         e.as<Expression::Variable>() != nullptr || e.as<Expression::PropertyAccess>() != nullptr;
}

bool name_bound(const BindingRow& row, const std::string& name) {
  return row_node(row, name) || row_value(row, name) != nullptr;
}

// What every row of a single-node MERGE shares: the type, whether its one
// property is matched as the type's id, and the creator that makes a
// missing node. A row whose variable is unbound and whose id is an integer
// is looked up with one probe of the id index, as the node scan's id route
// probes it; a missed row's node is made by the creator as CREATE makes it,
// without a CREATE clause per row. The run writer stores the created nodes
// when no SET item writes between two of them.
class NodeMergeRoad {
 public:
  NodeMergeRoad(DirGraph& g, const CreateNodePattern& node, bool items, std::size_t rows)
      : node_(node), type_(node.label.value_or("Node")), creator_(g, node), rows_(rows), items_(items) {
    if (node.label && node.properties.size() == 1 && matched_key(g, type_, node.properties[0].first) == "id")
      id_test_.emplace("id", PropertyPredicate{PropertyPredicate::Equals{Value()}});
  }

  // The matches of the row's id into `out`, when the id route answers for
  // it; false when the row needs the general lookup.
  Result<bool> find(const DirGraph& g, const QueryParameters& params, const Evaluated& props,
                    std::vector<std::uint32_t>& out) {
    if (id_test_.empty()) return false;
    const Value& id = props.front().second;
    const std::int64_t* i = id.as_int();
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    if (i == nullptr || *i <= -kExact || *i >= kExact) return false;
    if (secondary_label_members(g, name_key(type_)) != nullptr) return false;
    out.clear();
    std::optional<NodeIndex> n = indexes::lookup_node_by_id(g, type_, id);
    if (!n) return true;  // no node holds the id: nothing to explain
    id_test_.begin()->second = PropertyPredicate{PropertyPredicate::Equals{id}};
    const std::optional<InternedKey> stored = storage::backend_node_type(g.backend, *n);
    bool kept = stored && *stored == name_key(type_) && node_matches_properties(g, params, *n, id_test_);
    if (kept && !node_.extra_labels.empty()) {
      NodePattern pattern;
      pattern.node_type = node_.label;
      pattern.extra_labels = node_.extra_labels;
      kept = node_has_pattern_labels(g, *n, pattern);
    }
    if (kept) {
      out.push_back(*n);
    } else {
      NodePattern pattern;
      pattern.extra_labels = node_.extra_labels;
      TESSEL_TRY(diagnose_miss(g, pattern, type_, Evaluated{{"id", id}}, params));
    }
    return true;
  }

  // Makes the missed row's node from its evaluated properties (moved from).
  Result<std::uint32_t> create(DirGraph& g, Evaluated& props, const WriteRunContext& wctx, const ExecutionContext& ctx,
                               MutationStats& stats) {
    values_.assign(creator_.keys().size(), Value());
    for (std::size_t i = 0; i < props.size(); ++i) values_[creator_.pair_slots()[i]] = std::move(props[i].second);
    if (!items_ && !writer_) writer_.emplace(g, creator_.type(), creator_.stored_keys(), rows_);
    created_ = true;
    return creator_.create(g, values_, wctx, ctx, stats, writer_ ? &*writer_ : nullptr);
  }

  bool created() const { return created_; }

  // Whether a clause's rows may be merged as one batch (merge_batch): the id
  // route serves the pattern, which names no further label and sets nothing
  // on create or match, and no node carries the type as a further label.
  bool batches(const DirGraph& g) const {
    return !id_test_.empty() && !items_ && node_.extra_labels.empty() &&
           secondary_label_members(g, name_key(type_)) == nullptr;
  }
  const std::string& type() const { return type_; }

  // Makes a node for each of `ids` (moved from) in order, as create() of
  // one after another makes them, into `made`: in blocks through the run
  // writer's columns once it takes them, else one by one.
  Result<void> create_each(DirGraph& g, std::span<Value> ids, const WriteRunContext& wctx, const ExecutionContext& ctx,
                           MutationStats& stats, std::vector<std::uint32_t>& made) {
    if (ids.empty()) return {};
    if (!writer_) writer_.emplace(g, creator_.type(), creator_.stored_keys(), rows_);
    created_ = true;
    constexpr std::size_t kBlockRows = 4096;
    std::size_t i = 0;
    while (i < ids.size()) {
      if (writer_->takes_columns()) {
        TESSEL_TRY(check_deadline(ctx));
        const std::span<const Value> block = ids.subspan(i, std::min(kBlockRows, ids.size() - i));
        if (TESSEL_TRY(creator_.create_columns(g, std::span<const std::span<const Value>>(&block, 1), wctx, stats,
                                               *writer_))) {
          const std::span<const std::uint32_t> nodes = creator_.columns_created();
          made.insert(made.end(), nodes.begin(), nodes.end());
          i += block.size();
          continue;
        }
      }
      values_.assign(creator_.keys().size(), Value());
      values_[creator_.pair_slots()[0]] = std::move(ids[i]);
      made.push_back(TESSEL_TRY(creator_.create(g, values_, wctx, ctx, stats, &*writer_)));
      ++i;
    }
    return {};
  }

 private:
  const CreateNodePattern& node_;
  std::string type_;
  PropertyMap id_test_;  // {"id": the row's id}, when the id route serves the pattern
  NodeCreator creator_;
  std::optional<NodeRunWriter> writer_;
  std::vector<Value> values_;  // scratch: one row's values in the creator's key order
  std::size_t rows_ = 0;
  bool items_ = false;
  bool created_ = false;
};

// The place among a batch's new nodes of each id made so far. The ids of a
// batch usually lie close together (a run of new ids): they are then kept
// in an array over their range, read in the rows' order, else in a hash map
// sized for every row.
class MadeIds {
 public:
  explicit MadeIds(std::span<const std::int64_t> keys) {
    if (keys.empty()) return;
    const auto [lo, hi] = std::minmax_element(keys.begin(), keys.end());
    // |ids| < 2^53 (the batch takes no other), so the span cannot overflow.
    const std::uint64_t span = static_cast<std::uint64_t>(*hi - *lo) + 1;
    if (span <= 4 * static_cast<std::uint64_t>(keys.size())) {
      low_ = *lo;
      dense_.assign(span, kNone);
    } else {
      sparse_.reserve(keys.size());
    }
  }
  std::optional<std::uint32_t> find(std::int64_t key) const {
    if (!dense_.empty()) {
      const std::uint32_t at = dense_[static_cast<std::size_t>(key - low_)];
      return at == kNone ? std::nullopt : std::optional<std::uint32_t>(at);
    }
    auto it = sparse_.find(key);
    return it == sparse_.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
  }
  // REQUIRES: key is one of the batch's keys, not added yet.
  void add(std::int64_t key, std::uint32_t at) {
    if (!dense_.empty()) {
      dense_[static_cast<std::size_t>(key - low_)] = at;
      return;
    }
    sparse_.emplace(key, at);
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::int64_t low_ = 0;
  std::vector<std::uint32_t> dense_;
  absl::flat_hash_map<std::int64_t, std::uint32_t> sparse_;
};

// The ids of a single-node MERGE on its type's id (road.batches()), one a
// row, merged as one batch, with what row after row would give: all are
// probed at once; an id no node holds is made once, in the order the rows
// first name the ids, and every row naming it binds that node. A row whose
// id finds a node that does not match ends the clause with its error once
// the ids of the rows before it are made. `asked[i]` is row i's id and
// `keys[i]` its integer (|id| < 2^53). Each row's node into `nodes` when
// asked for; false, with nothing written, when a row is not one the batch
// takes (the road's own lookup declines its id).
Result<bool> merge_ids(DirGraph& g, NodeMergeRoad& road, const CreateNodePattern& node,
                       std::span<const Value* const> asked, std::span<const std::int64_t> keys,
                       const ExecutionContext& ctx, MutationStats& stats, const WriteRunContext& wctx,
                       std::vector<std::uint32_t>* nodes) {
  constexpr std::size_t kCheckRows = 1024;
  const std::size_t n = asked.size();
  std::vector<std::optional<NodeIndex>> posted(n);
  indexes::lookup_nodes_by_ids(g, road.type(), asked, posted);

  // Each row's node: one found, or the place of its id among the new ones.
  struct Resolved {
    bool made = false;
    std::uint32_t at = 0;
  };
  std::vector<Resolved> resolved(nodes != nullptr ? n : 0);
  MadeIds made_at(keys);
  std::vector<Value> fresh;
  fresh.reserve(n);
  std::vector<std::uint32_t> found;
  std::optional<GraphError> failure;  // of the first row whose node does not match
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kCheckRows == 0) TESSEL_TRY(check_deadline(ctx));
    const std::int64_t key = keys[i];
    if (const std::optional<std::uint32_t> at = made_at.find(key)) {
      if (nodes != nullptr) resolved[i] = {true, *at};
      continue;
    }
    if (posted[i]) {
      // The node the index names is judged as the row's own lookup judges it.
      const Evaluated one{{node.properties.front().first, *asked[i]}};
      Result<bool> answered = road.find(g, ctx.parameters.map(), one, found);
      if (!answered.ok()) {
        failure = std::move(answered).error();
        break;
      }
      if (!*answered) return false;  // nothing is written yet
      if (!found.empty()) {
        if (nodes != nullptr) resolved[i] = {false, found.front()};
        continue;
      }
    }
    if (nodes != nullptr) resolved[i] = {true, static_cast<std::uint32_t>(fresh.size())};
    made_at.add(key, static_cast<std::uint32_t>(fresh.size()));
    fresh.emplace_back(key);
  }
  std::vector<std::uint32_t> made;
  made.reserve(fresh.size());
  TESSEL_TRY(road.create_each(g, fresh, wctx, ctx, stats, made));
  if (failure) return std::move(*failure);
  if (nodes != nullptr) {
    nodes->resize(n);
    for (std::size_t i = 0; i < n; ++i) (*nodes)[i] = resolved[i].made ? made[resolved[i].at] : resolved[i].at;
  }
  return true;
}

// The rows of a single-node MERGE on its type's id merged as one batch
// (merge_ids): every row's id is read first. None, with nothing written,
// when a row is not one the batch takes (its variable bound, its
// properties failing to evaluate, its id not an integer the id route
// answers): the rows then go one by one.
Result<std::optional<RowSet>> merge_batch(DirGraph& g, NodeMergeRoad& road, const CreateNodePattern& node, RowSet& rows,
                                          const ExecutionContext& ctx, MutationStats& stats,
                                          const WriteRunContext& wctx) {
  using Out = std::optional<RowSet>;
  constexpr std::size_t kCheckRows = 1024;
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  const std::size_t n = rows.rows.size();
  // Each row's id: the value the row binds (read in place, the rows outlive
  // the batch) or the one evaluated for it (kept in `evaluated_ids`), and
  // its integer.
  std::vector<const Value*> asked(n);
  std::vector<std::int64_t> keys(n);
  std::vector<Value> evaluated_ids;
  Evaluated evaluated;
  // The id read straight from the row when it is a variable the row binds
  // to a value: what the evaluator answers for it.
  const auto* id_variable =
      node.properties.size() == 1 ? node.properties.front().second.as<Expression::Variable>() : nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kCheckRows == 0) TESSEL_TRY(check_deadline(ctx));
    const BindingRow& row = rows.rows[i];
    if (node.variable && name_bound(row, *node.variable)) return Out();
    if (id_variable != nullptr) {
      if (const Value* v = row_value(row, id_variable->name)) {
        const std::int64_t* id = v->as_int();
        if (id == nullptr || *id <= -kExact || *id >= kExact) return Out();
        asked[i] = v;
        keys[i] = *id;
        continue;
      }
    }
    if (!evaluate_properties(g, ctx, row, node.properties, evaluated).ok()) return Out();
    const std::int64_t* id = evaluated.front().second.as_int();
    if (id == nullptr || *id <= -kExact || *id >= kExact) return Out();
    if (evaluated_ids.empty()) evaluated_ids.reserve(n);  // never reallocated: `asked` points into it
    keys[i] = *id;
    asked[i] = &evaluated_ids.emplace_back(std::move(evaluated.front().second));
  }
  std::vector<std::uint32_t> nodes;
  if (!TESSEL_TRY(merge_ids(g, road, node, asked, keys, ctx, stats, wctx, node.variable ? &nodes : nullptr)))
    return Out();
  // Each row binds its node where it stands.
  RowSet out;
  out.columns = rows.columns;
  out.rows = std::move(rows.rows);
  if (node.variable)
    for (std::size_t i = 0; i < n; ++i) row_set_node(out.rows[i], *node.variable, nodes[i]);
  return Out(std::move(out));
}

}  // namespace

Result<RowSet> execute_merge(DirGraph& g, const MergeClause& clause, RowSet rows, MutationStats& stats,
                             const WriteRunContext& wctx) {
  RowSet out;
  out.columns = rows.columns;
  if (rows.rows.empty()) return out;
  const std::vector<CreateElement>& elements = clause.pattern.elements;
  out.rows.reserve(rows.rows.size());
  DirGraphReader reader(g);
  ExecutionContext clause_ctx;
  fill_write_context(clause_ctx, reader, wctx);
  bool row_only = true;
  for (const CreateElement& e : elements)
    for (const auto& entry : e.is_node() ? e.node()->properties : e.edge()->properties)
      row_only = row_only && reads_row_only(entry.second);
  std::optional<NodeMergeRoad> road;
  if (elements.size() == 1 && elements[0].node() != nullptr && elements[0].node()->label_params.empty())
    road.emplace(g, *elements[0].node(), clause.on_create.has_value() || clause.on_match.has_value(), rows.rows.size());
  if (road && row_only && road->batches(g) && rows.rows.size() >= kMergeBatchRows) {
    std::optional<RowSet> batched =
        TESSEL_TRY(merge_batch(g, *road, *elements[0].node(), rows, clause_ctx, stats, wctx));
    if (batched) {
      if (road->created() && stats.relationships_created > 0) invalidate_edge_caches(g);
      return std::move(*batched);
    }
  }
  std::vector<Evaluated> values(elements.size());
  std::vector<std::uint32_t> found;  // a single node's matches
  for (BindingRow& input : rows.rows) {
    std::optional<ExecutionContext> row_ctx;
    if (!row_only) fill_write_context(row_ctx.emplace(), reader, wctx);
    const ExecutionContext& ctx = row_ctx ? *row_ctx : clause_ctx;
    TESSEL_TRY(check_deadline(ctx));
    // Every property of every element, in pattern order, before the shape.
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const auto& properties = elements[i].is_node() ? elements[i].node()->properties : elements[i].edge()->properties;
      TESSEL_TRY(evaluate_properties(g, ctx, input, properties, values[i]));
    }
    std::vector<BindingRow> matches;
    bool unbound = false;  // a single node whose variable the row does not bind
    if (elements.size() == 1) {
      const CreateNodePattern* node = elements[0].node();
      if (node == nullptr) return GraphError::execution("MERGE pattern must start with a node");
      std::optional<std::uint32_t> bound;
      if (node->variable) bound = TESSEL_TRY(bound_node(g, input, *node->variable));
      found.clear();
      if (bound) {
        found.push_back(*bound);
      } else {
        unbound = !node->variable || !name_bound(input, *node->variable);
        bool answered = false;
        if (road && unbound) answered = TESSEL_TRY(road->find(g, ctx.parameters.map(), values[0], found));
        if (!answered) found = TESSEL_TRY(find_nodes(ctx, g, *node, values[0]));
      }
      // Each match binds the variable in the input row: the last match takes
      // the row itself, each earlier one a copy.
      for (std::size_t k = 0; k < found.size(); ++k) {
        BindingRow row = k + 1 == found.size() ? std::move(input) : input;
        if (node->variable) row_set_node(row, *node->variable, found[k]);
        TESSEL_TRY(apply_items(g, clause.on_match, row, rows.columns, stats, wctx));
        out.rows.push_back(std::move(row));
      }
      if (!found.empty()) continue;
    } else if (elements.size() == 3) {
      const std::uint32_t source = TESSEL_TRY(merge_endpoint(g, input, elements[0], "source"));
      const std::uint32_t target = TESSEL_TRY(merge_endpoint(g, input, elements[2], "target"));
      const CreateEdgePattern* edge = elements[1].edge();
      if (edge == nullptr) return GraphError::execution("Expected edge in MERGE path pattern");
      const bool outgoing = edge->direction == CreateDirection::Outgoing;
      const std::uint32_t from = outgoing ? source : target;
      const std::uint32_t to = outgoing ? target : source;
      for (const EdgeMatch& e : TESSEL_TRY(find_edges(g, from, to, edge->connection_type, values[1]))) {
        BindingRow m;
        if (edge->variable)
          m.relationships.emplace_back(*edge->variable, RelationshipBinding{{}, e.from, e.to, e.slot});
        matches.push_back(std::move(m));
      }
    } else {
      return GraphError::execution("MERGE supports single-node or single-edge patterns only");
    }

    if (!matches.empty()) {
      // The last match takes the input row itself; each earlier one a copy.
      for (std::size_t k = 0; k < matches.size(); ++k) {
        BindingRow row = k + 1 == matches.size() ? std::move(input) : input;
        merge_bindings(row, matches[k]);
        TESSEL_TRY(apply_items(g, clause.on_match, row, rows.columns, stats, wctx));
        out.rows.push_back(std::move(row));
      }
      continue;
    }
    if (road && unbound) {
      // The row's node, made as CREATE makes it, bound to the variable.
      const std::uint32_t created = TESSEL_TRY(road->create(g, values[0], wctx, ctx, stats));
      BindingRow row = std::move(input);
      if (const std::optional<std::string>& variable = elements[0].node()->variable)
        row_set_node(row, *variable, created);
      TESSEL_TRY(apply_items(g, clause.on_create, row, rows.columns, stats, wctx));
      out.rows.push_back(std::move(row));
      continue;
    }
    // Create branch: the pattern with this row's values as literals.
    CreatePattern pattern = clause.pattern;
    for (std::size_t i = 0; i < pattern.elements.size(); ++i) {
      if (CreateNodePattern* n = pattern.elements[i].node())
        n->properties = as_literals(values[i]);
      else
        pattern.elements[i].edge()->properties = as_literals(values[i]);
    }
    RowSet one{{input}, rows.columns, std::nullopt};
    RowSet created = TESSEL_TRY(execute_create(g, CreateClause{{std::move(pattern)}}, std::move(one), stats, wctx));
    BindingRow row = std::move(input);
    for (const BindingRow& c : created.rows) merge_bindings(row, c);
    TESSEL_TRY(apply_items(g, clause.on_create, row, rows.columns, stats, wctx));
    out.rows.push_back(std::move(row));
  }
  // As a CREATE clause per missed row would have left the relationship caches.
  if (road && road->created() && stats.relationships_created > 0) invalidate_edge_caches(g);
  return out;
}

Result<bool> merge_unwound_ids(DirGraph& g, const CreateNodePattern& node, const ValueList& ids,
                               const WriteRunContext& wctx, MutationStats& stats) {
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  if (ids.size() < kMergeBatchRows || !node.label_params.empty()) return false;
  NodeMergeRoad road(g, node, false, ids.size());
  if (!road.batches(g)) return false;
  std::vector<const Value*> asked(ids.size());
  std::vector<std::int64_t> keys(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::int64_t* id = ids[i].as_int();
    if (id == nullptr || *id <= -kExact || *id >= kExact) return false;
    asked[i] = &ids[i];
    keys[i] = *id;
  }
  DirGraphReader reader(g);
  ExecutionContext ctx;
  fill_write_context(ctx, reader, wctx);
  if (!TESSEL_TRY(merge_ids(g, road, node, asked, keys, ctx, stats, wctx, nullptr))) return false;
  if (road.created() && stats.relationships_created > 0) invalidate_edge_caches(g);
  return true;
}

}  // namespace tessel::cypher::exec
