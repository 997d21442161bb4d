// Folding the logged relationship embedding records of a group over the
// snapshot taken before the install: the final stores and groups.
#include <set>

#include <fmt/format.h>

#include "graph/mutation/wal_replay/relationship_embeddings.h"
#include "graph/storage/recording/wal_capture.h"
#include "graph/wal/commit_encoder.h"

namespace tessel::replay {
namespace {

using wal::EmbeddingCell;
using wal::WalRecord;

// A group: its members and, per text column, one cell per member.
struct PatchGroupState {
  std::vector<wal::PropertyList> members;
  // Ordered by column name, so the names read out of it are already sorted and can be compared
  // directly with a record's store list or with the declared columns. Position i in a column
  // belongs to position i in members.
  std::map<std::string, std::vector<EmbeddingCell>> stores;
};
using PatchGroups = std::map<LogicalEdgeKey, PatchGroupState, LogicalEdgeKeyLess>;

// Derives equality from the map ordering, so two keys count as one group exactly when they would
// share an entry in PatchGroups.
bool same_group(const LogicalEdgeKey& a, const LogicalEdgeKey& b) {
  LogicalEdgeKeyLess less;
  return !less(a, b) && !less(b, a);
}

// The group a relationship embedding record names, if it names one.
std::optional<LogicalEdgeKey> record_group(const WalRecord& r) {
  // Store declarations (tag 18) fall to the default, which is how the look-ahead in
  // relationship_embedding_patch steps over them.
  switch (r.tag()) {
    case 6: return logical_edge_key(std::get<wal::RelationshipGroupTopology>(r.kind).key);
    case 19: return logical_edge_key(std::get<wal::RelationshipGroupFullState>(r.kind).key);
    case 20: return logical_edge_key(std::get<wal::RelationshipGroupPatch>(r.kind).key);
    default: return std::nullopt;
  }
}

// Used in error text only: names a and b give ["a", "b"], and an empty list gives [].
std::string quoted_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  out += ']';
  return out;
}

std::vector<std::string> state_store_names(const PatchGroupState& s) {
  std::vector<std::string> out;
  for (const auto& [name, cells] : s.stores) out.push_back(name);
  return out;
}

// Relies on the summary being ordered by type and then column. The empty column name sorts before
// every other, so the scan starts at the first column of the type and stops at the next type. With
// keys (A,x), (B,m), (B,n), (C,a), type B yields m, n in ascending order.
std::vector<std::string> declared_columns(const StoreSummary& stores, const std::string& type) {
  std::vector<std::string> out;
  for (auto it = stores.lower_bound({type, std::string()}); it != stores.end() && it->first.first == type; ++it) {
    out.push_back(it->first.second);
  }
  return out;
}

// Digests members and cells together, with columns in map order. The same function serves the
// base, the current state and the rebuilt state, so a change here alters all three comparisons
// against logged digests.
MessageOr<wal::Digest> patch_group_digest(const PatchGroupState& s) {
  std::vector<storage::StoreEntries> stores;
  stores.reserve(s.stores.size());
  for (const auto& [name, cells] : s.stores) {
    std::vector<storage::EmbeddingEntry> entries;
    entries.reserve(cells.size());
    for (const EmbeddingCell& c : cells) {
      if (c) {
        entries.emplace_back(storage::EmbeddingVector{c->vector, c->stamp});
      } else {
        // A member without a vector still takes a slot; dropping it would shift later cells onto
        // the wrong members.
        entries.emplace_back(std::nullopt);
      }
    }
    stores.emplace_back(name, std::move(entries));
  }
  return storage::edge_group_digest(s.members, stores);
}

// Refused while any group still waits for its state record, whatever its type, because that record
// is checked against the columns as they stood. Declaring a column changes the summary only;
// groups receive cells for it from later state records, and validate_patch_state rejects a group
// that never does.
MessageOr<void> apply_store_declaration(StoreSummary& stores, PatchGroups& groups, const PatchGroups& pending,
                                        const wal::RelationshipStoreDeclaration& r) {
  if (!pending.empty()) {
    return fail_text(fmt::format("relationship embedding store '{}.{}' changes between topology and embedding state",
                                 r.connection_type, r.text_column));
  }
  if (r.connection_type.empty()) return fail_text("relationship embedding store has an empty relationship type");
  if (r.text_column.empty()) {
    return fail_text(
        fmt::format("relationship embedding store '{}' has an empty source text column", r.connection_type));
  }
  // A declaration without a store is a drop: the column goes from the summary and from each group
  // of that type, so both stay in step. Dropping a column that is not there changes nothing.
  if (!r.store) {
    stores.erase({r.connection_type, r.text_column});
    for (auto& [key, state] : groups)
      if (key.relationship_type == r.connection_type) state.stores.erase(r.text_column);
    return {};
  }
  if (r.store->dimension == 0) {
    return fail_text(
        fmt::format("relationship embedding store '{}.{}' has zero dimension", r.connection_type, r.text_column));
  }
  // An absent metric is accepted and stored as absent; only a metric that is given must be one of
  // the four names.
  if (const auto& m = r.store->metric;
      m && *m != "cosine" && *m != "poincare" && *m != "euclidean" && *m != "dot_product") {
    return fail_text(fmt::format("relationship embedding store '{}.{}' has unknown metric '{}'", r.connection_type,
                                 r.text_column, *m));
  }
  // Redeclaring overwrites the settings but leaves cells already held alone. If the dimension
  // changes and no later record replaces those cells, the final check refuses them.
  stores[{r.connection_type, r.text_column}] = StoreSettings{r.store->metric, r.store->model, r.store->dimension};
  return {};
}

// Replaces all cells of a group with the logged ones. The state held from before the topology
// record is only proof that such a record came first; its contents are discarded here, unlike in
// apply_group_patch.
MessageOr<void> apply_full_state(PatchGroups& groups, PatchGroups& pending, const wal::RelationshipGroupFullState& r) {
  LogicalEdgeKey key = logical_edge_key(r.key);
  const std::string& type = key.relationship_type;
  if (pending.erase(key) == 0) {
    return fail_text(fmt::format("relationship group '{}' full state has no preceding topology record", type));
  }
  auto it = groups.find(key);
  if (it == groups.end()) return fail_text(fmt::format("embedding state precedes topology for {}", type));
  const std::uint64_t n = r.member_count;
  if (it->second.members.size() != n) {
    return fail_text(fmt::format("relationship group '{}' has {} embedding members but {} topology members", type, n,
                                 it->second.members.size()));
  }
  // Built aside so that a repeated column or a wrong cell count leaves the group's cells as they
  // were.
  std::map<std::string, std::vector<EmbeddingCell>> stores;
  for (const wal::StoreCells& sc : r.stores) {
    if (stores.contains(sc.store)) {
      return fail_text(fmt::format("relationship group '{}' repeats store '{}'", type, sc.store));
    }
    if (sc.cells.size() != n) {
      return fail_text(
          fmt::format("relationship group '{}.{}' has {} cells, expected {}", type, sc.store, sc.cells.size(), n));
    }
    stores.emplace(sc.store, sc.cells);
  }
  // Replacement, not a merge: a column the record omits disappears from the group, and the final
  // check then reports it if it is still declared.
  it->second.stores = std::move(stores);
  return {};
}

// Rebuilds a group's cells from a delta. The prior state, saved before the topology record,
// supplies the retained vectors; the current state supplies the new member list. Digests of the
// base and of the result must both match before the group changes.
MessageOr<void> apply_group_patch(const StoreSummary& declared, PatchGroups& groups, PatchGroups& pending,
                                  const wal::RelationshipGroupPatch& r) {
  LogicalEdgeKey key = logical_edge_key(r.key);
  const std::string& type = key.relationship_type;
  auto held = pending.find(key);
  if (held == pending.end()) {
    return fail_text(fmt::format("relationship embedding patch for '{}' has no preceding topology record", type));
  }
  // Moved out before the erase, which destroys the map element the iterator refers to.
  PatchGroupState prior = std::move(held->second);
  pending.erase(held);
  auto it = groups.find(key);
  if (it == groups.end()) return fail_text(fmt::format("relationship group '{}' is absent", type));
  PatchGroupState& now = it->second;
  // Must come before the base checks: when the snapshot already holds the patched cells, the new
  // members with those cells give the result digest, while the prior state need not match the
  // base.
  if (TESSEL_TRY_MSG(patch_group_digest(now)) == r.result_digest) return {};  // already applied

  // Names are compared before the digest so that a differing column set is reported with both
  // lists rather than as a bare digest mismatch.
  std::vector<std::string> prior_names = state_store_names(prior);
  if (prior_names != r.base_stores) {
    return fail_text(fmt::format(
        "relationship embedding patch for '{}' was written against base stores {} but recovery reconstructed {}", type,
        quoted_names(r.base_stores), quoted_names(prior_names)));
  }
  if (TESSEL_TRY_MSG(patch_group_digest(prior)) != r.base_digest) {
    return fail_text(fmt::format("relationship embedding patch base digest mismatch for '{}'", type));
  }
  // The patch holds one entry per member of the new topology, in that order, so the counts must
  // agree.
  if (r.member_patches.size() != now.members.size()) {
    return fail_text(fmt::format("relationship embedding patch has {} members but final topology has {}",
                                 r.member_patches.size(), now.members.size()));
  }
  // Compared with the columns declared at this point of the log, not at its end. Equality also
  // fixes the order, which lets index s below stand for the same column in cells, deltas and
  // names.
  if (r.stores != declared_columns(declared, type)) {
    return fail_text(
        fmt::format("relationship embedding patch for '{}' does not name the complete sorted store set", type));
  }
  const std::size_t store_count = r.stores.size();
  // Indexed by column, then by new member: each pass of the member loop appends one cell to each
  // column.
  std::vector<std::vector<EmbeddingCell>> built(store_count);
  // A prior member may be carried over once at most; otherwise two new members would claim the
  // same vectors.
  std::set<std::uint32_t> used;
  for (const wal::MemberPatch& mp : r.member_patches) {
    if (const auto* fresh = std::get_if<wal::MemberNew>(&mp)) {
      if (fresh->cells.size() != store_count) {
        return fail_text(fmt::format("relationship embedding patch member has {} cells, expected {}",
                                     fresh->cells.size(), store_count));
      }
      for (std::size_t s = 0; s < store_count; ++s) built[s].push_back(fresh->cells[s]);
      continue;
    }
    const auto& kept = std::get<wal::MemberRetained>(mp);
    if (kept.deltas.size() != store_count) {
      return fail_text(fmt::format("relationship embedding patch member has {} cells, expected {}", kept.deltas.size(),
                                   store_count));
    }
    // Counts positions in the prior member list, not the new one. If three members lose the middle
    // one, the retained entries carry ordinals 0 and 2, and each column becomes prior cell 0
    // followed by prior cell 2.
    const std::uint32_t k = kept.prior_ordinal;
    if (!used.insert(k).second) return fail_text(fmt::format("prior ordinal {} is reused", k));
    if (k >= prior.members.size()) return fail_text(fmt::format("prior ordinal {} is out of range", k));
    for (std::size_t s = 0; s < store_count; ++s) {
      const wal::CellDelta& d = kept.deltas[s];
      // Keeping a cell in a column the prior state lacks, such as one declared since, yields an
      // empty cell instead of an error.
      if (std::holds_alternative<wal::CellKeep>(d)) {
        EmbeddingCell cell;
        if (auto ps = prior.stores.find(r.stores[s]); ps != prior.stores.end() && k < ps->second.size()) {
          cell = ps->second[k];
        }
        built[s].push_back(std::move(cell));
      } else if (const auto* set = std::get_if<wal::CellSet>(&d)) {
        built[s].push_back(set->cell);
      } else {
        // The remaining kind of delta clears the cell but keeps its slot.
        built[s].push_back(std::nullopt);
      }
    }
  }
  // Assembled separately and moved in only once its digest matches, so a mismatch leaves the
  // group's entry unchanged.
  PatchGroupState candidate{now.members, {}};
  for (std::size_t s = 0; s < store_count; ++s) candidate.stores.emplace(r.stores[s], std::move(built[s]));
  if (TESSEL_TRY_MSG(patch_group_digest(candidate)) != r.result_digest) {
    return fail_text(fmt::format("relationship embedding patch result digest mismatch for '{}'", type));
  }
  now = std::move(candidate);
  return {};
}

// Runs after the whole log, so it judges groups against the final declarations. It also catches a
// topology change that no state record followed, when the old cells no longer fit: two cells for
// three members fail the count, and a new group of a type with declared columns has none of them.
MessageOr<void> validate_patch_state(const StoreSummary& stores, const PatchGroups& groups) {
  for (const auto& [key, state] : groups) {
    const std::string& type = key.relationship_type;
    std::vector<std::string> declared = declared_columns(stores, type);
    if (state_store_names(state) != declared) {
      return fail_text(fmt::format("relationship group '{}' does not contain complete store state", type));
    }
    for (const auto& [column, cells] : state.stores) {
      if (cells.size() != state.members.size()) return fail_text("embedding/topology member cardinality differs");
      // The lookup cannot miss, because the group's column names were just found equal to the
      // declared ones.
      const std::uint64_t dimension = stores.at({type, column}).dimension;
      for (const EmbeddingCell& cell : cells) {
        if (!cell) continue;
        if (cell->vector.size() != dimension) {
          return fail_text(fmt::format("relationship embedding '{}.{}' has dimension {}, expected {}", type, column,
                                       cell->vector.size(), dimension));
        }
        if (auto bad = embeddings::non_finite_coordinate(cell->vector)) return fail_text(std::move(*bad));
      }
    }
  }
  return {};
}

}  // namespace

// Each field takes part, since a field left out would merge different groups into one map entry.
// Ids go through compare_values, whose zero result passes the decision on to the next field.
bool LogicalEdgeKeyLess::operator()(const LogicalEdgeKey& a, const LogicalEdgeKey& b) const {
  if (a.relationship_type != b.relationship_type) return a.relationship_type < b.relationship_type;
  if (a.source_type != b.source_type) return a.source_type < b.source_type;
  if (auto c = compare_values(a.source_id, b.source_id); c != 0) return c < 0;
  if (a.target_type != b.target_type) return a.target_type < b.target_type;
  return compare_values(a.target_id, b.target_id) < 0;
}

// Both ids pass through wal::canonical_id, so a key built from raw record fields may not match the
// ones held in the maps.
LogicalEdgeKey logical_edge_key(const wal::RelationshipGroupKey& key) {
  return LogicalEdgeKey{key.connection_type, key.source_type, wal::canonical_id(key.source_id), key.target_type,
                        wal::canonical_id(key.target_id)};
}

// A check that needs no snapshot: each topology change of a type with declared columns needs a
// full state or a patch for the same group somewhere in the records. Order is not examined here,
// and the columns are those of the given summary, not later declarations.
MessageOr<void> check_relationship_topology(const StoreSummary& summary, std::span<const WalRecord> records) {
  if (summary.empty()) return {};
  std::set<LogicalEdgeKey, LogicalEdgeKeyLess> stated;
  // Collected in a first pass because the state record comes after the topology it completes.
  for (const WalRecord& r : records)
    if (r.tag() == 19 || r.tag() == 20) stated.insert(*record_group(r));
  for (const WalRecord& r : records) {
    if (r.tag() != 6) continue;
    LogicalEdgeKey key = *record_group(r);
    if (declared_columns(summary, key.relationship_type).empty() || stated.contains(key)) continue;
    return fail_text(fmt::format(
        "WAL relationship group '{}' changes topology without complete relationship embedding state; recovery cannot "
        "infer vector identity",
        key.relationship_type));
  }
  return {};
}

// Seeds groups from the snapshot, marks the topology records that a state record completes,
// applies the records in log order, then validates and moves out the result. It works on copies,
// so a failure leaves the arguments untouched.
MessageOr<RelationshipEmbeddingPatch> relationship_embedding_patch(const RelationshipVectorSnapshot& snapshot,
                                                                   const StoreSummary& summary,
                                                                   std::span<const WalRecord> records) {
  StoreSummary stores = summary;
  PatchGroups groups;
  for (const auto& [key, members] : snapshot) {
    PatchGroupState state;
    for (const std::string& column : declared_columns(stores, key.relationship_type)) {
      // Each declared column gets one cell per member, empty where the snapshot has no vector, so
      // columns and members start out equal in length. Snapshot vectors of undeclared columns are
      // left behind.
      std::vector<EmbeddingCell>& cells = state.stores[column];
      for (const SnapshotMember& m : members) {
        auto v = m.vectors.find(column);
        cells.push_back(v == m.vectors.end() ? EmbeddingCell{} : v->second);
      }
    }
    for (const SnapshotMember& m : members) state.members.push_back(m.properties);
    groups.emplace(key, std::move(state));
  }

  // A topology record is followed by its state when the next record of the
  // same group, store declarations aside, is a full state or a patch.
  std::vector<bool> followed(records.size(), false);
  // With topology A, store declaration, patch A, the topology is marked. With topology A, topology
  // A, patch A, only the second is: the first meets another topology of its group and the search
  // stops there.
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (records[k].tag() != 6) continue;
    const LogicalEdgeKey key = *record_group(records[k]);
    for (std::size_t j = k + 1; j < records.size(); ++j) {
      auto other = record_group(records[j]);
      if (!other || !same_group(*other, key)) continue;
      followed[k] = records[j].tag() == 19 || records[j].tag() == 20;
      break;
    }
  }

  PatchGroups pending;
  for (std::size_t k = 0; k < records.size(); ++k) {
    const WalRecord& r = records[k];
    switch (r.tag()) {
      case 6: {
        const auto& t = std::get<wal::RelationshipGroupTopology>(r.kind);
        LogicalEdgeKey key = logical_edge_key(t.key);
        // Creates an empty group when the snapshot has none for this key.
        PatchGroupState& entry = groups[key];
        if (followed[k]) {
          if (pending.contains(key)) {
            return fail_text(
                fmt::format("relationship group '{}' has consecutive topology records without embedding "
                            "state",
                            key.relationship_type));
          }
          // A copy taken before the members are overwritten. The entry keeps its old cells as
          // well, since apply_group_patch needs them to see whether the patch is already in place.
          pending.emplace(key, entry);
        }
        entry.members = t.members;  // the cells are settled by the state record or the final check
        break;
      }
      case 18:
        TESSEL_TRY_MSG(
            apply_store_declaration(stores, groups, pending, std::get<wal::RelationshipStoreDeclaration>(r.kind)));
        break;
      case 19:
        TESSEL_TRY_MSG(apply_full_state(groups, pending, std::get<wal::RelationshipGroupFullState>(r.kind)));
        break;
      case 20:
        // Passes the declarations as they stand after the records applied so far.
        TESSEL_TRY_MSG(apply_group_patch(stores, groups, pending, std::get<wal::RelationshipGroupPatch>(r.kind)));
        break;
      default: break;
    }
  }
  if (!pending.empty()) return fail_text("topology event is missing its relationship embedding record");
  // Has to precede the moves below, which empty both the stores and the groups.
  TESSEL_TRY_MSG(validate_patch_state(stores, groups));

  RelationshipEmbeddingPatch patch;
  patch.stores = std::move(stores);
  for (auto& [key, state] : groups) {
    patch.groups.emplace(key, FinalGroup{std::move(state.members), std::move(state.stores)});
  }
  return patch;
}

}  // namespace tessel::replay
