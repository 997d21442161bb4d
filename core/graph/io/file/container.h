// The single-file graph container ("graph.tqz", and the bytes of to_bytes).
//
// Byte layout, integers little-endian:
//   offset 0   3 bytes  tag "RGF"
//   offset 3   1 byte   container version: 8 when the topology section
//                       writes relationships as columns (topology_frames.h),
//                       else 7; 5 to 8 read alike (the version only labels
//                       messages: "v5" ... "v8"); 3 and 4 are refused with
//                       their own texts
//   offset 4   1 byte   codec tag, 2 = postcard ("postcard-v1"); nothing else read
//   offset 5   4 bytes  core data version, 0..4 (4 only with edge embeddings);
//                       must equal the head's core_data_version
//   offset 9   4 bytes  head length N, at most 67108864
//   offset 13  N bytes  the metadata head: FileMetadata as compact JSON
//   then the sections back to back, without tags, lengths or padding:
//     topology, one column section per head entry of column_sections, then
//     embeddings, edge_embeddings, timeseries, secondary_labels,
//     vector_index, text_index, edge_vector_index, edge_text_index.
//   Each section is one zstd frame whose stored length the head records; a
//   recorded length of 0 means the section is absent and takes no bytes.
//   then the head seal, 8 bytes, directly after the last section:
//     4 bytes "RGFH", then the CRC-32 (IEEE, as zlib) of bytes 0..13+N, that
//     is of the header and the head. Files written before the seal existed
//     end with their last section; readers that predate it never look past
//     the last section, so the seal needs no new container version.
//
// Validity: the head's section_digests map a section's digest name
// ("topology", "columns:<type>", or the optional section's name) to the
// CRC-32 (IEEE, as zlib) of its stored bytes. A section whose name is in the
// map is verified before it is decompressed; one whose name is missing is
// read unverified. The head itself is trusted only when it accounts for the
// whole file: its section lengths must end exactly at the seal (or, in a file
// without one, at the end of the file), every digest must name a section the
// file holds, and a seal, when present, must match the header and head. A
// file whose seal does not match is refused before any section is read.
//
// Every failure here is an I/O error of kind "invalid data".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"

namespace tessel::graph_file {

inline constexpr std::string_view kContainerTag = "RGF";
inline constexpr std::size_t kHeaderSize = 13;
inline constexpr std::uint8_t kContainerVersionWritten = 7;
// Written when the topology section holds relationship columns.
inline constexpr std::uint8_t kContainerVersionColumns = 8;
// Written when they are packed columns.
inline constexpr std::uint8_t kContainerVersionPacked = 9;
// Written when their sources are packed too; the newest version this build reads.
inline constexpr std::uint8_t kContainerVersionLaned = 10;
inline constexpr std::uint8_t kCodecTagPostcard = 2;
inline constexpr std::uint32_t kMaxCoreDataVersion = 4;
inline constexpr std::uint32_t kMaxHeadBytes = 67108864;

// The head seal after the last section: tag, then the CRC-32 of header and head.
inline constexpr std::string_view kHeadSealTag = "RGFH";
inline constexpr std::size_t kHeadSealSize = 8;

// The optional sections after the column sections, in container order.
inline constexpr std::array<std::string_view, 8> kOptionalSectionNames = {
    "embeddings",   "edge_embeddings", "timeseries",        "secondary_labels",
    "vector_index", "text_index",      "edge_vector_index", "edge_text_index"};

// An I/O error of kind "invalid data" with the text.
GraphError invalid_data(std::string message);

// The version gate on the first four bytes (the caller checked there are at
// least four). Returns the version label "v5" to "v8"; `label` names
// the source in messages (the path in single quotes, or "the byte buffer").
Result<std::string> check_container_tag(std::string_view bytes, std::string_view label);

// The refusal of a retired pre-0.14 artifact, `what` naming it.
GraphError legacy_bincode_error(std::string_view what);

struct ContainerHeader {
  std::uint8_t version = 0;
  std::uint8_t codec_tag = 0;
  std::uint32_t core_data_version = 0;
  std::uint32_t head_length = 0;
};

// The 13 header bytes (the caller checked the length).
ContainerHeader decode_header(std::string_view bytes);
std::string encode_header(std::uint32_t core_data_version, std::uint32_t head_length,
                          std::uint8_t version = kContainerVersionWritten);

// The checked header and the head's bytes (still JSON text).
struct ContainerHead {
  std::string version_label;
  ContainerHeader header;
  std::string_view head;  // points into the caller's bytes
};

// Checks the header of a container whose version gate has passed and cuts
// out the head: header complete, (reader only) codec tag 2, head length within
// the limit, (reader only) core data version at most 4, head complete.
Result<ContainerHead> check_header(std::string_view bytes, std::string version_label, bool reader_checks);

// The size check and the gate, then check_header without the reader-only
// checks: what the metadata-only readers run before parsing the head.
Result<ContainerHead> read_head_bytes(std::string_view bytes, std::string_view label);

// What the last eight bytes of a container say about its head.
struct HeadSeal {
  enum class State : std::uint8_t {
    Absent,    // no seal tag there: a file written before the seal, or a cut one
    Verified,  // the seal matches the header and head
    Mismatch,  // a seal tag whose digest does not match
  };
  State state = State::Absent;
  std::uint32_t recorded = 0;
  std::uint32_t computed = 0;
};

// The seal of a file from its header and head and its last eight bytes
// (`tail`; empty when fewer than eight bytes follow the head).
HeadSeal read_head_seal(std::string_view header_and_head, std::string_view tail);
// The same for a whole container whose header and head `checked` cut out.
HeadSeal read_head_seal(std::string_view bytes, const ContainerHead& checked);
// The 8 seal bytes for the header and head.
std::string encode_head_seal(std::string_view header, std::string_view head);
// The refusal of a head whose seal does not match.
GraphError corrupt_head_error(const HeadSeal& seal);

// Where a section of `length` bytes at `offset` ends in a container of `size`
// bytes: the cursor's overflow and truncation failures, named for `name`.
Result<std::uint64_t> section_end(std::uint64_t offset, std::uint64_t length, std::uint64_t size,
                                  std::string_view name);

// Cuts sections off the container in order, verifying recorded digests.
class SectionCursor {
 public:
  SectionCursor(std::string_view container, std::size_t offset) : container_(container), offset_(offset) {}

  void set_digests(std::map<std::string, std::uint32_t> digests) { digests_ = std::move(digests); }
  std::size_t offset() const { return offset_; }

  // The next `length` bytes as the section `name`. Absent optional sections
  // (recorded length 0) are not taken at all: callers skip them.
  Result<std::string_view> take(std::uint64_t length, std::string_view name);

 private:
  std::string_view container_;
  std::size_t offset_;
  std::optional<std::map<std::string, std::uint32_t>> digests_;
};

// CRC-32 (IEEE) of a section's stored bytes, whole or as pieces that follow
// one another.
std::uint32_t section_crc32(std::string_view bytes);
std::uint32_t section_crc32(std::span<const std::string_view> pieces);
// The CRC-32 of two pieces that follow one another, from the digest of each
// and the second's length: a section whose frames are digested as they are
// made is then digested whole without reading its bytes again.
std::uint32_t followed_crc32(std::uint32_t first, std::uint32_t second, std::uint64_t second_bytes);

// The stored pieces of a container, ready to emit.
struct ContainerPieces {
  std::uint8_t container_version = kContainerVersionWritten;
  std::uint32_t core_data_version = 3;
  std::string head;                        // compact JSON of the FileMetadata
  std::string topology;                    // the topology section, or its first frame when topology_more holds the rest
  std::vector<std::string> topology_more;  // the topology section's further frames, written after `topology`
  std::vector<std::string> column_sections;      // in column_sections order of the head
  std::array<std::string, 8> optional_sections;  // empty = absent, in kOptionalSectionNames order
};

// The bytes a container adds around its pieces: the header and the seal.
struct ContainerFraming {
  std::string header;
  std::string seal;
};

// Refuses a head of `head_bytes` that the reader would refuse for its size:
// the save would succeed and the graph could never be opened again.
Result<void> check_head_writable(std::uint8_t container_version, std::size_t head_bytes);

// The emit order: header, head, topology, column sections, present optional
// sections, seal. `framing` must outlive the views (they point into it).
// Refuses a head that the reader would refuse for its size.
Result<std::vector<std::string_view>> container_views(const ContainerPieces& pieces, ContainerFraming& framing);

// The whole container as one byte string (to_bytes).
Result<std::string> assemble_container(const ContainerPieces& pieces);

// Writes the container to `path` through a temporary file and one rename
// (file flushed before the rename; the directory too when `fsync`). Returns
// the size written.
Result<std::uint64_t> write_container_file(const std::string& path, const ContainerPieces& pieces, bool fsync);

}  // namespace tessel::graph_file
