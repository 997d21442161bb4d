#include "graph/fluent/property_updates.h"

#include <algorithm>
#include <map>
#include <string>

#include <fmt/format.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "datatypes/value_text.h"
#include "graph/cdc/cdc_log.h"
#include "graph/dir_graph/disk_mutation_lease.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/statement_snapshot.h"
#include "graph/features/temporal/declare_validity.h"
#include "graph/features/temporal/valid_slice.h"
#include "graph/features/temporal/write_checks.h"
#include "graph/mutation/base/violations.h"
#include "graph/mutation/bulk_node_write.h"
#include "graph/mutation/key_index.h"
#include "graph/mutation/mutation_batch.h"
#include "graph/mutation/statement_gate.h"
#include "graph/mutation/update_check.h"
#include "graph/ontology/graph_gate_view.h"
#include "graph/ontology/pending_update_predicates.h"
#include "graph/schema/base/key_constraints.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::fluent {
namespace {

// The node's type name; none for a vacant slot.
const std::string* node_type_name(const DirGraph& g, NodeIndex node) {
  auto key = storage::backend_node_type(g.backend, node);
  return key ? g.interner->find(*key) : nullptr;
}

// Every update is checked against the type's declared constraints (property
// type, required fields, UNIQUE and NODE KEY) before anything is written, so
// a refused write leaves the graph as it was. A node's key tuples are judged
// by its last value, against the stored nodes and the other nodes of this
// write. Answers each written node's key change for re-indexing.
Result<std::map<NodeIndex, mutation::KeyTupleChange>> check_updates(DirGraph& g, std::string_view name,
                                                                    const std::vector<PropertyUpdate>& updates) {
  std::map<NodeIndex, const Value*> last;
  for (const PropertyUpdate& u : updates) {
    const std::string* type = node_type_name(g, u.node);
    if (type == nullptr) continue;
    std::optional<Value> written;
    if (!u.value.is_null()) written = u.value;
    auto verdict = mutation::check_update_constraints(g, g.constraint_registries, *type, u.node, name, written);
    if (auto* finding = std::get_if<ConstraintFinding>(&verdict)) return mutation::constraint_refusal(*finding);
    last[u.node] = &u.value;
  }
  std::map<NodeIndex, mutation::KeyTupleChange> changes;
  std::map<KeyConstraintId, TupleIndex> claimed;
  for (const auto& [node, value] : last) {
    const std::string& type = *node_type_name(g, node);
    std::optional<Value> written;
    if (!value->is_null()) written = *value;
    auto verdict = mutation::check_update_constraints(g, g.constraint_registries, type, node, name, written);
    if (auto* finding = std::get_if<ConstraintFinding>(&verdict)) return mutation::constraint_refusal(*finding);
    auto& change = std::get<mutation::KeyTupleChange>(verdict);
    for (const mutation::KeyTuple& t : change.added) {
      auto [it, fresh] = claimed[t.key].try_emplace(t.values, node);
      if (fresh || it->second == node) continue;
      ConstraintFinding f;
      f.node_type = type;
      f.properties = t.key.properties;
      f.detail.v = FindingDetail::DuplicateOnWrite{t.values};
      f.kind = key_constraint_kind(g.schema, type, t.key.properties);
      return mutation::constraint_refusal(std::move(f));
    }
    if (!change.removed.empty() || !change.added.empty()) changes.emplace(node, std::move(change));
  }
  return changes;
}

// The nodes of a write in first-write order, each with its values in the
// order written.
std::vector<PendingNodeUpdate> pending_by_node(
    const std::vector<std::pair<std::string, std::vector<PropertyUpdate>>>& writes) {
  std::vector<PendingNodeUpdate> pending;
  absl::flat_hash_map<NodeIndex, std::size_t> at;
  for (const auto& [name, updates] : writes)
    for (const PropertyUpdate& u : updates) {
      auto [it, fresh] = at.try_emplace(u.node, pending.size());
      if (fresh) pending.push_back(PendingNodeUpdate{u.node, {}});
      pending[it->second].properties.emplace_back(name, u.value);
    }
  return pending;
}

// The validity intervals the written bounds will give each node (the last
// value written in place of the stored one), judged before anything is
// written, node by node in write order: an unreadable bound or an inverted
// interval refuses the write. An empty interval is stored; the answer then
// tells how many rows got one.
Result<std::optional<std::string>> check_pending_intervals(const DirGraph& g,
                                                           const std::vector<PendingNodeUpdate>& pending) {
  temporal::EmptyRowsSummary summary;
  for (const PendingNodeUpdate& u : pending) {
    if (storage::backend_node_record(g.backend, u.node) == nullptr) continue;
    MessageOr<void> checked = temporal::validate_node_interval_on_write(g, u.node, u.properties, summary);
    if (!checked.ok()) return GraphError::argument(std::move(checked).message());
  }
  std::optional<temporal::Diagnostic> found = temporal::empty_interval_message(summary);
  if (!found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(found->message));
}

// The word naming the kind of the values written (Null and node references
// pass unseen): one kind names itself, ids with integers that fit 32 bits
// are ids, integers with floats are floats when each converts exactly, and
// any other mix is "mixed". `ints_fit_floats` tells whether a 64-bit float
// holds every integer written exactly.
std::string incoming_type_word(const DirGraph& g, const std::vector<PropertyUpdate>& updates, bool& ints_fit_floats) {
  std::uint32_t kinds = 0;
  bool other = false, ints_fit_ids = true;
  ints_fit_floats = true;
  for (const PropertyUpdate& u : updates) {
    if (storage::backend_node_record(g.backend, u.node) == nullptr) continue;
    const ValueTag tag = u.value.tag();
    switch (tag) {
      case ValueTag::Null:
      case ValueTag::NodeRef: continue;
      case ValueTag::Point:
      case ValueTag::Node:
      case ValueTag::Relationship:
      case ValueTag::Path: other = true; continue;
      default: break;
    }
    kinds |= 1U << static_cast<unsigned>(tag);
    if (const std::int64_t* i = u.value.as_int()) {
      if (*i < 0 || *i > 4294967295LL) ints_fit_ids = false;
      const double d = static_cast<double>(*i);
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || static_cast<std::int64_t>(d) != *i)
        ints_fit_floats = false;
    }
  }
  const auto bit = [](ValueTag t) { return 1U << static_cast<unsigned>(t); };
  if (kinds == 0) return "Unknown";
  if (other) return "mixed";
  if ((kinds & (kinds - 1)) == 0) {
    for (unsigned t = 0; t < static_cast<unsigned>(kValueTagCount); ++t)
      if (kinds == (1U << t)) return std::string(builtin_value_type_name(static_cast<ValueTag>(t)));
  }
  const std::uint32_t ids_and_ints = bit(ValueTag::UniqueId) | bit(ValueTag::Int64);
  if (kinds == ids_and_ints) return ints_fit_ids ? "UniqueId" : "Int64";
  if ((kinds & bit(ValueTag::Float64)) != 0 && (kinds & ~(ids_and_ints | bit(ValueTag::Float64))) == 0)
    return ints_fit_floats ? "Float64" : "mixed";
  return "mixed";
}

// Records the incoming word for every node type written, noting a clash
// with the word a type recorded before.
void record_written_type_words(DirGraph& g, std::string_view name, const std::vector<PropertyUpdate>& updates,
                               std::vector<std::string>& notes) {
  std::vector<std::string> types;
  for (const PropertyUpdate& u : updates)
    if (const std::string* type = node_type_name(g, u.node))
      if (std::find(types.begin(), types.end(), *type) == types.end()) types.push_back(*type);
  if (types.empty()) return;
  bool ints_fit_floats = true;
  const std::string incoming = incoming_type_word(g, updates, ints_fit_floats);
  for (const std::string& type : types) {
    std::optional<std::string> before;
    if (auto it = g.node_type_metadata->find(type); it != g.node_type_metadata->end())
      if (auto w = it->second.find(std::string(name)); w != it->second.end()) before = w->second;
    std::string now = incoming;
    if (before && keep_recorded_type_word(g, type, name, incoming, *before))
      // Integers that a 64-bit float holds exactly keep the float column's word.
      now = ints_fit_floats ? *before : std::string("mixed");
    else if (before)
      now = merge_type_word(*before, incoming).value_or(*before);
    if (!before || now != *before) {
      PropertyTypeMap words;
      words.emplace(std::string(name), now);
      update_node_type_metadata(g, type, words);
    }
    if (before)
      if (auto note = mutation::type_mismatch_note(name, *before, incoming, now)) notes.push_back(std::move(*note));
  }
}

// The write itself, once the intervals were judged.
Result<PropertyUpdateOutcome> write_property_updates(DirGraph& g, std::string_view name,
                                                     std::vector<PropertyUpdate> updates) {
  // The records it reads from a disk graph's maps live until it returns.
  const storage::ArenaGuard read_guard = storage::begin_arena_guard(g.backend);
  const std::map<NodeIndex, mutation::KeyTupleChange> keys = TESSEL_TRY(check_updates(g, name, updates));
  PropertyUpdateOutcome outcome;
  record_written_type_words(g, name, updates, outcome.notes);
  mutation::MutationBatch batch = mutation::new_mutation_batch(updates.size());
  for (PropertyUpdate& u : updates) {
    if (storage::backend_node_record(g.backend, u.node) == nullptr) {
      ++outcome.nodes_skipped;
      outcome.notes.push_back(fmt::format("Node index {} not found in graph", u.node));
      continue;
    }
    mutation::UpdateRow row;
    row.properties.emplace_back(std::string(name), std::move(u.value));
    row.node = u.node;
    row.mode = mutation::ConflictHandling::Update;
    TESSEL_TRY(mutation::batch_push_row(batch, std::move(row), g));
  }
  const mutation::BatchReport report = TESSEL_TRY(mutation::finish_mutation_batch(std::move(batch), g));
  // The key indexes follow the written values.
  for (const auto& [node, change] : keys) mutation::reindex_node_constraint_keys(g, change, node);
  outcome.nodes_updated = report.nodes_updated;
  if (outcome.nodes_updated == 0 && outcome.notes.empty()) outcome.notes.emplace_back("No nodes were updated");
  return outcome;
}

}  // namespace

Result<PropertyUpdateOutcome> apply_property_updates(DirGraph& g, std::string_view name,
                                                     std::vector<PropertyUpdate> updates) {
  // A property that bounds a declared interval is judged on every node it
  // is written to before anything is written.
  std::optional<std::string> empty_rows;
  const bool bounds =
      std::any_of(g.validity.node_configs.begin(), g.validity.node_configs.end(),
                  [&](const auto& entry) { return entry.second.valid_from == name || entry.second.valid_to == name; });
  if (bounds) {
    std::vector<std::pair<std::string, std::vector<PropertyUpdate>>> writes;
    writes.emplace_back(std::string(name), updates);
    empty_rows = TESSEL_TRY(check_pending_intervals(g, pending_by_node(writes)));
  }
  // A disk-mode graph's lease once the write was judged.
  TESSEL_TRY(disk::take_disk_mutation_lease(g));
  PropertyUpdateOutcome outcome = TESSEL_TRY(write_property_updates(g, name, std::move(updates)));
  if (empty_rows) outcome.notes.push_back(std::move(*empty_rows));
  return outcome;
}

namespace {

// `lease`: whether the write takes a disk-mode graph's lease itself, once
// the request was judged.
Result<PropertyUpdateSetOutcome> update_set(DirGraph& g,
                                            std::vector<std::pair<std::string, std::vector<PropertyUpdate>>> writes,
                                            bool lease) {
  PropertyUpdateSetOutcome outcome;
  const bool judged = g.ontology.node_predicates_active;
  const bool intervals = !g.validity.node_configs.empty();
  if (writes.size() == 1 && !judged && !intervals) {
    // One property is checked whole before its write: nothing to undo.
    if (lease) TESSEL_TRY(disk::take_disk_mutation_lease(g));
    outcome.properties.push_back(
        TESSEL_TRY(write_property_updates(g, writes.front().first, std::move(writes.front().second))));
    return outcome;
  }
  // Judged before anything is written: the validity intervals the written
  // bounds give each node, then the ontology's node rules on each node as the
  // write will leave it. A refusal writes nothing.
  std::vector<std::string> findings;
  {
    const std::vector<PendingNodeUpdate> pending = pending_by_node(writes);
    if (intervals)
      if (auto empty_rows = TESSEL_TRY(check_pending_intervals(g, pending)))
        outcome.warnings.push_back(std::move(*empty_rows));
    if (judged) findings = TESSEL_TRY(check_node_predicates(g.ontology, gate_view_of(g), pending));
  }
  if (lease) TESSEL_TRY(disk::take_disk_mutation_lease(g));
  StatementSnapshot snapshot = begin_statement_snapshot(g);
  Result<void> written = [&]() -> Result<void> {
    for (auto& [name, updates] : writes)
      outcome.properties.push_back(TESSEL_TRY(write_property_updates(g, name, std::move(updates))));
    return {};
  }();
  if (!written.ok()) {
    TESSEL_TRY(rollback_statement_snapshot(std::move(snapshot), g));
    return std::move(written).error();
  }
  for (std::string& line : findings) outcome.warnings.push_back(std::move(line));
  cdc::commit_with_capture(std::move(snapshot), g);
  return outcome;
}

}  // namespace

Result<PropertyUpdateSetOutcome> apply_property_update_set(
    DirGraph& g, std::vector<std::pair<std::string, std::vector<PropertyUpdate>>> writes) {
  return update_set(g, std::move(writes), /*lease=*/true);
}

Result<PropertyUpdateSetOutcome> apply_leased_property_update_set(
    DirGraph& g, std::vector<std::pair<std::string, std::vector<PropertyUpdate>>> writes) {
  return update_set(g, std::move(writes), /*lease=*/false);
}

}  // namespace tessel::fluent
