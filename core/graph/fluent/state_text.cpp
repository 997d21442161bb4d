/*
 * Renders schema metadata and the levels of a selection as indented text. Each public summary
 * builds one string from top to bottom, and the helpers append their lines to it. The conditions
 * of a filter line go through condition_debug_text, which calls itself for nested conditions. Type
 * names and property names are sorted before printing because hash maps have no useful order of
 * their own. Only the selection summary can fail: when the type key of a printed node does not
 * resolve, that error is returned in place of the text.
 */
#include "graph/fluent/state_text.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "datatypes/value_text.h"
#include "graph/fluent/node_reads.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::fluent {
namespace {

// Caps the indices printed for a group; the count printed beside them is still the full one.
constexpr std::size_t kListedChildren = 5;

// An empty map adds nothing, not even the heading. The sorted pairs are views into the map's own
// strings, so the map must not change before the loop ends.
void append_properties(std::string& out, const absl::flat_hash_map<std::string, std::string>& properties) {
  if (properties.empty()) return;
  std::vector<std::pair<std::string_view, std::string_view>> sorted(properties.begin(), properties.end());
  std::sort(sorted.begin(), sorted.end());
  out += "    Properties:\n";
  for (const auto& [name, type] : sorted) fmt::format_to(std::back_inserter(out), "      - {}: {}\n", name, type);
}

// An empty set gives an empty string; a connection type with neither sources nor targets prints as
// "( -> )".
std::string join_names(const absl::flat_hash_set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Formats the operands of an In condition; an empty list gives "[]", so the whole condition reads
// In([]).
std::string values_debug_text(const std::vector<Value>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += value_debug_string(values[i]);
  }
  return out + "]";
}

// The switch has no default, so a compiler can warn when a new kind lacks a case. The "?" is
// reached only by a value outside the cases.
const char* kind_name(FilterCondition::Kind kind) {
  using K = FilterCondition::Kind;
  switch (kind) {
    case K::Equals: return "Equals";
    case K::NotEquals: return "NotEquals";
    case K::GreaterThan: return "GreaterThan";
    case K::GreaterThanEquals: return "GreaterThanEquals";
    case K::LessThan: return "LessThan";
    case K::LessThanEquals: return "LessThanEquals";
    case K::In: return "In";
    case K::Between: return "Between";
    case K::IsNull: return "IsNull";
    case K::IsNotNull: return "IsNotNull";
    case K::Contains: return "Contains";
    case K::StartsWith: return "StartsWith";
    case K::EndsWith: return "EndsWith";
    case K::Regex: return "Regex";
    case K::Not: return "Not";
    case K::All: return "All";
  }
  return "?";
}

// Tries the alternatives of the variant in turn. The last branch takes what is left to be a
// string, and std::get throws if it is not, so a new alternative needs a branch of its own before
// it.
void append_operation(std::string& out, const SelectionOperation& operation) {
  if (const auto* filter = std::get_if<ConditionMap>(&operation.op)) {
    out += "        Filter: ";
    for (std::size_t i = 0; i < filter->size(); ++i) {
      if (i > 0) out += ", ";
      fmt::format_to(std::back_inserter(out), "{}={}", (*filter)[i].first, condition_debug_text((*filter)[i].second));
    }
  } else if (const auto* sort = std::get_if<SortSpec>(&operation.op)) {
    out += "        Sort: ";
    for (std::size_t i = 0; i < sort->size(); ++i) {
      if (i > 0) out += ", ";
      fmt::format_to(std::back_inserter(out), "{} {}", (*sort)[i].property, (*sort)[i].ascending ? "↑" : "↓");
    }
  } else if (const auto* traverse = std::get_if<TraverseOp>(&operation.op)) {
    fmt::format_to(std::back_inserter(out), "        Traverse: type={}", traverse->connection_type);
    // Direction and limit are printed only when set; a line without "dir" stands for a traversal
    // in both directions.
    if (traverse->direction) fmt::format_to(std::back_inserter(out), ", dir={}", *traverse->direction);
    if (traverse->max_nodes) fmt::format_to(std::back_inserter(out), ", max={}", *traverse->max_nodes);
  } else {
    out += "        Custom: " + std::get<std::string>(operation.op);
  }
  out += '\n';
}

// Writes a heading for the parent, then one line for the children. A parent index that no longer
// resolves to a node gets no heading, yet its children are still listed. A group without nodes
// ends after the heading.
Result<void> append_group(std::string& out, const DirGraph& g, const SelectionGroup& group) {
  if (!group.parent) {
    out += "        Root Selection\n";
  } else if (auto parent = resolve_fluent_node(g, *group.parent)) {
    const std::string_view type = TESSEL_TRY(resolve_key(*g.interner, parent->type));
    // A text title is printed bare and any other value in its debug form. The value stays in a
    // local so that the text pointer remains usable in the format call.
    const Value title = node_title_value(*parent);
    const std::string* text = title.as_string();
    fmt::format_to(std::back_inserter(out), "        Parent [{}]: {} - {}\n", *group.parent, type,
                   text != nullptr ? *text : value_debug_string(title));
  }
  if (group.nodes.empty()) return {};
  // Only the first child is looked up, so a group of mixed types shows the type of its first node.
  // If that node does not resolve, the type is left out.
  std::string first_type;
  if (auto first = resolve_fluent_node(g, group.nodes.front())) {
    const std::string_view type = TESSEL_TRY(resolve_key(*g.interner, first->type));
    first_type = fmt::format("({})", type);
  }
  const std::size_t listed = std::min(group.nodes.size(), kListedChildren);
  std::string indices;
  for (std::size_t i = 0; i < listed; ++i) {
    if (i > 0) indices += ", ";
    indices += std::to_string(group.nodes[i]);
  }
  // Nodes 4 and 7 of type Well print as "Children: 2 (Well): [4, 7]". With a sixth node the list
  // turns into a sample: "Children: 6 (Well), e.g. [4, 7, 8, 9, 10, ...]".
  const std::string list_part =
      group.nodes.size() <= kListedChildren ? ": [" + indices + "]" : ", e.g. [" + indices + ", ...]";
  fmt::format_to(std::back_inserter(out), "            Children: {} {}{}\n", group.nodes.size(), first_type, list_part);
  return {};
}

}  // namespace

// The kind decides which operand fields are read: none, `values`, `value` with `high`, or `inner`.
// Nested conditions are rendered first and then wrapped, as in All([IsNull, Equals(Int64(1))]).
std::string condition_debug_text(const FilterCondition& condition) {
  using K = FilterCondition::Kind;
  const char* name = kind_name(condition.kind);
  switch (condition.kind) {
    case K::IsNull:
    case K::IsNotNull: return name;
    case K::In: return fmt::format("{}({})", name, values_debug_text(condition.values));
    case K::Between:
      return fmt::format("{}({}, {})", name, value_debug_string(condition.value), value_debug_string(condition.high));
    case K::Not:
    case K::All: {
      std::string inner;
      for (std::size_t i = 0; i < condition.inner.size(); ++i) {
        if (i > 0) inner += ", ";
        inner += condition_debug_text(condition.inner[i]);
      }
      return condition.kind == K::Not ? fmt::format("Not({})", inner) : fmt::format("All([{}])", inner);
    }
    // A kind without a case above prints `value` alone, so a new kind that keeps its operands
    // elsewhere needs its own case.
    default: return fmt::format("{}({})", name, value_debug_string(condition.value));
  }
}

// The names are views into the keys of the metadata maps. Each is looked up again in the map it
// came from, so the unchecked find() always hits.
std::string schema_text(const DirGraph& g) {
  std::string out = "Graph Schema:\n";
  const NodeTypeMetadata& node_types = *g.node_type_metadata;
  const ConnectionTypeMetadata& connection_types = *g.connection_type_metadata;
  if (node_types.empty() && connection_types.empty()) return out + "  No schema metadata found.\n";
  std::vector<std::string_view> names;
  for (const auto& [name, properties] : node_types) names.push_back(name);
  std::sort(names.begin(), names.end());
  for (std::string_view name : names) {
    fmt::format_to(std::back_inserter(out), "  Node Type: {}\n", name);
    append_properties(out, node_types.find(std::string(name))->second);
    out += '\n';
  }
  // The vector is reused for the second map. Node type names left in it would be looked up among
  // the connection types, where find() could return end().
  names.clear();
  for (const auto& [name, meta] : connection_types) names.push_back(name);
  std::sort(names.begin(), names.end());
  for (std::string_view name : names) {
    const ConnectionTypeMeta& meta = connection_types.find(std::string(name))->second;
    fmt::format_to(std::back_inserter(out), "  Connection Type: {} ({} -> {})\n", name, join_names(meta.source_types),
                   join_names(meta.target_types));
    append_properties(out, meta.property_types);
    out += '\n';
  }
  return out;
}

// Levels are numbered from 0, as in a traversal's level_index. The "Operations" heading appears
// only when something was recorded, the "Selections" heading for every level, even one without
// groups.
Result<std::string> selection_state_text(const DirGraph& g, const Selection& selection) {
  std::string out = "Selection State:\n";
  if (selection.levels.empty()) return out + "    No active selections\n";
  for (std::size_t i = 0; i < selection.levels.size(); ++i) {
    const SelectionLevel& level = selection.levels[i];
    fmt::format_to(std::back_inserter(out), "\nLevel {}:\n", i);
    if (!level.operations.empty()) {
      out += "    Operations:\n";
      for (const SelectionOperation& operation : level.operations) append_operation(out, operation);
    }
    out += "    Selections:\n";
    for (const SelectionGroup& group : level.groups.entries()) TESSEL_TRY(append_group(out, g, group));
  }
  return out;
}

}  // namespace tessel::fluent
