/*
 * Links nodes of an earlier level of a selection to nodes of a later one, as relationships of one
 * type. The chain of parents between the two levels is walked back to find each target's sources,
 * and properties can be gathered from the nodes on the way. The resulting rows are split by source
 * and target type, and each group is judged and then written as a batch. All of it runs inside one
 * statement snapshot, so an error at any stage, even after some groups were written, leads to the
 * rollback in create_connections.
 */
#include "graph/fluent/selection_connections.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include <absl/container/flat_hash_map.h>

#include "datatypes/value_text.h"
#include "graph/cdc/cdc_log.h"
#include "graph/dir_graph/disk_mutation_lease.h"
#include "graph/dir_graph/index_layers/index_build.h"
#include "graph/dir_graph/statement_snapshot.h"
#include "graph/features/temporal/declare_validity.h"
#include "graph/fluent/node_reads.h"
#include "graph/fluent/selection_chain.h"
#include "graph/mutation/base/violations.h"
#include "graph/mutation/bulk_node_write.h"
#include "graph/mutation/connection_admission.h"
#include "graph/mutation/connection_batch.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/string_interner.h"
#include "graph/storage/node_view/node_access.h"

namespace tessel::fluent {
namespace {

using mutation::ConflictHandling;
using mutation::ConnectionAddReport;

// One relationship to write. The same source and target can appear in several rows when different
// chains join them, each with the properties of its own chain.
struct ChainRow {
  NodeIndex source = 0;
  NodeIndex target = 0;
  std::vector<std::pair<std::string, Value>> properties;
};

ConnectionAddReport empty_report() {
  ConnectionAddReport report;
  report.operation = "create_connections";
  report.timestamp = std::chrono::system_clock::now();
  return report;
}

// The row's properties: the chain's nodes from the source level down, then
// the target; a later node's value replaces an earlier one's.
void gather_row_properties(const DirGraph& g, const ChainConnectionSpec& spec, const std::vector<NodeIndex>& chain,
                           NodeIndex target, std::vector<std::pair<std::string, Value>>& out) {
  // Overwrites in place, so a name keeps the position where it was first met: name "Ann" from a
  // source followed by name "Oslo" from the target leaves one entry, "Oslo".
  auto put = [&out](const std::string& name, Value v) {
    for (auto& [n, held] : out)
      if (n == name) {
        held = std::move(v);
        return;
      }
    out.emplace_back(name, std::move(v));
  };
  auto visit = [&](NodeIndex n) {
    auto node = resolve_fluent_node(g, n);
    // A vacant slot adds nothing, and the rest of the chain is still visited.
    if (!node) return;
    const std::string* type = g.interner->find(node->type);
    if (type == nullptr) return;
    for (const auto& [wanted, names] : *spec.properties) {
      if (wanted != *type) continue;
      // An empty name list asks for all the node's properties. The id and title are left out here,
      // but a list that names them is passed to read_property like any other.
      if (names.empty()) {
        for (auto& [name, value] : storage::node_property_pairs(node->view, *g.interner))
          if (name != "id" && name != "title") put(name, std::move(value));
        continue;
      }
      for (const std::string& name : names) {
        storage::StoreValue v = read_property(*node, name);
        // When the node yields no value for the name, a value from an earlier node of the chain
        // stays in place.
        if (const Value* held = v.get()) put(name, *held);
      }
    }
  };
  for (NodeIndex n : chain) visit(n);
  visit(target);
}

// skipped counts target entries that could not be linked to a source, not rows: a target reached
// by two chains gives two rows.
struct ChainRows {
  std::vector<ChainRow> rows;
  std::uint64_t skipped = 0;
};

// Every (source-level node, target) pair the chain links, target groups
// ordered by parent (parentless first), chains through every parent a node
// hangs under.
Result<ChainRows> chain_rows(const DirGraph& g, const Selection& selection, const ChainConnectionSpec& spec,
                             std::size_t source_level, std::size_t target_level) {
  ChainRows out;
  // Per level after the source level: member to the parents of its groups.
  std::vector<absl::flat_hash_map<NodeIndex, std::vector<NodeIndex>>> parents(selection.levels.size());
  // The source level's own groups are not recorded, because the walk back ends there.
  for (std::size_t level = source_level + 1; level < selection.levels.size(); ++level)
    for (const SelectionGroup& group : selection.levels[level].groups.entries())
      if (group.parent)
        for (NodeIndex n : group.nodes) {
          auto& list = parents[level][n];
          // Each parent is kept once per node, so a node listed twice under one parent does not
          // double the chains through it.
          if (std::find(list.begin(), list.end(), *group.parent) == list.end()) list.push_back(*group.parent);
        }
  // Pointers are sorted rather than the groups, which belong to the const selection and must keep
  // their first-write order.
  std::vector<const SelectionGroup*> groups;
  for (const SelectionGroup& group : selection.levels[target_level].groups.entries()) groups.push_back(&group);
  std::stable_sort(groups.begin(), groups.end(), [](const SelectionGroup* a, const SelectionGroup* b) {
    if (a->parent.has_value() != b->parent.has_value()) return !a->parent.has_value();
    return a->parent && *a->parent < *b->parent;
  });
  const bool with_properties = spec.properties && !spec.properties->empty();
  for (const SelectionGroup* group : groups) {
    // Without a parent there is no way back to the source level, so the whole group is counted as
    // skipped.
    if (!group->parent) {
      out.skipped += group->nodes.size();
      continue;
    }
    // Chains from a source-level node down to the group's parent.
    std::vector<std::vector<NodeIndex>> chains{{*group->parent}};
    // Each pass puts one parent in front. With source level 0 and target level 3 it runs for
    // levels 2 and 1: {c} becomes {b, c}, then {a, b, c}, whose front is the source node. With
    // target level 1 it does not run, and the group's parent is itself the source. The caller has
    // checked that the source level is below the target level, so the subtraction cannot wrap.
    for (std::size_t level = target_level - 1; level > source_level; --level) {
      std::vector<std::vector<NodeIndex>> longer;
      for (const auto& chain : chains) {
        auto it = parents[level].find(chain.front());
        // A chain whose front node has no recorded parent on this level ends short of the source
        // level and is dropped.
        if (it == parents[level].end()) continue;
        // Every parent continues the chain on its own, so a node with two parents turns one chain
        // into two.
        for (NodeIndex p : it->second) {
          std::vector<NodeIndex> extended;
          extended.reserve(chain.size() + 1);
          extended.push_back(p);
          extended.insert(extended.end(), chain.begin(), chain.end());
          longer.push_back(std::move(extended));
        }
      }
      chains = std::move(longer);
      if (chains.empty()) break;
    }
    if (chains.empty()) {
      out.skipped += group->nodes.size();
      continue;
    }
    // Each target is paired with each chain: 3 targets and 2 chains give 6 rows, ordered by target
    // first.
    for (NodeIndex target : group->nodes)
      for (const auto& chain : chains) {
        ChainRow row{chain.front(), target, {}};
        if (with_properties) gather_row_properties(g, spec, chain, target, row.properties);
        out.rows.push_back(std::move(row));
      }
  }
  return out;
}

// A node as a refusal names it: "node '<id>'".
std::string chain_node_text(const DirGraph& g, NodeIndex n) {
  // A node without an id, or with a null one, is shown as '?' so that the refusal can still be
  // worded.
  auto id = storage::backend_node_id(g.backend, n);
  return fmt::format("node '{}'", id && !id->is_null() ? value_display_string(*id) : std::string("?"));
}

// The validity interval each row's own bounds give its relationship, when
// the type declares one for the rows' source type: an unreadable bound or an
// inverted interval refuses the call before anything is written.
Result<void> check_row_intervals(const DirGraph& g, const ChainConnectionSpec& spec, const std::vector<ChainRow>& rows,
                                 const std::optional<std::string>& source_name) {
  const temporal::TemporalConfig* config =
      temporal::governing_edge_config(g.validity, spec.connection_type, source_name.value_or(std::string()));
  // No declaration governs this relationship type and source type, so there are no bounds to
  // judge.
  if (config == nullptr) return {};
  for (const ChainRow& r : rows) {
    const Value* from = nullptr;
    const Value* to = nullptr;
    for (const auto& [name, value] : r.properties) {
      if (name == config->valid_from) from = &value;
      if (name == config->valid_to) to = &value;
    }
    // A row that sets neither bound is passed over. When only one is set, a default Value stands
    // in for the other, so a lone bound is still checked.
    if (from == nullptr && to == nullptr) continue;
    if (auto bounds = temporal::check_interval_bounds(from ? *from : Value(), to ? *to : Value(), *config);
        !bounds.ok())
      return GraphError::argument(fmt::format("{} relationship from {} to {}, {}", spec.connection_type,
                                              chain_node_text(g, r.source), chain_node_text(g, r.target),
                                              bounds.message()));
  }
  return {};
}

// The rows written as relationships of the type: the batch is judged whole
// (constraints, domain, range, property facets, cardinality) before the
// first write, then pushed in the conflict mode (appended on a first load
// of the source type, as the caller judged it before any rows were written).
Result<ConnectionAddReport> write_chain_rows(DirGraph& g, const ChainConnectionSpec& spec, ConflictHandling mode,
                                             std::vector<ChainRow> rows, const std::optional<std::string>& source_name,
                                             const std::optional<std::string>& target_name, bool first_load) {
  ConnectionAddReport report = empty_report();
  std::vector<std::string_view> names = {spec.connection_type};
  for (const ChainRow& r : rows)
    for (const auto& [name, value] : r.properties) names.push_back(name);
  TESSEL_TRY(intern_names(*g.interner, names));
  TESSEL_TRY(check_row_intervals(g, spec, rows, source_name));

  // With either type unknown, the batch is judged without type names and no relationship metadata
  // is recorded afterwards.
  const bool typed = source_name && target_name;
  mutation::ConnectionBatchSpec judged;
  judged.connection_type = spec.connection_type;
  if (typed) {
    judged.source_type = *source_name;
    judged.target_type = *target_name;
  }
  absl::flat_hash_map<std::string, std::size_t> column_of;
  // Columns follow the first appearance of each name: rows holding {since} and {since, role} give
  // the columns since, role. The map serves only to spot repeats.
  for (const ChainRow& r : rows)
    for (const auto& [name, value] : r.properties)
      if (column_of.try_emplace(name, judged.property_columns.size()).second) judged.property_columns.push_back(name);
  // Reads rows and the column list by reference, so both must stay unchanged while the batch is
  // judged; the push loop later moves the properties out. A name the row lacks gives nullopt,
  // which stays distinct from a null value it does hold.
  judged.row_source = [&](std::size_t row, std::size_t column) -> std::optional<Value> {
    for (const auto& [name, value] : rows[row].properties)
      if (name == judged.property_columns[column]) return value;
    return std::nullopt;
  };
  for (std::size_t i = 0; i < rows.size(); ++i) judged.index_rows.emplace_back(i, rows[i].source, rows[i].target);
  // A first load appends whatever the conflict mode is. Otherwise only Replace is judged as
  // Replace, and all the other modes are judged as Merge.
  judged.edge_write_mode = first_load                          ? mutation::EdgeWriteMode::Append
                           : mode == ConflictHandling::Replace ? mutation::EdgeWriteMode::Replace
                                                               : mutation::EdgeWriteMode::Merge;
  judged.conflict_handling = mode;
  mutation::AdmissionRules rules{&g.constraint_registries, g.ontology.ontology.get(), g.ontology.edge_gate_active};
  auto admitted = mutation::admit_connection_batch(judged, g, rules);
  // A refusal returns before the batch is created, so no row of this group has been pushed; groups
  // written earlier are undone by the caller's rollback.
  if (auto* refusal = std::get_if<mutation::AdmissionRefusal>(&admitted)) return std::move(refusal->error);
  const std::vector<std::string> ontology_texts = std::move(std::get<std::vector<std::string>>(admitted));

  mutation::ConnectionBatch batch =
      mutation::new_connection_batch(std::min<std::uint64_t>(rows.size(), mutation::kConnectionFlushRows));
  mutation::configure_connection_batch(batch, mode, first_load);
  batch.pending = &g.relationship_checks;
  PropertyTypeMap words;
  std::uint64_t failed = 0;
  for (ChainRow& r : rows) {
    // The type words are collected before the push, which moves the properties away. Null values
    // carry no word, so a property that is null in every row is not recorded. When two words
    // cannot be merged, the earlier one stays.
    for (const auto& [name, value] : r.properties) {
      if (value.is_null()) continue;
      auto [it, fresh] = words.try_emplace(name, std::string(builtin_value_type_name(value)));
      if (!fresh)
        if (auto merged = merge_type_word(it->second, builtin_value_type_name(value))) it->second = *merged;
    }
    auto pushed =
        mutation::push_connection_row(batch, g, spec.connection_type, r.source, r.target, std::move(r.properties));
    if (!pushed.ok()) {
      GraphError e = std::move(pushed).error();
      // An argument error costs only its own row: it is reported, counted, and the loop goes on.
      // Any other kind ends the whole call and leads to the rollback.
      if (e.kind() != GraphErrorKind::Argument) return e;
      report.errors.push_back(
          fmt::format("Failed to add connection: {}", std::get<GraphError::Argument>(e.detail).message));
      ++failed;
    }
  }
  // Skipped when no row was accepted, which includes an empty batch, where both numbers are 0. A
  // type pair without any relationship thus gets no metadata.
  if (typed && rows.size() != failed)
    TESSEL_TRY(upsert_connection_type_metadata(g, spec.connection_type, *source_name, *target_name, words));
  mutation::ConnectionBatchReport done =
      TESSEL_TRY(mutation::finish_connection_batch(std::move(batch), g, spec.connection_type));
  report.connections_created = done.created;
  report.connections_updated = done.updated;
  // Only rows refused by the push are counted here; targets that no chain reached are added once
  // by the caller.
  report.connections_skipped = failed;
  report.property_fields_tracked = done.distinct_keys;
  report.processing_time_ms = done.elapsed_seconds * 1000.0;
  for (auto& record : mutation::ontology_warning_records(ontology_texts)) report.warnings.push_back(std::move(record));
  return report;
}

// Resolves the two levels, builds the rows, groups them by type pair and sums the parts into one
// report. It may return an error with some groups already written, so it must run under the
// snapshot that create_connections takes.
Result<ConnectionAddReport> connections_from_selection(DirGraph& g, const Selection& selection,
                                                       const ChainConnectionSpec& spec) {
  // A disk-mode graph's lease before anything else; a refusal writes nothing.
  TESSEL_TRY(disk::take_disk_mutation_lease(g));
  if (g.pending_index_work) TESSEL_TRY(flush_pending_index_work(g));
  const ConflictHandling mode = TESSEL_TRY(mutation::parse_conflict_word(spec.conflict_handling));
  // The conflict word is parsed before this return, so a bad word is refused even for a selection
  // without levels.
  if (selection.levels.empty()) return empty_report();
  const TypeLevels levels = TESSEL_TRY(chain_type_levels(g, selection));
  // Without named types, the link runs from the first level to the last.
  std::size_t source_level = 0;
  if (spec.source_type) {
    auto found = levels.find(*spec.source_type);
    if (!found)
      return GraphError::argument(fmt::format("source_type '{}' not found in traversal chain. Available: {}",
                                              *spec.source_type, quoted_name_list(levels.names)));
    source_level = *found;
  }
  std::size_t target_level = selection.levels.size() - 1;
  if (spec.target_type) {
    auto found = levels.find(*spec.target_type);
    if (!found)
      return GraphError::argument(fmt::format("target_type '{}' not found in traversal chain. Available: {}",
                                              *spec.target_type, quoted_name_list(levels.names)));
    target_level = *found;
  }
  // Each type resolves to its shallowest level. In a chain Person, City, Person, target_type
  // Person means level 0, not 2, so with the default source the call is refused as 0 against 0.
  if (source_level >= target_level)
    return GraphError::argument(
        fmt::format("source level ({}) must be before target level ({})", source_level, target_level));
  // Nothing was selected on the target level, so the report is empty and the graph's version stays
  // as it was.
  if (selection.levels[target_level].groups.empty()) return empty_report();

  ChainRows made = TESSEL_TRY(chain_rows(g, selection, spec, source_level, target_level));
  // A level may hold nodes of several types: the rows are written per
  // (source type, target type), in order of first appearance, so that each is
  // judged by its own types' validity declaration, first-load rule and
  // relationship metadata.
  struct TypedRows {
    std::optional<std::string> source, target;
    std::vector<ChainRow> rows;
  };
  std::vector<TypedRows> typed;
  for (ChainRow& row : made.rows) {
    std::optional<std::string> source = TESSEL_TRY(node_type_name_of(g, row.source));
    std::optional<std::string> target = TESSEL_TRY(node_type_name_of(g, row.target));
    // A linear search over the type pairs met so far, which keeps the groups in the order their
    // first rows came up.
    auto it = std::find_if(typed.begin(), typed.end(),
                           [&](const TypedRows& t) { return t.source == source && t.target == target; });
    if (it == typed.end()) it = typed.insert(typed.end(), TypedRows{std::move(source), std::move(target), {}});
    it->rows.push_back(std::move(row));
  }
  // With no rows at all, one untyped group still passes through write_chain_rows, so the batch
  // checks run once on an empty batch.
  if (typed.empty()) typed.push_back(TypedRows{});
  // Whether a source type's rows are its first load of the type is judged
  // before any group is written.
  std::vector<bool> first_load;
  // Asked against the graph as it stood before the writes, so Person rows to City and Person rows
  // to Firm get the same answer; asked between the groups, the first write could change the second
  // answer.
  for (const TypedRows& t : typed)
    first_load.push_back(t.source && t.target &&
                         mutation::is_first_load_for_source_type(g, spec.connection_type, *t.source));
  ConnectionAddReport report = empty_report();
  for (std::size_t i = 0; i < typed.size(); ++i) {
    TypedRows& t = typed[i];
    ConnectionAddReport part =
        TESSEL_TRY(write_chain_rows(g, spec, mode, std::move(t.rows), t.source, t.target, first_load[i]));
    report.connections_created += part.connections_created;
    report.connections_updated += part.connections_updated;
    report.connections_skipped += part.connections_skipped;
    // The largest count is taken because groups can share property names: parts with 2 and 3 names
    // give 3, where a sum would count a shared name twice.
    report.property_fields_tracked = std::max(report.property_fields_tracked, part.property_fields_tracked);
    report.processing_time_ms += part.processing_time_ms;
    for (std::string& e : part.errors) report.errors.push_back(std::move(e));
    for (auto& w : part.warnings) report.warnings.push_back(std::move(w));
  }
  report.connections_skipped += made.skipped;
  // Reached only once every group is written; the early returns above leave the version alone.
  g.bump_version();
  return report;
}

}  // namespace

// Runs the write as one statement. The snapshot and the relationship guard must both begin before
// the first write, and the snapshot is then used up exactly once, by the rollback or by the
// commit.
Result<ConnectionAddReport> create_connections(DirGraph& g, const Selection& selection,
                                               const ChainConnectionSpec& spec) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  StatementSnapshot snapshot = begin_statement_snapshot(g);
  mutation::begin_relationship_guard(g);
  Result<ConnectionAddReport> made = connections_from_selection(g, selection, spec);
  if (made.ok()) {
    // The guard is finished only after all groups are written, and it may still refuse. Its error
    // then replaces the report, which sends the call into the rollback below.
    auto guarded = mutation::finish_relationship_guard(g, made->warnings);
    if (!guarded.ok()) made = std::move(guarded).error();
  }
  if (!made.ok()) {
    // If the rollback itself fails, its error is returned in place of the one that caused it.
    TESSEL_TRY(rollback_statement_snapshot(std::move(snapshot), g));
    return made;
  }
  // A call that wrote nothing but succeeded, such as one on an empty selection, also ends here.
  cdc::commit_with_capture(std::move(snapshot), g, /*rewrites_are_updates=*/true);
  return made;
}

}  // namespace tessel::fluent
