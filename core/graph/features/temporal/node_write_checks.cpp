// The checks of node writes against the node declarations: a node load,
// property writes to one node, and the look-ups they share. Every check runs
// before its write and reads only the graph as it stands.
#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "datatypes/value_text.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/features/temporal/write_checks.h"
#include "graph/mutation/bulk_node_write.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::temporal {
namespace {

using mutation::ConflictHandling;

std::string load_row_text(std::size_t row) { return fmt::format("row {} (0-based) of the load", row); }

// Counts one checked element in the summary; `kind` is that of the first of
// its checks that found it empty.
void count_element(EmptyRowsSummary& summary, const std::optional<EmptyIntervalKind>& kind,
                   const std::string& element) {
  // Counts elements, not declarations, so callers call this once per element after all its
  // declarations have passed. An element under two declarations still adds 1.
  ++summary.total;
  if (!kind) return;
  ++summary.empty;
  // The summary may be carried across many calls, so the first empty element and its kind are kept
  // and later ones only raise the count.
  if (!summary.first) {
    summary.first = element;
    summary.kind = *kind;
  }
}

// One declaration's bounds judged: the failure text with the element, or
// `kind` set when the interval is empty and nothing found it empty before.
std::optional<std::string> judge_bounds(const Value& from, const Value& to, const TemporalConfig& config,
                                        const std::string& element, std::optional<EmptyIntervalKind>& kind) {
  MessageOr<IntervalBounds> bounds = check_interval_bounds(from, to, config);
  if (!bounds.ok()) return fmt::format("{}, {}", element, bounds.message());
  // A kind found by an earlier declaration is kept, but the check above still runs, so a later
  // declaration can refuse the element even when it is already known to be empty.
  if (!kind) kind = empty_interval_kind(*bounds, config);
  return std::nullopt;
}

// The name of the node's type; empty when the node is gone.
std::string_view node_type_name_of(const DirGraph& g, std::uint32_t node) {
  // A type key that cannot be resolved gives the same empty name as a missing node.
  if (auto key = storage::backend_node_type(g.backend, node))
    if (auto name = resolve_key(*g.interner, *key); name.ok()) return *name;
  return {};
}

}  // namespace

// Declarations are filed by name, so the key is resolved first; a key without a name counts as
// undeclared. The caller gets a copy.
std::optional<TemporalConfig> declaration_of_type_key(const DirGraph& g, InternedKey key) {
  auto name = resolve_key(*g.interner, key);
  if (!name.ok()) return std::nullopt;
  auto found = g.validity.node_configs.find(std::string(*name));
  if (found == g.validity.node_configs.end()) return std::nullopt;
  return found->second;
}

// Lists the declaration of the node's type first and those of its secondary labels after it. The
// order matters because judge_bounds keeps the first empty kind. Equal declarations are not merged
// here.
std::vector<TemporalConfig> node_declarations(const DirGraph& g, std::uint32_t node) {
  std::vector<TemporalConfig> out;
  if (g.validity.node_configs.empty()) return out;
  const std::optional<InternedKey> type = storage::backend_node_type(g.backend, node);
  if (!type) return out;
  if (auto config = declaration_of_type_key(g, *type)) out.push_back(std::move(*config));
  if (!g.has_secondary_labels) return out;
  auto labels = secondary_labels_of(g, node);
  if (!labels.ok()) return out;
  for (InternedKey label : *labels)
    if (auto config = declaration_of_type_key(g, label)) out.push_back(std::move(*config));
  return out;
}

std::vector<std::string> type_label_names(const DirGraph& g, std::string_view node_type) {
  std::vector<std::string> out;
  // Ancestor labels apply only while the graph manages labels and they are not silenced; otherwise
  // new nodes of the type get none from here.
  if (g.managed_labels.empty() || g.ancestor_labels_silenced) return out;
  auto it = g.ontology.class_ancestor_keys.find(name_key(node_type));
  if (it == g.ontology.class_ancestor_keys.end()) return out;
  for (InternedKey key : it->second) {
    auto name = resolve_key(*g.interner, key);
    if (!name.ok()) break;
    out.emplace_back(*name);
  }
  return out;
}

// Works in two stages: it gathers the declarations this load can touch, then judges for each row
// the bounds the node would hold after the write. No summary means there was nothing to check; a
// summary with `empty` at 0 means the rows were checked and none was empty. The first refused row
// ends the check with its text.
MessageOr<std::optional<EmptyRowsSummary>> validate_node_load_intervals(const DirGraph& g, std::string_view node_type,
                                                                        const mutation::ColumnFrame& load,
                                                                        std::size_t id_column,
                                                                        const NodeLoadOptions& options) {
  if (g.validity.node_configs.empty()) return std::optional<EmptyRowsSummary>();
  // The declarations of the type, of the labels the load adds and of those
  // new nodes of the type get, each taken once.
  std::vector<LoadDeclaration> declared;
  auto collect = [&](std::string_view name, bool is_label) {
    auto found = g.validity.node_configs.find(std::string(name));
    if (found == g.validity.node_configs.end()) return;
    const TemporalConfig& config = found->second;
    // Declarations are compared by content, so a type and a label declared alike are judged once.
    // The type is collected first, so its entry stays and keeps `is_label` false.
    if (std::any_of(declared.begin(), declared.end(), [&](const LoadDeclaration& d) { return d.config == config; }))
      return;
    // A position stays empty when the load has no such column, and that side then reads as open.
    declared.push_back(LoadDeclaration{load.position(config.valid_from), load.position(config.valid_to), config,
                                       name_key(name), is_label});
  };
  collect(node_type, false);
  for (const std::string& label : options.labels) collect(label, true);
  for (const std::string& label : type_label_names(g, node_type)) collect(label, true);
  // A label counts even when the load has neither of its bound columns, because putting the label
  // on an existing node brings the values already stored there under its declaration.
  const bool reaches_bounds = std::any_of(declared.begin(), declared.end(), [](const LoadDeclaration& d) {
    return d.from_column || d.to_column || d.is_label;
  });
  if (!g.has_secondary_labels && !reaches_bounds) return std::optional<EmptyRowsSummary>();
  // The labels an existing node carries matter only for a load that writes
  // one of their bounds.
  const bool writes_a_bound =
      std::any_of(g.validity.node_configs.begin(), g.validity.node_configs.end(), [&](const auto& entry) {
        // Looks at all declarations of the graph, not just those collected, because an existing
        // node may carry a label that this load does not name. An undeclared type loaded with a
        // column that some label declares as its from bound passes the test below for this reason.
        return load.position(entry.second.valid_from).has_value() || load.position(entry.second.valid_to).has_value();
      });
  if (!reaches_bounds && !writes_a_bound) return std::optional<EmptyRowsSummary>();

  const ConflictHandling mode = options.mode;
  // A null value that outlives the row loop, so `cell` can return a reference to it for a missing
  // column or a missing cell.
  const Value open;
  auto cell = [&](std::optional<std::size_t> column, std::size_t row) -> const Value& {
    const Value* v = column ? load.cell(*column, row) : nullptr;
    return v != nullptr ? *v : open;
  };
  EmptyRowsSummary summary;
  for (std::size_t i = 0; i < load.row_count(); ++i) {
    const Value* id = load.cell(id_column, i);
    // A row without an id is neither judged nor counted.
    if (id == nullptr || id->is_null()) continue;
    const std::string element = load_row_text(i);
    std::optional<EmptyIntervalKind> kind;
    // The stored node of the row, looked up once and only when needed.
    bool looked_up = false;
    std::optional<NodeIndex> existing;
    auto stored_node = [&]() {
      // A miss is remembered too: `looked_up` is separate from `existing`, so an id that is not in
      // the graph is not searched for again.
      if (!looked_up) existing = indexes::lookup_node_by_id(g, node_type, *id);
      looked_up = true;
      return existing;
    };
    // Dereferences `existing`, so it may run only after stored_node() has found a node.
    auto effective = [&](const TemporalConfig& config, std::optional<std::size_t> from_column,
                         std::optional<std::size_t> to_column) {
      return std::make_pair(effective_bound_value(g, true, *existing, mode, config.valid_from, cell(from_column, i)),
                            effective_bound_value(g, true, *existing, mode, config.valid_to, cell(to_column, i)));
    };
    for (const LoadDeclaration& d : declared) {
      const Value& from_cell = cell(d.from_column, i);
      const Value& to_cell = cell(d.to_column, i);
      std::optional<std::pair<Value, Value>> bounds;
      // True when the row alone decides both bounds, which spares the node look-up. Under Update
      // and Sum a null cell keeps the stored value, so the shortcut needs both cells filled. A row
      // with from 2024-05-01 and a null to looks open, but over a stored to of 2024-04-01 it is
      // inverted, and only the stored node shows that.
      const bool own_cells =
          d.from_column && d.to_column &&
          (mode == ConflictHandling::Replace || ((mode == ConflictHandling::Update || mode == ConflictHandling::Sum) &&
                                                 !from_cell.is_null() && !to_cell.is_null()));
      // The look-up runs only when the cells do not decide. A row with no stored node creates one,
      // so its cells are all it will hold.
      if (own_cells || !stored_node()) {
        bounds.emplace(from_cell, to_cell);
      } else if (d.is_label && !node_has_label(g, *existing, d.label_key)) {
        // The label the node takes now governs what it will hold.
        if (mode == ConflictHandling::Skip) {
          bounds.emplace(stored_property_by_name(g, *existing, d.config.valid_from),
                         stored_property_by_name(g, *existing, d.config.valid_to));
        } else {
          bounds = effective(d.config, d.from_column, d.to_column);
        }
      } else if (mode != ConflictHandling::Skip && (d.from_column || d.to_column)) {
        bounds = effective(d.config, d.from_column, d.to_column);
      }
      // Nothing this declaration governs changes in this row.
      if (!bounds) continue;
      if (auto refused = judge_bounds(bounds->first, bounds->second, d.config, element, kind))
        return fail_text(std::move(*refused));
    }
    // The labels an existing node carries govern the values it takes too.
    if (g.has_secondary_labels && writes_a_bound && mode != ConflictHandling::Skip && stored_node()) {
      for (const TemporalConfig& config : node_declarations(g, *existing)) {
        // Already judged above with the same columns.
        if (std::any_of(declared.begin(), declared.end(), [&](const LoadDeclaration& d) { return d.config == config; }))
          continue;
        const std::optional<std::size_t> from_column = load.position(config.valid_from);
        const std::optional<std::size_t> to_column = load.position(config.valid_to);
        // The load writes neither bound of this declaration, so the stored interval stays as it
        // was.
        if (!from_column && !to_column) continue;
        const auto [from, to] = effective(config, from_column, to_column);
        if (auto refused = judge_bounds(from, to, config, element, kind)) return fail_text(std::move(*refused));
      }
    }
    // Each row with an id adds one to the total, even when no declaration had to be judged for it.
    count_element(summary, kind, element);
  }
  return std::optional<EmptyRowsSummary>(std::move(summary));
}

// Runs the load check for a caller that wants a single answer: an error when a row is refused or
// the conflict word is not understood, a warning text when some rows are empty, and nothing
// otherwise.
Result<std::optional<std::string>> check_node_load_intervals(DirGraph& g, const mutation::ColumnFrame& load,
                                                             std::string_view node_type, std::string_view id_column,
                                                             const std::optional<std::string>& conflict,
                                                             std::span<const std::string> labels) {
  // With no declarations the function returns before the conflict word is parsed, so a bad word is
  // not reported from here.
  if (g.validity.node_configs.empty()) return std::optional<std::string>();
  NodeLoadOptions options;
  options.mode = TESSEL_TRY(mutation::parse_conflict_word(conflict));
  options.labels.assign(labels.begin(), labels.end());
  const std::optional<std::size_t> id = load.position(id_column);
  if (!id) return std::optional<std::string>();
  // The check below takes a const graph and looks nodes up by id, so the index is made ready here,
  // where the graph can still be changed.
  indexes::ensure_id_index(g, node_type);
  MessageOr<std::optional<EmptyRowsSummary>> checked = validate_node_load_intervals(g, node_type, load, *id, options);
  if (!checked.ok()) return GraphError::argument(std::move(checked).message());
  // The outer result says that no row was refused, the inner optional whether anything was
  // checked; both must hold before the double dereference below.
  if (!checked->has_value()) return std::optional<std::string>();
  std::optional<Diagnostic> found = empty_interval_message(**checked);
  if (!found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(found->message));
}

MessageOr<void> validate_node_interval_on_write(const DirGraph& g, std::uint32_t node,
                                                std::span<const std::pair<std::string, Value>> writes,
                                                EmptyRowsSummary& summary) {
  // Searches from the back, so the last write to a name wins. A null pointer means the name is not
  // written; a pointer to a null Value means the write clears the bound and opens that side.
  auto written = [&](const std::string& name) -> const Value* {
    for (auto it = writes.rbegin(); it != writes.rend(); ++it)
      if (it->first == name) return &it->second;
    return nullptr;
  };
  bool checked = false;
  std::optional<EmptyIntervalKind> kind;
  std::optional<std::string> element;
  for (const TemporalConfig& config : node_declarations(g, node)) {
    const Value* from = written(config.valid_from);
    const Value* to = written(config.valid_to);
    // Writes that touch neither bound leave this declaration's interval alone, so a node is not
    // refused over values the call does not change.
    if (from == nullptr && to == nullptr) continue;
    // Built at most once, and only when some declaration is affected, because it reads the node's
    // id.
    if (!element) element = fmt::format("node '{}'", node_id_for_message(g, node));
    // The unwritten side comes from the graph. Writing only a to of 2024-04-01 on a node whose
    // stored from is 2024-05-01 is refused, although the written value is fine by itself.
    const Value from_value = from != nullptr ? *from : stored_property_by_name(g, node, config.valid_from);
    const Value to_value = to != nullptr ? *to : stored_property_by_name(g, node, config.valid_to);
    if (auto refused = judge_bounds(from_value, to_value, config, *element, kind))
      return fail_text(std::move(*refused));
    checked = true;
  }
  // `element` is set whenever `checked` is, so the dereference holds. A node with no affected
  // declaration does not raise the total.
  if (checked) count_element(summary, kind, *element);
  return {};
}

}  // namespace tessel::temporal

namespace tessel::temporal {

// Judges a node that is not in the graph yet, so its bounds come from `bound`, which is asked by
// property name. Two declarations may share a name, so `bound` can be asked for the same one twice
// and should answer alike.
MessageOr<void> validate_new_node_intervals(const DirGraph& g, std::string_view node_type, const Value& id,
                                            std::span<const std::string> labels,
                                            const std::function<Value(std::string_view)>& bound,
                                            EmptyRowsSummary& summary) {
  if (g.validity.node_configs.empty()) return {};
  // The declarations of the type, of the labels the node is created with and
  // of those every new node of the type gets, each taken once.
  std::vector<const TemporalConfig*> declared;
  auto collect = [&](std::string_view name) {
    auto found = g.validity.node_configs.find(std::string(name));
    if (found == g.validity.node_configs.end()) return;
    if (std::none_of(declared.begin(), declared.end(), [&](const TemporalConfig* c) { return *c == found->second; }))
      declared.push_back(&found->second);
  };
  collect(node_type);
  for (const std::string& label : labels) collect(label);
  for (const std::string& label : type_label_names(g, node_type)) collect(label);
  // A node under no declaration is left out of the total.
  if (declared.empty()) return {};
  const std::string element = fmt::format("node '{}'", id.is_null() ? std::string("?") : value_to_text(id));
  std::optional<EmptyIntervalKind> kind;
  for (const TemporalConfig* config : declared)
    if (auto refused = judge_bounds(bound(config->valid_from), bound(config->valid_to), *config, element, kind))
      return fail_text(std::move(*refused));
  count_element(summary, kind, element);
  return {};
}

// A label brings its declaration to values the node already holds, so the stored bounds are judged
// and nothing from the caller is needed beyond the label.
MessageOr<void> validate_label_addition(const DirGraph& g, std::uint32_t node, std::string_view label,
                                        EmptyRowsSummary& summary) {
  auto declared = g.validity.node_configs.find(std::string(label));
  if (declared == g.validity.node_configs.end()) return {};
  const TemporalConfig& config = declared->second;
  const InternedKey key = name_key(label);
  const std::optional<InternedKey> type = storage::backend_node_type(g.backend, node);
  // Adding the node's own type or a label it already has changes nothing that governs it, so
  // neither is judged nor counted; a node without a type is passed over in the same way.
  if (!type || *type == key || node_has_label(g, node, key)) return {};
  const std::string element = fmt::format("node '{}'", node_id_for_message(g, node));
  std::optional<EmptyIntervalKind> kind;
  if (auto refused = judge_bounds(stored_property_by_name(g, node, config.valid_from),
                                  stored_property_by_name(g, node, config.valid_to), config, element, kind))
    return fail_text(std::move(*refused));
  count_element(summary, kind, element);
  return {};
}

MessageOr<void> validate_new_relationship_intervals(const DirGraph& g, const std::string& type, std::uint32_t source,
                                                    std::uint32_t target,
                                                    std::span<const std::pair<std::string, Value>> properties,
                                                    EmptyRowsSummary& summary) {
  // Tests the relationship type first, because narrowing to the right declarations also needs the
  // source node's type and so a read of the graph.
  if (find_validity_declarations(g.validity, type).empty()) return {};
  const std::vector<TemporalConfig> configs = declaration_for_relationship(g, type, node_type_name_of(g, source));
  if (configs.empty()) return {};
  const Value open;
  // The last property given under a name wins, and a name not given reads as `open`, a null bound.
  // Returning a reference is sound because both the span and `open` outlive the loop.
  auto held = [&](const std::string& name) -> const Value& {
    for (auto it = properties.rbegin(); it != properties.rend(); ++it)
      if (it->first == name) return it->second;
    return open;
  };
  const std::string element = relationship_row_text(g, type, source, target);
  std::optional<EmptyIntervalKind> kind;
  // Several declarations can apply to one relationship, and it has to satisfy each of them; one
  // refusal is enough to fail.
  for (const TemporalConfig& config : configs)
    if (auto refused = judge_bounds(held(config.valid_from), held(config.valid_to), config, element, kind))
      return fail_text(std::move(*refused));
  count_element(summary, kind, element);
  return {};
}

// Judges a relationship by the properties stored on its edge, so the values to be checked must
// already be there when this is called.
MessageOr<void> validate_relationship_interval_as_written(const DirGraph& g, std::uint32_t edge,
                                                          EmptyRowsSummary& summary) {
  const storage::EdgeRecord* record = storage::backend_edge_record(g.backend, edge);
  // An edge with no record is passed without being counted.
  if (record == nullptr) return {};
  auto type = resolve_key(*g.interner, record->connection_type);
  auto ends = storage::edge_endpoints_by_index(g.backend, edge);
  if (!type.ok() || !ends) return {};
  const std::string type_name(*type);
  const std::vector<TemporalConfig> configs =
      declaration_for_relationship(g, type_name, node_type_name_of(g, ends->first));
  if (configs.empty()) return {};
  auto stored = [&](const std::string& name) {
    // A property the edge lacks becomes a null Value and so an open bound.
    return storage::backend_edge_property(g.backend, edge, name_key(name)).value_or(Value());
  };
  const std::string element = relationship_row_text(g, type_name, ends->first, ends->second);
  std::optional<EmptyIntervalKind> kind;
  for (const TemporalConfig& config : configs)
    if (auto refused = judge_bounds(stored(config.valid_from), stored(config.valid_to), config, element, kind))
      return fail_text(std::move(*refused));
  count_element(summary, kind, element);
  return {};
}

}  // namespace tessel::temporal
