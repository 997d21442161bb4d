// Graphs kept as a disk-mode directory: creating one, loading its current
// generation, and saving the graph as a new generation.
//
// A generation holds the disk graph's arrays ("seg_000/" and the header
// "disk_graph_meta.json"), the names the graph uses ("interner.bin.zst"; an
// older generation's "interner.json" still reads), the node and connection
// type tables ("node_type_metadata.bin.zst", "connection_type_metadata.bin.zst",
// fast_load_sidecars.h; a generation without them keeps the tables in
// "metadata.json"), the type connectivity ("type_connectivity.bin.zst", read
// only under TESSEL_EAGER_TYPE_CONNECTIVITY), one
// column file per node type ("seg_000/type_columns/<hex>.bin", mapped as it
// is on load) or, for a type a column file cannot hold, a raw column sidecar
// ("columns/<hex>/columns.zst"), both described by the column metadata
// ("seg_000/columns_meta.json" and "seg_000/columns_meta.v2.bin.zst"), the
// embedding and time-series sidecars when there are any, and last the
// completion marker "metadata.json", the graph's metadata record. Loading
// takes the generation CURRENT names under a shared flock, reads the arrays
// read-only and maps the column files. A generation of the earlier layout
// (one compressed column section per type, "seg_000/columns_NNNN.bin.zst",
// listed in "metadata.json") still loads, its columns decoded into a
// private scratch directory; the next save writes the current layout.
// So does the older flat layout, the graph's files directly in the directory
// and no CURRENT; its first save publishes generation 1.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/result.h"
#include "graph/dir_graph/column_consolidation.h"
#include "graph/io/file/column_metadata.h"
#include "graph/io/file/graph_file_io.h"
#include "graph/storage/disk/disk_header.h"
#include "graph/storage/disk/generations.h"
#include "graph/storage/disk/working_dir.h"

namespace tessel::disk {
struct DiskIndexState;
}  // namespace tessel::disk

namespace tessel::storage {
struct DiskGenerationMaps;
}  // namespace tessel::storage

namespace tessel::graph_file {

// The column file of one node type in the generation a binding names, with
// the store it holds. Holding the store keeps it as it is: a writer copies a
// shared store before changing it, so while the graph still holds this very
// store, its content is the file's.
struct PublishedColumnFile {
  storage::SharedColumnStore store;
  metadata::PortableColumnSection descriptor;
  std::uint32_t digest = 0;
  std::string path;  // inside the generation the binding pins
  // A column file ("type_columns/….bin") or a raw column sidecar
  // ("columns/…") of the generation's column metadata, under `name` (the
  // column file's name inside the segment directory, the sidecar's directory
  // inside the generation); neither for a column file of an earlier layout,
  // which is never linked into a generation of the current one.
  std::optional<ColumnTypeMeta> meta;
  bool raw_sidecar = false;
  std::string name;
  // The property types the node type declared when the file was written
  // (they decide which values a file keeps apart).
  std::optional<PropertyTypeMap> declared;
  // Where the graph placed the type's nodes over its maps once it read the
  // generation (disk_storage_type_rows); none until then.
  std::optional<std::vector<std::pair<NodeIndex, std::uint32_t>>> rows;
  // Written by the save that published it (not linked from the generation
  // before): the live store is in memory until it is mapped from the file.
  bool written = false;
};
// By node type name.
using PublishedColumns = absl::flat_hash_map<std::string, PublishedColumnFile>;

// The "type_indices.bin" of a published generation and the stamp of the
// type index it holds: a graph whose type index still has that stamp lists
// exactly the nodes the file does.
struct PublishedTypeIndexFile {
  std::uint64_t stamp = 0;
  std::string path;
  // Written by the save from the live lists exactly as they were held (each
  // ascending, no type left out): while the stamp holds, the file lists
  // the live index as it is, and reading it back needs no comparison.
  bool lists_as_held = false;
  // Written with every live type, though perhaps with some list sorted:
  // while the stamp holds, the file holds the live nodes of every type.
  bool types_as_held = false;
};

// What ties a graph to its directory; shared by every copy of the handle.
// The lock of one binding; a copy of a binding gets a lock of its own.
struct BindingMutex {
  BindingMutex() = default;
  BindingMutex(const BindingMutex& /*other*/) {}
  BindingMutex& operator=(const BindingMutex& /*other*/) { return *this; }
  ~BindingMutex() = default;
  void lock() { mu.lock(); }
  void unlock() { mu.unlock(); }
  std::recursive_mutex mu;
};

struct DiskBinding {
  // Held by every operation on the binding below, so that the handles that
  // share one binding (copies of a graph, a session) can use it from several
  // threads: a save on one waits for a lease taken on another. One
  // operation may call another on the same thread.
  mutable BindingMutex mutex;
  std::string root;
  // The root's identity when it was loaded: a save to the same directory
  // (however spelt) checks that no one published since.
  std::uint64_t root_device = 0, root_inode = 0;
  std::uint64_t generation = 0;  // the generation loaded or last saved
  // Loaded from the older flat layout (the graph's files in the root, no
  // CURRENT) and not saved since.
  bool flat = false;
  std::shared_ptr<disk::GenerationPin> pin;
  std::shared_ptr<disk::WriterOwnership> ownership = disk::new_weak_slot();
  std::shared_ptr<disk::WriterLock> writer_lock;  // from the first edit to the next publication
  // Where edits take the writer lock and make the working directory: the
  // root ("" stands for it), or a scratch root once the graph was detached
  // from a closed owner.
  std::string writable_root;
  // The scratch roots of such detaches, the newest first (each keeps the
  // one before it); dropped by the next publication.
  std::shared_ptr<disk::ScratchRoot> scratch_dir;
  // The private working directory, from the first edit to the next
  // publication; those given up by a detach stay until then.
  std::vector<std::shared_ptr<disk::WorkingDir>> retired_working_dirs;
  std::shared_ptr<disk::WorkingDir> working_dir;
  // The relationship slots the current generation's CSR arrays were built
  // over: slots from `built_edge_bound` on, and the slots then free, hold the
  // relationships added since.
  std::uint32_t built_edge_bound = 0;
  std::vector<std::uint32_t> built_free_edges;  // ascending
  // The persisted property indexes; the graph holds the same state.
  std::shared_ptr<disk::DiskIndexState> indexes;
  // The column stores the last save wrote in another form than the graph
  // held them (folded, narrowed), kept until the graph takes them.
  std::vector<PreparedColumnStore> published_stores;
  // The column files of the generation the graph was read from or last
  // saved as: a save links each one whose node type is unchanged since.
  PublishedColumns published_columns;
  // The type index file of the generation the graph was read from or last
  // saved as, when the graph's type index was read from it or written there.
  std::optional<PublishedTypeIndexFile> published_type_index;
  // The maps of the generation just published, opened from its stage: the
  // rebase onto it takes them instead of opening them again.
  std::shared_ptr<const storage::DiskGenerationMaps> published_maps;
};

// Loads the generation CURRENT names.
Result<LoadedGraph> load_disk_directory(const std::string& root);

// Creates a disk-mode directory holding an empty graph (generation 1) under
// the writer lock, then loads it; a directory that already holds a disk
// graph is loaded as it is, publishing nothing.
Result<LoadedGraph> create_disk_directory(const std::string& root);

// The directory edits of the binding lock and work in.
const std::string& writable_root(const DiskBinding& binding);

// When the owner of the binding's directory has been closed: moves the
// binding's future writes to a fresh scratch root of its own (nothing is
// made on disk yet), gives up its writer lock and starts a new ownership.
// False, changing nothing, while the owner is open.
bool detach_from_ended_owner(DiskBinding& binding);

// Before an edit: detaches from a closed owner, takes the writer lock of
// the writable root unless held (its errors unchanged: "disk graph {}
// already has an active writer: {}", "disk writer ownership has ended"), and
// makes the working directory unless the binding has one, removing those
// that processes which are gone left there.
Result<void> ensure_working_dir(DiskBinding& binding);

// ensure_working_dir for an edit: a failure reads "disk mutation lease
// failed: {}".
Result<void> take_disk_mutation_lease(DiskBinding& binding);

// From here on the graph's writes take the binding's mutation lease
// (take_disk_mutation_lease above); the graph holds the binding weakly.
void bind_disk_mutation_lease(DirGraph& g, const std::shared_ptr<DiskBinding>& binding);

// Saves the graph as a new generation of `root` and re-points the binding at
// it. A stale handle (another writer published since this one loaded) is
// refused with GraphError::Argument; other failures leave CURRENT as it was
// and the handle able to retry.
// Relationships added since the CSR arrays were built stay outside them, in
// "overflow_edges.bin.zst", while they are few; `fold_overflow` folds them
// into new CSR arrays whatever their number.
Result<void> save_disk_generation(DiskBinding& binding, const DirGraph& g, const std::string& root,
                                  bool fold_overflow = false);
// After a save: a graph read from a generation's maps reads the generation
// the binding now names instead, its edits folded in (the earlier generation
// is no longer held). The new maps are opened and checked before the graph
// is touched; when they cannot be, the graph keeps reading what it read
// (nothing is lost, the earlier generation just stays held).
// Also installs the column stores the save wrote (adopt_published_column_stores).
void rebase_disk_graph(DiskBinding& binding, DirGraph& g);
// After a save: the graph takes the stores the save wrote in a folded or
// narrower form, each only where the graph still holds the store it was
// made from; the binding keeps none. Returns how many were installed.
std::size_t adopt_published_column_stores(DiskBinding& binding, DirGraph& g);

// Converts a graph into disk mode: publishes it as a new generation of
// `root` (made when missing) and returns the binding that ties it there.
Result<std::shared_ptr<DiskBinding>> convert_to_disk_directory(const DirGraph& g, const std::string& root);
// The conversion as a save to `root` makes it: the write-ahead log beside
// `root` is judged first (its refusal is returned and nothing else happens),
// then the graph is taken for one counted write (copied when shared, its
// deferred index work run, its version raised) and converted.
Result<std::shared_ptr<DiskBinding>> enable_disk_mode_at(SharedDirGraph& graph, const std::string& root);

// Ends the binding's writer ownership (the graph was closed).
void end_disk_ownership(DiskBinding& binding);

// How many relationships the graph holds that the generation's CSR arrays
// were not built with.
std::uint64_t relationships_since_build(const DiskBinding& binding, const DirGraph& g);

// Folds the relationships outside the CSR arrays (added since the last
// build, whether kept by earlier saves or not saved yet) into new CSR arrays
// by publishing a generation; returns how many there were (0: nothing to
// do, nothing published). Takes the directory's mutation lease first, even
// when there is nothing to fold, then runs the graph's deferred index work.
// With TESSEL_BUILD_DEBUG set it reports both ends on standard error.
// REQUIRES: the graph is held exclusively.
Result<std::uint64_t> compact_disk_graph(DiskBinding& binding, DirGraph& g);

// Writes every file of one generation into the stage directory, the
// completion marker "metadata.json" last; returns the arrays' header. A
// graph with persisted property indexes has them carried in before the
// marker.
struct SnapshotOptions {
  // Receives the stores written in another form than the graph holds them
  // (prepare_column_stores).
  std::vector<PreparedColumnStore>* prepared_out = nullptr;
  // Folds the relationships outside the CSR arrays into new ones.
  bool fold_overflow = false;
  // Where a fold builds the new endpoint records before the CSR arrays are
  // built from them (the segment directory of the writer's working
  // directory); empty: beside the arrays in the stage.
  std::string compact_work_dir;
  // Column files of a published generation: the file of a node type whose
  // store, nodes and declared property types are as the file holds them is
  // linked instead of written.
  const PublishedColumns* reuse = nullptr;
  // Receives the column file of every node type written or linked (paths
  // inside the stage), with the store each holds.
  PublishedColumns* columns_out = nullptr;
  // Receives the maps of the arrays written into the stage, opened while the
  // column files are encoded (none when they cannot be opened there).
  std::shared_ptr<const storage::DiskGenerationMaps>* staged_maps_out = nullptr;
  // The type index file of the generation the stage follows: linked, with
  // the id index file beside it when the id index is unchanged too, while
  // the graph's type index still has the file's stamp.
  const PublishedTypeIndexFile* reuse_type_index = nullptr;
  // Receives the stamp of the type index written or linked (path inside the stage).
  std::optional<PublishedTypeIndexFile>* type_index_out = nullptr;
};
Result<disk::DiskGraphMeta> write_generation_snapshot(const DirGraph& g, const std::string& stage_dir,
                                                      const SnapshotOptions& options = {});

}  // namespace tessel::graph_file
