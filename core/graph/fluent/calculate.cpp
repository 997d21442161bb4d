/*
 * Evaluates an arithmetic expression over one level of a node selection, counts the nodes of a
 * level, and gathers numbers by group for statistics. Both calculation entry points go through
 * compute, which compiles the expression, checks the level and builds the CalcItems;
 * calculate_values hands these out, while store_calculation turns them into property updates. A
 * problem with the whole request ends the call with a failure, whereas a problem with a single
 * node or group stays in that item's error. The two storing functions gather their full update
 * list before passing it to apply_property_updates, so reading is finished when writing starts.
 * numbers_by_group is a separate path that may split its reading over the query pool and then
 * joins the pieces.
 */
#include "graph/fluent/calculate.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

#include <absl/container/flat_hash_map.h>
#include <absl/strings/string_view.h>
#include <fmt/format.h>

#include "datatypes/value_text.h"
#include "graph/fluent/node_reads.h"
#include "graph/fluent/property_updates.h"
#include "graph/fluent/selection_ops.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/column_store/column_key_reader.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::fluent {
namespace {

constexpr std::string_view kNoTraversal = "Connection aggregation requires a traversal (at least 2 selection levels)";

// The title serves as a label for results and error lines, so a title that is not a String gives
// none here instead of being formatted as text.
std::optional<std::string> string_title(const DirGraph& g, NodeIndex n) {
  auto node = resolve_fluent_node(g, n);
  if (!node) return std::nullopt;
  Value title = read_property_value(*node, "title");
  if (const std::string* s = title.as_string()) return *s;
  return std::nullopt;
}

// A String whose whole text reads as a float.
std::optional<double> whole_float(const std::string& text) {
  // An empty text has to be turned away first: strtod would consume nothing, end would equal begin
  // + 0, and the text would pass as the number 0. The front() call further down also needs at
  // least one character.
  if (text.empty()) return std::nullopt;
  const char* begin = text.c_str();
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  // The whole text must be consumed: "12.5" stops at its fourth and last character and gives 12.5,
  // while "12 kg" stops after two characters and gives none. A zero byte inside the text stops
  // strtod early and is rejected the same way.
  if (end != begin + text.size()) return std::nullopt;
  // strtod skips leading white space and reads hexadecimal forms; the
  // decimal syntax does neither.
  const unsigned char first = static_cast<unsigned char>(text.front());
  if (first == ' ' || first == '\t' || first == '\n' || first == '\r') return std::nullopt;
  if (text.find_first_of("xX") != std::string::npos) return std::nullopt;
  return v;
}

// The map of the first relationship from parent to child in adjacency
// order, else from child to parent; none when neither exists.
std::optional<ValueMap> connection_value_map(const DirGraph& g, NodeIndex parent, NodeIndex child) {
  // The order of the pairs is the preference: a relationship from parent to child wins even when
  // one in the other direction also exists. Both directions are walked as outgoing edges of the
  // pair's first node.
  const std::pair<NodeIndex, NodeIndex> ends[] = {{parent, child}, {child, parent}};
  for (const auto& [from, to] : ends) {
    auto it = storage::backend_edges_directed(g.backend, from, storage::Direction::Outgoing);
    while (auto e = it.next()) {
      // Edges without a record are skipped like edges to other nodes, so the search goes on to a
      // later edge that does carry one. Since the first match returns, parallel relationships
      // between the same two nodes contribute one map, not several.
      if (e->target != to || e->record == nullptr) continue;
      ValueMap map;
      for (const auto& [key, value] : e->record->properties) {
        auto name = resolve_key(*g.interner, key);
        if (name.ok()) map.insert_or_assign(std::string(*name), value);
      }
      auto type = resolve_key(*g.interner, e->record->connection_type);
      // Entered after the properties, so the relationship's own type replaces a stored property
      // that happens to be called "connection_type".
      if (type.ok()) map.insert_or_assign("connection_type", Value(std::string(*type)));
      return map;
    }
  }
  return std::nullopt;
}

// Sets either the value or the error of an item, not both. After a failure the value keeps its
// default, which store_calculation still writes. A per-node item passes a single map, a group
// passes one map per node or connection.
void evaluate_into(CalcItem& item, const CalcExpr& tree, std::span<const ValueMap> maps) {
  auto v = evaluate_over_maps(tree, maps);
  if (v.ok()) {
    item.value = std::move(*v);
  } else {
    item.error = v.message();
  }
}

// What compute hands to its two callers. The level is the resolved index, so store_calculation can
// walk the same level again when the caller gave no index, and errors holds one line per failed
// item in item order.
struct Computed {
  std::vector<CalcItem> items;
  std::vector<std::string> errors;  // "Node 'x': Evaluation error: ..."
  std::uint64_t nodes_processed = 0;
  std::uint64_t level = 0;
  bool has_aggregate = false;
};

// Reports a misspelt property before anything is evaluated. The type checked is that of the first
// node in the first group that has nodes; nodes of other types on the level are not looked at.
// Without such a node, without a readable type or without a SchemaNode titled with that type there
// is nothing to compare against, and the check passes.
MessageOr<void> check_schema(const DirGraph& g, const SelectionLevel& level,
                             const std::vector<std::string>& properties) {
  const std::vector<SelectionGroup>& entries = level.groups.entries();
  auto first = std::find_if(entries.begin(), entries.end(), [](const SelectionGroup& e) { return !e.nodes.empty(); });
  if (first == entries.end() || properties.empty()) return {};
  auto node = resolve_fluent_node(g, first->nodes.front());
  if (!node) return {};
  auto type = resolve_key(*g.interner, node->type);
  if (!type.ok()) return {};
  for (NodeIndex s : node_indices_of_type(g, "SchemaNode")) {
    auto schema = resolve_fluent_node(g, s);
    if (!schema) continue;
    const Value title = node_title_value(*schema);
    if (title.as_string() == nullptr || *title.as_string() != *type) continue;
    for (const std::string& name : properties) {
      // These three names are accepted without consulting the schema node, whose own id, type and
      // title describe the schema node itself and not the nodes of the type.
      if (name == "id" || name == "type" || name == "title") continue;
      storage::StoreValue v = read_property(*schema, name);
      // A property counts as declared when the schema node holds a non-null value under its name;
      // the value itself does not matter here.
      if (v.get() != nullptr && !v.get()->is_null()) continue;
      std::string available;
      for (const auto& [key, value] : storage::node_property_pairs(schema->view, *g.interner)) {
        if (!available.empty()) available += ", ";
        available += key;
      }
      return fail_text(
          fmt::format("Property '{}' does not exist on '{}' nodes. Available properties: {}", name, *type, available));
    }
    // The first schema node with a matching title decides; later ones are not consulted.
    return {};
  }
  return {};
}

MessageOr<Computed> compute(const DirGraph& g, const Selection& selection, std::string_view expression,
                            std::optional<std::uint64_t> level_index, bool aggregate_connections) {
  auto compiled = compile_calc_expression(expression);
  if (!compiled.ok()) return std::move(compiled).failure();
  // tree refers into compiled, which therefore has to stay alive until the last item is evaluated.
  const CalcExpr& tree = **compiled;
  std::vector<std::string> properties = collect_expression_properties(tree);
  // std::unique removes only neighbouring duplicates, so the sort has to come first. It also fixes
  // which name a failed schema check reports: with both "b" and "a" undeclared, the message names
  // "a".
  std::sort(properties.begin(), properties.end());
  properties.erase(std::unique(properties.begin(), properties.end()), properties.end());

  // This has to precede the default level below: on an empty selection, size() - 1 would wrap
  // around to a huge unsigned index.
  if (selection.levels.empty())
    return fail_text("No nodes selected. Please apply filters or traversals before calculating.");
  Computed out;
  out.level = level_index.value_or(selection.levels.size() - 1);
  if (out.level >= selection.levels.size()) {
    return fail_text(
        fmt::format("Invalid level index: {}. Selection only has {} levels.", out.level, selection.levels.size()));
  }
  const SelectionLevel& level = selection.levels[out.level];
  out.nodes_processed = level.groups.node_count();
  if (out.nodes_processed == 0) {
    return fail_text(
        fmt::format("No nodes found at level {}. Make sure your filters and traversals return data.", out.level));
  }
  // For connections the names in the expression refer to relationship properties, which the schema
  // of the child nodes does not describe, so the check would reject valid expressions.
  if (!aggregate_connections) {
    auto checked = check_schema(g, level, properties);
    if (!checked.ok()) return std::move(checked).failure();
  }
  out.has_aggregate = expression_has_aggregate(tree);

  const auto group_item = [&](const LevelGroup& group) {
    CalcItem item;
    item.parent = group.parent;
    if (group.parent) item.title = string_title(g, *group.parent);
    return item;
  };
  // The plain case gives one item per listed node. A vacant slot still gets its item, with an
  // error, so the items match the level's node count; a node listed in two groups gets two items.
  if (!aggregate_connections && !out.has_aggregate) {
    out.items.reserve(out.nodes_processed);
    for (const SelectionGroup& entry : level.groups.entries()) {
      for (NodeIndex n : entry.nodes) {
        CalcItem item;
        item.node = n;
        if (!resolve_fluent_node(g, n)) {
          item.error = "Node not found";
        } else {
          item.title = string_title(g, n);
          const ValueMap maps[] = {node_value_map(g, n)};
          evaluate_into(item, tree, maps);
        }
        out.items.push_back(std::move(item));
      }
    }
  } else if (aggregate_connections && selection.levels.size() == 1) {
    // A selection of one level has no parents to connect from. The outcome is a single item with
    // an error, so calculate_values still succeeds and the caller finds the message in the item.
    CalcItem item;
    item.error = std::string(kNoTraversal);
    out.items.push_back(std::move(item));
  } else {
    // One item per group: over the group's nodes, or over the connections
    // between its parent and each child.
    const std::vector<LevelGroup> groups = level_groups(selection, out.level);
    out.items.reserve(groups.size());
    for (const LevelGroup& group : groups) {
      // A group without a parent fails alone, and the remaining groups are still evaluated. The
      // check also guards the dereference of group.parent in the loop below.
      if (aggregate_connections && !group.parent) {
        CalcItem item;
        item.error = "No parent node for connection aggregation";
        out.items.push_back(std::move(item));
        continue;
      }
      CalcItem item = group_item(group);
      std::vector<ValueMap> maps;
      for (NodeIndex n : group.nodes) {
        if (!aggregate_connections) {
          // Vacant slots are left out here because node_value_map returns an empty map for them,
          // which would enter the aggregate as if it were a node without properties.
          if (resolve_fluent_node(g, n)) maps.push_back(node_value_map(g, n));
        } else if (auto map = connection_value_map(g, *group.parent, n)) {
          maps.push_back(std::move(*map));
        }
      }
      // An empty list is reported before evaluation, so the expression is not run over no maps.
      // Groups whose node list is empty end up here too.
      if (maps.empty()) {
        item.error =
            aggregate_connections ? "No connections found between parent and children" : "No valid nodes found";
      } else {
        evaluate_into(item, tree, maps);
      }
      out.items.push_back(std::move(item));
    }
  }
  for (const CalcItem& item : out.items) {
    if (!item.error) continue;
    // Items without a text title, such as those of a group with no parent, produce a line that
    // starts directly with "Evaluation error:".
    const std::string prefix = item.title ? fmt::format("Node '{}': ", *item.title) : std::string();
    out.errors.push_back(fmt::format("{}Evaluation error: {}", prefix, *item.error));
  }
  return out;
}

}  // namespace

std::vector<LevelGroup> level_groups(const Selection& selection, std::optional<std::uint64_t> level_index) {
  std::vector<LevelGroup> out;
  if (selection.levels.empty()) return out;
  const std::uint64_t index = level_index.value_or(selection.levels.size() - 1);
  if (index >= selection.levels.size()) return out;
  const std::vector<SelectionGroup>& entries = selection.levels[index].groups.entries();
  if (entries.empty()) return out;
  const bool parented = std::any_of(entries.begin(), entries.end(), [](const SelectionGroup& e) { return e.parent; });
  // Once one entry has a parent, entries are kept one to one, including empty ones and any without
  // a parent, so callers must test parent for each group before using it.
  if (parented) {
    for (const SelectionGroup& e : entries) out.push_back(LevelGroup{e.nodes, e.parent});
    return out;
  }
  // Without parents the split into entries carries no meaning: two entries of 3 and 2 nodes become
  // one group of 5, and an aggregate then gives one result for the whole level.
  LevelGroup all;
  for (const SelectionGroup& e : entries) all.nodes.insert(all.nodes.end(), e.nodes.begin(), e.nodes.end());
  out.push_back(std::move(all));
  return out;
}

ValueMap node_value_map(const DirGraph& g, NodeIndex n) {
  ValueMap map;
  auto view = storage::resolve_node_view(g.backend, n);
  if (!view) return map;
  for (auto& [name, value] : storage::node_property_pairs(*view, *g.interner)) {
    if (const std::string* s = value.as_string()) {
      // The conversion lets arithmetic work on numbers stored as text: "42" enters the expression
      // as 42.0, while "42a" stays a String.
      if (auto f = whole_float(*s)) value = Value(*f);
    }
    map.insert_or_assign(std::move(name), std::move(value));
  }
  return map;
}

MessageOr<std::vector<CalcItem>> calculate_values(const DirGraph& g, const Selection& selection,
                                                  std::string_view expression, std::optional<std::uint64_t> level_index,
                                                  std::optional<bool> aggregate_connections) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  auto computed = compute(g, selection, expression, level_index, aggregate_connections.value_or(false));
  if (!computed.ok()) return std::move(computed).failure();
  if (computed->items.empty())
    return fail_text("No results from calculation. Check that your selection contains data.");
  return std::move(computed->items);
}

MessageOr<CalculationReport> store_calculation(DirGraph& g, const Selection& selection, std::string_view expression,
                                               std::optional<std::uint64_t> level_index, const std::string& store_as,
                                               std::optional<bool> aggregate_connections) {
  const auto started = std::chrono::steady_clock::now();
  // The values are computed in full before the first write, so storing "score + 1" as "score"
  // reads the old score of every node.
  auto computed = compute(g, selection, expression, level_index, aggregate_connections.value_or(false));
  if (!computed.ok()) return std::move(computed).failure();
  std::vector<PropertyUpdate> updates;
  const auto live = [&](NodeIndex n) { return storage::backend_node_record(g.backend, n) != nullptr; };
  if (computed->has_aggregate) {
    // An aggregate result belongs to a parent. The item of a root group has none and is dropped,
    // so an aggregate over a level without parents ends in the failure for empty updates below.
    for (const CalcItem& item : computed->items)
      if (item.parent && live(*item.parent)) updates.push_back({*item.parent, item.value});
  } else {
    // The map points into computed->items, which must not be resized while by_node is in use. When
    // a node stands in several groups the last of its items is kept; each was evaluated from that
    // same node's properties.
    absl::flat_hash_map<NodeIndex, const CalcItem*> by_node;
    for (const CalcItem& item : computed->items)
      if (item.node) by_node.insert_or_assign(*item.node, &item);
    for (const SelectionGroup& entry : selection.levels[computed->level].groups.entries()) {
      for (NodeIndex n : entry.nodes) {
        auto it = by_node.find(n);
        // Vacant slots have an item, with an error, but no record to write to, so they are
        // filtered out here and show up only in the report's errors.
        if (it != by_node.end() && live(n)) updates.push_back({n, it->second->value});
      }
    }
  }
  if (updates.empty()) {
    return fail_text(fmt::format("No valid nodes found to store '{}'. Selection level: {}, Aggregation: {}", store_as,
                                 computed->level, computed->has_aggregate ? "true" : "false"));
  }
  auto written = apply_property_updates(g, store_as, std::move(updates));
  if (!written.ok()) return fail_text(written.error().to_string());
  CalculationReport report;
  report.operation = "process_equation";
  report.expression = std::string(expression);
  report.errors = std::move(computed->errors);
  report.nodes_processed = computed->nodes_processed;
  report.nodes_updated = written->nodes_updated;
  report.nodes_with_errors = report.errors.size();
  report.is_aggregation = computed->has_aggregate;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  report.processing_time_ms = std::max(0.0, std::chrono::duration<double, std::milli>(elapsed).count());
  return report;
}

MessageOr<CalculationReport> store_count(DirGraph& g, const Selection& selection,
                                         std::optional<std::uint64_t> level_index, bool group_by_parent,
                                         const std::string& name) {
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t levels = selection.levels.size();
  // With no levels the index falls back to 0 instead of wrapping around; the ungrouped branch then
  // rejects it because 0 >= 0, and the grouped branch gets no groups and fails on empty updates.
  const std::uint64_t level = level_index.value_or(levels == 0 ? 0 : levels - 1);
  const auto live = [&](NodeIndex n) { return storage::backend_node_record(g.backend, n) != nullptr; };
  std::vector<PropertyUpdate> updates;
  std::vector<std::string> errors;
  std::uint64_t processed = 0;
  if (group_by_parent) {
    const std::vector<LevelGroup> groups = level_groups(selection, level_index);
    for (const LevelGroup& group : groups) {
      if (!group.parent) continue;
      // With groups of 3 and 2 nodes the two parents receive 3 and 2. The number is the length of
      // the group's list, so a vacant slot among the children is still counted.
      if (live(*group.parent))
        updates.push_back({*group.parent, Value(static_cast<std::int64_t>(group.nodes.size()))});
      else
        errors.push_back(fmt::format("Parent node index {} not found in graph", *group.parent));
    }
    // Grouped, the report counts groups as processed, including those without a parent that
    // received nothing; ungrouped, it counts nodes.
    processed = groups.size();
  } else {
    if (level >= levels) return fail_text(fmt::format("No valid level found at index {}", level));
    processed = selection.levels[level].groups.node_count();
    const auto total = static_cast<std::int64_t>(processed);
    for (const SelectionGroup& group : selection.levels[level].groups.entries()) {
      for (NodeIndex n : group.nodes) {
        if (live(n))
          updates.push_back({n, Value(total)});
        else
          errors.push_back(fmt::format("Node index {} not found in graph", n));
      }
    }
  }
  if (updates.empty()) return fail_text(fmt::format("No valid nodes found to store '{}' count values.", name));
  auto written = apply_property_updates(g, name, std::move(updates));
  if (!written.ok()) return fail_text("Failed to update node properties: " + written.error().to_string());
  CalculationReport report;
  report.operation = "count";
  report.expression = level_index ? fmt::format("count(level {})", *level_index) : "count(current level)";
  report.nodes_processed = processed;
  report.nodes_updated = written->nodes_updated;
  report.nodes_with_errors = errors.size();
  report.errors = std::move(errors);
  report.is_aggregation = group_by_parent;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  report.processing_time_ms = std::max(0.0, std::chrono::duration<double, std::milli>(elapsed).count());
  return report;
}

std::optional<double> statistic_number(const Value& v) {
  if (const auto* i = v.as_int()) return static_cast<double>(*i);
  if (const auto* f = v.as_float()) return *f;
  if (v.is<ValueTag::UniqueId>()) return static_cast<double>(std::get<UniqueId>(v.data()).value);
  if (const std::string* s = v.as_string()) {
    char* end = nullptr;
    const double x = std::strtod(s->c_str(), &end);
    // The emptiness test matters: strtod consumes nothing on an empty text, so end would match the
    // end of the text and the result would be 0 instead of none.
    if (!s->empty() && end == s->c_str() + s->size()) return x;
  }
  return std::nullopt;
}

namespace {

// One piece's groups, keyed by their text for the join.
struct GroupPiece {
  NumbersByGroup groups;
  absl::flat_hash_map<std::string, std::size_t> position;

  // Finds or opens the group for a text. position stores indices and not pointers because groups
  // moves its elements when it grows; for the same reason the returned reference holds only until
  // another group is opened. The string_view lookup builds a std::string only for a text not met
  // before.
  std::vector<double>& group(std::string_view view) {
    const absl::string_view text(view.data(), view.size());
    auto it = position.find(text);
    if (it == position.end()) {
      // The index is taken before the append, so groups.size() is exactly the place the new entry
      // will occupy.
      it = position.emplace(std::string(text), groups.size()).first;
      groups.emplace_back(std::string(text), std::vector<double>());
    }
    return groups[it->second].second;
  }
};

// read_aliased_property for one property name, its aliases resolved once per
// run of nodes of one type and, for nodes in a column store, the column read
// through one key reader.
class AliasedReader {
 public:
  AliasedReader(const DirGraph& g, const std::string& name) : types_(g), names_{name} {}

  // The node's group text: the display text of its value, "null" without one.
  // A text cell is read in place.
  template <class Use>
  void read_group_text(const FluentNode& node, Use&& use) {
    // Has to run before column_ is tested, since column_ may still belong to the type of the
    // previous node.
    select_type(node);
    if (column_ && node.view.record != nullptr && node.view.store != nullptr) {
      storage::StoreText text = column_->get_str(*node.view.store, node.view.row);
      // A missing value and a String that reads "null" produce the same text and so land in the
      // same group.
      if (text.kind == storage::StoreText::Kind::Absent) return use(std::string_view("null"));
      if (text.is_text()) return use(text.text());
    }
    // Reached for nodes outside a column store, for id and title, and for cells that are neither
    // absent nor text. Each path calls use exactly once, and the view passed to it may end with
    // that call, because the last one points into a temporary string.
    const Value key = read(node);
    if (key.is_null()) return use(std::string_view("null"));
    if (const std::string* s = key.as_string()) return use(std::string_view(*s));
    return use(std::string_view(format_value(key, kDisplayTimestampPattern)));
  }

  Value read(const FluentNode& node) {
    select_type(node);
    if (resolved_ == nullptr) return Value();
    if (!column_ || node.view.record == nullptr || node.view.store == nullptr)
      return read_property_value(node, *resolved_);
    storage::StoreValue v = column_->get(*node.view.store, node.view.row);
    // An owned value can be moved out, while a borrowed one belongs to the store and is copied.
    if (v.kind == storage::StoreValue::Kind::Owned) return std::move(v.owned);
    const Value* p = v.get();
    return p == nullptr ? Value() : *p;
  }

 private:
  void select_type(const FluentNode& node) {
    // Work is repeated only when the type differs from the previous node's, so lists sorted by
    // type gain the most. The old column reader is dropped first, as the new type may resolve the
    // name differently or not at all.
    if (!type_ || *type_ != node.type) {
      type_ = node.type;
      auto resolved = types_.resolved(node.type, names_);
      resolved_ = resolved.ok() ? &(**resolved)[0] : nullptr;
      column_.reset();
      // id and title get no column reader, which sends them through read_property_value in read.
      if (resolved_ != nullptr && *resolved_ != "id" && *resolved_ != "title") column_.emplace(name_key(*resolved_));
    }
  }

  TypeNameCache types_;
  std::vector<std::string> names_;
  std::optional<InternedKey> type_;
  const std::string* resolved_ = nullptr;
  std::optional<storage::ColumnKeyReader> column_;
};

void read_group_piece(const DirGraph& g, const NodeIndex* first, const NodeIndex* last, const std::string& property,
                      const std::string& group_by, GroupPiece& piece) {
  // Readers remember the last type seen and so cannot be shared between threads; each piece builds
  // its own pair, one for the numbers and one for the group texts.
  AliasedReader values(g, property), keys(g, group_by);
  for (const NodeIndex* n = first; n != last; ++n) {
    auto node = resolve_fluent_node(g, *n);
    if (!node) continue;
    std::vector<double>* numbers = nullptr;
    keys.read_group_text(*node, [&](std::string_view text) { numbers = &piece.group(text); });
    // numbers is set by now, as read_group_text calls its function on every path, and it is still
    // valid because no other group has been opened since.
    if (auto x = statistic_number(values.read(*node))) numbers->push_back(*x);
  }
}

// Below this many nodes one thread reads them all.
constexpr std::size_t kParallelGroupNodes = 16384;
// Upper and lower bounds for a piece: the upper keeps long lists in many pieces, the lower keeps a
// large worker count from cutting a list into tiny ones.
constexpr std::size_t kGroupPieceNodes = 8192;
constexpr std::size_t kMinGroupPieceNodes = 1024;

}  // namespace

NumbersByGroup numbers_by_group(const DirGraph& g, const std::vector<NodeIndex>& nodes, const std::string& property,
                                const std::string& group_by) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  if (nodes.size() < kParallelGroupNodes || current_worker_count() <= 1) {
    GroupPiece whole;
    read_group_piece(g, nodes.data(), nodes.data() + nodes.size(), property, group_by, whole);
    return std::move(whole.groups);
  }
  // At least four pieces a worker, so that uneven pieces even out.
  const std::size_t piece_nodes =
      std::clamp<std::size_t>(nodes.size() / (4 * current_worker_count()), kMinGroupPieceNodes, kGroupPieceNodes);
  // Rounds up, so a shorter last piece is not lost. With 100000 nodes and 8 workers a piece has
  // 100000 / 32 = 3125 nodes, giving 32 pieces; with 1000000 nodes and 4 workers, 62500 is clamped
  // to 8192, giving 123 pieces.
  const std::size_t pieces = (nodes.size() + piece_nodes - 1) / piece_nodes;
  // Sized before the workers start and not resized afterwards: each piece fills only its own slot,
  // so no lock is needed.
  std::vector<GroupPiece> read(pieces);
  run_in_query_pool([&] {
    parallel_detail::for_each_range(pieces, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t p = begin; p < end; ++p) {
        const std::size_t from = p * piece_nodes, to = std::min(nodes.size(), from + piece_nodes);
        read_group_piece(g, nodes.data() + from, nodes.data() + to, property, group_by, read[p]);
      }
    });
  });
  // Joined in piece order: a group first met in an earlier piece comes
  // first, and every group's numbers stay in node order.
  GroupPiece joined;
  // If the first piece holds a: [1], b: [2] and the second c: [3], a: [4], the result is a: [1,
  // 4], b: [2], c: [3], the same as one thread would give.
  for (GroupPiece& piece : read)
    for (auto& [text, numbers] : piece.groups) {
      std::vector<double>& into = joined.group(text);
      into.insert(into.end(), numbers.begin(), numbers.end());
    }
  return std::move(joined.groups);
}

}  // namespace tessel::fluent
