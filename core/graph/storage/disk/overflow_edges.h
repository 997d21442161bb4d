// "overflow_edges.bin.zst": the relationships a generation holds outside its
// CSR arrays (added since those were built), kept beside them so that a save
// need not rebuild the CSR for a few new relationships.
//
// Layout: one or more zstd frames whose content is the postcard payload of
// two maps, outgoing first, then incoming, with nothing before, between or
// after them. Each map: its entry count (varint), then per entry the node
// index (varint u32), the list length (varint) and per element the peer node
// index and the relationship index (varint u32 each). Node keys are written
// ascending; each list keeps its order. A payload above 2 GiB is refused on
// both sides; bytes left after the second map make the file invalid. The
// file is absent when both maps are empty.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "datatypes/result.h"
#include "graph/storage/disk/element_files.h"

namespace tessel::disk {

inline constexpr std::string_view kOverflowEdgesFile = "overflow_edges.bin.zst";
inline constexpr std::uint64_t kOverflowPayloadLimit = 2147483648ULL;  // 2 GiB

// Per node, the entries (peer, relationship) of the relationships outside
// the CSR, in one direction.
using OverflowLists = absl::flat_hash_map<std::uint32_t, std::vector<CsrEntry>>;

struct OverflowEdges {
  OverflowLists out, in;
  bool empty() const { return out.empty() && in.empty(); }
  // Entries in the outgoing map (one per relationship).
  std::uint64_t count() const;
};

// The payload of both maps; "payload is {n} bytes; limit is {limit}" past
// `limit`.
Result<std::vector<std::uint8_t>> encode_overflow_edges(const OverflowEdges& edges,
                                                        std::uint64_t limit = kOverflowPayloadLimit);
// The maps of a payload; "postcard-v1 decode failed: {why}" or "payload has
// {n} trailing bytes" for one that does not decode whole.
Result<OverflowEdges> decode_overflow_edges(std::span<const std::uint8_t> payload);

// Writes `dir`/"overflow_edges.bin.zst" (a new file, one zstd frame at level
// 3); nothing when both maps are empty.
Result<void> write_overflow_edges_file(const std::string& dir, const OverflowEdges& edges);
// Reads `dir`/"overflow_edges.bin.zst": empty maps when there is no such
// file; an unreadable, undecompressable or undecodable file is an error
// (never read as absent).
Result<OverflowEdges> read_overflow_edges_file(const std::string& dir);

}  // namespace tessel::disk
