// The writer's side of a parted topology section (topology_parts.h lays it
// out): the records' input, the parts' plan and map, and the encoders of one
// part, defined in topology_encode.cpp (rows, plan, map, lanes frames) and
// topology_edge_encode.cpp (relationship columns).
#pragma once

#include "graph/io/file/topology_parts.h"

namespace tessel::graph_file::topology_parts {

struct EncodeInput {
  const DirGraph& g;
  const storage::HeapGraph& heap;
  const StringInterner& interner;
  NodeIdentity identity = NodeIdentity::InRecords;
  std::vector<NodeIndex> live, vacant;
  std::uint32_t edge_end = 0;  // one past the highest occupied edge slot
};

void written_properties(const storage::EdgeProperties& held, std::vector<storage::KeyValue>& sorted,
                        std::vector<const storage::KeyValue*>& kept);

// The lanes of a part of packed columns as encode_edge_columns writes them:
// their bytes, and where each lane's bits lie among them.
struct PartLanes {
  std::vector<std::uint8_t> bytes;
  struct Bits {
    std::size_t at = 0, length = 0;
  };
  std::array<Bits, 3> bits{};  // the sources (laned parts only), the targets, then the integers

  void clear() {
    bytes.clear();
    bits = {};
  }
};

Result<void> encode_part(const EncodeInput& in, const Part& part, std::vector<std::uint8_t>& buf,
                         PartLanes* lanes = nullptr);

Result<void> encode_edge_columns(const EncodeInput& in, const Part& part, std::vector<std::uint8_t>& buf,
                                 PartLanes* lanes);

std::vector<Part> plan_parts(const EncodeInput& in, TopologyEdgeForm form);

std::string part_map_frame(const std::vector<Part>& parts);

Result<void> append_lanes_frame(std::string& frame, const PartLanes& lanes);

GraphError payload_too_large(std::uint64_t bytes);

}  // namespace tessel::graph_file::topology_parts
