/*
 * Folds WAL frames into a replay plan that holds the net effect per node, edge, declaration,
 * series and embedding store, without touching a graph. stage_wal_frame is the way in: it skips
 * frames the checkpoint covers, scans a whole frame for values that force a refusal, and only then
 * passes its records to fold_record. Later records overwrite earlier ones under the same key, so
 * frames must be staged in log order. Deleting or re-creating a node raises its incarnation, and
 * edges remember the incarnations they were folded under, which shows later whether they still
 * belong to the current nodes.
 */
#include "graph/mutation/wal_replay/plan.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "graph/io/file/validity_metadata.h"
#include "graph/wal/commit_encoder.h"

namespace tessel::replay {
namespace {

using namespace wal;

// Makes a property list independent of order and repeats: {b, a, a} and {a, b} both give {a, b}
// and so the same key.
std::vector<std::string> sorted_unique(const TextList& names) {
  std::vector<std::string> out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The key under which a declaration replaces an earlier one; none for a
// record that is not a declaration.
std::optional<DeclarationKey> declaration_key(const WalRecord& record) {
  // The tag is part of the key, so declarations of different kinds never replace each other even
  // when their parts are equal. Each std::get below must name the record type that belongs to its
  // tag, or it throws.
  const std::uint8_t tag = record.tag();
  DeclarationKey key{tag, {}};
  switch (tag) {
    case 8: key.parts = {std::get<ParentTypeDeclaration>(record.kind).node_type}; break;
    case 9:
    case 10:
    case 23:
    case 25: break;  // one per graph
    case 11: key.parts = {std::get<SpatialDeclaration>(record.kind).node_type}; break;
    case 12: {
      const auto& r = std::get<IndexDeclaration>(record.kind);
      // A composite index is its properties in their declared order.
      key.parts = r.kind == IndexKind::Composite ? std::vector<std::string>(r.properties.begin(), r.properties.end())
                                                 : sorted_unique(r.properties);
      // The node type goes first and the kind last. A composite index over b, a on Doc gives Doc,
      // b, a, kind and stays distinct from one over a, b; the kind separates different indexes
      // over the same properties.
      key.parts.insert(key.parts.begin(), r.node_type);
      key.parts.push_back(std::to_string(static_cast<int>(r.kind)));
      break;
    }
    case 13: {
      const auto& r = std::get<ConstraintDeclaration>(record.kind);
      key.parts = sorted_unique(r.properties);
      key.parts.insert(key.parts.begin(), r.type);
      // Kind and entity belong to the key, so the same type and properties can carry several
      // constraints side by side.
      key.parts.push_back(std::to_string(static_cast<int>(r.kind)));
      key.parts.push_back(std::to_string(static_cast<int>(r.entity)));
      break;
    }
    case 15: key.parts = {std::get<TimeseriesDeclaration>(record.kind).node_type}; break;
    case 24: {
      const auto& r = std::get<TablePropertyDeclaration>(record.kind);
      key.parts = {r.node_type, r.property};
      break;
    }
    case 17: {
      const auto& r = std::get<NodeVectorIndexDeclaration>(record.kind);
      key.parts = {r.node_type, r.text_column};
      break;
    }
    case 21: {
      const auto& r = std::get<RelationshipVectorIndexDeclaration>(record.kind);
      key.parts = {r.connection_type, r.text_column};
      break;
    }
    case 26: {
      const auto& r = std::get<TextIndexOperation>(record.kind);
      // The leading word keeps a node type and a relationship type of the same name apart.
      key.parts = {r.relationship ? "relationship" : "node", r.type, r.property};
      break;
    }
    // Validity declarations are keyed by their target: the last record of a
    // target decides its declaration. A text that does not read keeps its own
    // key, and its replay reports it.
    case 22: {
      const std::string& json = std::get<TemporalDeclaration>(record.kind).json;
      key.parts = {temporal::validity_record_key(json).value_or(json)};
      break;
    }
    default: return std::nullopt;
  }
  return key;
}

// Finds or creates the node's entry. The key holds the normalised id, while the entry keeps the id
// as the latest record wrote it.
NodeReplayEntry& node_entry_for(ReplayPlan& plan, const std::string& node_type, const Value& id) {
  NodeReplayEntry& e = plan.nodes.find_or_append(node_key_of(node_type, id));
  e.node_type = node_type;
  e.id = id;
  return e;
}

// Records the latest state of one edge key; properties of nullopt mean that the connection is
// removed. The entry is built afresh, so whatever is not set here, such as group members, does not
// survive from an earlier record.
void fold_connection(ReplayPlan& plan, const std::string& connection_type, const std::string& source_type,
                     const Value& source_id, const std::string& target_type, const Value& target_id,
                     std::optional<PropertyList> properties) {
  EdgeKey key = edge_key_of(connection_type, source_type, target_type, source_id, target_id);
  EdgeReplayEntry& e = plan.edges.find_or_append(key);
  // Read now, because the assignment at the end overwrites the entry.
  const bool replaced_before = e.replaced;
  EdgeReplayEntry next;
  next.connection_type = connection_type;
  next.source_type = source_type;
  next.target_type = target_type;
  next.source_id = source_id;
  next.target_id = target_id;
  // These are the incarnations at this point of the log. A later deletion raises the node's number
  // but not these copies, and edge_endpoints_current compares the two.
  next.source_incarnation = node_incarnation(plan, source_type, source_id);
  next.target_incarnation = node_incarnation(plan, target_type, target_id);
  // Once a removal has been folded the flag stays set: remove then add leaves properties with
  // replaced true, while an add alone keeps whatever the flag was.
  next.replaced = properties ? replaced_before : true;
  next.properties = std::move(properties);
  e = std::move(next);
}

void fold_node_embeddings(ReplayPlan& plan, const NodeEmbeddings& r, std::uint64_t lsn) {
  NodeEmbeddingDelta& d = plan.node_embeddings.find_or_append({r.node_type, r.text_column});
  d.node_type = r.node_type;
  d.text_column = r.text_column;
  switch (r.mode) {
    case EmbeddingDeltaMode::Replace:
    case EmbeddingDeltaMode::Remove:
      // Whatever came before (the checkpoint's store and earlier records)
      // is gone; the store starts over from this record.
      d.vectors = {};
      // A Merge after a Remove sets present again but leaves replaced set, so the vectors go into
      // a new store and not into the one the graph holds.
      d.present = r.mode == EmbeddingDeltaMode::Replace;
      d.replaced = true;
      d.dimension = 0;
      d.metric.reset();
      d.model.reset();
      break;
    case EmbeddingDeltaMode::Merge: d.present = true; break;
  }
  // This runs after the reset above, so a Replace keeps the settings it brings itself. A dimension
  // of 0 or an unset metric or model leaves the earlier value alone.
  if (r.dimension != 0) d.dimension = r.dimension;
  if (r.metric) d.metric = r.metric;
  if (r.model) d.model = r.model;
  for (const NodeVector& v : r.vectors) {
    // A second vector for the same node overwrites the first, also within one record. The LSN is
    // kept so that drop_logged_vectors can tell older commits from the current one.
    d.vectors.find_or_append(canonical_id(v.id)) = NodeEmbeddingItem{v.id, v.entry, lsn};
  }
}

// Forgets the vectors logged for the node (type, normalised id) by frames
// before `before_lsn`.
void drop_logged_vectors(ReplayPlan& plan, const std::string& node_type, const Value& canonical,
                         std::uint64_t before_lsn) {
  // A node can have vectors under several text columns, so every store of its type is searched.
  for (auto& [k, delta] : plan.node_embeddings.entries) {
    if (delta.node_type != node_type) continue;
    const NodeEmbeddingItem* item = delta.vectors.find(canonical);
    // The comparison is strict: with before_lsn 2, a vector from frame 1 goes and one from frame 2
    // stays.
    if (item != nullptr && item->lsn < before_lsn) delta.vectors.erase(canonical);
  }
}

}  // namespace

NodeKey node_key_of(std::string_view node_type, const Value& id) {
  return NodeKey{std::string(node_type), canonical_id(id)};
}

EdgeKey edge_key_of(std::string_view connection_type, std::string_view source_type, std::string_view target_type,
                    const Value& source_id, const Value& target_id) {
  return EdgeKey{std::string(connection_type), std::string(source_type), std::string(target_type),
                 canonical_id(source_id), canonical_id(target_id)};
}

// A node the plan has not seen counts as incarnation 0, so edges can be folded before any record
// of their end nodes.
std::uint64_t node_incarnation(const ReplayPlan& plan, std::string_view node_type, const Value& id) {
  const NodeReplayEntry* e = plan.nodes.find(node_key_of(node_type, id));
  return e == nullptr ? 0 : e->incarnation;
}

bool node_deleted(const ReplayPlan& plan, std::string_view node_type, const Value& id) {
  const NodeReplayEntry* e = plan.nodes.find(node_key_of(node_type, id));
  return e != nullptr && e->deleted;
}

// The deleted flag alone is not enough. If an edge was folded at source incarnation 1, a removal
// raises the node to 2 and a following AddNode clears the flag; only the comparison of 1 with 2
// shows that the edge belonged to the old node.
bool edge_endpoints_current(const ReplayPlan& plan, const EdgeReplayEntry& entry) {
  return !node_deleted(plan, entry.source_type, entry.source_id) &&
         !node_deleted(plan, entry.target_type, entry.target_id) &&
         node_incarnation(plan, entry.source_type, entry.source_id) == entry.source_incarnation &&
         node_incarnation(plan, entry.target_type, entry.target_id) == entry.target_incarnation;
}

void fold_record(ReplayPlan& plan, const WalRecord& record, std::uint64_t lsn) {
  switch (record.tag()) {
    case 0: {
      const auto& r = std::get<AddNode>(record.kind);
      NodeReplayEntry& e = node_entry_for(plan, r.node_type, r.id);
      // Title and properties are replaced as a whole. Labels, recreated and the incarnation are
      // left alone, so an AddNode after a RemoveNode still counts as a re-creation.
      e.state.emplace(r.title, r.properties);
      e.deleted = false;
      break;
    }
    case 1: {
      const auto& r = std::get<RemoveNode>(record.kind);
      NodeKey key = node_key_of(r.node_type, r.id);
      plan.node_timeseries.erase(key);
      // The maximum bound also takes in vectors logged earlier in this same frame, unlike the
      // PutNode case, which spares its own commit's.
      drop_logged_vectors(plan, r.node_type, key.id, std::numeric_limits<std::uint64_t>::max());
      NodeReplayEntry& e = node_entry_for(plan, r.node_type, r.id);
      e.state.reset();
      // Otherwise labels logged for the removed node would pass to a node added later under the
      // same id.
      e.labels.reset();
      e.deleted = true;
      e.recreated = true;
      ++e.incarnation;
      break;
    }
    case 2: {
      const auto& r = std::get<AddConnection>(record.kind);
      fold_connection(plan, r.connection_type, r.source_type, r.source_id, r.target_type, r.target_id, r.properties);
      break;
    }
    case 3: {
      const auto& r = std::get<RemoveConnection>(record.kind);
      fold_connection(plan, r.connection_type, r.source_type, r.source_id, r.target_type, r.target_id, std::nullopt);
      break;
    }
    case 4: {
      const auto& r = std::get<SetNodeLabels>(record.kind);
      // Replaces the whole label set and leaves the state as it is, so an entry may carry labels
      // without a title or properties.
      node_entry_for(plan, r.node_type, r.id).labels = r.labels;
      break;
    }
    case 5: {
      const auto& r = std::get<PutNode>(record.kind);
      NodeReplayEntry& e = node_entry_for(plan, r.node_type, r.id);
      if (r.recreated) {
        // Vectors logged by earlier commits belong to the node that was
        // replaced; a commit logs its own vectors ahead of its node records.
        drop_logged_vectors(plan, r.node_type, node_key_of(r.node_type, r.id).id, lsn);
        // So does a series logged earlier; the commit's own comes first.
        const NodeKey key = node_key_of(r.node_type, r.id);
        if (const TimeseriesEntry* series = plan.node_timeseries.find(key); series != nullptr && series->lsn < lsn)
          plan.node_timeseries.erase(key);
        // The raised incarnation makes edges folded before this record stale. A PutNode that is
        // not a re-creation skips this, and those edges stay current.
        e.recreated = true;
        ++e.incarnation;
      }
      e.state.emplace(r.title, r.properties);
      e.deleted = false;
      e.labels = r.labels;
      break;
    }
    case 6: {
      const auto& r = std::get<RelationshipGroupTopology>(record.kind);
      const RelationshipGroupKey& k = r.key;
      // Folding the group as a removal marks the key as replaced and leaves no properties. The
      // members must be set afterwards, since this call replaces the entry; it also guarantees
      // that the find below succeeds. A later AddConnection on the key clears the members again.
      fold_connection(plan, k.connection_type, k.source_type, k.source_id, k.target_type, k.target_id, std::nullopt);
      plan.edges.find(edge_key_of(k.connection_type, k.source_type, k.target_type, k.source_id, k.target_id))->members =
          r.members;
      break;
    }
    case 7: {
      const auto& r = std::get<NodeTypeMetadataRecord>(record.kind);
      NodeTypeAliases& a = plan.node_type_records.find_or_append(r.node_type);
      // The aliases fold separately: a record naming only one of them keeps the other from an
      // earlier record.
      if (r.id_alias) a.id_alias = r.id_alias;
      if (r.title_alias) a.title_alias = r.title_alias;
      break;
    }
    case 14: {
      const auto& r = std::get<SetNodeTimeseries>(record.kind);
      // The latest series wins as a whole, without merging channels. Its LSN lets a re-creating
      // PutNode drop it only if an earlier commit logged it.
      plan.node_timeseries.find_or_append(node_key_of(r.node_type, r.id)) =
          TimeseriesEntry{r.node_type, r.id, r.series, lsn};
      break;
    }
    case 16: fold_node_embeddings(plan, std::get<NodeEmbeddings>(record.kind), lsn); break;
    case 18:
    case 19:
    case 20: break;  // staged on the edge-action list only
    default:
      if (auto key = declaration_key(record)) {
        // A constraint statement and a schema install both change the
        // constraint registries, so they are applied in the order they were
        // last made: the later one moves to the end.
        if (record.tag() == 13 || record.tag() == 23) plan.declarations.erase(*key);
        // Other declarations are overwritten where they stand and keep their earlier place in the
        // order. The record is copied because the frame belongs to the caller. Records without a
        // declaration key leave the plan unchanged.
        plan.declarations.find_or_append(*key) = LoggedRecord{copy_wal_record(record), lsn};
      }
      break;
  }
}

bool plan_is_empty(const ReplayPlan& plan) {
  return plan.nodes.empty() && plan.edges.empty() && plan.node_type_records.empty() && plan.declarations.empty() &&
         plan.node_timeseries.empty() && plan.node_embeddings.empty() && plan.edge_actions.empty();
}

// Both values start at the checkpoint's LSN, but staging moves only highest_lsn; the gate stays
// fixed.
ReplayState new_replay_state(std::uint64_t checkpoint_lsn) {
  ReplayState state;
  state.gate = checkpoint_lsn;
  state.highest_lsn = checkpoint_lsn;
  return state;
}

void stage_wal_frame(ReplayState& state, const WalFrame& frame) {
  // The first refusal is final: later frames are ignored and do not advance highest_lsn either.
  if (state.refusal) return;
  // With a gate of 10, frames up to and including 10 are skipped and 11 is the first one staged.
  if (frame.lsn <= state.gate) return;
  if (frame.records.empty()) {
    // An empty frame still counts as seen in the log, but it does not set staged_any.
    state.highest_lsn = std::max(state.highest_lsn, frame.lsn);
    return;
  }
  // The whole frame is scanned before any of it is folded, so a refused frame leaves the plan as
  // the earlier frames made it.
  for (const WalRecord& record : frame.records) {
    bool holds_ref = false;
    auto check_list = [&](const PropertyList& props) {
      for (const auto& [name, value] : props) holds_ref = holds_ref || value_contains_node_ref(value);
    };
    switch (record.tag()) {
      case 0: {
        const auto& r = std::get<AddNode>(record.kind);
        // The title has to be checked first: this assigns the flag, whereas check_list only adds
        // to it.
        holds_ref = value_contains_node_ref(r.title);
        check_list(r.properties);
        break;
      }
      case 2: check_list(std::get<AddConnection>(record.kind).properties); break;
      case 5: {
        const auto& r = std::get<PutNode>(record.kind);
        holds_ref = value_contains_node_ref(r.title);
        check_list(r.properties);
        break;
      }
      case 6:
        for (const PropertyList& m : std::get<RelationshipGroupTopology>(record.kind).members) check_list(m);
        break;
      default: break;
    }
    if (holds_ref) {
      state.refusal = fmt::format(
          "WAL frame {} contains a legacy endpoint reference in stored node or relationship state. Its physical node "
          "slot has no originating identity map, so replay is refused before graph mutation or WAL repair",
          frame.lsn);
      return;
    }
  }
  state.highest_lsn = std::max(state.highest_lsn, frame.lsn);
  state.staged_any = true;
  for (const WalRecord& record : frame.records) {
    const std::uint8_t tag = record.tag();
    // This list keeps every such record in log order, where the plan's edge entries keep just the
    // latest state per key. Tag 6 goes to both; 18, 19 and 20 are ignored by fold_record and live
    // only here.
    if (tag == 6 || tag == 18 || tag == 19 || tag == 20) state.plan.edge_actions.push_back(copy_wal_record(record));
    fold_record(state.plan, record, frame.lsn);
  }
}

}  // namespace tessel::replay
