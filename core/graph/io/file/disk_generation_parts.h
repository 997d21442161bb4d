// The parts of a disk graph's generation that its writer, its readers and
// its publication share: the files a generation holds, the small helpers
// each of them calls, and the workers that decode and write the column
// files beside the rest of an open or a save.
//
// A generation directory ("generations/gen_<20 digits>/" under the graph's
// directory, which "CURRENT" names; or the directory itself in the older flat
// layout) holds these files, each written once into the stage and never
// changed after its publication:
//
//   metadata.json                    the graph's metadata record, JSON
//   disk_graph_meta.json             the arrays' header (disk_header.h)
//   seg_manifest.json                the segments and what each holds
//   checksums.txt                    every file's length and checksum
//   interner.bin.zst                 the interned names
//                                    (disk_interner_file.cpp); an older
//                                    generation has "interner.json"
//   node_type_metadata.bin.zst,      the node and connection type tables
//   connection_type_metadata.bin.zst
//   type_connectivity.bin.zst        the type connectivity counts
//   id_indices.bin, type_indices.bin the id and type indexes (an older
//                                    generation: "id_indices.bin.zst",
//                                    "type_indices.bin.zst")
//   embeddings.bin.zst,              each a zstd frame of the 9-byte sidecar
//   edge_embeddings.bin.zst,         frame ("TQZDSC1", a zero byte, codec
//   timeseries.bin.zst               tag 2) and the payload; read only
//                                    when the metadata records its size
//   secondary_labels.bin.zst         a zstd frame of the payload, unframed
//   overflow_edges.bin.zst           relationships kept outside the CSR
//   the persisted property indexes   (property_index_bundle.h)
//   seg_000/                         the arrays (element_files.h); later
//                                    segments "seg_001", ... hold the nodes
//                                    and relationships a save sealed
//   seg_000/columns_meta.json,       the column metadata
//   seg_000/columns_meta.v2.bin.zst  (column_metadata.h)
//   seg_000/type_columns/            each node type's column file
//   columns/<hex>/columns.zst        a raw column sidecar, for a node type
//                                    no column file can hold
//   seg_000/columns_<4 digits>.bin.zst
//                                    an older generation's column sections,
//                                    one per node type, named by its metadata
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "graph/dir_graph/index_maintenance.h"
#include "graph/indexes/id_index_file.h"
#include "graph/indexes/type_index_file.h"
#include "graph/io/file/disk_directory.h"
#include "graph/io/file/graph_sections.h"
#include "graph/storage/disk/disk_error.h"
#include "graph/storage/disk/disk_storage.h"
#include "graph/storage/disk/element_files.h"
#include "platform/file_system.h"
#include "platform/thread_storage.h"

namespace tessel::graph_file::disk_generation_parts {

using platform::file_system;
using platform::path_join;

inline constexpr std::string_view kDiskMetadataFile = "metadata.json";
inline constexpr std::string_view kDiskInternerFile = "interner.bin.zst";
inline constexpr std::string_view kDiskJsonInternerFile = "interner.json";
inline constexpr std::uint64_t kMaxDiskSidecarPayload = 2147483648ULL;  // 2 GiB

// The sidecars of the graph's embedding stores, time series and secondary
// labels, by the slot install_payload_section knows them under. A generation
// keeps no vector index sidecar: its indexes are built again after a load.
constexpr std::array<std::string_view, 4> kDiskPayloadFiles = {"embeddings.bin.zst", "edge_embeddings.bin.zst",
                                                               "timeseries.bin.zst", "secondary_labels.bin.zst"};

inline std::string disk_error_text(const GraphError& e) {
  if (const auto* f = e.as<GraphError::FileIo>()) return f->error.message;
  return e.to_string();
}

// The same error with a fixed sentence in front, keeping its kind.
inline GraphError disk_prefixed(std::string_view prefix, GraphError e) {
  if (const auto* f = e.as<GraphError::FileIo>())
    return disk::disk_error(f->error.kind, fmt::format("{}{}", prefix, f->error.message));
  return e;
}

// The embedding and time-series sidecars (slots below this) are framed;
// the secondary labels are not.
constexpr std::size_t kFramedSidecars = 3;
constexpr std::size_t kEdgeEmbeddingsSidecar = 1;
constexpr std::size_t kSecondaryLabelsSidecar = 3;

inline std::string disk_column_file(std::size_t i) {
  return fmt::format("{}/columns_{:04}.bin.zst", disk::kSegmentDir, i);
}

// The interner file (disk_interner_file.cpp).
std::string disk_interner_payload(const StringInterner& interner);
Result<void> read_generation_interner(DirGraph& g, const std::string& dir);

// The binding's persisted indexes and published rows (disk_directory.cpp).
std::shared_ptr<disk::DiskIndexState> attach_disk_indexes(const std::shared_ptr<DiskBinding>& binding,
                                                          const std::string& generation_dir, std::uint32_t nodes);
void note_published_rows(DiskBinding& binding, const DirGraph& g);

// The id and type indexes a generation holds (disk_generation_indexes_read.cpp).
// `type_file`, when set, is the generation's type index file, which the
// graph's type index may rest on.
void defer_integer_ids(DirGraph& g, const indexes::SharedMappedIdIndex& filed,
                       const std::shared_ptr<const indexes::MappedTypeIndex>& type_file);
Result<indexes::SharedMappedIdIndex> read_generation_id_index(const std::string& dir, const StringInterner& names,
                                                              const std::shared_ptr<indexes::StorageDamage>& damage);
bool published_type_index_serves(const indexes::MappedTypeIndex& published, const indexes::TypeIndex& live);
// The generation's "type_indices.bin", read and checked whole before the
// maps are opened, its node lists in `lists` (read in place); null, with
// the fault left to `read_generation_type_groups`, when it does not read.
std::shared_ptr<const indexes::MappedTypeIndex> read_generation_type_lists(const std::string& dir,
                                                                           const StringInterner& names,
                                                                           storage::DiskFiledTypes& lists);
// `file`, when set, is the index `read_generation_type_lists` read.
Result<std::vector<indexes::TypeGroup>> read_generation_type_groups(
    const std::string& dir, const StringInterner& names, const storage::DiskGenerationMaps& maps,
    std::shared_ptr<const indexes::MappedTypeIndex>& file);
std::vector<indexes::TypeGroup> read_legacy_type_groups(const std::string& dir, const DirGraph& g);
bool install_legacy_id_index(DirGraph& g, const std::string& dir);

// The column files a generation holds (disk_generation_columns_read.cpp).
Result<DecodedColumnSection> decode_disk_column_file(const std::string& generation_dir, const std::string& scratch,
                                                     const metadata::PortableColumnSection& section,
                                                     const std::map<std::string, std::uint32_t>& digests,
                                                     std::size_t i);

// The column files of a generation, decoded on a thread of their own while
// the open reads the rest of the generation (they share no file); each
// section's outcome is taken in order once the thread has ended.
class ColumnFileDecoder {
 public:
  ColumnFileDecoder(const std::string& generation_dir, const std::string& scratch,
                    const std::vector<metadata::PortableColumnSection>& sections,
                    const std::map<std::string, std::uint32_t>& digests)
      : decoded_(sections.size()) {
    if (sections.empty()) return;
    auto run = [this, &generation_dir, &scratch, &sections, &digests] {
      for (std::size_t i = 0; i < sections.size(); ++i) {
        try {
          decoded_[i].emplace(decode_disk_column_file(generation_dir, scratch, sections[i], digests, i));
        } catch (const std::exception& e) {
          decoded_[i].emplace(GraphError::internal(fmt::format("decoding a column file: {}", e.what()), TESSEL_HERE));
        }
        // A section that fails ends the load when it is stored: the rest are
        // not needed.
        if (!decoded_[i]->ok() || (*decoded_[i])->failure) break;
      }
    };
    if (!platform::start_thread(thread_, run)) run();  // no thread to be had: one after the other
  }
  ColumnFileDecoder(const ColumnFileDecoder&) = delete;
  ColumnFileDecoder& operator=(const ColumnFileDecoder&) = delete;
  ~ColumnFileDecoder() { wait(); }

  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  // Section i's outcome. REQUIRES: wait() has returned.
  Result<DecodedColumnSection> take(std::size_t i) {
    if (i >= decoded_.size() || !decoded_[i])
      return GraphError::internal("a column file was asked for after one that failed", TESSEL_HERE);
    Result<DecodedColumnSection> out = std::move(*decoded_[i]);
    decoded_[i].reset();
    return out;
  }

 private:
  std::vector<std::optional<Result<DecodedColumnSection>>> decoded_;
  std::thread thread_;
};

// What the column metadata of a generation gave a type's store: its column
// file (`meta`, `name` inside the segment directory) or its raw column
// sidecar (`name` inside the generation), with the path read.
struct LoadedColumnFile {
  std::string type;
  std::optional<ColumnTypeMeta> meta;
  std::string name;
  std::string path;
  std::uint32_t rows = 0;
};

Result<std::vector<LoadedColumnFile>> load_generation_column_stores(DirGraph& g, const std::string& gen_dir,
                                                                    std::vector<indexes::TypeGroup>& groups);

// The stage timer of a disk directory's load: the start of a stage when
// TESSEL_LOAD_TIMING is set as it starts, else none (and the stage costs
// nothing to time). A report of a started stage prints
// "[TIMING] stage={stage} dur_ms={ms}" with one decimal to standard error,
// 0.0 when the clock reads earlier than the start.
using LoadInstant = std::chrono::steady_clock::time_point;
std::optional<LoadInstant> load_timer_start();
void load_timer_report(std::string_view stage, std::optional<LoadInstant> start);

// One generation directory, read while its pin is held (disk_generation_load.cpp).
// `flat`: the older layout, the graph's files directly in the root (no
// CURRENT), which may lack "metadata.json".
// `total`: the load's own start, for its closing "load_disk_dir_total" line.
Result<LoadedGraph> load_disk_generation(const std::string& root, const disk::ResolvedGeneration& gen,
                                         std::shared_ptr<disk::GenerationPin> pin, std::optional<LoadInstant> total,
                                         bool flat = false);

// The column files a save writes (disk_generation_columns_write.cpp).
// Where the column files of a save are written while the arrays are
// written into "seg_000" beside them; moved into "seg_000/type_columns" by
// one rename once both are done.
constexpr std::string_view kPendingTypeColumns = ".type_columns.pending";

// The column files and raw column sidecars a save wrote into its stage, and
// the column metadata describing them.
struct GenerationColumns {
  Envelope envelope;
  PublishedColumns published;  // paths inside the stage
};

Result<void> make_dirs(const std::string& path);
GraphError column_write_failed(std::string_view what, const GraphError& e);
Result<GenerationColumns> write_generation_columns(const DirGraph& g, const std::string& stage_dir,
                                                   std::span<const PreparedColumnStore> prepared,
                                                   const std::map<std::string, const PublishedColumnFile*>& reused,
                                                   const std::function<PublishedColumnFile(const std::string&)>& fresh);

// The column files of a save, written on a thread of their own while the
// save writes the arrays (both only read the graph; the column files go
// into a directory of their own); the outcome is taken once the thread has
// ended.
class ColumnFileWriter {
 public:
  explicit ColumnFileWriter(std::function<Result<GenerationColumns>()> write) : write_(std::move(write)) {
    auto run = [this] {
      try {
        outcome_.emplace(write_());
      } catch (const std::exception& e) {
        outcome_.emplace(GraphError::internal(fmt::format("writing the column files: {}", e.what()), TESSEL_HERE));
      }
    };
    if (!platform::start_thread(thread_, run)) run();  // no thread to be had: written here, before the arrays
  }
  ColumnFileWriter(const ColumnFileWriter&) = delete;
  ColumnFileWriter& operator=(const ColumnFileWriter&) = delete;
  ~ColumnFileWriter() { wait(); }

  Result<GenerationColumns> take() {
    wait();
    if (!outcome_) return GraphError::internal("the column files were taken twice", TESSEL_HERE);
    Result<GenerationColumns> out = std::move(*outcome_);
    outcome_.reset();
    return out;
  }

 private:
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  std::function<Result<GenerationColumns>()> write_;
  std::optional<Result<GenerationColumns>> outcome_;
  std::thread thread_;
};

// Marks the phases of a save on standard error under TESSEL_LOAD_TIMING.
using disk::PhaseTimer;

}  // namespace tessel::graph_file::disk_generation_parts
