/*
 * Narrows, orders and cuts the last level of a selection, and builds the validity filters that tie
 * such steps to a day or a range. Filter, sort, limit and offset steps pass through rewrite_level,
 * which works group by group, drops groups left empty and marks the level applied; that mark
 * separates a level emptied by a step from a fresh one, which stands for the whole graph. Dated
 * steps take a FluentFilter that must be built beforehand: context and declarations become
 * targets, targets are answered by an index mask where one can be made, and the rest by reading
 * bounds. Such a filter keeps a pointer to its graph, so the graph must outlive it.
 */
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

// The pointer leads into selection.levels and holds only while that vector is not resized, so
// steps change the level in place and add no level while using it. A selection without levels
// gives an argument error.
Result<SelectionLevel*> current_level(Selection& selection) {
  if (selection.levels.empty()) return GraphError::argument(std::string(kNoLevel));
  return &selection.levels.back();
}

// Runs `step` on each group's list (or, on a fresh level, on every live node
// for the root group) and writes the non-empty results back in group order.
template <class Step>
Result<void> rewrite_level(const DirGraph& g, SelectionLevel& level, Step&& step) {
  // Groups are gathered in a new container, so a parent whose nodes all fall out leaves no entry.
  // With groups of 3 and 2 nodes and a step that rejects the whole second group, one group
  // remains.
  LevelGroups out;
  // There are three cases: existing groups are stepped through, a fresh level starts from all live
  // nodes, and an applied level without groups runs no step and stays empty. Without the applied
  // test, a filter after one that matched nothing would start again from the whole graph.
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

// A null sort logs nothing, so callers can pass their optional sort straight on. The entry is
// added after the one for the filter, which matches the order in which the two took effect.
void log_sort(SelectionLevel& level, const SortSpec* sort) {
  if (sort != nullptr) level.operations.push_back(SelectionOperation{*sort});
}

// Unlike filter_selection, this does not narrow what the level holds: it looks the label up afresh
// and replaces the root group. Groups under other parents are not read.
Result<void> select_including_secondary(const DirGraph& g, Selection& selection, std::string_view node_type,
                                        const SortSpec* sort, std::optional<std::uint64_t> limit) {
  SelectionLevel* level = TESSEL_TRY(current_level(selection));
  std::vector<NodeIndex> kept =
      TESSEL_TRY(filter_sort_limit_nodes(g, node_indices_of_type(g, node_type), nullptr, sort, limit));
  // The root group becomes exactly the label's nodes; an empty result leaves
  // no root group rather than the nodes selected before.
  if (kept.empty()) {
    // Clearing the root list and then dropping empty groups removes the root entry itself.
    // Combined with the applied mark below, the level then reads as filtered down to nothing and
    // not as fresh.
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
Result<void> narrow_to_date(const DirGraph& g, Selection& selection, const FluentFilter& date, const SortSpec* sort,
                            std::optional<std::uint64_t> limit) {
  // The level is taken without a check, so the caller must already have run a step that proved one
  // exists, as select_nodes does.
  SelectionLevel& level = selection.levels.back();
  for (SelectionGroup& group : level.groups.entries_mut())
    std::erase_if(group.nodes, [&](NodeIndex n) { return !date.node_valid(n); });
  // The refusal is reported after the groups have been narrowed, so on this error the selection
  // has already changed.
  if (date.deferred_refusal) return GraphError::argument(*date.deferred_refusal);
  if (sort == nullptr && !limit) return {};
  // Sorting and cutting wait until invalid nodes are gone, so the limit counts valid nodes. For
  // nodes A, B, C with A expired and a limit of 2, the group keeps B and C; cutting first would
  // have left B alone.
  for (SelectionGroup& group : level.groups.entries_mut())
    group.nodes = TESSEL_TRY(filter_sort_limit_nodes(g, std::move(group.nodes), nullptr, sort, limit));
  return {};
}

// Tells whether at least one edge in the given direction counts, and stops at the first that does.
// With a date, both the edge and the node at its far end must be valid; n itself is not tested
// here, which is left to the caller.
bool has_valid_edge(const DirGraph& g, NodeIndex n, storage::Direction dir, const FluentFilter* date,
                    std::optional<InternedKey> type) {
  auto it = storage::backend_edges_directed(g.backend, n, dir);
  while (auto e = it.next()) {
    // An edge without a record has no readable type, so it cannot match a requested one. When no
    // type is asked for, the record is not looked at and such an edge still counts.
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
  // Blocks start at 1 and compare each node with the one before it, so neighbouring blocks join
  // without a gap: for 5000 nodes the first block covers indexes 1 to 4096 and the second starts
  // by comparing 4096 with 4097. Equal neighbours fail, so success also means no duplicates. Lists
  // of zero or one node pass.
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
  // False means that the order is unknown, not that the list is unsorted; the caller then has to
  // check the nodes itself.
  bool known_ascending = false;
};

std::optional<WholeTypeLevel> whole_type_level(const DirGraph& g, const SelectionLevel& level) {
  // A level marked when the type's list was taken into it, with the type
  // index unchanged since, needs no comparison (and is not read).
  if (const std::optional<WholeTypeMark>& mark = level.groups.whole_type(); mark && mark->stamp == g.type_index.stamp())
    return WholeTypeLevel{mark->type, mark->ascending};
  // Without a usable mark, the level is proved equal to a type's list by comparison. The first
  // node's type names the only list that could match, and the sizes are compared before the
  // contents, so a level already narrowed by a filter is turned away without a full pass.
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
  // The type's list may lie in several parts, so `at` holds the offset in the level where the next
  // part must match. With parts of 3 and 2 nodes, the second is compared from position 3. The size
  // check above ensures that the comparison stays inside the level's list.
  for (std::span<const NodeIndex> part : slice->parts()) {
    if (part.empty()) continue;
    if (!std::equal(part.begin(), part.end(), group.nodes.begin() + static_cast<std::ptrdiff_t>(at)))
      return std::nullopt;
    at += part.size();
  }
  return WholeTypeLevel{std::string(*name), false};
}

}  // namespace

// Gives the same outcome as copying the selection and filtering the copy, but when the last level
// is a whole type and an index can offer candidates, that level's node list is not copied. The
// source is left untouched. With no level or no candidates it takes the plain copy, where
// filter_selection reports a missing level.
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
      // Duplicates must go because the list can become the level's nodes directly, and a node
      // offered twice would be selected twice. The sort also serves the binary search below.
      candidates->erase(std::unique(candidates->begin(), candidates->end()), candidates->end());
      std::vector<NodeIndex> picked;
      if (whole->known_ascending) {
        picked = std::move(*candidates);
      } else {
        const std::vector<NodeIndex>& level_nodes = last.groups.entries().front().nodes;
        // In an ascending level the sorted candidates already stand in level order. Otherwise the
        // level is walked and its order kept: for level nodes 7, 3, 9 and candidates 3, 7 the
        // result is 7, 3. This matters when no sort is given, since a limit then cuts by level
        // order.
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
      // The earlier levels are copied as they are and the last is rebuilt, taking over its
      // operation log but not its nodes.
      out.levels.assign(source.levels.begin(), source.levels.end() - 1);
      SelectionLevel& level = out.levels.emplace_back();
      level.operations = last.operations;
      // The full conditions are passed again, so the candidates need not be an exact answer to
      // them. This must come before the conditions are moved into the operation log below.
      std::vector<NodeIndex> kept = TESSEL_TRY(filter_sort_limit_nodes(g, std::move(picked), &conditions, sort, limit));
      // A whole-type level holds just the root group, so the result needs no other parent.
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

// Lists the nodes whose primary type is the label, followed by those that carry it as a secondary
// label. The joined list is neither sorted nor stripped of duplicates here, so it need not ascend
// even when both halves do.
std::vector<NodeIndex> node_indices_of_type(const DirGraph& g, std::string_view label) {
  std::vector<NodeIndex> out;
  if (auto slice = g.type_index.nodes_of_type(label)) out = slice->to_vector();
  if (g.has_secondary_labels) {
    auto it = g.secondary_labels->find(name_key(label));
    if (it != g.secondary_labels->end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

// Counts by the type index alone, so nodes that carry the label as a secondary one are left out
// and the number can be lower than the size of node_indices_of_type. An unknown label counts as 0.
std::uint64_t type_node_count(const DirGraph& g, std::string_view label) {
  auto slice = g.type_index.nodes_of_type(label);
  return slice ? slice->size() : 0;
}

Result<void> select_nodes(const DirGraph& g, Selection& selection, std::string_view node_type, bool include_secondary,
                          const SortSpec* sort, std::optional<std::uint64_t> limit, const FluentFilter* date) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  const bool dated = date != nullptr && !date->empty();
  // With an active date, sort and limit are held back from the selecting step and handed to
  // narrow_to_date. Applied here, the limit could be used up by nodes that the date then removes.
  const SortSpec* step_sort = dated ? nullptr : sort;
  const std::optional<std::uint64_t> step_limit = dated ? std::nullopt : limit;
  if (include_secondary) {
    TESSEL_TRY(select_including_secondary(g, selection, node_type, step_sort, step_limit));
  } else {
    // Plain selection is expressed as an equality condition on "type". It therefore narrows groups
    // that already exist, and on a fresh level it can take the type-index shortcut in
    // filter_selection.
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
  // The shortcut is open to a fresh level alone, because it replaces the groups with the type's
  // whole list. On a level that already has groups, or was emptied by an earlier step, that would
  // bring back nodes already filtered out.
  if (level->groups.empty() && !level->applied) {
    if (const std::string* type = type_shortcut_name(conditions)) {
      // A fresh level takes the type's nodes in type-index order.
      LevelGroups out;
      if (sort == nullptr && !limit) {
        // The whole list, shared with the type index rather than copied: a
        // filter that takes index candidates never reads it node by node.
        std::optional<indexes::TypeBucket> shared = g.type_index.shared_bucket(*type);
        // An empty or unknown type adds no group. The level is still marked applied below, so a
        // later step finds nothing and not the whole graph.
        if (shared && shared->size() > 0) {
          // The flag is read before the bucket is moved into the call, since the bucket must not
          // be read once moved from. The stamp stored beside it lets whole_type_level notice later
          // that the type index has changed.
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
  // The conditions are moved into the log after the rewrite, because the step above reads them
  // through a pointer for each group.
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
  // All patterns are compiled into one cache before the testers are built on it, and the testers
  // are made once for the call and not once per node.
  for (const ConditionMap& map : maps) compile_map_regexes(map, cache);
  std::vector<NodeConditionTester> testers;
  testers.reserve(maps.size());
  for (const ConditionMap& map : maps) testers.emplace_back(g, map, cache);
  // A node passes as soon as one map's tester matches, and a node that cannot be resolved is
  // dropped. With an empty list of maps there is no tester to match, so the level ends up empty.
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
    // The conditions are null here because the nodes have already been tested; this call just
    // sorts and cuts. Doing so after the test makes the limit count matching nodes.
    return filter_sort_limit_nodes(g, std::move(kept), nullptr, sort, limit);
  }));
  level->operations.push_back(SelectionOperation{std::string("filter_any")});
  log_sort(*level, sort);
  return {};
}

// A node is an orphan when no edge counts in either direction. Under a date, edges that are not
// valid or that lead to an invalid node do not count, so a node whose single edge has expired is
// an orphan on that day.
bool node_is_orphan(const DirGraph& g, NodeIndex n, const FluentFilter* date) {
  return !has_valid_edge(g, n, storage::Direction::Outgoing, date, std::nullopt) &&
         !has_valid_edge(g, n, storage::Direction::Incoming, date, std::nullopt);
}

Result<void> filter_orphans(const DirGraph& g, Selection& selection, bool include_orphans, const SortSpec* sort,
                            std::optional<std::uint64_t> limit, const FluentFilter* date) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  SelectionLevel* level = TESSEL_TRY(current_level(selection));
  // This must be read before rewrite_level runs, since that call marks the level applied.
  const bool fresh = level->groups.empty() && !level->applied;
  const bool filtered = date != nullptr && date->filter != nullptr;
  TESSEL_TRY(rewrite_level(g, *level, [&](std::vector<NodeIndex> nodes) {
    std::erase_if(nodes, [&](NodeIndex n) {
      // Nodes taken from the whole graph must themselves be valid.
      if (fresh && filtered && !date->node_valid(n)) return true;
      // The comparison removes whichever side is unwanted. With include_orphans true, an orphan
      // gives true != true and stays, while a connected node gives false != true and goes; with
      // false, the two swap.
      return node_is_orphan(g, n, date) != include_orphans;
    });
    return filter_sort_limit_nodes(g, std::move(nodes), nullptr, sort, limit);
  }));
  level->operations.push_back(SelectionOperation{
      std::string(include_orphans ? "filter_orphans(include=true)" : "filter_orphans(include=false)")});
  log_sort(*level, sort);
  // A deferred refusal surfaces after the level has been rewritten and logged, so an error here
  // does not mean that the selection is unchanged.
  if (date != nullptr && date->deferred_refusal) return GraphError::argument(*date->deferred_refusal);
  return {};
}

Result<void> filter_connected(const DirGraph& g, Selection& selection, std::string_view connection_type,
                              ConnectionDirection direction, const FluentFilter* date) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  SelectionLevel* level = TESSEL_TRY(current_level(selection));
  const InternedKey key = name_key(connection_type);
  // A direction that is neither Incoming nor Outgoing tries both sides, outgoing first, and one
  // matching edge on either side is enough. A fixed direction skips the other side's edges
  // altogether.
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

// Each group is ordered on its own and nodes do not move between parents. On a fresh level, this
// sorts all live nodes of the graph into a root group.
Result<void> sort_selection(const DirGraph& g, Selection& selection, const SortSpec& spec) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  SelectionLevel* level = TESSEL_TRY(current_level(selection));
  TESSEL_TRY(
      rewrite_level(g, *level, [&](std::vector<NodeIndex> nodes) { return sort_nodes_by_spec(g, nodes, spec); }));
  level->operations.push_back(SelectionOperation{spec});
  return {};
}

// The limit holds per group and not for the level: with a limit of 2, groups of 5 and 1 nodes
// become 2 and 1. A limit of 0 empties the groups, which rewrite_level then drops.
Result<void> limit_selection(const DirGraph& g, Selection& selection, std::uint64_t n) {
  SelectionLevel* level = TESSEL_TRY(current_level(selection));
  return rewrite_level(g, *level, [&](std::vector<NodeIndex> nodes) -> Result<std::vector<NodeIndex>> {
    if (nodes.size() > n) nodes.resize(n);
    return nodes;
  });
}

// Skips the first n nodes of each group, so its order relative to limit_selection matters:
// skipping 10 and then keeping 10 gives a second page, while keeping 10 and then skipping 10 gives
// nothing.
Result<void> offset_selection(const DirGraph& g, Selection& selection, std::uint64_t n) {
  SelectionLevel* level = TESSEL_TRY(current_level(selection));
  return rewrite_level(g, *level, [&](std::vector<NodeIndex> nodes) -> Result<std::vector<NodeIndex>> {
    // Groups of n nodes or fewer are handled first, because the erase below needs begin() + n to
    // lie within the list. With n = 3, a group of 3 vanishes and a group of 5 keeps its last 2.
    if (nodes.size() <= n) return std::vector<NodeIndex>{};
    nodes.erase(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(n));
    return nodes;
  });
}

// ---- valid time ----

namespace {

using temporal::GuardTarget;
using temporal::TemporalConfig;

// Puts a guard target back into the form of a declaration, so bounds read by hand are judged by
// the same convention as the target itself. The source type comes from the target's key.
TemporalConfig target_config(const GuardTarget& t) {
  return TemporalConfig{t.valid_from, t.valid_to, t.convention, t.key.source_type, std::nullopt};
}

// The single place where bounds are judged against a specification: for a day the interval must
// hold at it, for a range it is enough that the two overlap. Node and edge tests both end here.
bool validity_bounds_hold(const Value& from, const Value& to, const TemporalConfig& config,
                          const FluentValidTime& spec) {
  const temporal::ValidInstant start{spec.start, std::nullopt};
  if (spec.kind == FluentValidTime::Kind::At) return temporal::interval_holds(from, to, config, start);
  return temporal::interval_overlaps(from, to, config, start, temporal::ValidInstant{spec.end, std::nullopt});
}

// A node whose type cannot be read or resolved yields an empty name and no error, so callers go on
// and look that name up like any other.
std::string primary_type_name(const DirGraph& g, NodeIndex n) {
  auto key = storage::backend_node_type(g.backend, n);
  if (!key) return {};
  auto name = resolve_key(*g.interner, *key);
  return name.ok() ? std::string(*name) : std::string();
}

// What a guard evaluated under a specification leaves to the filters: the
// mask of the targets an endpoint index answers (null when they hide
// nothing, or for a range, which no index answers) and those targets.
struct FluentMasks {
  // In a default-built value the mask is null and no target is indexed, which sends every target
  // to its own bounds. That is the state fluent_masks returns when masks cannot be made.
  std::shared_ptr<const temporal::ValidTimeMask> mask;
  std::vector<temporal::DeclarationTarget> indexed;
  // Nothing falls back and no indexed target hides anything.
  bool all_visible = false;
  // False when the mask was cut for more targets than the guard's: a
  // cleared bit is then checked against the element's own bounds.
  bool exact = true;

  bool answers(const temporal::DeclarationTarget& target) const {
    return std::find(indexed.begin(), indexed.end(), target) != indexed.end();
  }
};

temporal::ValidTimeEvaluation evaluation_of(const FluentValidTime& spec) {
  const temporal::ValidInstant start{spec.start, std::nullopt};
  if (spec.kind == FluentValidTime::Kind::At) return start;
  return temporal::ValidRange{start, temporal::ValidInstant{spec.end, std::nullopt}};
}

FluentMasks fluent_masks(const DirGraph& g, const std::vector<GuardTarget>& guard, const FluentValidTime& spec) {
  FluentMasks out;
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  auto masks = temporal::guard_masks(g, guard, evaluation_of(spec));
  // A mask that cannot be made leaves every element to its own test.
  if (!masks.ok()) return out;
  out.mask = masks->result.mask;
  out.indexed = masks->result.indexed;
  out.all_visible = masks->result.all_visible;
  out.exact = masks->exact_mask;
  return out;
}

// One node target of a filter with the readers of its bounds.
struct NodeTargetBounds {
  std::string type;
  // The interned form of the type name, kept so that testing a node compares keys and does not
  // have to look up the name each time.
  InternedKey label;
  temporal::NodeBoundReader from;
  temporal::NodeBoundReader to;
  TemporalConfig config;
  // Set when the mask answers for this target. A node whose bit is not cleared then needs no read
  // of these bounds.
  bool indexed = false;
};

// The validity filter over the targets: the elements of the targets the
// masks answer by their bit, the others by their bounds. With `own_type`, a
// node is tested under its own type's target only, else under every target
// label it carries; a node the mask hides (which a target of another of its
// labels may have hidden) is tested again under its own bounds, unless the
// mask was cut for exactly these targets and every carried label counts.
FluentFilter fluent_filter_of(const DirGraph& g, const std::vector<GuardTarget>& targets, FluentMasks masks_in,
                              const FluentValidTime& spec, bool own_type, std::string_view label) {
  FluentFilter out;
  out.label = std::string(label);
  if (targets.empty()) return out;
  // The masks and both target lists are held by shared pointers because the closures below outlive
  // this call and may be copied with the filter.
  const auto masks = std::make_shared<const FluentMasks>(std::move(masks_in));
  auto nodes = std::make_shared<std::vector<NodeTargetBounds>>();
  auto edges = std::make_shared<std::vector<GuardTarget>>();
  for (const GuardTarget& t : targets) {
    if (t.key.relationship) {
      edges->push_back(t);
      continue;
    }
    nodes->push_back({t.key.name, name_key(t.key.name), temporal::NodeBoundReader(t.valid_from),
                      temporal::NodeBoundReader(t.valid_to), target_config(t), masks->answers(t.key)});
  }
  auto filter = std::make_shared<ValidityFilter>();
  // The closures keep this plain pointer, so the filter may be used only while the graph is alive.
  // They also read the graph when called, not when built.
  const DirGraph* graph = &g;
  // Each test is set only when there is a target of its kind, so a guard over relationships alone
  // leaves node_valid unset, and the reverse.
  if (!nodes->empty()) {
    filter->node_valid = [graph, nodes, masks, spec, own_type](NodeIndex n) {
      // With no mask nothing is cleared, which fits its meaning: the indexed targets hide nothing.
      const bool cleared = masks->mask && !masks->mask->node_visible(n);
      if (cleared && masks->exact && !own_type) return false;
      std::optional<InternedKey> type;
      if (own_type) type = storage::backend_node_type(graph->backend, n);
      // A node must hold under each target that applies to it. Take a node of type A that also
      // carries B, where B has expired and cleared its bit: tested by labels, A holds, B fails and
      // the node is hidden; with own_type, B is skipped and the node stays visible.
      for (const NodeTargetBounds& d : *nodes) {
        if (d.indexed && !cleared) continue;
        if (own_type ? (!type || *type != d.label) : !node_has_label(*graph, n, d.label)) continue;
        if (!validity_bounds_hold(d.from.read(*graph, n), d.to.read(*graph, n), d.config, spec)) return false;
      }
      return true;
    };
  }
  if (!edges->empty()) {
    filter->edge_valid = [graph, edges, masks, spec](EdgeIndex e) {
      const storage::EdgeRecord* record = storage::backend_edge_record(graph->backend, e);
      if (record == nullptr) return true;
      auto type = resolve_key(*graph->interner, record->connection_type);
      if (!type.ok()) return true;
      const std::string type_name(*type);
      // Edges of a type without a target pass here, before the costlier lookup of their source
      // node and its type.
      if (std::none_of(edges->begin(), edges->end(), [&](const GuardTarget& t) { return t.key.name == type_name; }))
        return true;
      std::string source_type;
      if (auto ends = storage::edge_endpoints_by_index(graph->backend, e))
        source_type = primary_type_name(*graph, ends->first);
      // One relationship type can have several declarations, told apart by the type of the source
      // node. The governing one is picked for this edge, and the edge is tested only if that
      // declaration is among the filter's targets; otherwise it passes.
      const TemporalConfig* config = temporal::governing_edge_config(graph->validity, type_name, source_type);
      if (config == nullptr) return true;
      const temporal::DeclarationTarget key{true, type_name, config->source_type};
      auto target = std::find_if(edges->begin(), edges->end(), [&](const GuardTarget& t) { return t.key == key; });
      if (target == edges->end()) return true;
      // A bit that is not cleared settles the edge as valid. A cleared one settles it as invalid
      // if the mask was cut for exactly these targets; if not, the edge's own bounds decide below.
      if (masks->answers(key)) {
        const bool cleared = masks->mask && !masks->mask->rel_visible(e);
        if (!cleared) return true;
        if (masks->exact) return false;
      }
      const TemporalConfig used = target_config(*target);
      // A missing bound is passed on as a default Value and not rejected here, so the interval
      // test decides what an absent start or end means.
      const Value from = storage::backend_edge_property(graph->backend, e, name_key(used.valid_from)).value_or(Value());
      const Value to = storage::backend_edge_property(graph->backend, e, name_key(used.valid_to)).value_or(Value());
      return validity_bounds_hold(from, to, used, spec);
    };
  }
  out.filter = std::move(filter);
  return out;
}

// The filter made from the targets' masks, none when they hide nothing.
FluentFilter masked_fluent_filter(const DirGraph& g, const std::vector<GuardTarget>& targets,
                                  const FluentValidTime& spec, bool own_type, std::string_view label) {
  if (targets.empty()) return FluentFilter{nullptr, std::nullopt, std::nullopt, std::string(label)};
  FluentMasks masks = fluent_masks(g, targets, spec);
  // Both early returns give a filter without a validity test, so steps that check for a null
  // filter, such as has_valid_edge, skip the per-element work entirely.
  if (masks.all_visible) return FluentFilter{nullptr, std::nullopt, std::nullopt, std::string(label)};
  return fluent_filter_of(g, targets, std::move(masks), spec, own_type, label);
}

// The specification a handle's context stands for; none for every version.
std::optional<FluentValidTime> context_valid_time(const DirGraph& g, const DateContext& context) {
  using Kind = DateContext::Kind;
  switch (context.kind) {
    case Kind::At: return FluentValidTime::at(context.start);
    case Kind::During: return FluentValidTime::during(context.start, context.end);
    case Kind::All: return std::nullopt;
    case Kind::Unset: break;
  }
  // Reached when the handle sets no context. The graph's defaults then decide in this order: every
  // version if so configured, else the default day, else today in UTC.
  if (g.valid_time_default_all) return std::nullopt;
  return FluentValidTime::at(g.valid_time_default ? g.valid_time_default->date : utc_today());
}

// Whether any node of `type` in the level, or the type's recorded
// properties, has the property.
bool type_has_named_property(const DirGraph& g, const std::string& type, const std::string& property,
                             const std::vector<NodeIndex>& nodes) {
  // Every node has its id and its title.
  if (property == "id" || property == "title") return true;
  // The recorded properties are asked before the nodes, since one lookup can spare a read of every
  // node in the list. The scan is still needed for a property that the record does not list, and
  // it finds nothing when the list is empty.
  if (auto it = g.node_type_metadata->find(type); it != g.node_type_metadata->end() && it->second.contains(property))
    return true;
  const InternedKey key = name_key(property);
  return std::any_of(nodes.begin(), nodes.end(),
                     [&](NodeIndex n) { return storage::node_property_by_index(g.backend, n, key).has_value(); });
}

}  // namespace

Date utc_today() {
  const auto now = std::chrono::system_clock::now();
  // Rounding is downward to whole days since the Unix epoch: 36 hours after it gives 1. Since
  // system_clock counts in UTC, the day changes at UTC midnight whatever the local zone.
  const auto days = std::chrono::floor<std::chrono::days>(now).time_since_epoch().count();
  return Date{static_cast<std::int32_t>(days)};
}

// Widens a date given as a year or a month to the last day of that period: a February date at
// month precision becomes the 28th, or the 29th in a leap year. Day precision returns the date
// itself, as does a period end that make_date cannot build.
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

MessageOr<std::vector<GuardTarget>> build_fluent_targets(const DirGraph& g, std::vector<std::string> type_names,
                                                         std::string_view context_text) {
  // Names given twice would yield the same target twice. Sorting also makes the result independent
  // of the caller's order: node targets come first, then relationship targets, each by name.
  std::sort(type_names.begin(), type_names.end());
  type_names.erase(std::unique(type_names.begin(), type_names.end()), type_names.end());
  std::vector<GuardTarget> out;
  for (const std::string& name : type_names) {
    if (auto node = g.validity.node_configs.find(name); node != g.validity.node_configs.end()) {
      const TemporalConfig& c = node->second;
      out.push_back(
          GuardTarget{temporal::DeclarationTarget{false, name, std::nullopt}, c.valid_from, c.valid_to, c.convention});
    }
  }
  for (const std::string& name : type_names) {
    auto edge = g.validity.edge_configs.find(name);
    if (edge == g.validity.edge_configs.end()) continue;
    // Two declarations of one relationship type that both lack a source type cannot be told apart,
    // so the call fails. One such declaration beside others that name a source type is accepted.
    const auto unkeyed = std::count_if(edge->second.begin(), edge->second.end(),
                                       [](const TemporalConfig& c) { return !c.source_type.has_value(); });
    if (unkeyed >= 2) return fail_text(temporal::ambiguous_declarations_message(name, context_text));
    for (const TemporalConfig& c : edge->second)
      out.push_back(
          GuardTarget{temporal::DeclarationTarget{true, name, c.source_type}, c.valid_from, c.valid_to, c.convention});
  }
  return out;
}

// Passes false for own_type, so a node is tested under each target label it carries, secondary
// ones included. fluent_valid_filter makes the other choice.
FluentFilter make_fluent_filter(const DirGraph& g, const std::vector<GuardTarget>& targets,
                                const FluentValidTime& specification, std::string_view label) {
  return masked_fluent_filter(g, targets, specification, false, label);
}

MessageOr<FluentFilter> resolve_date_context(const DirGraph& g, const DateContext& context,
                                             const std::vector<std::string>& type_names, std::string_view label) {
  FluentFilter none{nullptr, std::nullopt, std::nullopt, std::string(label)};
  const std::optional<FluentValidTime> spec = context_valid_time(g, context);
  // A context that stands for every version returns before the targets are built, so ambiguous
  // declarations do not fail a call that would not filter by them.
  if (!spec) return none;
  auto targets = build_fluent_targets(g, type_names, temporal::kFluentDateContext);
  if (!targets.ok()) return std::move(targets).failure();
  return make_fluent_filter(g, *targets, *spec, label);
}

MessageOr<FluentFilter> active_date_context(const DirGraph& g, const DateContext& context,
                                            const std::vector<std::string>& relationship_types,
                                            std::string_view label) {
  if (g.validity.empty()) return FluentFilter{nullptr, std::nullopt, std::nullopt, std::string(label)};
  std::vector<std::string> names;
  // All declared node types take part even when the caller names the relationships, because an
  // edge counts only if the node at its far end is valid too.
  for (const auto& [node_label, config] : g.validity.node_configs) names.push_back(node_label);
  if (relationship_types.empty()) {
    for (const auto& [type, configs] : g.validity.edge_configs) names.push_back(type);
  } else {
    names.insert(names.end(), relationship_types.begin(), relationship_types.end());
  }
  return resolve_date_context(g, context, names, label);
}

MessageOr<FluentFilter> traverse_date_context(const DirGraph& g, const DateContext& context,
                                              const std::string& relationship_type, std::string_view label) {
  if (g.validity.edge_configs.contains(relationship_type))
    return active_date_context(g, context, {relationship_type}, label);
  const std::string& t = relationship_type;
  // The refusal travels inside a successful result with no validity test set. The step that uses
  // the filter reports it, as filter_connected does once it has rewritten the level.
  FluentFilter refusing;
  refusing.deferred_refusal =
      std::string(label) + ": relationship type '" + t +
      "' has no declared validity interval, so there are no bounds to filter by. Declare one \xE2\x80\x94 "
      "set_temporal('" +
      t +
      "', 'valid_from', 'valid_to', convention='half_open') or CALL "
      "db.temporal.declare({relationship: '" +
      t +
      "', from: 'valid_from', to: 'valid_to', convention: "
      "'half_open'}) \xE2\x80\x94 or traverse without a date, or with temporal=False";
  refusing.connection_type = name_key(t);
  refusing.label = std::string(label);
  return refusing;
}

MessageOr<FluentFilter> select_date_context(const DirGraph& g, const DateContext& context, std::string_view type_name,
                                            std::string_view label) {
  // Declarations on relationships cannot hide a selected node, so a graph without node
  // declarations needs no filter here.
  if (g.validity.node_configs.empty()) return FluentFilter{nullptr, std::nullopt, std::nullopt, std::string(label)};
  return resolve_date_context(g, context, {std::string(type_name)}, label);
}

std::optional<std::string> node_valid_in_context(const FluentFilter* filter, const DirGraph& g, Selection& selection) {
  (void)g;
  // A null filter leaves the level as it is, without even the applied mark, whereas an empty
  // filter does set the mark before returning. A result without text means that nothing was
  // refused.
  if (filter == nullptr || selection.levels.empty()) return std::nullopt;
  // The level now holds what the filter kept (nothing, for a fresh one).
  selection.levels.back().applied = true;
  if (filter->empty()) return std::nullopt;
  for (SelectionGroup& group : selection.levels.back().groups.entries_mut())
    std::erase_if(group.nodes, [&](NodeIndex n) { return !filter->node_valid(n); });
  if (filter->deferred_refusal) return filter->deferred_refusal;
  // The filter's own refusal is asked for after the nodes have been tested, and a deferred refusal
  // takes precedence over it.
  if (filter->filter != nullptr && filter->filter->refusal) return filter->filter->refusal();
  return std::nullopt;
}

MessageOr<FluentFilter> fluent_valid_at(const DirGraph& g, const Selection& selection, std::optional<Date> date,
                                        const DateContext& context, const std::optional<std::string>& from_field,
                                        const std::optional<std::string>& to_field) {
  // Today is the starting value and stays when no branch below applies. That includes a context or
  // a graph default of every version: asking for validity at a day needs a day, so these do not
  // switch the filter off as they do in context_valid_time.
  FluentValidTime spec = FluentValidTime::at(utc_today());
  if (date) {
    spec = FluentValidTime::at(*date);
  } else if (context.kind == DateContext::Kind::At) {
    spec = FluentValidTime::at(context.start);
  } else if (context.kind == DateContext::Kind::During) {
    spec = FluentValidTime::during(context.start, context.end);
  } else if (context.kind == DateContext::Kind::Unset && !g.valid_time_default_all && g.valid_time_default) {
    spec = FluentValidTime::at(g.valid_time_default->date);
  }
  return fluent_valid_filter(g, selection, "valid_at", spec, from_field, to_field);
}

MessageOr<FluentFilter> fluent_valid_filter(const DirGraph& g, const Selection& selection, std::string_view method,
                                            const FluentValidTime& specification,
                                            const std::optional<std::string>& from_field,
                                            const std::optional<std::string>& to_field) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  const std::string label(method);
  if (selection.levels.empty()) return FluentFilter{nullptr, std::nullopt, std::nullopt, label};
  const SelectionLevel& level = selection.levels.back();
  // The distinct node types of the level, sorted, and their nodes.
  std::map<std::string, std::vector<NodeIndex>> by_type;
  for (const SelectionGroup& group : level.groups.entries())
    for (NodeIndex n : group.nodes) by_type[primary_type_name(g, n)].push_back(n);
  std::vector<std::string> names;
  for (const auto& [type, nodes] : by_type) names.push_back(type);
  // Only the failure of this call is used, to turn away ambiguous declarations early. The targets
  // that count are built below, once the names of the bounds are settled.
  auto declared_targets = build_fluent_targets(g, names, temporal::kFluentDateContext);
  if (!declared_targets.ok()) return std::move(declared_targets).failure();
  std::vector<GuardTarget> targets;
  bool all_declared = true;
  for (const auto& [type, nodes] : by_type) {
    auto declared = g.validity.node_configs.find(type);
    const TemporalConfig* config = declared == g.validity.node_configs.end() ? nullptr : &declared->second;
    // For each bound the caller's name wins, then the declared one, then the default name. The two
    // are settled separately, so a caller can replace one and keep the declaration's other.
    const std::string from = from_field.value_or(config ? config->valid_from : std::string("valid_from"));
    const std::string to = to_field.value_or(config ? config->valid_to : std::string("valid_to"));
    // When nothing is declared or named, one of the two default properties is enough to go on; an
    // interval open at the other end is still usable. The call fails when the type has neither.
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
    // The declared convention applies only if both settled names match the declaration, even when
    // the caller spelled them out. If a declaration uses 'a' and 'b' and the caller names 'c' for
    // the start, the pair is 'c' and 'b', and it is read as a closed interval.
    const bool declared_bounds = config != nullptr && config->valid_from == from && config->valid_to == to;
    if (declared_bounds) used = *config;
    // A single type with other bounds turns the masks off for the whole level, since the masks
    // answer for declared bounds. A level without nodes leaves this true and yields no targets, so
    // the result filters nothing.
    all_declared = all_declared && declared_bounds;
    targets.push_back(GuardTarget{temporal::DeclarationTarget{false, type, std::nullopt}, used.valid_from,
                                  used.valid_to, used.convention});
  }
  // Under their declared bounds the types' endpoint indexes answer a day
  // through a mask, and each node is tested under its own type's target: a
  // node whose bit is set holds under its type's bounds, and only a hidden
  // one (which another label of the node may have hidden) reads its bounds.
  // Named bounds test every node by the bounds resolved above.
  if (all_declared) return masked_fluent_filter(g, targets, specification, true, label);
  return fluent_filter_of(g, targets, FluentMasks{}, specification, true, label);
}

}  // namespace tessel::fluent
