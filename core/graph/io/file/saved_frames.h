// The compressed frames of the column sections that a graph's last save
// wrote, kept with the graph for its next save: a frame whose payload holds
// the same bytes again is written as it was instead of being compressed
// again. A save of a graph whose node properties are mostly unchanged
// (a checkpoint after new relationships, a repeated save) compresses only
// what changed, and writes the bytes a fresh compression would write (the
// same zstd level, the same frames).
//
// A frame is known by its payload's size and a 64-bit digest of it, taken
// by the worker that compresses or reuses the frame; nothing else about
// the graph is trusted, so no write path has to tell the cache about a
// change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "graph/dir_graph/index_maintenance.h"

namespace tessel::graph_file {

struct FramePayloadKey {
  std::uint64_t digest = 0;
  std::uint64_t size = 0;
  bool operator==(const FramePayloadKey&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const FramePayloadKey& k) {
    return H::combine(std::move(h), k.digest, k.size);
  }
};

FramePayloadKey frame_payload_key(std::string_view payload);

// One stored frame and the section_crc32 of its bytes; a frame reused by
// the next save is shared with it, not copied.
struct SavedFrame {
  std::shared_ptr<const std::string> stored;
  std::uint32_t crc = 0;
};

// The frames of one save, read only once made (a save in progress reads
// the last one while it makes its own).
struct SavedFrames {
  absl::flat_hash_map<FramePayloadKey, SavedFrame> by_payload;
};

// The frame cache of one save: what the graph's last save left, and what
// this save compresses or reuses, up to kMostSavedFrameBytes of stored
// frames (a larger graph keeps the first sections' frames only).
class FrameReuse {
 public:
  static constexpr std::size_t kMostSavedFrameBytes = std::size_t{128} << 20;

  explicit FrameReuse(std::shared_ptr<const SavedFrames> last) : last_(std::move(last)) {}
  // The last save's frame for this payload, or null.
  const SavedFrame* find(const FramePayloadKey& key) const;
  // Keeps a frame for the next save (from one thread at a time).
  void keep(const FramePayloadKey& key, SavedFrame frame);
  // What the next save reads.
  std::shared_ptr<const SavedFrames> made() &&;

 private:
  std::shared_ptr<const SavedFrames> last_;
  std::shared_ptr<SavedFrames> made_ = std::make_shared<SavedFrames>();
  std::size_t made_bytes_ = 0;
};

// The topology section a streamed save wrote, kept with the graph for its
// next save: while the graph's slots hold what they held then (the heap's
// content stamp is the same) the next save streams these frames again
// instead of encoding every node and relationship once more. Written for
// the stamp taken before the encoding began; never changed once kept.
struct SavedTopology {
  std::uint64_t heap_stamp = 0;
  std::string part_map;  // the leading bytes the frames follow
  std::vector<std::shared_ptr<const std::string>> frames;
  std::uint32_t digest = 0;  // section_crc32 of the part map and frames
};

// A graph's live nodes grouped by type (indexes::group_nodes_by_type) as its
// last save over a memory backend found them, kept for the next save: while
// the heap's content stamp is the one they were grouped under, the slots
// name the same types, and the next save takes these groups instead of
// visiting every node slot again. Never changed once kept.
struct SavedNodeGroups {
  std::uint64_t heap_stamp = 0;
  std::vector<indexes::TypeGroup> groups;
};

}  // namespace tessel::graph_file
