/*
 * Turns the changes captured during a commit into write-ahead log records appended to a frame
 * payload encoder. encode_commit_records picks one form for the whole commit: plain writes change
 * by change in capture order, while grouped first merges the changes per node, relationship group
 * and store, then writes the merged results. Written nodes and connections are captured by slot,
 * so their names, ids and properties are read from the graph during encoding and show its state at
 * that moment. The graph must therefore stay unchanged during the call. The first error ends the
 * work and is handed to the encoder.
 */
#include "graph/wal/commit_encoder.h"

#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "datatypes/variant_index.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::wal {
namespace {

using storage::GraphBackend;

// The number of a captured change's kind, named by its type.
template <class K>
constexpr std::size_t change_kind = alternative_index_v<K, decltype(storage::CapturedChange::change)>;

// Node keys and group keys are ordered by their fields in turn, ids by the
// total order of values, after canonicalisation.
using NodeKey = std::pair<InternedKey, Value>;
struct NodeKeyLess {
  bool operator()(const NodeKey& a, const NodeKey& b) const {
    if (a.first != b.first) return a.first < b.first;
    return compare_values(a.second, b.second) < 0;
  }
};
// (source type, source id, connection type, target type, target id).
struct GroupKeyLess {
  bool operator()(const GroupIdentity& a, const GroupIdentity& b) const {
    if (a.source_type != b.source_type) return a.source_type < b.source_type;
    if (auto c = compare_values(a.source_id, b.source_id); c != 0) return c < 0;
    if (a.connection_type != b.connection_type) return a.connection_type < b.connection_type;
    if (a.target_type != b.target_type) return a.target_type < b.target_type;
    return compare_values(a.target_id, b.target_id) < 0;
  }
};

// The fields are filled by position, and this order starts with the connection type, unlike the
// order GroupKeyLess compares in. Both ids become canonical here, which the map lookups and
// slot_holds depend on.
GroupIdentity canonical_group(const GroupIdentity& g) {
  return {g.connection_type, g.source_type, canonical_id(g.source_id), g.target_type, canonical_id(g.target_id)};
}

// Holds references only, so the graph, its interner and backend, the output and the services must
// outlive it; encode_commit_records keeps it on the stack for one call.
class Encoder {
 public:
  Encoder(const CommitGraph& graph, FramePayloadEncoder& out, const CommitEncoderServices& services)
      : graph_(graph.graph), interner_(graph.interner), backend_(graph.backend), out_(out), services_(services) {}

  Result<void> plain(const CapturedChange& change);
  Result<void> grouped(std::span<const CapturedChange> changes);

 private:
  Result<std::string> name(InternedKey key) const { return interned_name_owned(interner_, key); }

  // Replaces interned keys by their names and keeps the order of the entries. One key that cannot
  // be named fails the whole list.
  Result<PropertyList> named(const std::vector<std::pair<InternedKey, Value>>& entries) const {
    PropertyList out;
    out.reserve(entries.size());
    for (const auto& [key, value] : entries) {
      if (value.is_null()) continue;  // a Null cell is an absent property
      out.emplace_back(TESSEL_TRY(name(key)), value);
    }
    return out;
  }

  // Properties sit either in a column store row or inline in the node record; both paths end in
  // named, so Null cells vanish alike. A node without a view, or with neither form, gives an empty
  // list and no error.
  Result<PropertyList> node_properties(NodeIndex n) const {
    auto view = storage::resolve_node_view(backend_, n);
    if (!view) return PropertyList{};
    if (view->is_columnar()) {
      std::vector<storage::KeyValue> row;
      storage::column_store_row_values(*view->store, view->row, row);
      return named(row);
    }
    if (const auto* inline_props = view->record->inline_properties()) return named(*inline_props);
    return PropertyList{};
  }

  // The node's type name and id, or none for a vacant slot.
  Result<std::optional<std::pair<std::string, Value>>> type_and_id(NodeIndex n) const {
    const storage::NodeRecord* rec = storage::backend_node_record(backend_, n);
    if (rec == nullptr) return std::optional<std::pair<std::string, Value>>{};
    std::string type = TESSEL_TRY(name(rec->node_type));
    Value id = storage::backend_node_id(backend_, n).value_or(Value::null());
    return std::optional<std::pair<std::string, Value>>(std::pair{std::move(type), std::move(id)});
  }

  // A remembered slot may since have been emptied or taken by another node, so it counts only if
  // type and id still match. The argument must already be canonical, because only the stored id is
  // converted here: a stored 3.0 matches 3.
  bool slot_holds(NodeIndex n, InternedKey type, const Value& canonical) const {
    const storage::NodeRecord* rec = storage::backend_node_record(backend_, n);
    if (rec == nullptr || rec->node_type != type) return false;
    auto id = storage::backend_node_id(backend_, n);
    return id && canonical_id(*id) == canonical;
  }

  // Without a labels_of callback a node is written with an empty label list.
  TextList labels(NodeIndex n) const { return services_.labels_of ? services_.labels_of(graph_, n) : TextList{}; }

  void emit(WalRecord record) { append_wal_record(out_, record); }

  Result<void> emit_group(const CoalescedGroup& group);

  const DirGraph& graph_;
  const StringInterner& interner_;
  const GraphBackend& backend_;
  FramePayloadEncoder& out_;
  const CommitEncoderServices& services_;
};

Result<void> Encoder::plain(const CapturedChange& change) {
  switch (change.change.index()) {
    case change_kind<NodeWritten>: {
      const auto& c = std::get<NodeWritten>(change.change);
      const storage::NodeRecord* rec = storage::backend_node_record(backend_, c.node);
      if (rec == nullptr) return ok();  // removed later in the same commit
      AddNode r{TESSEL_TRY(name(rec->node_type)), storage::backend_node_id(backend_, c.node).value_or(Value::null()),
                storage::backend_node_title(backend_, c.node).value_or(Value::null()),
                TESSEL_TRY(node_properties(c.node))};
      emit({std::move(r)});
      return ok();
    }
    case change_kind<NodeRemoved>: {
      const auto& c = std::get<NodeRemoved>(change.change);
      // The type and id come from the change itself, since the node may no longer be in the graph
      // to ask.
      emit({RemoveNode{TESSEL_TRY(name(c.node_type)), c.id}});
      return ok();
    }
    case change_kind<ConnectionWritten>: {
      const auto& c = std::get<ConnectionWritten>(change.change);
      auto ends = storage::edge_endpoints_by_index(backend_, c.edge);
      const storage::EdgeRecord* edge = backend_.heap().graph.edge(c.edge);
      // A connection that is gone by now, or below one whose endpoint is gone, yields no record
      // here and is not an error.
      if (!ends || edge == nullptr) return ok();
      auto source = TESSEL_TRY(type_and_id(ends->first));
      auto target = TESSEL_TRY(type_and_id(ends->second));
      if (!source || !target) return ok();
      AddConnection r{TESSEL_TRY(name(edge->connection_type)),
                      std::move(source->first),
                      std::move(source->second),
                      std::move(target->first),
                      std::move(target->second),
                      TESSEL_TRY(named(edge->properties))};
      emit({std::move(r)});
      return ok();
    }
    case change_kind<ConnectionRemoved>: {
      const auto& c = std::get<ConnectionRemoved>(change.change);
      // Names are looked up before the record is built, so a failed lookup leaks no half-built record.
      std::string connection_type = TESSEL_TRY(name(c.connection_type));
      std::string source_type = TESSEL_TRY(name(c.source_type));
      std::string target_type = TESSEL_TRY(name(c.target_type));
      emit({RemoveConnection{std::move(connection_type), std::move(source_type), c.source_id, std::move(target_type),
                             c.target_id}});
      return ok();
    }
    case change_kind<NodeLabelsChanged>: {
      const auto& c = std::get<NodeLabelsChanged>(change.change);
      auto node = TESSEL_TRY(type_and_id(c.node));
      if (!node) return ok();
      // Labels are read as they stand now, so two label changes to one node write the same final
      // list twice.
      emit({SetNodeLabels{std::move(node->first), std::move(node->second), labels(c.node)}});
      return ok();
    }
    case change_kind<PreparedRecord>:
      emit(copy_wal_record(std::get<PreparedRecord>(change.change).record));
      return ok();
    // encode_commit_records sends any commit with a kind from 6 up to grouped, so arriving here is
    // a programming error, not bad input.
    default: TESSEL_CHECK(false, "a grouped-form change reached the plain-form encoder");
  }
}

Result<void> Encoder::emit_group(const CoalescedGroup& group) {
  const GroupIdentity& g = group.group;
  std::string connection_type = TESSEL_TRY(name(g.connection_type));
  std::string source_type = TESSEL_TRY(name(g.source_type));
  std::string target_type = TESSEL_TRY(name(g.target_type));
  // Starts without members and is written even if it stays that way, so a group that lost its last
  // relationship is still recorded, as empty.
  RelationshipGroupTopology topology{RelationshipGroupKey{std::move(connection_type), std::move(source_type),
                                                          g.source_id, std::move(target_type), g.target_id},
                                     {}};
  // Every relationship of the group's type from the source to the target,
  // in slot order; none when either endpoint is gone.
  if (slot_holds(group.source, g.source_type, g.source_id) && slot_holds(group.target, g.target_type, g.target_id)) {
    const storage::HeapGraph& heap = backend_.heap().graph;
    std::vector<EdgeIndex> edges;
    // Walks everything leaving the source, so other targets and connection types have to be
    // filtered out. The cost grows with the source's outgoing connections, not with the size of
    // the group.
    for (EdgeIndex e = heap.first_out(group.source); e != storage::kNoIndex; e = heap.next_out(e)) {
      auto ends = heap.endpoints(e);
      const storage::EdgeRecord* rec = heap.edge(e);
      if (ends && rec && ends->second == group.target && rec->connection_type == g.connection_type) {
        edges.push_back(e);
      }
    }
    // The walk follows the chain of outgoing connections, which need not be in slot order. The
    // record holds nothing but a property list per member, so position is all that tells members
    // apart, and the order has to be well defined.
    std::sort(edges.begin(), edges.end());
    for (EdgeIndex e : edges) topology.members.push_back(TESSEL_TRY(named(heap.edge(e)->properties)));
  }
  // Copied first because topology is moved into the record on the next line, while the callback
  // still needs the members. The callback runs after that, so whatever it appends follows the
  // topology.
  std::vector<PropertyList> members = topology.members;
  emit({std::move(topology)});
  if (services_.relationship_embeddings) services_.relationship_embeddings(out_, graph_, group, members);
  return ok();
}

Result<void> Encoder::grouped(std::span<const CapturedChange> changes) {
  // The merged state of one node: slot is none while its last captured change is a removal, and
  // recreated tells whether the node was removed or created at some point in this commit.
  struct NodeEntry {
    InternedKey type;
    Value id;
    std::optional<NodeIndex> slot;
    bool recreated = false;
  };
  std::vector<NodeEntry> nodes;
  // The maps only find an entry's position in the matching vector. Records are written in vector
  // order, that is by first capture, so the map order never shows in the output.
  std::map<NodeKey, std::size_t, NodeKeyLess> node_index;
  std::vector<const WalRecord*> prepared;
  std::vector<std::pair<std::string, std::string>> stores;
  std::vector<CoalescedGroup> groups;
  std::map<GroupIdentity, std::size_t, GroupKeyLess> group_index;
  std::vector<RelationshipEmbeddingPatch> patches;
  std::map<GroupIdentity, std::size_t, GroupKeyLess> patch_index;

  // Finds or adds the entry for a node, so that ids 3 and 3.0 of one type share it. The reference
  // points into nodes and holds only until the next call, which may grow the vector.
  auto node_entry = [&](InternedKey type, const Value& id) -> NodeEntry& {
    Value canonical = canonical_id(id);
    auto [it, inserted] = node_index.try_emplace(NodeKey{type, canonical}, nodes.size());
    if (inserted) nodes.push_back(NodeEntry{type, std::move(canonical), std::nullopt, false});
    return nodes[it->second];
  };

  for (const CapturedChange& change : changes) {
    switch (change.change.index()) {
      case change_kind<NodeRemoved>: {
        const auto& c = std::get<NodeRemoved>(change.change);
        NodeEntry& e = node_entry(c.node_type, c.id);
        // Forgets the slot but keeps the entry. Removed and then touched at slot 9, the node ends
        // with slot 9 and recreated set and yields one PutNode; without the later touch it yields
        // a RemoveNode.
        e.slot.reset();
        e.recreated = true;
        break;
      }
      case change_kind<NodeTouched>: {
        const auto& c = std::get<NodeTouched>(change.change);
        NodeEntry& e = node_entry(c.node_type, c.id);
        e.slot = c.node;
        // Once set, the flag stays: a later touch with created false must not hide an earlier
        // removal or creation.
        e.recreated = e.recreated || c.created;
        break;
      }
      // Keeps a pointer into the changes, which outlive this call; the record is copied only when
      // it is written.
      case change_kind<PreparedRecord>: prepared.push_back(&std::get<PreparedRecord>(change.change).record); break;
      case change_kind<GroupTouched>: {
        const auto& c = std::get<GroupTouched>(change.change);
        GroupIdentity key = canonical_group(c.group);
        auto [it, inserted] = group_index.try_emplace(key, groups.size());
        if (inserted) {
          // The first touch fixes entries, while later ones refresh only the two slots. The group
          // thus pairs the entries of its first touch with the endpoints of its last.
          groups.push_back(CoalescedGroup{std::move(key), c.source, c.target, c.entries, nullptr});
        } else {
          groups[it->second].source = c.source;
          groups[it->second].target = c.target;
        }
        break;
      }
      case change_kind<RelationshipStoreChanged>: {
        const auto& c = std::get<RelationshipStoreChanged>(change.change);
        std::pair<std::string, std::string> key{c.connection_type, c.text_column};
        // Drops repeats but keeps the order of first capture; the search is linear in the number
        // of distinct stores.
        if (std::find(stores.begin(), stores.end(), key) == stores.end()) stores.push_back(std::move(key));
        break;
      }
      case change_kind<RelationshipEmbeddingPatch>: {
        const auto& c = std::get<RelationshipEmbeddingPatch>(change.change);
        GroupIdentity key = canonical_group(c.group);
        auto [it, inserted] = patch_index.try_emplace(key, patches.size());
        if (inserted) {
          patches.push_back(RelationshipEmbeddingPatch{std::move(key), c.cells});
          break;
        }
        // The first change captured for a (member, store) cell stays.
        auto& merged = patches[it->second].cells;
        // Fixed before anything is appended, so new cells are compared with those of earlier
        // changes and not with each other. If member 0 of store A is held and a change brings
        // members 0 and 1 of A, only member 1 is added.
        const std::size_t before = merged.size();
        for (const PatchCell& cell : c.cells) {
          bool held = false;
          for (std::size_t i = 0; i < before && !held; ++i) {
            held = merged[i].member == cell.member && merged[i].store == cell.store;
          }
          if (!held) merged.push_back(cell);
        }
        break;
      }
      default: break;  // kinds 0, 2 and 4 are covered by 6 and 7
    }
  }

  // Records leave in a fixed order whatever the capture order was: prepared records, store
  // declarations, nodes, then groups. Nodes thus come before the groups that name them as
  // endpoints.
  for (const WalRecord* record : prepared) emit(copy_wal_record(*record));

  for (const auto& [connection_type, text_column] : stores) {
    std::optional<RelationshipStoreConfig> config;
    if (services_.relationship_store) {
      // The store is looked up under the column name with a suffix, "summary" as "summary_emb",
      // while the declaration carries the bare column name. Without the callback it is written
      // with no configuration.
      config = services_.relationship_store(graph_, connection_type, text_column + "_emb");
    }
    emit({RelationshipStoreDeclaration{connection_type, text_column, std::move(config)}});
  }

  for (const NodeEntry& e : nodes) {
    std::string type = TESSEL_TRY(name(e.type));
    // The node is written whole only if its last known slot still holds it; otherwise, even with
    // no captured removal, it is written as removed.
    if (e.slot && slot_holds(*e.slot, e.type, e.id)) {
      PutNode r{std::move(type),
                storage::backend_node_id(backend_, *e.slot).value_or(Value::null()),
                storage::backend_node_title(backend_, *e.slot).value_or(Value::null()),
                TESSEL_TRY(node_properties(*e.slot)),
                labels(*e.slot),
                e.recreated};
      emit({std::move(r)});
    } else {
      emit({RemoveNode{std::move(type), e.id}});
    }
  }

  for (CoalescedGroup& group : groups) {
    // patches no longer grows at this point, so the pointer stays good. The lookup matches because
    // both maps are keyed by canonical_group.
    if (auto it = patch_index.find(group.group); it != patch_index.end()) group.patch = &patches[it->second];
    TESSEL_TRY(emit_group(group));
  }
  return ok();
}

}  // namespace

// Gives ids that mean the same node one form: unique id 7 and the float 7.0 both become the
// integer 7, while 2.5, NaN, infinities and strings come back as they are.
Value canonical_id(const Value& id) {
  if (const auto* u = std::get_if<UniqueId>(&id.data())) return Value(static_cast<std::int64_t>(u->value));
  if (const double* f = id.as_float()) {
    // [-2^63, 2^63): the doubles that convert to an Int64 exactly.
    if (std::isfinite(*f) && std::trunc(*f) == *f && *f >= -9223372036854775808.0 && *f < 9223372036854775808.0) {
      return Value(static_cast<std::int64_t>(*f));
    }
  }
  return id;
}

void encode_commit_records(std::span<const CapturedChange> changes, const CommitGraph& graph,
                           FramePayloadEncoder& encoder, const CommitEncoderServices& services) {
  if (changes.empty()) return;
  Encoder enc(graph, encoder, services);
  // One change of kind 6 or above switches the whole commit to the grouped form; the two forms are
  // never mixed within a commit.
  const bool grouped =
      std::any_of(changes.begin(), changes.end(), [](const CapturedChange& c) { return c.kind() >= 6; });
  Result<void> done = ok();
  if (grouped) {
    done = enc.grouped(changes);
  } else {
    for (const CapturedChange& change : changes) {
      done = enc.plain(change);
      // Later changes are not tried after a failure, so the first error is the one kept.
      if (!done.ok()) break;
    }
  }
  // The function returns nothing, so the caller learns of a failure only through the encoder.
  // Records appended before the error are not taken back here.
  if (!done.ok()) fail_encoder(encoder, std::move(done).error());
}

}  // namespace tessel::wal
