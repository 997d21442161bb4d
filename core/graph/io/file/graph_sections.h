// The sections of a single graph file: the zstd framing every section shares,
// the topology section (node and relationship slots, ids, titles, types and
// relationship properties) and the column sections (one packed column store
// per node type, holding the node properties).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/functional/function_ref.h>

#include "datatypes/result.h"
#include "graph/dir_graph/column_consolidation.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/io/file/column_buffers.h"
#include "graph/io/file/container.h"
#include "graph/io/file/metadata/file_metadata.h"
#include "graph/io/file/packed_columns.h"
#include "graph/storage/column_store/typed_column.h"

namespace tessel::indexes {
struct TypeGroup;  // index_maintenance.h
}  // namespace tessel::indexes

namespace tessel::graph_file {

class FrameStream;     // frame_stream.h
class FrameReuse;      // saved_frames.h
struct SavedTopology;  // saved_frames.h

inline constexpr std::uint64_t kMaxSectionOutput = 17179869184ULL;  // 16 GiB
inline constexpr std::uint64_t kMaxSectionPayload = 2147483648ULL;
inline constexpr std::uint32_t kMaxPackedColumns = 1000000;

// What decoding the sections of one load may hold in memory: the load
// ceiling when the load was given one, else the machine's memory. A section's
// size after decompression and every count read from it (slots, rows,
// entries) are checked against it before anything is allocated for them, so
// a small crafted section cannot ask for gigabytes the head never announced.
struct DecodeBudget {
  std::optional<std::uint64_t> ceiling;  // LoadOptions::max_load_bytes

  std::uint64_t bytes() const;
  // Refuses (kind "out of memory") holding `need` bytes for `what` while the
  // section `section` is decoded, when that is over the budget.
  Result<void> admit(std::uint64_t need, std::string_view section, std::string_view what) const;
};

// The zstd level of every section this library writes.
inline constexpr int kSectionCompressionLevel = 1;
// One zstd frame at kSectionCompressionLevel with the frame checksum.
Result<std::string> compress_section(std::string_view payload);
// The payload of one stored section; at most `limit` bytes come out, and with
// a budget at most what its ceiling allows (`name` names the section). A
// section of several frames gives their payloads one after another.
Result<std::string> decompress_section(std::string_view stored, std::uint64_t limit = kMaxSectionOutput,
                                       const DecodeBudget* budget = nullptr, std::string_view name = "section");

// A payload of more than kSectionFrameBytes is stored as one frame per
// kSectionFrameBytes, compressed side by side on the query pool; a smaller
// one as the single frame of compress_section. At 1 MiB a section of a few
// MiB (the columns of 100K nodes) still spreads over the workers, when saved
// and when loaded; zstd's fast levels look back less than that, so the
// smaller frames cost almost nothing in size.
inline constexpr std::size_t kSectionFrameBytes = std::size_t{1} << 20;
// With `digest`, the section_crc32 of the stored bytes is left there, each
// frame digested by the worker that made it. With `reuse`, a frame whose
// payload the last save compressed is taken from it, and every frame is
// kept there for the next save.
Result<std::string> compress_section_frames(std::string_view payload, std::uint32_t* digest = nullptr,
                                            FrameReuse* reuse = nullptr);
// The same for the payload that `pieces` make one after another (the same
// frames, without joining the pieces first).
Result<std::string> compress_section_frames(std::span<const std::string_view> pieces, std::uint32_t* digest = nullptr,
                                            FrameReuse* reuse = nullptr);
// decompress_section, with the frames of a section that records every
// frame's size decompressed side by side.
Result<std::string> decompress_section_frames(std::string_view stored, std::uint64_t limit, const DecodeBudget* budget,
                                              std::string_view name);

// A decompressed payload held by whatever `owner` is (a heap string or a
// file mapping); `bytes` points into it.
struct HeldPayload {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};
// The same payload as decompress_section_frames, held in an anonymous
// mapping (huge pages where the system grants them) that is not zero-filled
// first: each frame's worker writes its own bytes, and the room is let go
// at once with its last holder. A section whose frames do not all record
// their size is read onto the heap as above.
Result<HeldPayload> decompress_section_frames_held(std::string_view stored, std::uint64_t limit,
                                                   const DecodeBudget* budget, std::string_view name);
// The same payload decompressed into a new file at `path` (created
// exclusively; the caller passes a path in a private directory) and read
// through its mapping: file pages the system may write back and drop,
// rather than heap memory. The file is removed once mapped. A section whose
// frames do not all record their size is read onto the heap as above; one
// below `in_memory_below` bytes is held as decompress_section_frames_held
// holds it (threads writing one file wait on each other for every write).
Result<HeldPayload> decompress_section_to_file(std::string_view stored, std::uint64_t limit, const DecodeBudget* budget,
                                               std::string_view name, const std::string& path,
                                               std::uint64_t in_memory_below = 0);

// How the relationship parts of a parted topology section are written: as
// the rows of the one-frame payload, which every reader of container
// version 7 reads; as columns, which need container version 8; as columns
// with their targets and integer values packed in lanes, which need version
// 9; or with their sources in a lane too, which need version 10
// (topology_frames.h). Each form is wider than the one before.
enum class TopologyEdgeForm : std::uint8_t { Rows, Columns, Packed, Laned };

// Where the topology's node records take each node's id and title from:
// the graph, or nowhere (written null) when the container's column sections
// carry them. Every live node's type has a column section, each section
// holds its rows' ids and titles, and a load binds those over the records'
// own, so the records' copies would be read only to be dropped.
enum class NodeIdentity : std::uint8_t { InRecords, InColumnSections };

// The stored topology section of a graph over a memory or mapped backend
// (topology_frames.h describes how it is cut into frames).
Result<std::string> encode_topology_section(const DirGraph& g, TopologyEdgeForm form = TopologyEdgeForm::Laned,
                                            NodeIdentity identity = NodeIdentity::InRecords);
// The same section as its frames, in order: written one after another they
// are the bytes encode_topology_section returns, without joining them. With
// `digest`, the section_crc32 of those bytes is left there, each frame
// digested by the worker that made it.
// With `stream` every frame goes to it as it is made (a part map as the
// leading bytes it leaves room for) and only the first frame comes back,
// for the container's version to be read from it. With `kept` as well, a
// parted section's frames stay there after the stream wrote them (shared,
// not copied), with its part map and digest; a section of one
// frame leaves `kept` without frames.
Result<std::vector<std::string>> encode_topology_frames(const DirGraph& g,
                                                        TopologyEdgeForm form = TopologyEdgeForm::Laned,
                                                        NodeIdentity identity = NodeIdentity::InRecords,
                                                        std::uint32_t* digest = nullptr, FrameStream* stream = nullptr,
                                                        SavedTopology* kept = nullptr);
// A kept topology written to `stream` as encode_topology_frames wrote it:
// the same digest and the same first frame come back.
std::vector<std::string> stream_saved_topology(const SavedTopology& saved, std::uint32_t* digest, FrameStream& stream);
// How a topology section whose first frame this is writes relationships.
TopologyEdgeForm topology_edge_form(std::string_view first_frame);
// The graph a stored topology section holds, its parts decoded side by side
// where it has them. A parted section also gives its nodes grouped by type in `groups`, as
// indexes::group_nodes_by_type groups the decoded graph's; any other
// section leaves `groups` empty. Nodes of the `row_types`, whose column
// sections hold their ids, titles and properties, may be made naming their
// rows already: a group whose every node is so made is marked rows_numbered.
// `node_refs`, when given, is told whether the graph's node and relationship
// records may hold a node reference in their own values: false only when the
// parts were decoded and none of their values holds one.
Result<DirGraph> decode_topology_section(std::string_view stored, const DecodeBudget& budget = {},
                                         std::vector<indexes::TypeGroup>* groups = nullptr,
                                         std::span<const InternedKey> row_types = {}, bool* node_refs = nullptr);

// The topology payload (after decompression) decoded into a new graph over a
// memory backend whose interner holds every name the payload carries.
Result<DirGraph> decode_topology_payload(std::string_view payload, const DecodeBudget& budget = {});

struct ColumnSections {
  std::vector<metadata::PortableColumnSection> descriptors;
  std::vector<std::string> stored;
  // The section_crc32 of each stored section (0 for a reused one).
  std::vector<std::uint32_t> digests;
  // Sections not encoded (`reuse` took them): their descriptors hold the
  // type name and row count only, their stored bytes are empty.
  std::vector<std::size_t> reused;
};
// Asked per node type (name, live nodes) whether its section comes from
// elsewhere instead of being encoded.
using ReuseColumnSection = std::function<bool(const std::string&, std::size_t)>;
// One column section per node type that has live nodes, in type-name order.
// A store that holds its nodes' rows in node order in one plain layer is
// written from its columns' buffers; every other one node by node, which
// gives the same bytes (`from_buffers` false writes every store that way).
// A type listed in `prepared` is written from its prepared store, which
// holds the same rows as the graph's. `frames` as for
// compress_section_frames.
Result<ColumnSections> encode_column_sections(const DirGraph& g, bool from_buffers = true,
                                              std::span<const PreparedColumnStore> prepared = {},
                                              const ReuseColumnSection& reuse = {}, FrameReuse* frames = nullptr);

// One type's packed column store, with the logical type word of each
// property column it writes. Its payload is `payload` followed by the
// `more` pieces: the buffered entries' data stay in the strings they were
// made in, never copied into one string before they are compressed.
struct PackedType {
  std::string payload;
  // After the payload: framing bytes made here and the entries' pieces,
  // some read in place from the stores, which must outlive this.
  std::vector<EntryPiece> more;
  std::map<std::string, std::string> words;
};
// The packed store of every node type that has live nodes and that `reuse`
// does not take, in type-name order, handed to `packed` with its
// descriptor (type name, row count, the logical word of each column) as
// soon as it is made: one type's packed copy is held at a time. Stores as
// for encode_column_sections.
// `written`, when given, is asked first for each type `reuse` does not take
// (its descriptor and live nodes, ascending): true when it wrote the type
// itself, which is then not packed.
using WriteColumnSection =
    std::function<Result<bool>(const metadata::PortableColumnSection&, std::span<const storage::NodeIndex>)>;
Result<void> for_each_packed_column_section(
    const DirGraph& g, std::span<const PreparedColumnStore> prepared, const ReuseColumnSection& reuse,
    absl::FunctionRef<Result<void>(const metadata::PortableColumnSection&, PackedType)> packed,
    const WriteColumnSection& written = {});
// encode_column_sections (from the stores' buffers, nothing reused) in two
// steps: every store packed, the sections' descriptors known but for their
// stored sizes, every packed copy held; then compressed.
struct PackedColumnSections {
  ColumnSections sections;                                 // stored bytes and sizes still empty
  std::vector<std::pair<std::size_t, PackedType>> packed;  // by section
};
Result<PackedColumnSections> pack_column_sections(const DirGraph& g);
Result<ColumnSections> compress_column_sections(PackedColumnSections packed, FrameReuse* frames = nullptr);

// Reads every column section from the cursor, checks it against the topology
// and writes each type's rows into its column store; with a `spill_dir`, the
// large arrays of section i are spilled into column_spill_dir(spill_dir, i)
// as they are decoded. `groups` as for load_decoded_column_sections below.
Result<void> load_packed_column_sections(DirGraph& g, SectionCursor& cursor,
                                         const std::vector<metadata::PortableColumnSection>& sections,
                                         const std::string& spill_dir, const DecodeBudget& budget = {},
                                         std::vector<indexes::TypeGroup>* groups = nullptr);

// A column entry read into rows, or straight into the buffers of a column of
// its kind.
using DecodedColumn = std::variant<ColumnRows, storage::TypedColumn>;

// A column section's payload with its entries read, ahead of storing them;
// needs nothing of the graph, so sections decode side by side.
struct DecodedColumnSection {
  std::shared_ptr<const void> payload;                              // the views below point into it
  std::vector<std::pair<std::string_view, DecodedColumn>> columns;  // entry order
  std::optional<DecodedColumn> ids, titles;
  // The ids and titles as the row-by-row fill pushes them, made while the
  // topology still decodes when they cannot be taken as they are; none
  // otherwise (or when pushing them failed: the fill then pushes again and
  // reports the fault).
  std::optional<storage::TypedColumn> pushed_ids, pushed_titles;
  std::optional<std::string_view> overflow_offsets, overflow_data;
  // The first fault met past decompression; reported once the section's row
  // count has been checked against the topology.
  std::optional<GraphError> failure;
};
DecodedColumnSection decode_column_section(std::string payload, const metadata::PortableColumnSection& desc,
                                           const DecodeBudget& budget, const std::string& spill_dir = {});
// With a `spill_dir`, each array of a column of at least the spill
// threshold goes straight into a spill file of that directory and is mapped
// from there (column_from_entry_spilled); a failed spill is the section's
// failure.
DecodedColumnSection decode_column_section(HeldPayload payload, const metadata::PortableColumnSection& desc,
                                           const DecodeBudget& budget, const std::string& spill_dir = {});
// The spill directory of column section i under a load's spill directory:
// "{spill_dir}/type_{i}" (empty without one).
std::string column_spill_dir(const std::string& spill_dir, std::size_t i);

// The same, for sections already decompressed and decoded: `section_of(i)`
// gives section i (or its take or decompression failure), asked for once
// each, in order. With `groups`, the nodes grouped by type
// (indexes::group_nodes_by_type) are left there for the rest of the load;
// when it holds them already (found by the caller), they are used.
Result<void> load_decoded_column_sections(DirGraph& g, const std::vector<metadata::PortableColumnSection>& sections,
                                          absl::FunctionRef<Result<DecodedColumnSection>(std::size_t)> section_of,
                                          const std::string& spill_dir,
                                          std::vector<indexes::TypeGroup>* groups = nullptr);

}  // namespace tessel::graph_file
