/*
 * Judges the validity intervals of elements that a statement, a label addition or a relationship
 * load touches. Each path finds the declarations that govern an element, reads its two bounds and
 * ends in the same interval check, which either refuses the whole write or adds to an
 * EmptyRowsSummary. check_statement_intervals works after the fact, from the undo journal and the
 * graph as it now stands, while the load checks read the incoming frame. An element counts at most
 * once in a summary, however many declarations govern it.
 */
#include "graph/features/temporal/write_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "datatypes/value_text.h"
#include "graph/dir_graph/edge_run_journal.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/features/temporal/declare_validity.h"
#include "graph/features/temporal/valid_slice.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/interned_key.h"
#include "graph/storage/undo_journal.h"

namespace tessel::temporal {
namespace {

// Gives nothing both when the key is absent and when the record has no inline properties.
std::optional<Value> inline_value(const storage::NodeRecord& rec, InternedKey key) {
  if (const auto* props = rec.inline_properties())
    for (const auto& kv : *props)
      if (kv.first == key) return kv.second;
  return std::nullopt;
}

// An absent value is compared as a default Value, so a property that goes from missing to that
// value is no change. The references keep the temporaries alive until the function returns.
bool same_bound(const std::optional<Value>& a, const std::optional<Value>& b) {
  const Value& x = a ? *a : Value();
  const Value& y = b ? *b : Value();
  return value_equals(x, y);
}

// Judges one element's bounds under one declaration: a refusal, or the
// summary updated.
std::optional<std::string> judge(const Value& from, const Value& to, const TemporalConfig& config,
                                 const std::string& element, EmptyRowsSummary& summary, bool& counted, bool& empty) {
  MessageOr<IntervalBounds> bounds = check_interval_bounds(from, to, config);
  if (!bounds.ok()) return fmt::format("{}, {}", element, bounds.message());
  counted = true;
  // This comes after the bounds check, so a later declaration can still refuse an element already
  // found empty, but can't count it as empty again.
  if (empty) return std::nullopt;
  if (const std::optional<EmptyIntervalKind> kind = empty_interval_kind(*bounds, config)) {
    empty = true;
    // The summary names the first empty element only, along with the kind of emptiness found
    // there.
    if (!summary.first) {
      summary.first = element;
      summary.kind = *kind;
    }
  }
  return std::nullopt;
}

std::optional<std::string> empty_rows_message(const EmptyRowsSummary& summary) {
  std::optional<Diagnostic> found = empty_interval_message(summary);
  if (!found) return std::nullopt;
  return std::move(found->message);
}

}  // namespace

Result<std::optional<std::string>> check_statement_intervals(const DirGraph& g,
                                                             std::span<const std::uint32_t> changed_edges,
                                                             bool judge_nodes) {
  const ValidityRegistry& reg = g.validity;
  // Leaves before the journal is walked when no declaration could apply to what is to be judged.
  if (reg.empty() || (!judge_nodes && reg.edge_configs.empty())) return std::optional<std::string>();
  const UndoJournal* journal = g.backend.journal();
  // The bound names of all node declarations together, whatever their label. That may pick up a
  // node whose own labels don't use the changed property, which costs only time, since it is
  // judged under its own declarations later.
  absl::flat_hash_set<InternedKey, InternedKeyHash> bound_keys;
  for (const auto& entry : reg.node_configs) {
    bound_keys.insert(name_key(entry.second.valid_from));
    bound_keys.insert(name_key(entry.second.valid_to));
  }
  // The nodes whose governed bounds the statement may have changed, and the
  // relationships it created.
  absl::flat_hash_set<std::uint32_t> nodes;
  // Changed rows by node type, because a changed cell names a type and a row rather than a node.
  // They are turned into nodes once the journal has been walked.
  absl::flat_hash_map<InternedKey, absl::flat_hash_set<std::uint32_t>, InternedKeyHash> changed_rows;
  std::vector<std::uint32_t> edges(changed_edges.begin(), changed_edges.end());
  if (journal != nullptr) {
    // Runs exclude their end: first 5 and end 8 give 5, 6 and 7.
    for (const EdgeRun& run : edge_runs_of(*journal))
      for (std::uint32_t e = run.first; e < run.end; ++e) edges.push_back(e);
    for (const NodeRun& run : node_runs_of(*journal))
      for (std::uint32_t n = run.first; n < run.end; ++n) nodes.insert(n);
    for (std::uint32_t n : journal->created_nodes) nodes.insert(n);
    for (const UndoRecord& r : journal->records) {
      if (const auto* added = r.as<undo::NodeAdded>()) {
        nodes.insert(added->node);
      } else if (const auto* replaced = r.as<undo::NodeReplaced>()) {
        // Without node declarations there is no bound to compare, so the records need not be read.
        if (reg.node_configs.empty()) continue;
        const storage::NodeRecord* now = storage::backend_node_record(g.backend, replaced->node);
        if (now == nullptr) continue;
        // A record-held node counts when a bound key differs from before.
        for (InternedKey key : bound_keys) {
          // A changed node type counts even with equal bounds, because other declarations may then
          // govern the node.
          if (!same_bound(inline_value(replaced->previous, key), inline_value(*now, key)) ||
              replaced->previous.node_type != now->node_type) {
            nodes.insert(replaced->node);
            break;
          }
        }
      } else if (const auto* cell = r.as<undo::ColumnCellChanged>()) {
        if (bound_keys.contains(cell->property)) changed_rows[cell->node_type].insert(cell->row);
      } else if (const auto* label = r.as<undo::IndexEntryAdded>()) {
        // Gaining a label leaves the bounds alone but can put the node under a new declaration, so
        // only labels that are declared matter.
        if (const auto* key = std::get_if<undo::LabelKey>(&label->key)) {
          auto name = resolve_key(*g.interner, key->label);
          if (name.ok() && reg.node_configs.contains(std::string(*name))) nodes.insert(label->node);
        }
      } else if (const auto* edge = r.as<undo::EdgeAdded>()) {
        edges.push_back(edge->edge);
      }
    }
  }
  // One pass over the nodes of each affected type finds the holders of the changed rows, however
  // many cells changed.
  for (const auto& entry : changed_rows) {
    auto type = resolve_key(*g.interner, entry.first);
    if (!type.ok()) continue;
    auto list = g.type_index.nodes_of_type(*type);
    if (!list) continue;
    for (std::uint32_t n : *list) {
      const storage::NodeRecord* rec = storage::backend_node_record(g.backend, n);
      if (rec == nullptr) continue;
      if (auto row = rec->row(); row && entry.second.contains(*row)) nodes.insert(n);
    }
  }

  // With judge_nodes off, the nodes gathered above are dropped and only relationships are judged.
  if (!judge_nodes) nodes.clear();
  EmptyRowsSummary summary;
  std::vector<std::uint32_t> ordered(nodes.begin(), nodes.end());
  // The set has no fixed order. Sorting makes the refusal, and the first empty element reported,
  // come from the lowest node number on every run.
  std::sort(ordered.begin(), ordered.end());
  for (std::uint32_t n : ordered) {
    // A node the journal mentions may no longer be stored, for instance when the same statement
    // created and deleted it.
    if (storage::backend_node_record(g.backend, n) == nullptr) continue;
    bool counted = false, empty = false;
    std::optional<std::string> element;
    for (const TemporalConfig& config : node_declarations(g, n)) {
      // The text is built once, and only for a node that has a declaration.
      if (!element) element = fmt::format("node '{}'", node_id_for_message(g, n));
      const Value from = stored_property_by_name(g, n, config.valid_from);
      const Value to = stored_property_by_name(g, n, config.valid_to);
      if (auto refused = judge(from, to, config, *element, summary, counted, empty))
        return GraphError::argument(*refused);
    }
    // A node that no declaration governs leaves counted false and stays out of the total.
    if (counted) ++summary.total;
    if (empty) ++summary.empty;
  }

  std::sort(edges.begin(), edges.end());
  // A relationship can come from the caller, from a run and from a journal record at once; without
  // this it would be judged and counted more than once.
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  for (std::uint32_t e : edges) {
    if (reg.edge_configs.empty()) break;
    const storage::EdgeRecord* record = storage::backend_edge_record(g.backend, e);
    if (record == nullptr) continue;
    auto type = resolve_key(*g.interner, record->connection_type);
    if (!type.ok() || !reg.edge_configs.contains(std::string(*type))) continue;
    auto ends = storage::edge_endpoints_by_index(g.backend, e);
    if (!ends) continue;
    // Stays empty when the source node's type can't be resolved; the lookup below then has no type
    // name to match a keyed declaration with.
    std::string_view source_type;
    if (auto key = storage::backend_node_type(g.backend, ends->first))
      if (auto name = resolve_key(*g.interner, *key); name.ok()) source_type = *name;
    const std::vector<TemporalConfig> configs = declaration_for_relationship(g, std::string(*type), source_type);
    if (configs.empty()) continue;
    const std::string element = relationship_row_text(g, *type, ends->first, ends->second);
    bool counted = false, empty = false;
    for (const TemporalConfig& config : configs) {
      // A property the relationship lacks is judged as a default Value, just like an empty cell in
      // a load.
      const Value from = storage::backend_edge_property(g.backend, e, name_key(config.valid_from)).value_or(Value());
      const Value to = storage::backend_edge_property(g.backend, e, name_key(config.valid_to)).value_or(Value());
      if (auto refused = judge(from, to, config, element, summary, counted, empty))
        return GraphError::argument(*refused);
    }
    if (counted) ++summary.total;
    if (empty) ++summary.empty;
  }
  return empty_rows_message(summary);
}

Result<std::optional<std::string>> validate_declared_intervals(const DirGraph& g, std::span<const std::uint32_t> nodes,
                                                               std::string_view label) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard reading = storage::begin_arena_guard(g.backend);
  if (!g.validity.node_configs.contains(std::string(label))) return std::optional<std::string>();
  EmptyRowsSummary summary;
  for (std::uint32_t n : nodes) {
    // The same summary runs through the calls, so the message covers the whole list of nodes; the
    // first refusal ends the loop and discards it.
    MessageOr<void> judged = validate_label_addition(g, n, label, summary);
    if (!judged.ok()) return GraphError::argument(std::move(judged).message());
  }
  return empty_rows_message(summary);
}

MessageOr<std::optional<EmptyRowsSummary>> validate_relationship_load_intervals(
    const mutation::ColumnFrame& frame, std::span<const TemporalConfig> declarations) {
  std::unordered_map<std::string, std::uint64_t> slots;
  // emplace keeps the first of several columns with one name: columns a, b, a give a slot 0 and b
  // slot 1.
  for (std::size_t c = 0; c < frame.columns.size(); ++c) slots.emplace(frame.columns[c].name, c);
  const std::vector<BoundSlots> bound = declaration_bound_slots(declarations, slots);
  // No value means that nothing was judged, unlike a summary with zero empty rows, which means
  // that the rows were read.
  if (bound.empty()) return std::optional<EmptyRowsSummary>();
  EmptyRowsSummary summary;
  // Stands in for an absent column or cell. It is declared outside the lambda because the lambda
  // returns a reference to it.
  const Value open;
  auto cell = [&](std::optional<std::uint64_t> column, std::size_t row) -> const Value& {
    const Value* v = column ? frame.cell(static_cast<std::size_t>(*column), row) : nullptr;
    return v != nullptr ? *v : open;
  };
  for (std::size_t i = 0; i < frame.row_count(); ++i) {
    const std::string element = fmt::format("row {} (0-based) of the load", i);
    bool counted = false, empty = false;
    for (const BoundSlots& b : bound)
      if (auto refused = judge(cell(b.from, i), cell(b.to, i), *b.config, element, summary, counted, empty))
        return fail_text(std::move(*refused));
    // Each row that isn't refused adds to the total, so three rows with one empty interval give
    // total 3 and empty 1.
    ++summary.total;
    if (empty) ++summary.empty;
  }
  return std::optional<EmptyRowsSummary>(std::move(summary));
}

std::vector<TemporalConfig> declaration_for_relationship(const DirGraph& g, const std::string& type,
                                                         std::string_view source_type) {
  const std::span<const TemporalConfig> declared = find_validity_declarations(g.validity, type);
  // A match on the source type is returned alone. With one declaration keyed by Person and two
  // unkeyed, source Person gets the keyed one and source Team gets both unkeyed ones.
  for (const TemporalConfig& c : declared)
    if (c.source_type && *c.source_type == source_type) return {c};
  std::vector<TemporalConfig> unkeyed;
  for (const TemporalConfig& c : declared)
    if (!c.source_type) unkeyed.push_back(c);
  return unkeyed;
}

MessageOr<std::optional<EmptyRowsSummary>> check_relationship_interval_on_create(const DirGraph& g,
                                                                                 const std::string& type,
                                                                                 std::string_view source_type,
                                                                                 const mutation::ColumnFrame& frame) {
  // A type without declarations skips the work on the frame's columns and rows altogether.
  if (find_validity_declarations(g.validity, type).empty()) return std::optional<EmptyRowsSummary>();
  return validate_relationship_load_intervals(frame, declaration_for_relationship(g, type, source_type));
}

}  // namespace tessel::temporal
