#include "graph/fluent/selection_ops.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "datatypes/date.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/labels.h"
#include "graph/features/temporal/valid_slice.h"
#include "graph/features/temporal/valid_time_masks.h"
#include "graph/fluent/filter_eval.h"
#include "graph/fluent/node_sort.h"
#include "graph/fluent/valid_time_filters.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/interned_key.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::fluent {
namespace {

constexpr std::string_view kNoLevel = "No active selection level";

Result<SelectionLevel*> current_level(Selection& selection) {
  if (selection.levels.empty()) return GraphError::argument(std::string(kNoLevel));
  return &selection.levels.back();
}

// Runs `step` on each group's list (or, on a fresh level, on every live node
// for the root group) and writes the non-empty results back in group order.
template <class Step>
Result<void> rewrite_level(const DirGraph& g, SelectionLevel& level, Step&& step) {
  LevelGroups out;
  if (!level.groups.empty()) {
    for (SelectionGroup& group : level.groups.entries_mut()) {
      std::vector<NodeIndex> kept = TESSEL_TRY(step(std::move(group.nodes)));
      if (!kept.empty()) out.put(group.parent, std::move(kept));
    }
  } else if (!level.applied) {
    std::vector<NodeIndex> kept = TESSEL_TRY(step(all_live_nodes(g)));
    if (!kept.empty()) out.put(std::nullopt, std::move(kept));
  }
  level.groups = std::move(out);
  level.applied = true;
  return {};
}

void log_sort(SelectionLevel& level, const SortSpec* sort) {
  if (sort != nullptr) level.operations.push_back(SelectionOperation{*sort});
}

Result<void> select_including_secondary(const DirGraph& g, Selection& selection, std::string_view node_type,
                                        const SortSpec* sort, std::optional<std::uint64_t> limit) {
  SelectionLevel* level = TESSEL_TRY(current_level(selection));
  std::vector<NodeIndex> kept =
      TESSEL_TRY(filter_sort_limit_nodes(g, node_indices_of_type(g, node_type), nullptr, sort, limit));
  // The root group becomes exactly the label's nodes; an empty result leaves
  // no root group rather than the nodes selected before.
  if (kept.empty()) {
    if (std::vector<NodeIndex>* root = level->groups.find_mut(std::nullopt)) root->clear();
    level->groups.drop_empty();
  } else {
    level->groups.put(std::nullopt, std::move(kept));
  }
  level->applied = true;
  level->operations.push_back(SelectionOperation{"select(:" + std::string(node_type) + ", include_secondary=True)"});
  return {};
}

// Keeps, in every group, the nodes valid under the context (groups stay,
// possibly empty), then sorts and cuts each group.
Result<void> narrow_to_date(const DirGraph& g, Selection& selection, const DateContext& date, const SortSpec* sort,
                            std::optional<std::uint64_t> limit) {
  SelectionLevel& level = selection.levels.back();
  for (SelectionGroup& group : level.groups.entries_mut())
    std::erase_if(group.nodes, [&](NodeIndex n) { return !date.node_valid(n); });
  if (date.deferred_refusal) return GraphError::argument(*date.deferred_refusal);
  if (sort == nullptr && !limit) return {};
  for (SelectionGroup& group : level.groups.entries_mut())
    group.nodes = TESSEL_TRY(filter_sort_limit_nodes(g, std::move(group.nodes), nullptr, sort, limit));
  return {};
}

bool has_valid_edge(const DirGraph& g, NodeIndex n, storage::Direction dir, const DateContext* date,
                    std::optional<InternedKey> type) {
  auto it = storage::backend_edges_directed(g.backend, n, dir);
  while (auto e = it.next()) {
    if (type && (e->record == nullptr || e->record->connection_type != *type)) continue;
    if (date != nullptr && date->filter != nullptr) {
      const NodeIndex far = dir == storage::Direction::Outgoing ? e->target : e->source;
      if (!date->edge_valid(e->index) || !date->node_valid(far)) continue;
    }
    return true;
  }
  return false;
}

// Whether the nodes ascend strictly: a branch-free test per block, so the
// compiler can vectorise it, stopping at the first block that fails.
bool strictly_ascending(std::span<const NodeIndex> nodes) {
  constexpr std::size_t kBlock = 4096;
  for (std::size_t begin = 1; begin < nodes.size(); begin += kBlock) {
    const std::size_t end = std::min(nodes.size(), begin + kBlock);
    unsigned ok = 1;
    for (std::size_t i = begin; i < end; ++i) ok &= static_cast<unsigned>(nodes[i - 1] < nodes[i]);
    if (ok == 0) return false;
  }
  return true;
}

// The node type whose nodes a level holds exactly, in type-index order (one
// root group equal to the type's list), and whether that list is known to
// ascend.
struct WholeTypeLevel {
  std::string type;
  bool known_ascending = false;
};

std::optional<WholeTypeLevel> whole_type_level(const DirGraph& g, const SelectionLevel& level) {
  // A level marked when the type's list was taken into it, with the type
  // index unchanged since, needs no comparison (and is not read).
  if (const std::optional<WholeTypeMark>& mark = level.groups.whole_type(); mark && mark->stamp == g.type_index.stamp())
    return WholeTypeLevel{mark->type, mark->ascending};
  if (level.groups.size() != 1) return std::nullopt;
  const SelectionGroup& group = level.groups.entries().front();
  if (group.parent || group.nodes.empty()) return std::nullopt;
  auto key = storage::backend_node_type(g.backend, group.nodes.front());
  if (!key) return std::nullopt;
  auto name = resolve_key(*g.interner, *key);
  if (!name.ok()) return std::nullopt;
  auto slice = g.type_index.nodes_of_type(*name);
  if (!slice || slice->size() != group.nodes.size()) return std::nullopt;
  std::size_t at = 0;
  for (std::span<const NodeIndex> part : slice->parts()) {
    if (part.empty()) continue;
    if (!std::equal(part.begin(), part.end(), group.nodes.begin() + static_cast<std::ptrdiff_t>(at)))
      return std::nullopt;
    at += part.size();
  }
  return WholeTypeLevel{std::string(*name), false};
}

}  // namespace

Result<Selection> filtered_selection_copy(const DirGraph& g, const Selection& source, ConditionMap conditions,
                                          const SortSpec* sort, std::optional<std::uint64_t> limit) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  if (!source.levels.empty()) {
    const SelectionLevel& last = source.levels.back();
    std::optional<WholeTypeLevel> whole = whole_type_level(g, last);
    std::optional<std::vector<NodeIndex>> candidates;
    if (whole) candidates = type_index_candidates(g, whole->type, conditions);
    if (candidates) {
      // The candidates in the level's order, found without reading the level
      // node by node when that order ascends.
      std::sort(candidates->begin(), candidates->end());
      candidates->erase(std::unique(candidates->begin(), candidates->end()), candidates->end());
      std::vector<NodeIndex> picked;
      if (whole->known_ascending) {
        picked = std::move(*candidates);
      } else {
        const std::vector<NodeIndex>& level_nodes = last.groups.entries().front().nodes;
        if (strictly_ascending(level_nodes)) {
          picked = std::move(*candidates);
        } else {
          for (NodeIndex n : level_nodes)
            if (std::binary_search(candidates->begin(), candidates->end(), n)) picked.push_back(n);
        }
      }
      Selection out;
      out.operations = source.operations;
      out.current_level = source.current_level;
      out.levels.assign(source.levels.begin(), source.levels.end() - 1);
      SelectionLevel& level = out.levels.emplace_back();
      level.operations = last.operations;
      std::vector<NodeIndex> kept = TESSEL_TRY(filter_sort_limit_nodes(g, std::move(picked), &conditions, sort, limit));
      if (!kept.empty()) level.groups.put(std::nullopt, std::move(kept));
      level.applied = true;
      level.operations.push_back(SelectionOperation{std::move(conditions)});
      log_sort(level, sort);
      return out;
    }
  }
  Selection out = source;
  TESSEL_TRY(filter_selection(g, out, std::move(conditions), sort, limit));
  return out;
}

std::vector<NodeIndex> node_indices_of_type(const DirGraph& g, std::string_view label) {
  std::vector<NodeIndex> out;
  if (auto slice = g.type_index.nodes_of_type(label)) out = slice->to_vector();
  if (g.has_secondary_labels) {
    auto it = g.secondary_labels->find(name_key(label));
    if (it != g.secondary_labels->end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

std::uint64_t type_node_count(const DirGraph& g, std::string_view label) {
  auto slice = g.type_index.nodes_of_type(label);
  return slice ? slice->size() : 0;
}

Result<void> select_nodes(const DirGraph& g, Selection& selection, std::string_view node_type, bool include_secondary,
                          const SortSpec* sort, std::optional<std::uint64_t> limit, const DateContext* date) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  const bool dated = date != nullptr && !date->empty();
  const SortSpec* step_sort = dated ? nullptr : sort;
  const std::optional<std::uint64_t> step_limit = dated ? std::nullopt : limit;
  if (include_secondary) {
    TESSEL_TRY(select_including_secondary(g, selection, node_type, step_sort, step_limit));
  } else {
    ConditionMap type_condition;
    type_condition.emplace_back("type", FilterCondition::of(FilterCondition::Kind::Equals, Value(node_type)));
    TESSEL_TRY(filter_selection(g, selection, std::move(type_condition), step_sort, step_limit));
  }
  if (dated) TESSEL_TRY(narrow_to_date(g, selection, *date, sort, limit));
  return {};
}

Result<void> filter_selection(const DirGraph& g, Selection& selection, ConditionMap conditions, const SortSpec* sort,
                              std::optional<std::uint64_t> limit) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  SelectionLevel* level = TESSEL_TRY(current_level(selection));
  if (level->groups.empty() && !level->applied) {
    if (const std::string* type = type_shortcut_name(conditions)) {
      // A fresh level takes the type's nodes in type-index order.
      LevelGroups out;
      if (sort == nullptr && !limit) {
        // The whole list, shared with the type index rather than copied: a
        // filter that takes index candidates never reads it node by node.
        std::optional<indexes::TypeBucket> shared = g.type_index.shared_bucket(*type);
        if (shared && shared->size() > 0) {
          const bool ascending = shared->ascending;
          out.put_whole_type(std::move(*shared), WholeTypeMark{*type, g.type_index.stamp(), ascending});
        }
      } else if (auto slice = g.type_index.nodes_of_type(*type)) {
        std::vector<NodeIndex> kept = TESSEL_TRY(filter_sort_limit_nodes(g, slice->to_vector(), nullptr, sort, limit));
        if (!kept.empty()) out.put(std::nullopt, std::move(kept));
      }
      level->groups = std::move(out);
      level->applied = true;
      level->operations.push_back(SelectionOperation{std::move(conditions)});
      return {};
    }
  }
  TESSEL_TRY(rewrite_level(g, *level, [&](std::vector<NodeIndex> nodes) {
    return filter_sort_limit_nodes(g, std::move(nodes), &conditions, sort, limit);
  }));
  level->operations.push_back(SelectionOperation{std::move(conditions)});
  log_sort(*level, sort);
  return {};
}

Result<void> filter_selection_any(const DirGraph& g, Selection& selection, const std::vector<ConditionMap>& maps,
                                  const SortSpec* sort, std::optional<std::uint64_t> limit) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  SelectionLevel* level = TESSEL_TRY(current_level(selection));
  RegexCache cache;
  for (const ConditionMap& map : maps) compile_map_regexes(map, cache);
  std::vector<NodeConditionTester> testers;
  testers.reserve(maps.size());
  for (const ConditionMap& map : maps) testers.emplace_back(g, map, cache);
  auto passes = [&](NodeIndex n) -> Result<bool> {
    auto node = resolve_fluent_node(g, n);
    if (!node) return false;
    for (NodeConditionTester& tester : testers)
      if (TESSEL_TRY(tester.matches(*node))) return true;
    return false;
  };
  TESSEL_TRY(rewrite_level(g, *level, [&](std::vector<NodeIndex> nodes) -> Result<std::vector<NodeIndex>> {
    std::vector<NodeIndex> kept;
    for (NodeIndex n : nodes)
      if (TESSEL_TRY(passes(n))) kept.push_back(n);
    return filter_sort_limit_nodes(g, std::move(kept), nullptr, sort, limit);
  }));
  level->operations.push_back(SelectionOperation{std::string("filter_any")});
  log_sort(*level, sort);
  return {};
}

bool node_is_orphan(const DirGraph& g, NodeIndex n, const DateContext* date) {
  return !has_valid_edge(g, n, storage::Direction::Outgoing, date, std::nullopt) &&
         !has_valid_edge(g, n, storage::Direction::Incoming, date, std::nullopt);
}

Result<void> filter_orphans(const DirGraph& g, Selection& selection, bool include_orphans, const SortSpec* sort,
                            std::optional<std::uint64_t> limit, const DateContext* date) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  SelectionLevel* level = TESSEL_TRY(current_level(selection));
  const bool fresh = level->groups.empty() && !level->applied;
  const bool filtered = date != nullptr && date->filter != nullptr;
  TESSEL_TRY(rewrite_level(g, *level, [&](std::vector<NodeIndex> nodes) {
    std::erase_if(nodes, [&](NodeIndex n) {
      // Nodes taken from the whole graph must themselves be valid.
      if (fresh && filtered && !date->node_valid(n)) return true;
      return node_is_orphan(g, n, date) != include_orphans;
    });
    return filter_sort_limit_nodes(g, std::move(nodes), nullptr, sort, limit);
  }));
  level->operations.push_back(SelectionOperation{
      std::string(include_orphans ? "filter_orphans(include=true)" : "filter_orphans(include=false)")});
  log_sort(*level, sort);
  if (date != nullptr && date->deferred_refusal) return GraphError::argument(*date->deferred_refusal);
  return {};
}

Result<void> filter_connected(const DirGraph& g, Selection& selection, std::string_view connection_type,
                              ConnectionDirection direction, const DateContext* date) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  SelectionLevel* level = TESSEL_TRY(current_level(selection));
  const InternedKey key = name_key(connection_type);
  auto passes = [&](NodeIndex n) {
    if (direction != ConnectionDirection::Incoming && has_valid_edge(g, n, storage::Direction::Outgoing, date, key))
      return true;
    return direction != ConnectionDirection::Outgoing && has_valid_edge(g, n, storage::Direction::Incoming, date, key);
  };
  TESSEL_TRY(rewrite_level(g, *level, [&](std::vector<NodeIndex> nodes) -> Result<std::vector<NodeIndex>> {
    std::erase_if(nodes, [&](NodeIndex n) { return !passes(n); });
    return nodes;
  }));
  level->operations.push_back(SelectionOperation{"has_connection(" + std::string(connection_type) + ")"});
  if (date != nullptr && date->deferred_refusal) return GraphError::argument(*date->deferred_refusal);
  return {};
}

Result<void> sort_selection(const DirGraph& g, Selection& selection, const SortSpec& spec) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  SelectionLevel* level = TESSEL_TRY(current_level(selection));
  TESSEL_TRY(
      rewrite_level(g, *level, [&](std::vector<NodeIndex> nodes) { return sort_nodes_by_spec(g, nodes, spec); }));
  level->operations.push_back(SelectionOperation{spec});
  return {};
}

Result<void> limit_selection(const DirGraph& g, Selection& selection, std::uint64_t n) {
  SelectionLevel* level = TESSEL_TRY(current_level(selection));
  return rewrite_level(g, *level, [&](std::vector<NodeIndex> nodes) -> Result<std::vector<NodeIndex>> {
    if (nodes.size() > n) nodes.resize(n);
    return nodes;
  });
}

Result<void> offset_selection(const DirGraph& g, Selection& selection, std::uint64_t n) {
  SelectionLevel* level = TESSEL_TRY(current_level(selection));
  return rewrite_level(g, *level, [&](std::vector<NodeIndex> nodes) -> Result<std::vector<NodeIndex>> {
    if (nodes.size() <= n) return std::vector<NodeIndex>{};
    nodes.erase(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(n));
    return nodes;
  });
}

// ---- valid time ----

namespace {

using temporal::TemporalConfig;

// One declared node label with the readers of its bounds.
struct DeclaredValidityLabel {
  InternedKey label;
  temporal::NodeBoundReader from;
  temporal::NodeBoundReader to;
  const TemporalConfig* config;
};

bool validity_bounds_hold(const Value& from, const Value& to, const TemporalConfig& config, const ValidDays& days) {
  const temporal::ValidInstant start{days.start, std::nullopt};
  if (!days.range) return temporal::interval_holds(from, to, config, start);
  return temporal::interval_overlaps(from, to, config, start, temporal::ValidInstant{days.end, std::nullopt});
}

std::string primary_type_name(const DirGraph& g, NodeIndex n) {
  auto key = storage::backend_node_type(g.backend, n);
  if (!key) return {};
  auto name = resolve_key(*g.interner, *key);
  return name.ok() ? std::string(*name) : std::string();
}

std::optional<std::string_view> ambiguous_relationship_type(const DirGraph& g, std::optional<std::string_view> only) {
  for (const auto& [type, configs] : g.validity.edge_configs) {
    if (only && *only != type) continue;
    const auto unkeyed = std::count_if(configs.begin(), configs.end(),
                                       [](const TemporalConfig& c) { return !c.source_type.has_value(); });
    if (unkeyed >= 2) return type;
  }
  return std::nullopt;
}

// What a guard evaluated at some days leaves to the filters: the mask of
// the targets an endpoint index answers (null when they hide nothing, or
// when the days are a range, which no index answers) and those targets.
struct FluentMasks {
  std::shared_ptr<const temporal::ValidTimeMask> mask;
  std::vector<temporal::DeclarationTarget> indexed;
  // False when the mask was cut for more targets than the guard's: a
  // cleared bit is then checked against the element's own bounds.
  bool exact = true;

  bool answers(const temporal::DeclarationTarget& target) const {
    return std::find(indexed.begin(), indexed.end(), target) != indexed.end();
  }
};

temporal::ValidTimeEvaluation evaluation_of(const ValidDays& days) {
  const temporal::ValidInstant start{days.start, std::nullopt};
  if (!days.range) return start;
  return temporal::ValidRange{start, temporal::ValidInstant{days.end, std::nullopt}};
}

FluentMasks fluent_masks(const DirGraph& g, const std::vector<temporal::GuardTarget>& guard, const ValidDays& days) {
  FluentMasks out;
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  auto masks = temporal::guard_masks(g, guard, evaluation_of(days));
  // A mask that cannot be made leaves every element to its own test.
  if (!masks.ok()) return out;
  out.mask = masks->result.mask;
  out.indexed = masks->result.indexed;
  out.exact = masks->exact_mask;
  return out;
}

// The filter of a context over the graph's declarations: the elements of
// the targets an endpoint index answers by their mask bit, the others by
// their bounds.
std::shared_ptr<const ValidityFilter> declared_validity_filter(const DirGraph& g, const ValidDays& days) {
  const auto masks =
      std::make_shared<const FluentMasks>(fluent_masks(g, temporal::declarations_guard(g.validity), days));
  struct Label {
    DeclaredValidityLabel bounds;
    bool indexed = false;
  };
  auto labels = std::make_shared<std::vector<Label>>();
  for (const auto& [label, config] : g.validity.node_configs)
    labels->push_back({{name_key(label), temporal::NodeBoundReader(config.valid_from),
                        temporal::NodeBoundReader(config.valid_to), &config},
                       masks->answers(temporal::DeclarationTarget{false, label, std::nullopt})});
  auto filter = std::make_shared<ValidityFilter>();
  const DirGraph* graph = &g;
  if (!labels->empty()) {
    filter->node_valid = [graph, labels, masks, days](NodeIndex n) {
      // Every declared label the node carries must hold it.
      const bool cleared = masks->mask && !masks->mask->node_visible(n);
      if (cleared && masks->exact) return false;
      for (const Label& d : *labels) {
        if (d.indexed && !cleared) continue;
        if (!node_has_label(*graph, n, d.bounds.label)) continue;
        if (!validity_bounds_hold(d.bounds.from.read(*graph, n), d.bounds.to.read(*graph, n), *d.bounds.config, days))
          return false;
      }
      return true;
    };
  }
  if (!g.validity.edge_configs.empty()) {
    filter->edge_valid = [graph, masks, days](EdgeIndex e) {
      const storage::EdgeRecord* record = storage::backend_edge_record(graph->backend, e);
      if (record == nullptr) return true;
      auto type = resolve_key(*graph->interner, record->connection_type);
      if (!type.ok() || !graph->validity.edge_configs.contains(std::string(*type))) return true;
      std::string source_type;
      if (auto ends = storage::edge_endpoints_by_index(graph->backend, e))
        source_type = primary_type_name(*graph, ends->first);
      const TemporalConfig* config = temporal::governing_edge_config(graph->validity, std::string(*type), source_type);
      if (config == nullptr) return true;
      if (masks->answers(temporal::DeclarationTarget{true, std::string(*type), config->source_type})) {
        const bool cleared = masks->mask && !masks->mask->rel_visible(e);
        if (!cleared) return true;
        if (masks->exact) return false;
      }
      const Value from =
          storage::backend_edge_property(graph->backend, e, name_key(config->valid_from)).value_or(Value());
      const Value to = storage::backend_edge_property(graph->backend, e, name_key(config->valid_to)).value_or(Value());
      return validity_bounds_hold(from, to, *config, days);
    };
  }
  return filter;
}

// Whether any node of `type` in the level, or the type's recorded
// properties, has the property.
bool type_has_named_property(const DirGraph& g, const std::string& type, const std::string& property,
                             const std::vector<NodeIndex>& nodes) {
  // Every node has its id and its title.
  if (property == "id" || property == "title") return true;
  if (auto it = g.node_type_metadata->find(type); it != g.node_type_metadata->end() && it->second.contains(property))
    return true;
  const InternedKey key = name_key(property);
  return std::any_of(nodes.begin(), nodes.end(),
                     [&](NodeIndex n) { return storage::node_property_by_index(g.backend, n, key).has_value(); });
}

// The bounds one node type is read with.
struct TypeValidityBounds {
  temporal::NodeBoundReader from;
  temporal::NodeBoundReader to;
  TemporalConfig config;
};

}  // namespace

Date utc_today() {
  const auto now = std::chrono::system_clock::now();
  const auto days = std::chrono::floor<std::chrono::days>(now).time_since_epoch().count();
  return Date{static_cast<std::int32_t>(days)};
}

Date period_end(Date date, DatePrecision precision) {
  const CivilDate civil = civil_from_date(date);
  switch (precision) {
    case DatePrecision::Year: return make_date(civil.year, 12, 31).value_or(date);
    case DatePrecision::Month:
      return make_date(civil.year, civil.month, days_in_month(civil.year, civil.month)).value_or(date);
    case DatePrecision::Day: break;
  }
  return date;
}

std::optional<ValidDays> context_days(const DirGraph& g, const FluentDateContext& context) {
  using Kind = FluentDateContext::Kind;
  switch (context.kind) {
    case Kind::At: return ValidDays{context.start, context.start, false};
    case Kind::During: return ValidDays{context.start, context.end, true};
    case Kind::AllTime: return std::nullopt;
    case Kind::Unset: break;
  }
  if (g.valid_time_default_all) return std::nullopt;
  const Date day = g.valid_time_default ? g.valid_time_default->date : utc_today();
  return ValidDays{day, day, false};
}

ValidDays valid_at_days(const DirGraph& g, const FluentDateContext& context) {
  if (context.kind == FluentDateContext::Kind::AllTime) {
    const Date today = utc_today();
    return ValidDays{today, today, false};
  }
  if (auto days = context_days(g, context)) return *days;
  const Date today = utc_today();
  return ValidDays{today, today, false};
}

MessageOr<DateContext> active_date_context(const DirGraph& g, const FluentDateContext& context,
                                           std::optional<std::string_view> connection_type, std::string_view label) {
  if (g.validity.empty()) return DateContext{};
  auto days = context_days(g, context);
  if (!days) return DateContext{};
  if (auto type = ambiguous_relationship_type(g, connection_type))
    return fail_text(temporal::ambiguous_declarations_message(*type, temporal::kFluentDateContext));
  (void)label;
  DateContext out;
  out.filter = declared_validity_filter(g, *days);
  return out;
}

MessageOr<DateContext> select_date_context(const DirGraph& g, const FluentDateContext& context) {
  if (g.validity.node_configs.empty()) return DateContext{};
  auto days = context_days(g, context);
  if (!days) return DateContext{};
  DateContext out;
  out.filter = declared_validity_filter(g, *days);
  return out;
}

MessageOr<void> filter_valid_days(const DirGraph& g, Selection& selection, std::string_view method,
                                  const ValidDays& days, const std::optional<std::string>& from_field,
                                  const std::optional<std::string>& to_field) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  if (selection.levels.empty()) return {};
  SelectionLevel& level = selection.levels.back();
  // The distinct node types of the level and their nodes.
  std::map<std::string, std::vector<NodeIndex>> by_type;
  for (const SelectionGroup& group : level.groups.entries())
    for (NodeIndex n : group.nodes) by_type[primary_type_name(g, n)].push_back(n);
  std::map<std::string, TypeValidityBounds> bounds;
  std::vector<temporal::GuardTarget> guard;
  bool all_declared = true;
  for (const auto& [type, nodes] : by_type) {
    auto declared = g.validity.node_configs.find(type);
    const TemporalConfig* config = declared == g.validity.node_configs.end() ? nullptr : &declared->second;
    const std::string from = from_field.value_or(config ? config->valid_from : std::string("valid_from"));
    const std::string to = to_field.value_or(config ? config->valid_to : std::string("valid_to"));
    if (config == nullptr && !from_field && !to_field &&
        !(type_has_named_property(g, type, from, nodes) || type_has_named_property(g, type, to, nodes))) {
      return fail_text(fmt::format(
          "{}(): node type '{}' has no declared validity interval and no '{}' / '{}' properties, so there are no "
          "bounds to read. Declare one \u2014 set_temporal('{}', 'valid_from', 'valid_to') \u2014 or name the "
          "bounds with date_from_field= and date_to_field=",
          method, type, from, to, type));
    }
    for (const auto& [named, given] :
         {std::pair{&from, from_field.has_value()}, std::pair{&to, to_field.has_value()}}) {
      if (given && !type_has_named_property(g, type, *named, nodes))
        return fail_text(fmt::format(
            "{}(): property '{}' does not exist on node type '{}' \u2014 no element of that type has it \u2014 so it "
            "cannot bound an interval. Check the property name",
            method, *named, type));
    }
    TemporalConfig used{from, to, temporal::Convention::Closed, std::nullopt, std::nullopt};
    const bool declared_bounds = config != nullptr && config->valid_from == from && config->valid_to == to;
    if (declared_bounds) used = *config;
    all_declared = all_declared && declared_bounds;
    guard.push_back(temporal::GuardTarget{temporal::DeclarationTarget{false, type, std::nullopt}, used.valid_from,
                                          used.valid_to, used.convention});
    bounds.emplace(type,
                   TypeValidityBounds{temporal::NodeBoundReader(from), temporal::NodeBoundReader(to), std::move(used)});
  }
  // Under their declared bounds the types' endpoint indexes answer a day
  // through a mask; a node whose bit is set holds under its own type's
  // bounds, and only a hidden one (which another label of the node may have
  // hidden) reads its bounds. Named bounds or a range read every node's.
  FluentMasks masks;
  if (all_declared) masks = fluent_masks(g, guard, days);
  for (SelectionGroup& group : level.groups.entries_mut()) {
    std::erase_if(group.nodes, [&](NodeIndex n) {
      const std::string type = primary_type_name(g, n);
      if (masks.mask && masks.answers(temporal::DeclarationTarget{false, type, std::nullopt}) &&
          masks.mask->node_visible(n))
        return false;
      if (!masks.mask && masks.answers(temporal::DeclarationTarget{false, type, std::nullopt})) return false;
      const TypeValidityBounds& b = bounds.at(type);
      return !validity_bounds_hold(b.from.read(g, n), b.to.read(g, n), b.config, days);
    });
  }
  level.applied = true;
  return {};
}

Result<void> filter_level_by_date_context(Selection& selection, const DateContext& context) {
  if (context.empty() || selection.levels.empty()) return {};
  for (SelectionGroup& group : selection.levels.back().groups.entries_mut())
    std::erase_if(group.nodes, [&](NodeIndex n) { return !context.node_valid(n); });
  if (context.deferred_refusal) return GraphError::argument(*context.deferred_refusal);
  if (context.filter != nullptr && context.filter->refusal)
    if (auto refusal = context.filter->refusal()) return GraphError::argument(*refusal);
  return {};
}

}  // namespace tessel::fluent
