// The secondary-label table as a stored section: the "secondary_labels"
// section of a graph file and the "secondary_labels.bin.zst" sidecar of a disk
// generation carry the same payload.
//
// Payload, integers little-endian and of fixed width:
//   offset 0   8 bytes  magic "TQZSLBL1"
//   offset 8   4 bytes  format version, 1
//   offset 12  4 bytes  number of label records
//   then per label, in ascending byte order of the names: the name's byte
//   length (4 bytes) and its UTF-8 bytes, the node count (4 bytes) and that
//   many node indices (4 bytes each), ascending.
// Builds that predate the section skip it; the file format number is the same.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::graph_file {

// The payload, or nothing when the graph carries no secondary label.
Result<std::optional<std::string>> encode_secondary_labels_payload(const DirGraph& g);

// Installs a payload on a graph being loaded. Returns false (graph unchanged)
// when the payload does not start with the section's header. Entries naming
// vacant slots, repeated indices and a node's own type are dropped; a table
// left empty installs nothing. A damaged payload is an I/O error of kind
// invalid data; the label names are checked against the interner before any
// of them is registered, so a refused payload leaves the graph as it was.
Result<bool> load_secondary_labels_payload(std::string_view payload, DirGraph& g);

}  // namespace tessel::graph_file
