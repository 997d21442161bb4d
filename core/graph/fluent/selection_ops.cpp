#include "graph/fluent/selection_ops.h"

#include <algorithm>
#include <string>
#include <utility>

#include "graph/fluent/filter_eval.h"
#include "graph/fluent/node_sort.h"
#include "graph/storage/backend/backend_iter.h"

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

}  // namespace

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
  SelectionLevel* level = TESSEL_TRY(current_level(selection));
  if (level->groups.empty() && !level->applied) {
    if (const std::string* type = type_shortcut_name(conditions)) {
      // A fresh level takes the type's nodes in type-index order.
      LevelGroups out;
      if (auto slice = g.type_index.nodes_of_type(*type)) {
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

}  // namespace tessel::fluent
