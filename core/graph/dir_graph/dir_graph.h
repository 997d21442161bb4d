// DirGraph: the in-process graph. It owns the storage backend together with
// the tables, stamps and caches the engine keeps beside the raw nodes and
// edges.
//
// Holders share a DirGraph through a CowRef; a writer takes exclusive access
// with dir_graph_make_mut(), which copies the value when it is shared. Shared
// tables inside are CowRefs of their own, so a copy shares them and a writer
// copies only the table it changes.
//
// Identity: every DirGraph value, and every copy of one, draws a fresh
// `instance` from one process-wide counter; `version` rises before every
// mutation. Invariant: an (instance, version) pair never names two different
// graph states: a copy gets a new instance, and a version that cannot move
// forward (set backwards, or raised past the largest value) moves the graph
// to a fresh instance instead.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "datatypes/result.h"
#include "datatypes/value.h"
#include "graph/dir_graph/index_layers/graph_indexes.h"
#include "graph/dir_graph/pending_checks.h"
#include "graph/dir_graph/spatial_config.h"
#include "graph/dir_graph/table_property_meta.h"
#include "graph/dir_graph/validity_registry.h"
#include "graph/embeddings/embedding_store.h"
#include "graph/indexes/id_index.h"
#include "graph/indexes/type_index.h"
#include "graph/mutation/base/constraint_registries.h"
#include "graph/mutation/base/violations.h"
#include "graph/ontology/base/gate_graph.h"
#include "graph/schema/base/key_constraints.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/cow_ref.h"
#include "graph/storage/interner/string_interner.h"
#include "graph/storage/node_timeseries.h"
#include "platform/mutex.h"

namespace tessel::cdc {
class CdcLog;
}  // namespace tessel::cdc
namespace tessel::disk {
struct DiskIndexState;  // graph/indexes/disk_property_indexes.h
}  // namespace tessel::disk
namespace tessel::graph_file {
struct SavedFrames;      // graph/io/file/saved_frames.h
struct SavedTopology;    // graph/io/file/saved_frames.h
struct SavedNodeGroups;  // graph/io/file/saved_frames.h
}  // namespace tessel::graph_file

namespace tessel {

// The release, from the build (the version in CMakeLists.txt).
inline constexpr std::string_view kLibraryVersion = TESSEL_VERSION;
inline constexpr std::uint32_t kCoreDataVersion = 7;

// (source node type, connection type, target node type, number of edges).
struct ConnectivityTriple {
  std::string src;
  std::string conn;
  std::string tgt;
  std::uint64_t count = 0;
  friend bool operator==(const ConnectivityTriple&, const ConnectivityTriple&) = default;
};

struct ConnectionTypeMeta {
  absl::flat_hash_set<std::string> source_types;
  absl::flat_hash_set<std::string> target_types;
  absl::flat_hash_map<std::string, std::string> property_types;
};

// A note the graph carries about itself, for example what opening its
// write-ahead log repaired or set aside: a kind code, the text field it
// concerns (empty when none), the message and the files it refers to.
struct GraphDiagnostic {
  std::string kind;
  std::string source;
  std::string message;
  std::vector<std::string> paths;
  friend bool operator==(const GraphDiagnostic&, const GraphDiagnostic&) = default;
};

// What the blueprint build that made a graph reported: the advisory count
// of each diagnostic group (in group order) and the advisories themselves.
struct StoredBuildReport {
  struct Diagnostic {
    std::string group;
    std::string kind;
    std::string message;
  };
  std::vector<std::pair<std::string, std::uint64_t>> summary;
  std::vector<Diagnostic> diagnostics;
};

// A known defect of an earlier release that loading found in the graph.
struct StoredDataAdvisory {
  std::string code;
  std::string writer;
  std::string message;
  std::vector<std::string> affected;
};

// Property name -> type word, per node type.
using PropertyTypeMap = absl::flat_hash_map<std::string, std::string>;
using NodeTypeMetadata = absl::flat_hash_map<std::string, PropertyTypeMap>;
using ConnectionTypeMetadata = absl::flat_hash_map<std::string, ConnectionTypeMeta>;
using FieldAliases = absl::flat_hash_map<std::string, std::string>;
using RelationshipEmbeddingStores = std::map<std::pair<std::string, std::string>, embeddings::EmbeddingStore>;
using NodeEmbeddingStores = std::map<std::pair<std::string, std::string>, embeddings::EmbeddingStore>;
namespace embeddings {
struct NodeTextIndex;
}
// BM25 text indexes keyed by (node type, property); derived data with its own
// lock (graph/embeddings/text_indexes.h). A copy of the graph gets entries of
// its own, which share the documents until either side changes them.
using NodeTextIndexes = std::map<std::pair<std::string, std::string>, std::shared_ptr<embeddings::NodeTextIndex>>;
// The same indexes over relationship properties, keyed by (relationship
// type, property); their documents are keyed by relationship slot.
using RelationshipTextIndexes = NodeTextIndexes;
using PropertyKeyTable = absl::flat_hash_map<std::string, CowRef<storage::KeySlots>>;
// Label key -> the ascending node indices that carry it as a secondary label
// (a label beside the node's type).
using SecondaryLabelMap = absl::flat_hash_map<InternedKey, std::vector<std::uint32_t>, InternedKeyHash>;
// Connection type name -> number of live edges of that type.
using ConnectionTypeCounts = std::unordered_map<std::string, std::uint64_t>;
using InternedKeySet = absl::flat_hash_set<InternedKey, InternedKeyHash>;

// The keys of every id and title alias property name, stamped with the
// identities and sizes of the two alias maps it was built from.
struct AliasKeySet {
  std::shared_ptr<const InternedKeySet> keys;
  const void* id_aliases_ref = nullptr;
  const void* title_aliases_ref = nullptr;
  std::uint64_t id_alias_count = 0;
  std::uint64_t title_alias_count = 0;
};

// How many distinct values a property took within a node type, counted over
// `node_count` nodes at the graph's `version`.
struct DistinctValueStat {
  std::uint64_t distinct = 0;
  std::uint64_t node_count = 0;
  std::uint64_t version = 0;
};

// A derived value behind its own reader-writer lock. Copying a graph never
// copies the cached value: the copy starts without it, behind a new lock.
template <class T>
class LockedCache {
 public:
  LockedCache() = default;
  LockedCache(const LockedCache&) {}
  LockedCache& operator=(const LockedCache&) {
    WriterLock lock(mu_);
    value_.reset();
    return *this;
  }
  // A move is the same graph in another place: the value goes with it.
  LockedCache(LockedCache&& other) noexcept : value_(other.take()) {}
  LockedCache& operator=(LockedCache&& other) noexcept {
    if (this == &other) return *this;
    std::optional<T> taken = other.take();
    WriterLock lock(mu_);
    value_ = std::move(taken);
    return *this;
  }
  std::optional<T> get() const {
    ReaderLock lock(mu_);
    return value_;
  }
  void set(std::optional<T> value) {
    WriterLock lock(mu_);
    value_ = std::move(value);
  }

 private:
  std::optional<T> take() {
    WriterLock lock(mu_);
    return std::exchange(value_, std::nullopt);
  }

  mutable SharedMutex mu_;
  std::optional<T> value_ ABSL_GUARDED_BY(mu_);
};

// The members a copy takes over as they are (shared tables by pointer).
struct DirGraphData {
  // Defined in the source: building, copying, moving and destroying every
  // member table is a large body each caller would otherwise compile again.
  DirGraphData();
  DirGraphData(const DirGraphData& other);
  DirGraphData(DirGraphData&& other) noexcept;
  DirGraphData& operator=(const DirGraphData& other);
  DirGraphData& operator=(DirGraphData&& other) noexcept;
  ~DirGraphData();

  // Storage and version.
  storage::GraphBackend backend = storage::GraphBackend::memory();
  std::uint64_t version = 0;
  // The lowest id a node created without one may take: past every small
  // integer id given explicitly so far (saturates at the largest 32-bit id).
  std::uint32_t next_node_id = 0;
  bool pending_index_work = false;

  // Persistence stamps.
  std::string library_version;
  std::string oldest_writer;
  std::uint32_t core_data_version = 0;
  std::uint32_t user_schema_version = 0;
  std::uint64_t checkpoint_lsn = 0;
  // The write-ahead log the last checkpoint stamp belongs to (a durable
  // save records it); the next save takes it out to judge the log beside
  // its target. Runtime only, never saved.
  std::optional<std::string> wal_path;
  std::optional<Timestamp> valid_time_default;
  // A caller's default of reading every version; runtime only, never saved.
  bool valid_time_default_all = false;
  // The default a save keeps (the two above are the effective one): a date,
  // every version, or neither for today. Set by a persisting default and by
  // loading a graph that carries one.
  std::optional<Timestamp> stored_valid_time_default;
  bool stored_valid_time_default_all = false;
  // Validity declarations of node labels and relationship types.
  temporal::ValidityRegistry validity;
  std::optional<std::string> source_root, source_dialect, source_build_version, source_options;
  std::optional<std::uint64_t> source_fingerprint;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> cdc_handoff;  // (epoch, last_seq)
  // The change-capture log while capture is on; shared by the copies a write makes.
  std::shared_ptr<cdc::CdcLog> cdc_log;
  std::optional<double> auto_vacuum_threshold = 0.3;
  // How many times the automatic vacuum has compacted this graph.
  std::uint64_t auto_vacuums_run = 0;
  // A graph read from a disk-mode directory: its persisted property indexes
  // and what changed since each was built. Copies share it, so a write on a
  // working copy reaches the registry of the graph it came from.
  std::shared_ptr<disk::DiskIndexState> disk_indexes;
  // A graph bound to a disk-mode directory: takes the directory's disk
  // mutation lease (writer lock and working directory) before a write.
  // Installed by the disk layer; it holds the binding weakly, so a copy of
  // the graph neither keeps the binding alive nor calls one that is gone.
  std::function<Result<void>()> disk_mutation_lease;
  // The same binding's private working directory (its "seg_000"), where a
  // bulk load keeps the records of the relationships it adds until a save;
  // empty while the binding has none (before the lease is taken).
  std::function<std::string()> disk_working_segment;
  std::optional<std::uint64_t> memory_limit;
  // Where spilled property columns go; the system temporary directory when unset.
  std::optional<std::string> spill_dir;

  // Index declarations.
  std::vector<std::pair<std::string, std::string>> property_index_keys;
  std::vector<std::pair<std::string, std::vector<std::string>>> composite_index_keys;
  std::vector<std::pair<std::string, std::string>> range_index_keys;
  std::vector<std::pair<std::string, std::vector<std::string>>> unique_constraint_keys;

  // Node lists per type and ids per type (graph/indexes/). A copy shares
  // their levels; dir_graph_make_mut folds the levels this copy alone holds.
  indexes::TypeIndex type_index;
  indexes::IdIndex id_index;
  // Property equality, composite and range indexes; levels shared likewise.
  GraphIndexes indexes;

  // Type tables.
  absl::flat_hash_set<InternedKey, InternedKeyHash> connection_type_keys;  // empty until built
  absl::flat_hash_set<InternedKey, InternedKeyHash> node_type_keys;
  CowRef<NodeTypeMetadata> node_type_metadata = make_cow<NodeTypeMetadata>();
  CowRef<ConnectionTypeMetadata> connection_type_metadata = make_cow<ConnectionTypeMetadata>();
  CowRef<FieldAliases> id_field_aliases = make_cow<FieldAliases>();
  CowRef<FieldAliases> title_field_aliases = make_cow<FieldAliases>();
  SharedInterner interner = make_interner();
  CowRef<PropertyKeyTable> property_keys = make_cow<PropertyKeyTable>();

  // The declared schema and the constraint registries.
  SchemaState schema;
  // NOT NULL of relationship types and PROPERTY TYPE of node and
  // relationship types.
  mutation::ConstraintRegistries constraint_registries;
  // The installed ontology, its derived switches and the gate queues (node
  // writes queue the written node for the node gate while its predicates are
  // active).
  OntologyGateState ontology;
  // Set when the operator of the host serving the graph supplied its
  // ontology: declaring or clearing the ontology is then refused. Copied
  // with the graph; never written to the graph file.
  bool ontology_locked = false;
  // What units of work touched, for the relationship presence rules judged
  // when they end.
  mutation::PendingRelationshipChecks relationship_checks;

  // Relationship embedding stores, keyed by (relationship type, store name);
  // the store name is the text column followed by "_emb". Entities are
  // relationship slots.
  CowRef<RelationshipEmbeddingStores> relationship_embeddings = make_cow<RelationshipEmbeddingStores>();
  // Node embedding stores, keyed by (node type, store name) in the same
  // way. Entities are node slots.
  CowRef<NodeEmbeddingStores> node_embeddings = make_cow<NodeEmbeddingStores>();
  // BM25 text indexes of node properties.
  CowRef<NodeTextIndexes> node_text_indexes = make_cow<NodeTextIndexes>();
  // BM25 text indexes of relationship properties.
  CowRef<RelationshipTextIndexes> relationship_text_indexes = make_cow<RelationshipTextIndexes>();

  // Per-node time series, and each node type's declared configuration.
  CowRef<NodeTimeseriesMap> node_timeseries = make_cow<NodeTimeseriesMap>();
  absl::flat_hash_map<std::string, TimeseriesConfig> timeseries_configs;
  // Each node type's spatial properties (set_spatial_config).
  SpatialConfigMap spatial_configs;
  // Supporting node types and the parent type each belongs to.
  std::unordered_map<std::string, std::string> parent_types;
  // Free text the self-description prints first, by channel ("" by default).
  std::map<std::string, std::string> graph_instructions;
  // The shapes of table-valued node properties (set_table_property).
  TablePropertyMetaMap table_property_meta;

  // Secondary labels; has_secondary_labels is set once any label was given.
  CowRef<SecondaryLabelMap> secondary_labels = make_cow<SecondaryLabelMap>();
  bool has_secondary_labels = false;
  // Labels the ontology keeps in step with its classes, and the switch that
  // silences the upkeep of ancestor labels.
  std::map<std::string, ManagedLabelMode> managed_labels;
  bool ancestor_labels_silenced = false;

  // Node writes: the provenance of the call that is writing (set by the
  // caller from its per-call options).
  std::optional<std::string> git_sha;
  std::optional<std::string> modified_by;

  std::vector<GraphDiagnostic> diagnostics;
  // Reported by graph_info(): the build report of a graph built from a
  // blueprint, and the data advisories its last load attached.
  std::optional<StoredBuildReport> build_report;
  std::vector<StoredDataAdvisory> data_advisories;

  // While set, writes and schema statements stay within the node types,
  // connection types and properties the graph already knows.
  bool schema_locked = false;
  // While set, Cypher writes and the skill and recipe writers are refused.
  bool read_only = false;
};

struct DirGraph : DirGraphData {
  // Identity of this value; never copied.
  std::uint64_t instance = 0;

  // Derived, lock-guarded; a copy starts without them, a move keeps them.
  // Readers holding the graph shared fill them for everybody.
  LockedCache<std::vector<ConnectivityTriple>> type_connectivity;
  mutable LockedCache<std::shared_ptr<const ConnectionTypeCounts>> connection_type_count_cache;
  mutable LockedCache<AliasKeySet> alias_key_cache;
  // The counts per type a file's load made as it read the relationships, as
  // long as the cache above still holds them: a save leaves them out (the
  // next load counts again), so that an untouched loaded graph saves the
  // bytes it was read from.
  std::shared_ptr<const ConnectionTypeCounts> counted_by_load;
  // The compressed column frames the last save wrote, for the next save to
  // take where their payloads come again. Found by what they hold, never by
  // what the graph is: a copy starts with them, and no write drops them.
  mutable LockedCache<std::shared_ptr<const graph_file::SavedFrames>> saved_column_frames;
  // The topology section the last streamed save wrote, for the next save to
  // write again while the heap's content stamp is the one it was made under
  // (a copy starts with it: its slots hold the same until either changes).
  mutable LockedCache<std::shared_ptr<const graph_file::SavedTopology>> saved_topology;
  // The nodes by type the last save grouped, under the same rule.
  mutable LockedCache<std::shared_ptr<const graph_file::SavedNodeGroups>> saved_node_groups;
  // Distinct value counts by (node type, resolved property name); the lock
  // and the map are one allocation that a copy of the graph shares.
  struct DistinctValueStats {
    mutable SharedMutex mu;
    std::map<std::pair<std::string, std::string>, DistinctValueStat> by_property ABSL_GUARDED_BY(mu);
  };
  std::shared_ptr<DistinctValueStats> distinct_value_stats = std::make_shared<DistinctValueStats>();

  // A graph over an empty Memory backend, stamped with this library's version.
  static DirGraph create();
  // The same record over a given backend, with empty stamps.
  static DirGraph from_backend(storage::GraphBackend backend);

  DirGraph(const DirGraph& other);
  DirGraph& operator=(const DirGraph&) = delete;
  DirGraph(DirGraph&& other) noexcept;
  ~DirGraph();

  // Raises the version before a mutation.
  void bump_version();
  // Sets the version forward after a replace or publish.
  void set_version(std::uint64_t v);

 private:
  DirGraph();
};

// Draws the next graph instance number (the first is 1).
std::uint64_t next_graph_instance();

using SharedDirGraph = CowRef<DirGraph>;

// Exclusive access: copies the graph (with a new instance) when it is shared;
// the copy shares every index level and the storage, which is itself copied
// on its first write. Then merges the index levels this graph alone holds.
DirGraph& dir_graph_make_mut(SharedDirGraph& graph);

// Exclusive access for one counted mutation: dir_graph_make_mut, then the
// deferred index rebuild when one is pending, then the version rises by one.
// Fails only on a broken index-level invariant.
Result<DirGraph*> graph_mut(SharedDirGraph& graph);

// Merges the uniquely held upper levels of the id index entries, the type
// index and every property, composite and range index, in that order.
// REQUIRES: g held exclusively.
Result<void> compact_index_tails(DirGraph& g);

// --- Type tables and property keys ---

// "id", "title" or the name unchanged, by the type's id and title aliases.
std::string_view resolve_field_alias(const DirGraph& g, std::string_view type, std::string_view name);
bool has_reserved_type_property(const DirGraph& g);
// Every key has a slot in the type's key slots afterwards. A type holds at
// most 65,536 property keys; one more is refused with an invalid-argument
// error naming the type.
Result<void> register_property_keys(DirGraph& g, std::string_view type, std::span<const InternedKey> keys);
Result<void> ensure_connection_type_keys(DirGraph& g);
// The type's column store, writable; installed when the backend has none.
Result<storage::ColumnStore*> ensure_column_store_for_push(DirGraph& g, std::string_view type);
// The merge of a stored type word and a new one; none when nothing changes.
std::optional<std::string> merge_type_word(std::optional<std::string_view> stored, std::string_view incoming);
void record_connection_property_type(DirGraph& g, std::string_view type, std::string_view property,
                                     std::string_view word);
Result<void> upsert_connection_type_metadata(DirGraph& g, std::string_view type, std::string_view source,
                                             std::string_view target, const PropertyTypeMap& property_types);
Result<void> rebuild_property_keys(DirGraph& g);
// The live nodes of one type, ascending.
struct TypeNodes {
  InternedKey type;
  std::span<const storage::NodeIndex> nodes;
  bool rows_bound = false;  // every one of them is a row of its type's column store
};
// The same, given the live nodes by type (every live node in one list): a
// disk storage read as opened takes each type's nodes only until its store's
// keys are all known, without a walk of every node.
Result<void> rebuild_property_keys(DirGraph& g, std::span<const TypeNodes> by_type);
// Interns a node type name and records its key among the node types.
Result<void> intern_type_name(DirGraph& g, std::string name);
// One pass over all edges: (source type, connection type, target type, count).
Result<std::vector<ConnectivityTriple>> compute_type_connectivity(const DirGraph& g);

// --- Derived edge caches ---

// The live edges per connection type: the cached map, else one pass over the
// edges, stored for later callers. A graph without edges gives an empty map.
Result<std::shared_ptr<const ConnectionTypeCounts>> connection_type_counts(const DirGraph& g);
bool has_connection_type_counts(const DirGraph& g);
bool has_type_connectivity(const DirGraph& g);
// Drops the edge counts, then the type connectivity: every change that adds
// or removes edges calls it after the change.
void invalidate_edge_caches(DirGraph& g);
// After `added` relationships of one type were created (and none removed):
// the edge caches are dropped, except the count per type, which moves by
// them when it was known before (or the graph had no relationships).
void note_relationships_added(DirGraph& g, const std::string& type, std::uint64_t added);

// --- Alias keys and distinct value counts ---

// The interned keys of every id and title alias property name (not the type
// names), rebuilt when either alias map changed identity or size.
std::shared_ptr<const InternedKeySet> alias_property_keys(const DirGraph& g);
// The alias setters call it before they change a map; so does a load.
void invalidate_alias_property_keys(const DirGraph& g);
// How many distinct values the property takes among the type's nodes; none
// for an unknown or empty type, a type above 200,000 nodes, or no value at
// all. A count is reused at the same version, and for a type above 2,048
// nodes while its size moved by at most a tenth and the version by at most
// 255.
std::optional<std::uint64_t> distinct_value_count(const DirGraph& g, std::string_view node_type,
                                                  std::string_view property);

}  // namespace tessel
