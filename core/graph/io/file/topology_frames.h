// The topology section cut into parts that are encoded, compressed,
// decompressed and decoded side by side.
//
// Stored form of a parted section: one zstd skippable frame holding the part
// map, then one zstd frame per part, in payload order. The data frames
// decompress, one after another, to exactly the payload a single frame
// holds (readers that decompress a whole section pass over the skippable
// frame, as every zstd reader does), so a parted section reads everywhere a
// single-frame one does. Sections of small graphs stay one frame.
//
// Part map (the skippable frame's content, integers little-endian):
//   offset 0   8 bytes  tag "TQZTOPO1"
//   offset 8   4 bytes  part count P
//   offset 12  P x 28   per part: kind (4), first (8), count (8), payload
//                       bytes of its frame (8)
// Parts, in payload order: one prelude (kind 0: the live node count), the
// node parts (kind 1: the records of live nodes [first, first + count) in
// slot order), one trailer (kind 2: the vacant node slots, the edge kind and
// the edge slot count), the edge parts (kind 3: the entries of edge slots
// [first, first + count); kind 4: the same slots as columns, described at
// encode_edge_columns; kind 5: the columns with their targets and most
// integer values packed in lanes, each part's data frame followed by one
// frame holding its lanes; or kind 6: the same with the sources in a lane
// too, and no codes for a part whose slots are all live and of one shape).
//
// A section with kind 4, 5 or 6 parts is no longer the one-frame payload cut
// into frames: it is written only into containers of version 8 (kind 4), 9
// (kind 5) or 10 (kind 6), which older readers refuse with their "upgrade"
// message, and its faults are reported by the parted decoder itself.
//
// Validity: for kind 3 sections the map is only a guide. A reader checks it against the frames
// (one data frame per part, each recording its content size, nothing after
// the last) and every part against its bytes; when anything disagrees it
// decodes the whole payload in one pass instead, and that pass decides what
// the section holds or which fault it reports.
#pragma once

#include <cstddef>

namespace tessel::graph_file {

// Below this many node records and edge slots together the section is a
// single frame holding the whole payload.
inline constexpr std::size_t kPartedTopologyFrom = std::size_t{1} << 17;

}  // namespace tessel::graph_file
