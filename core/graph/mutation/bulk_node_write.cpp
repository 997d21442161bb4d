#include "graph/mutation/bulk_node_write.h"

#include <fmt/format.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "datatypes/value_text.h"
#include "graph/dir_graph/disk_mutation_lease.h"
#include "graph/dir_graph/graph_ontology.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/indexes/id_index.h"
#include "graph/mutation/base/violations.h"
#include "graph/mutation/batch_index_upkeep.h"
#include "graph/mutation/batch_key_check.h"
#include "graph/mutation/bulk_node_first_load.h"
#include "graph/mutation/key_index.h"
#include "graph/mutation/mutation_batch.h"
#include "graph/mutation/relationship_rules.h"
#include "graph/ontology/derived_checks.h"
#include "graph/ontology/graph_gate_view.h"
#include "graph/ontology/node_gate.h"
#include "graph/ontology/pending_update_predicates.h"
#include "graph/schema/base/constraint_finding.h"
#include "graph/schema/base/graph_key_reader.h"
#include "graph/schema/base/key_constraints.h"
#include "graph/schema/declared_type_check.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/recording/capture_state.h"

namespace tessel::mutation {

namespace {

using storage::NodeIndex;

std::string recorded_field(const FieldAliases& aliases, std::string_view type, std::string_view fallback) {
  auto it = aliases.find(std::string(type));
  return it == aliases.end() ? std::string(fallback) : it->second;
}

bool provisional_value(const Value* v) { return v != nullptr && v->as_bool() != nullptr && *v->as_bool(); }

// Naming another id or title column for a type that already has nodes would
// strand those nodes: refused before anything is written.
Result<void> check_key_fields(const DirGraph& g, const NodeLoadSpec& spec) {
  auto nodes = g.type_index.nodes_of_type(spec.node_type);
  const std::uint64_t count = nodes ? nodes->size() : 0;
  if (count == 0) return {};
  auto refuse = [&](const std::string& recorded, const std::string& given, std::string_view option) -> GraphError {
    return GraphError::argument(fmt::format(
        "add_nodes: node type '{0}' already has {1} {2} keyed by '{3}'; declaring '{4}' as its {5} would leave those "
        "nodes unreachable by their '{4}' value. Nothing was written. Reload with {5}='{3}', or delete the existing "
        "nodes of type '{0}' first.",
        spec.node_type, count, count == 1 ? "node" : "nodes", recorded, given, option));
  };
  if (spec.id_field != "id") {
    std::string recorded = recorded_field(*g.id_field_aliases, spec.node_type, "id");
    if (recorded != spec.id_field) return refuse(recorded, spec.id_field, "unique_id_field");
  }
  if (spec.title_field && *spec.title_field != "id" && *spec.title_field != "title" &&
      *spec.title_field != spec.id_field) {
    std::string recorded = recorded_field(*g.title_field_aliases, spec.node_type, "title");
    if (recorded != *spec.title_field) return refuse(recorded, *spec.title_field, "node_title_field");
  }
  return {};
}

struct TitleChoice {
  std::string field;
  bool explicit_title = false;
};

TitleChoice choose_title_field(const DirGraph& g, const ColumnFrame& frame, const NodeLoadSpec& spec) {
  if (spec.title_field) return {*spec.title_field, true};
  auto recorded = g.title_field_aliases->find(spec.node_type);
  if (recorded != g.title_field_aliases->end()) {
    if (frame.position(recorded->second)) return {recorded->second, true};
    return {spec.id_field, false};
  }
  if (spec.id_field == "title") return {"title", false};
  if (frame.position("title")) return {"title", true};
  return {spec.id_field, false};
}

// The cell a constraint check reads for a field of a row.
const Value* field_cell(const ColumnFrame& frame, std::size_t row, std::string_view field, std::size_t id_col,
                        std::size_t title_col, const NodeLoadSpec& spec, std::string_view title_field) {
  if (field == "id" || field == spec.id_field) return frame.cell(id_col, row);
  if (field == "title" || field == title_field) return frame.cell(title_col, row);
  auto pos = frame.position(field);
  return pos ? frame.cell(*pos, row) : nullptr;
}

// The declared schema's checks over every row, before anything is written:
// a primary key seen twice, a value of the wrong declared type, a required
// field without a value (stub rows are exempt from the last).
Result<void> check_batch_constraints(const DirGraph& g, const ColumnFrame& frame, const NodeLoadSpec& spec,
                                     std::size_t id_col, std::size_t title_col, std::string_view title_field) {
  const std::optional<std::string> primary_key = primary_key_of(g.schema, spec.node_type);
  const std::vector<std::string> required = required_or_key_fields(g.schema, spec.node_type);
  const bool typed = declares_field_types(g.schema, spec.node_type);
  // PROPERTY TYPE declarations of constraint statements on this node type.
  const auto declared_types = g.constraint_registries.ddl_property_type_constraints.find(spec.node_type);
  const bool type_constrained = declared_types != g.constraint_registries.ddl_property_type_constraints.end();
  if (!primary_key && required.empty() && !typed && !type_constrained) return {};
  const auto provisional_col = frame.position(kProvisionalProperty);
  absl::flat_hash_set<Value, ValueHash, ValueEq> seen;
  for (std::size_t row = 0; row < frame.row_count(); ++row) {
    const Value* id = frame.cell(id_col, row);
    if (id == nullptr) continue;
    if (primary_key && !seen.insert(*id).second)
      return GraphError::argument(fmt::format(
          "duplicate primary key: node type '{}' declares a primary key but the input has more than one row with id "
          "{}. Deduplicate the input before add_nodes, or drop the primary-key declaration.",
          spec.node_type, value_display_string(*id)));
    if (typed) {
      for (std::size_t c = 0; c < frame.columns.size(); ++c) {
        const Value* v = frame.cell(c, row);
        if (v == nullptr) continue;
        if (auto bad = json_type_check(g.schema, spec.node_type, frame.columns[c].name, *v))
          return GraphError::argument(fmt::format("add_nodes row {} (0-based): {}", row, *bad));
      }
    }
    if (type_constrained)
      for (const auto& [property, declared] : declared_types->second) {
        const Value* v = field_cell(frame, row, property, id_col, title_col, spec, title_field);
        if (v == nullptr) continue;
        if (auto f = property_type_mismatch(declared, spec.node_type, property, v->tag()))
          return constraint_refusal(std::move(*f));
      }
    if (provisional_col && provisional_value(frame.cell(*provisional_col, row))) continue;
    for (const std::string& field : required) {
      if (field == "type") continue;
      if (field_cell(frame, row, field, id_col, title_col, spec, title_field) != nullptr) continue;
      ConstraintFinding finding;
      finding.node_type = spec.node_type;
      finding.properties = {field};
      finding.detail.v = FindingDetail::MissingOnWrite{field};
      finding.kind = primary_key && *primary_key == field ? ConstraintKind::NodeKey : ConstraintKind::NotNull;
      return constraint_refusal(std::move(finding));
    }
  }
  return {};
}

// The ontology's node rules over every row, before anything is written: the
// closed-labels rule and the required properties and property types of the
// type's class and its ancestors. A row is judged on what the write leaves
// its node with: a new node on the row alone; an existing one, for a name
// the row does not give, on its stored value under update and sum, on its
// stored value first under preserve, on the row alone under replace; skip
// leaves existing nodes unjudged. Provisional rows escape the property
// rules. An error finding refuses the call; the others come back as texts.
Result<std::vector<std::string>> check_batch_against_ontology(const DirGraph& g, const ColumnFrame& frame,
                                                              const NodeLoadSpec& spec, ConflictHandling mode,
                                                              std::size_t id_col, std::size_t title_col,
                                                              std::string_view title_field) {
  if (!g.ontology.node_predicates_active || !g.ontology.ontology) return std::vector<std::string>{};
  const NodeTypeChecks checks = check_required_properties(*g.ontology.ontology, spec.node_type);
  if (checks.nothing_to_judge()) return std::vector<std::string>{};
  const OntologyGateGraph view = gate_view_of(g);
  const bool declared_title = g.title_field_aliases->contains(spec.node_type);
  const auto provisional_col = frame.position(kProvisionalProperty);
  auto present = [](const Value* v) -> std::optional<Value> {
    if (v == nullptr || v->is_null()) return std::nullopt;
    return *v;
  };
  // The row's value for a name, as the node it writes will hold it.
  auto row_value = [&](std::size_t row, const Value& id, std::string_view name) -> std::optional<Value> {
    const std::string_view resolved = resolve_field_alias(g, spec.node_type, name);
    if (resolved == "id" || name == spec.id_field) return id;
    if (resolved == "title" || name == title_field)
      return gate_title(present(frame.cell(title_col, row)), id, declared_title);
    if (auto pos = frame.position(name)) return present(frame.cell(*pos, row));
    return std::nullopt;
  };
  OntologyFindingSink sink;
  for (std::size_t row = 0; row < frame.row_count() && !sink.has_error(); ++row) {
    const Value* id = frame.cell(id_col, row);
    if (id == nullptr || id->is_null()) continue;
    const std::optional<NodeIndex> existing = indexes::lookup_node_by_id(g, spec.node_type, *id);
    if (existing && mode == ConflictHandling::Skip) continue;
    closed_labels_violation(checks.closed_level, spec.node_type, sink);
    if (sink.has_error() || checks.checks.empty()) continue;
    if (provisional_col && provisional_value(frame.cell(*provisional_col, row))) continue;
    for (const NodeCheck& check : checks.checks) {
      for (const std::string& name : check.names) {
        std::optional<Value> value;
        const bool stored_first = existing && mode == ConflictHandling::Preserve;
        const bool stored_fallback = existing && (mode == ConflictHandling::Update || mode == ConflictHandling::Sum);
        if (stored_first) value = check_node_against_ontology(view, *existing, spec.node_type, name);
        if (!value || value->is_null()) value = row_value(row, *id, name);
        if ((!value || value->is_null()) && stored_fallback)
          value = check_node_against_ontology(view, *existing, spec.node_type, name);
        if ((!value || value->is_null()) && (name == "type" || name == "label" || name == "node_type"))
          value = Value(spec.node_type);
        if (!class_requires_property(check.decl.property_types, check.facet, name, value)) continue;
        record_finding(sink, check.level, node_gate_violation(check, spec.node_type, name), 1);
        if (sink.has_error()) break;
      }
      if (sink.has_error()) break;
    }
  }
  if (sink.has_error()) return ontology_violation_error(*sink.take_error());
  return describe_required_relationship(sink.warnings);
}

// UNIQUE and NODE KEY over every row, before anything is written: each
// row's tuples, as the row leaves its node, must belong to no other stored
// node and to no other node of the call.
Result<void> check_batch_keys(const DirGraph& g, const ColumnFrame& frame, const NodeLoadSpec& spec,
                              ConflictHandling mode, const TitleChoice& title, std::size_t id_col,
                              std::size_t title_col) {
  BatchKeyCheck keys(g, spec.node_type, {"id", spec.id_field}, {"title", title.field});
  if (!keys.active()) return {};
  const auto provisional_col = frame.position(kProvisionalProperty);
  const InternedKey marker_key = name_key(kProvisionalProperty);
  for (std::size_t row = 0; row < frame.row_count(); ++row) {
    BatchKeyRow r;
    r.id = frame.cell(id_col, row);
    if (r.id == nullptr) continue;
    r.existing = indexes::lookup_node_by_id(g, spec.node_type, *r.id);
    r.mode = mode;
    r.writes_title = title.explicit_title;
    if (r.existing) {
      if (mode == ConflictHandling::Skip) continue;  // left as it is
      // A stub met by real data is written as the row would have created it.
      const bool row_is_stub = provisional_col && provisional_value(frame.cell(*provisional_col, row));
      auto marker = storage::node_property_by_index(g.backend, *r.existing, marker_key);
      if (!row_is_stub && marker && provisional_value(&*marker)) {
        r.mode = ConflictHandling::Replace;
        r.writes_title = true;
      }
    }
    r.cell = [&](std::string_view field) {
      return field_cell(frame, row, field, id_col, title_col, spec, title.field);
    };
    if (auto finding = keys.admit(r)) return constraint_refusal(std::move(*finding));
  }
  return {};
}

// What the row checks of a batch settle for its write.
struct BatchChecks {
  ConflictHandling mode = ConflictHandling::Update;
  TitleChoice title;
  std::optional<std::size_t> id_col;
  std::optional<std::size_t> title_col;
  std::vector<std::string> ontology_texts;  // the ontology's warn-level findings
};

// The conflict mode, the key columns, the declared constraints, the keys and
// the ontology's node rules over every row, writing nothing but the type's
// id index.
Result<BatchChecks> check_batch_rows(DirGraph& g, const ColumnFrame& frame, const NodeLoadSpec& spec) {
  BatchChecks out;
  out.mode = TESSEL_TRY(parse_conflict_word(spec.conflict_handling));
  out.title = choose_title_field(g, frame, spec);
  out.id_col = frame.position(spec.id_field);
  if (!out.id_col)
    return GraphError::argument(fmt::format("Column '{}' not found in DataFrame. Available columns: [{}]",
                                            spec.id_field, frame.joined_names()));
  indexes::ensure_id_index(g, spec.node_type);
  out.title_col = frame.position(out.title.field);
  if (!out.title_col) return GraphError::argument(fmt::format("Column '{}' not found", out.title.field));
  const std::size_t id_col = *out.id_col, title_col = *out.title_col;
  TESSEL_TRY(check_batch_constraints(g, frame, spec, id_col, title_col, out.title.field));
  TESSEL_TRY(check_batch_keys(g, frame, spec, out.mode, out.title, id_col, title_col));
  out.ontology_texts =
      TESSEL_TRY(check_batch_against_ontology(g, frame, spec, out.mode, id_col, title_col, out.title.field));
  return out;
}

// Brings the type's recorded property words up to date from the columns and
// notes integers arriving for a property stored as floats.
void record_batch_property_types(DirGraph& g, const ColumnFrame& frame, const NodeLoadSpec& spec,
                                 const TitleChoice& title, std::vector<std::string>& notes) {
  const PropertyTypeMap* recorded = nullptr;
  if (auto it = g.node_type_metadata->find(spec.node_type); it != g.node_type_metadata->end()) recorded = &it->second;
  PropertyTypeMap words;
  for (const FrameColumn& column : frame.columns) {
    std::string incoming(column_kind_word(column.kind));
    const std::string* held = nullptr;
    if (recorded != nullptr)
      if (auto r = recorded->find(column.name); r != recorded->end()) held = &r->second;
    if (!column_has_values(column)) {
      if (held != nullptr) continue;
      if (incoming == "String") incoming = "Unknown";
    }
    if (held != nullptr && column.kind == ColumnKind::Int64 &&
        keep_recorded_type_word(g, spec.node_type, column.name, incoming, *held)) {
      // Integers that a 64-bit float holds exactly keep the float column's word.
      const bool exact = std::all_of(column.cells.begin(), column.cells.end(), [](const Value& v) {
        const std::int64_t* i = v.as_int();
        if (i == nullptr) return v.is_null();
        const double d = static_cast<double>(*i);
        return d >= -9223372036854775808.0 && d < 9223372036854775808.0 && static_cast<std::int64_t>(d) == *i;
      });
      std::string resolved = exact ? *held : std::string("mixed");
      if (auto note = type_mismatch_note(column.name, *held, incoming, resolved)) notes.push_back(std::move(*note));
      if (resolved != *held) words.insert_or_assign(column.name, resolved);
      continue;
    }
    if (held == nullptr) {
      words.insert_or_assign(column.name, std::move(incoming));
    } else if (auto merged = merge_type_word(*held, incoming)) {
      words.insert_or_assign(column.name, std::move(*merged));
    }
  }
  if (!words.empty()) update_node_type_metadata(g, spec.node_type, words);

  std::optional<std::string> id_alias, title_alias;
  if (spec.id_field != "id") {
    id_alias = spec.id_field;
    if (recorded_field(*g.id_field_aliases, spec.node_type, "id") != spec.id_field) {
      invalidate_alias_property_keys(g);
      g.id_field_aliases.make_mut()[spec.node_type] = spec.id_field;
    }
  }
  if (title.explicit_title && title.field != "id" && title.field != "title" &&
      title.field != recorded_field(*g.id_field_aliases, spec.node_type, "id")) {
    title_alias = title.field;
    if (recorded_field(*g.title_field_aliases, spec.node_type, "title") != title.field) {
      invalidate_alias_property_keys(g);
      g.title_field_aliases.make_mut()[spec.node_type] = title.field;
    }
  }
  if (id_alias || title_alias)
    storage::capture_prepared_record(
        g.backend, wal::WalRecord{wal::NodeTypeMetadataRecord{spec.node_type, id_alias, title_alias}});
}

bool declares_auto_timestamp(const DirGraph& g, std::string_view type) {
  if (!g.schema.schema) return false;
  auto it = g.schema.schema->node_schemas.find(std::string(type));
  return it != g.schema.schema->node_schemas.end() && it->second.auto_timestamp.value_or(false);
}

// The counter moves past every small integer id given, and never wraps.
void advance_node_id_counter(DirGraph& g, const ColumnFrame& frame, std::size_t id_col) {
  std::optional<std::uint32_t> largest_id;
  for (std::size_t row = 0; row < frame.row_count(); ++row) {
    const Value* id = frame.cell(id_col, row);
    if (id == nullptr) continue;
    if (id->tag() == ValueTag::UniqueId) {
      largest_id = std::max(largest_id.value_or(0), std::get<UniqueId>(id->data()).value);
    } else if (const std::int64_t* i = id->as_int(); i != nullptr && *i >= 0 && *i <= 4294967295LL) {
      largest_id = std::max(largest_id.value_or(0), static_cast<std::uint32_t>(*i));
    }
  }
  if (largest_id) {
    const std::uint32_t next = *largest_id == std::numeric_limits<std::uint32_t>::max() ? *largest_id : *largest_id + 1;
    g.next_node_id = std::max(g.next_node_id, next);
  }
  g.next_node_id = std::max<std::uint32_t>(g.next_node_id, 1);
}

// The call's secondary labels on the nodes its rows name.
Result<void> label_loaded_nodes(DirGraph& g, const std::vector<std::string>& labels,
                                const std::vector<std::uint32_t>& nodes) {
  for (const std::string& label : labels) {
    InternedKey key = TESSEL_TRY(intern_name(g.interner, label));
    if (!nodes.empty()) set_node_labels(g, nodes, key);
  }
  return {};
}

// The rows after the type's key checks: a row whose id the type holds
// updates that node, any other row creates one.
Result<BatchReport> write_batch_rows(DirGraph& g, const ColumnFrame& frame, const NodeLoadSpec& spec,
                                     ConflictHandling mode, const TitleChoice& title,
                                     const std::vector<std::size_t>& property_cols,
                                     const std::vector<std::pair<std::string, Value>>& stamps, MutationBatch& batch,
                                     std::uint64_t& null_ids) {
  const std::size_t rows = frame.row_count();
  const auto id_col = frame.position(spec.id_field);
  const auto title_col = frame.position(title.field);
  const auto provisional_col = frame.position(kProvisionalProperty);
  // New ids buffered but not flushed: a second row with one of them first
  // flushes, so that it meets the node the first row made.
  absl::flat_hash_set<Value, ValueHash, ValueEq> buffered_new;
  // Every id the frame names, to report ids that repeat within it.
  absl::flat_hash_set<Value, ValueHash, ValueEq> frame_ids;
  std::size_t id_entries = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    const Value* id = frame.cell(*id_col, row);
    if (id == nullptr) {
      ++null_ids;
      continue;
    }
    ++id_entries;
    frame_ids.insert(*id);
    Value row_title = Value::null();
    if (const Value* t = frame.cell(*title_col, row)) row_title = *t;

    std::vector<std::pair<std::string, Value>> props;
    props.reserve(property_cols.size() + stamps.size());
    for (std::size_t c : property_cols)
      if (const Value* v = frame.cell(c, row)) props.emplace_back(frame.columns[c].name, *v);
    for (const auto& [name, value] : stamps) {
      std::erase_if(props, [&name = name](const auto& p) { return p.first == name; });
      props.emplace_back(name, value);
    }

    std::optional<NodeIndex> existing = indexes::lookup_node_by_id(g, spec.node_type, *id);
    if (!existing && buffered_new.contains(*id)) {
      auto [created, updated] = TESSEL_TRY(execute_mutation_batch(batch, g));
      batch.nodes_created += created;
      batch.nodes_updated += updated;
      buffered_new.clear();
      existing = indexes::lookup_node_by_id(g, spec.node_type, *id);
    }
    if (!existing) {
      buffered_new.insert(*id);
      TESSEL_TRY(batch_push_row(batch, NodeRow{spec.node_type, std::move(props), *id, std::move(row_title)}, g));
      if (batch.node_rows.empty()) buffered_new.clear();
      continue;
    }
    UpdateRow update{std::move(props), std::nullopt, *existing, mode};
    if (title.explicit_title) update.title = row_title;
    // A stub met by real data is promoted whatever the mode: written as the
    // row would have created it, its marker gone.
    const bool row_is_stub = provisional_col && provisional_value(frame.cell(*provisional_col, row));
    if (!row_is_stub) {
      auto marker = storage::node_property_by_index(g.backend, *existing, name_key(kProvisionalProperty));
      if (marker && provisional_value(&*marker)) {
        update.mode = ConflictHandling::Replace;
        update.title = std::move(row_title);
      }
    }
    TESSEL_TRY(batch_push_row(batch, std::move(update), g));
  }
  Result<BatchReport> done = finish_mutation_batch(std::move(batch), g);
  if (done.ok()) indexes::warn_duplicate_id(spec.node_type, id_entries, frame_ids.size());
  return done;
}

}  // namespace

std::vector<WarningRecord> identity_column_warning(std::string_view node_type, std::string_view id_column,
                                                   std::string_view title_column, std::span<const std::string> columns,
                                                   const std::optional<std::string>& declared_title_field) {
  std::vector<WarningRecord> out;
  struct Identity {
    std::string_view name, column, argument;
  };
  for (const Identity& identity :
       {Identity{"id", id_column, "unique_id_field"}, Identity{"title", title_column, "node_title_field"}}) {
    if (identity.name == id_column || identity.name == title_column) continue;
    if (std::find(columns.begin(), columns.end(), identity.name) == columns.end()) continue;
    std::string message =
        identity.name == "title" && declared_title_field
            ? fmt::format(
                  "add_nodes: node type '{}' declares '{}' as its title field, so its 'title' column is not "
                  "readable — it is stored as an ordinary property, and n.title answers with the '{}' value. "
                  "Rename the 'title' column to keep it readable.",
                  node_type, *declared_title_field, title_column)
            : fmt::format(
                  "add_nodes: node type '{0}' takes its {1} from column '{2}', so its '{1}' column is not "
                  "readable — n.{1} answers with the '{2}' value. Rename the '{1}' column, or pass {3}='{1}'.",
                  node_type, identity.name, identity.column, identity.argument);
    out.push_back(WarningRecord{std::move(message), "identity_column_shadowed", 2});
  }
  return out;
}

void begin_relationship_guard(DirGraph& g) {
  if (!g.ontology.ontology || !g.relationship_checks.relationship_rules_active) return;
  start_touched_relationships(g);
}

Result<void> finish_relationship_guard(DirGraph& g, std::vector<WarningRecord>& warnings) {
  if (!g.ontology.ontology || !g.relationship_checks.relationship_rules_active) return {};
  const std::vector<std::string> found = TESSEL_TRY(judge_touched_relationships(g));
  for (auto& r : ontology_warning_records(found)) warnings.push_back(std::move(r));
  return {};
}

Result<ConflictHandling> parse_conflict_word(const std::optional<std::string>& word) {
  if (!word) return ConflictHandling::Update;
  if (auto mode = parse_conflict_handling(*word)) return *mode;
  return GraphError::argument(fmt::format(
      "Unknown conflict handling mode: '{}'. Valid options: 'update' (default), 'replace', 'skip', 'preserve', 'sum'",
      *word));
}

std::optional<std::string> type_mismatch_note(std::string_view property, std::string_view recorded,
                                              std::string_view incoming, std::string_view resolved) {
  if (merge_type_word(recorded, incoming) != std::optional<std::string>("mixed")) return std::nullopt;
  std::string tail = resolved == recorded
                         ? fmt::format("were stored in the '{}' column, which stays the recorded type", recorded)
                         : fmt::format("were written, and the property's recorded type is now '{}'", resolved);
  return fmt::format("Type mismatch for property '{}': existing schema has '{}', but data has '{}'. The values {}",
                     property, recorded, incoming, tail);
}

Result<void> check_nodes_batch(DirGraph& g, const ColumnFrame& frame, const NodeLoadSpec& spec) {
  if (std::optional<std::string> abstract = check_abstract_class(g.ontology.ontology.get(), spec.node_type))
    return GraphError::argument("add_nodes: " + *abstract);
  TESSEL_TRY(check_key_fields(g, spec));
  TESSEL_TRY(check_batch_rows(g, frame, spec));
  return {};
}

Result<NodeAddReport> add_nodes_batch(DirGraph& g, ColumnFrame frame, const NodeLoadSpec& spec) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  // Every name the call may intern, all or none.
  std::vector<std::string_view> names = {spec.node_type, kProvisionalProperty, "updated_at", "git_sha", "modified_by"};
  for (const auto& c : frame.columns) names.push_back(c.name);
  for (const auto& l : spec.labels) names.push_back(l);
  TESSEL_TRY(intern_names(*g.interner, names));
  // An abstract class is refused before the key fields are compared: a
  // type that may hold no nodes has no key to keep.
  if (std::optional<std::string> abstract = check_abstract_class(g.ontology.ontology.get(), spec.node_type))
    return GraphError::argument("add_nodes: " + *abstract);
  TESSEL_TRY(check_key_fields(g, spec));
  // A disk-mode graph's lease once the batch's key fields passed.
  TESSEL_TRY(disk::take_disk_mutation_lease(g));
  const BatchChecks checked = TESSEL_TRY(check_batch_rows(g, frame, spec));
  const ConflictHandling mode = checked.mode;
  const TitleChoice& title = checked.title;
  const std::optional<std::size_t> id_col = checked.id_col;
  const std::optional<std::size_t> title_col = checked.title_col;
  const std::vector<std::string>& ontology_texts = checked.ontology_texts;

  NodeAddReport report;
  {
    std::vector<std::string> columns;
    for (const auto& c : frame.columns) columns.push_back(c.name);
    std::optional<std::string> declared_title;
    if (auto recorded = g.title_field_aliases->find(spec.node_type); recorded != g.title_field_aliases->end())
      declared_title = recorded->second;
    for (WarningRecord& w :
         identity_column_warning(spec.node_type, spec.id_field, title.field, columns, declared_title))
      report.warnings.push_back(std::move(w));
  }
  for (auto& r : ontology_warning_records(ontology_texts)) report.warnings.push_back(std::move(r));
  record_batch_property_types(g, frame, spec, title, report.errors);

  // Property columns: all but the id and title columns, in column order.
  std::vector<std::size_t> property_cols;
  for (std::size_t c = 0; c < frame.columns.size(); ++c)
    if (frame.columns[c].name != spec.id_field && frame.columns[c].name != title.field) property_cols.push_back(c);
  std::vector<std::pair<std::string, Value>> stamps;
  if (declares_auto_timestamp(g, spec.node_type)) stamps = provenance_fields(g);

  const std::size_t rows = frame.row_count();
  // A type's first nodes go in one pass when the graph allows it; rows that
  // repeat an id take the batch.
  if (stamps.empty() && takes_first_node_load(g, spec.node_type)) {
    const auto started = std::chrono::steady_clock::now();
    const FirstNodeLoad load{spec.node_type, *id_col, *title_col, property_cols};
    if (auto nodes = TESSEL_TRY(write_first_node_load(g, frame, load))) {
      label_new_nodes_with_ancestors(g, spec.node_type, *nodes);
      // A key declared before the type had nodes learns their tuples.
      rebuild_constraint_key_indexes(g, {spec.node_type});
      advance_node_id_counter(g, frame, *id_col);
      const std::uint64_t null_ids = rows - nodes->size();
      push_skipped_row_notes(report.errors, null_ids, 0, spec.id_field);
      report.nodes_created = nodes->size();
      report.nodes_skipped = null_ids;
      TESSEL_TRY(label_loaded_nodes(g, spec.labels, *nodes));
      report.processing_time_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      report.timestamp = std::chrono::system_clock::now();
      g.bump_version();
      return report;
    }
  }
  // The type's indexes follow once the batch landed, patched or rebuilt.
  BatchIndexPlan index_plan = plan_batch_index_upkeep(g, spec.node_type, rows);
  std::uint64_t null_ids = 0;
  MutationBatch batch = new_mutation_batch(rows);
  batch.index_plan = &index_plan;
  Result<BatchReport> landed = write_batch_rows(g, frame, spec, mode, title, property_cols, stamps, batch, null_ids);
  if (!landed.ok()) {
    // What was written is indexed again, so that the indexes agree with the
    // stored nodes whatever the caller does next.
    TESSEL_TRY(reindex_nodes(g, spec.node_type));
    return std::move(landed).error();
  }
  BatchReport done = std::move(*landed);
  TESSEL_TRY(apply_batch_index_upkeep(index_plan, g, spec.node_type, done.nodes_created, done.nodes_updated));

  advance_node_id_counter(g, frame, *id_col);
  push_skipped_row_notes(report.errors, null_ids, 0, spec.id_field);
  report.nodes_created = done.nodes_created;
  report.nodes_updated = done.nodes_updated;
  report.nodes_skipped = null_ids;
  report.processing_time_ms = done.seconds * 1000.0;
  if (!spec.labels.empty()) {
    std::vector<std::uint32_t> labelled;
    for (std::size_t row = 0; row < rows; ++row)
      if (const Value* id = frame.cell(*id_col, row))
        if (auto n = indexes::lookup_node_by_id(g, spec.node_type, *id)) labelled.push_back(*n);
    TESSEL_TRY(label_loaded_nodes(g, spec.labels, labelled));
  }
  report.timestamp = std::chrono::system_clock::now();
  g.bump_version();
  return report;
}

}  // namespace tessel::mutation
