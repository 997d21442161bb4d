// The binary payload of the node time series in a graph file ("timeseries"
// section), in the postcard building blocks (postcard.h): entry count, then
// per node in ascending node index: the index, the time keys as "YYYY-MM-DD"
// texts, and the channels in ascending name order (name, then the values as
// 64-bit floats). The reader refuses anything but that layout, a key that is
// not a date, keys out of order, a channel without exactly one value per key,
// a node or channel listed twice and trailing bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "datatypes/binary_codec.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel {

metadata::CodecResult<std::vector<std::uint8_t>> encode_timeseries_payload(const NodeTimeseriesMap& series);
metadata::CodecResult<NodeTimeseriesMap> decode_timeseries_payload(std::span<const std::uint8_t> payload);

}  // namespace tessel
