// The generation files behind a disk storage: the reader's hold on the
// generation it maps, and saving a storage that has not been written since it
// was opened, whose arrays are those of that generation: a new generation
// takes them over (hard links; copies across file systems) instead of
// building them again from a heap graph.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/functional/function_ref.h>

#include "datatypes/result.h"
#include "graph/storage/disk/disk_header.h"
#include "graph/storage/disk/disk_storage.h"
#include "graph/storage/disk/element_files.h"

namespace tessel::storage {

// The maps, keeping `pin` (the reader's shared lock on the generation they
// map, which pruning respects) as long as they live. REQUIRES: the maps are
// not shared yet.
std::shared_ptr<const DiskGenerationMaps> pin_disk_generation_maps(std::shared_ptr<const DiskGenerationMaps> maps,
                                                                   std::shared_ptr<const void> pin);

// The node side of a storage over the maps before any edit: no column
// stores yet, the slot bound, live count and free node slots of the header.
DiskNodes disk_nodes_of_maps(const DiskGenerationMaps& maps);
// Whether every live mapped slot names a type with a column store whose rows
// hold it: the k-th live node of a type in slot order at row k. Checked once
// the column stores are loaded.
Result<void> check_disk_node_rows(const DiskStorage& s);

// Each live node's row: its rank among the live nodes of its type, the
// order in which a saved generation's column files hold them.
std::vector<std::uint32_t> disk_storage_column_rows(const DiskStorage& s);

// A save reads the mapped node slots whole (each save ranks the nodes over
// them), and a save whose arrays change reads the endpoint records and peer
// counts whole too: their pages start coming in now, side by side, instead
// of a fault at a time while the save walks them. The first asks for the
// slots, and for the records and counts when relationships were added or
// removed; the second for the records and counts. A save that will seal
// additions over untouched mapped nodes reads none of them: nothing is
// asked for.
void expect_save_reads(const DiskStorage& s);
void expect_edited_array_reads(const DiskStorage& s);

// Points the storage at a generation it has just written from its maps and
// edits: the relationship overlay is dropped, node records that the new
// slots answer leave the node overlay, the others stay in it. False, with
// nothing changed, when the maps' counts differ from the storage's.
bool rebase_disk_storage(DiskStorage& s, std::shared_ptr<const DiskGenerationMaps> maps);

// Puts the arrays of the generation `s` reads, its "seg_manifest.json" and
// its header into `stage_dir` (the arrays under "seg_000", made here) and
// answers the header. None, with nothing written, when the generation keeps
// its arrays in the oldest layout (no "seg_000"): the caller builds them.
Result<std::optional<disk::DiskGraphMeta>> carry_disk_arrays(const DiskStorage& s, const std::string& stage_dir);

// Builds the arrays of the storage as it stands into `dir` (made here; the
// endpoint records and the CSR arrays through files, as a save that builds
// them anew writes them) and keeps them with the storage, so that its next
// save takes them over instead of building them again, unless it is written
// first. Arrays an earlier call kept are read for the CSR arrays, which are
// merged from theirs when the storage only gained nodes and relationships
// since (the files are the same as a whole build's). With `removes_dir`
// the new arrays' directory goes when the last holder lets go of them (so
// the earlier arrays go once the new ones are kept and no copy of the
// storage holds them). When the build fails, the earlier arrays stay kept
// and the directory made for the new ones is removed.
Result<void> build_disk_arrays_ahead(DiskStorage& s, const std::string& dir, bool removes_dir = false);
// The arrays built ahead for the storage as it stands, put into `stage_dir`
// as `carry_disk_arrays` puts them (hard links; copies across file
// systems): their header, or none when there are none or the storage was
// written since they were built.
Result<std::optional<disk::DiskGraphMeta>> carry_disk_arrays_ahead(const DiskStorage& s, const std::string& stage_dir);

// A save whose edits add nodes after the mapped ones (of which there are
// some), relationships after the mapped ones, or both, and nothing else,
// over a generation with no
// relationship outside its CSR: every segment of the generation is linked as
// it is and the additions go into a new segment "seg_<n>" (one more than the
// largest number, at least three digits) beside them, with its own CSR
// arrays (indexed by global node), endpoint records, connection-type index
// and peer counts, its summary appended to "seg_manifest.json", and the
// header counting every segment. None when the edits are of another kind.
// `rows_of` gives each node's column row (`disk_storage_column_rows`); it
// is asked only when some mapped node was edited or removed, since the
// new nodes' rows follow their types' mapped ones otherwise.
Result<std::optional<disk::DiskGraphMeta>> seal_disk_additions(
    const DiskStorage& s, absl::FunctionRef<const std::vector<std::uint32_t>&()> rows_of, const std::string& stage_dir);

// The maps of a generation this process has just published from a storage
// over checked maps: as `open_disk_generation_maps` (which no longer reads
// every relationship either; counts, sizes and offsets are checked).
Result<std::optional<std::shared_ptr<const DiskGenerationMaps>>> open_written_generation_maps(
    const std::string& generation_dir, const std::string& expand_dir);

// The maps of a generation this process has just written into the stage
// directory `stage_dir`, opened before the stage is published, so that the
// rebase after publication need not open them: none when an array of the
// stage is compressed (it would need expanding) or the open fails.
std::shared_ptr<const DiskGenerationMaps> open_staged_generation_maps(const std::string& stage_dir);
// The staged maps once their stage is renamed to `generation_dir`: the
// directories they name follow it. REQUIRES: the maps are not shared yet.
std::shared_ptr<const DiskGenerationMaps> published_generation_maps(std::shared_ptr<const DiskGenerationMaps> maps,
                                                                    const std::string& generation_dir);
// The generation directory the maps were opened from (or published to).
const std::string& disk_maps_generation_dir(const DiskGenerationMaps& maps);

// The storage as a source of new arrays: its node graph, the maps and the
// overlay (borrowed: the storage must outlive the source).
disk::ArraySource disk_array_source(const DiskStorage& s);
// The arrays of the storage's graph built from its maps and relationship
// edits without reading every relationship: the ranges, records and
// property bytes the edits leave alone are copied from the maps. The CSR
// arrays are the maps' (carried) with the relationships outside them listed
// as overflow, unless those are many (more than 65,536 and an eighth of the
// relationships) or `fold_overflow` asks for them to be folded in: then the
// CSR is built anew, the same arrays as `build_disk_arrays` of
// `disk_array_source(s)`: with `stage_dir` (a save's stage) the endpoint
// records are written into its "seg_000" and the CSR arrays built from them
// there by the CSR build (csr_build.h), its memory bounded by its chunk
// (`built_csr`); without one, patched in memory from the maps. None when the
// relationship edits are many beside the mapped relationships (a bulk load
// over a small generation), or when its maps keep their CSR ranges in
// another order: the caller builds them from the source. With `work_dir`,
// a CSR built anew in the stage takes its endpoint records from the
// compaction's work file there (`disk::kCompactPendingFile`), which becomes
// the stage's endpoint file once the arrays are built.
Result<std::optional<disk::DiskArrays>> build_disk_arrays_over_maps(const DiskStorage& s,
                                                                    const std::vector<std::uint32_t>& rows,
                                                                    bool fold_overflow = false,
                                                                    const std::string& stage_dir = {},
                                                                    const std::string& work_dir = {});
// A live node's column row when its record is only that (its type and row,
// no id, title or properties of its own), read without making the record of
// a mapped node; none otherwise.
std::optional<std::uint32_t> disk_storage_plain_row(const DiskStorage& s, NodeIndex n);
// The same for each of the listed nodes (ascending) in one pass, into
// `rows`; false when a node has no such row or the list does not ascend.
bool disk_storage_plain_rows(const DiskStorage& s, std::span<const NodeIndex> nodes, std::vector<std::uint32_t>& rows);
// Whether the storage reads the live nodes of the type at rows 0 to
// `rows` - 1 in node order and at no other row, answered from what the
// open of its maps found of their slots when no node has an edit over
// them: none when a node does (its records are then to be walked).
std::optional<bool> disk_storage_reads_type_rows_in_order(const DiskStorage& s, InternedKey type, std::uint64_t rows);
// The node records of the type over the storage's maps, each only placing
// its node at a column row: (node, row) ascending. None when a record of the
// type holds an id, title or properties of its own, or a mapped node of the
// type was vacated. Two equal answers over the same maps mean the same nodes
// of the type at the same rows.
std::optional<std::vector<std::pair<NodeIndex, std::uint32_t>>> disk_storage_type_rows(const DiskStorage& s,
                                                                                       InternedKey type);
// The live relationships the storage's CSR arrays do not list: those of its
// generation's overflow file not removed since, and those added since; and
// those a later segment of its generation holds (sealed since the first
// segment's CSR was built), so that a compaction joins the segments.
std::uint64_t disk_storage_relationships_outside_csr(const DiskStorage& s);
// Adds a relationship without properties, as a bulk load adds it: appended
// to the storage's pending block (disk_pending_edges.h), which is made on
// first use in a new file at `pending_path` (created exclusively; on the
// heap when the path is empty or the file cannot be made). Added as
// `disk_storage_add_edge` adds it when a freed slot is handed out first or
// other relationships were added since the block's last one. A slot the
// block takes is journalled with one record of its own, unless `in_block` is
// given: then it is set, and the caller journals the slot (as part of a run
// of consecutive slots); a slot added the other way is journalled here
// either way.
Result<EdgeIndex> disk_storage_add_plain_edge(DiskStorage& s, NodeIndex source, NodeIndex target,
                                              InternedKey connection_type, const std::string& pending_path,
                                              bool* in_block = nullptr);
// The live relationships of a generation's maps.
std::uint64_t disk_maps_live_edges(const DiskGenerationMaps& maps);
// The directory of the arrays the storage maps.
const std::string& disk_storage_segment_dir(const DiskStorage& s);
// Whether the arrays of the storage's generation still hold the storage's
// graph: no relationship edits, and every node slot (type, `rows_of()[n]`,
// live) as mapped; `rows_of` is asked only when some node record changed.
bool disk_arrays_unchanged(const DiskStorage& s, absl::FunctionRef<const std::vector<std::uint32_t>&()> rows_of);
// Whether nodes were added past the mapped slots (the arrays then changed).
bool disk_storage_adds_nodes(const DiskStorage& s);

}  // namespace tessel::storage
