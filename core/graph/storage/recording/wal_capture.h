// The digest of one relationship group as the write-ahead log names it: the
// group's edges (every edge of one connection type from one source node to
// one target node) with their properties, and the group's relationship
// embedding stores. A logged embedding patch carries the digest of the
// group's state before and after it, so that replay applies it only over the
// state it was taken against.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/value_binary.h"
#include "graph/wal/records/wal_record.h"

namespace tessel::storage {

// One edge's properties by name, as the log writes them.
using PropertyPairs = wal::PropertyList;
// One edge in one embedding store: no vector, or a vector with an optional
// per-edge stamp.
using EmbeddingVector = VectorEntry;
using EmbeddingEntry = wal::EmbeddingCell;
using StoreEntries = std::pair<std::string, std::vector<EmbeddingEntry>>;  // column name, one entry per edge

// SHA-256 over the group's edges (properties by name) and stores (strictly
// ascending column names).
MessageOr<std::array<std::uint8_t, 32>> edge_group_digest(std::span<const PropertyPairs> edges,
                                                          std::span<const StoreEntries> stores);

}  // namespace tessel::storage
