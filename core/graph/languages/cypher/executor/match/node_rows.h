// The column-store rows of one node type's nodes, so that a long scan reads
// each node's cells straight from the typed columns without fetching the
// node's record first (a node slot is over a hundred bytes; the two columns
// a scan reads are a few).
//
// A map describes one state of one graph, named by its instance and version
// (a write raises the version; a copy takes a new instance), and is kept
// for the scans that come after. A node the map does not place reads
// through its record, so a missing map, or a node outside it, only costs
// time.
//
//   auto rows = TESSEL_TRY(node_rows_for_scan(ctx, graph, "Person", candidates.size()));
//   NodeRow at = rows ? rows->at(node) : NodeRow{};
//   RawCell age = age_read.raw_at(at);  // Kind::None: read through the record
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/match/column_reads.h"

namespace tessel::cypher::exec {

struct NodeRowMap {
  std::uint64_t type = 0;  // the interned node type whose store the rows are in
  NodeIdx first = 0;       // rows[n - first] describes node n
  // The row, with kOwnFieldsBit set when the record keeps its own id or
  // title; kNoNodeRow when the node reads through its record.
  std::vector<std::uint32_t> rows;
  // Set when every entry is first_row + (n - first), with no own fields:
  // then a node's row is known without reading the entry.
  bool consecutive = false;
  std::uint32_t first_row = 0;
  static constexpr std::uint32_t kOwnFieldsBit = 0x8000'0000u;

  // The node's row when its record keeps no id or title of its own, else
  // kNoNodeRow.
  std::uint32_t plain_row(NodeIdx node) const {
    if (node < first || node - first >= rows.size()) return kNoNodeRow;
    if (consecutive) return first_row + (node - first);
    const std::uint32_t r = rows[node - first];
    return (r & kOwnFieldsBit) != 0 ? kNoNodeRow : r;
  }
  NodeRow at(NodeIdx node) const {
    if (node < first || node - first >= rows.size()) return {};
    const std::uint32_t r = rows[node - first];
    if (r == kNoNodeRow) return {};
    return NodeRow{type, r & ~kOwnFieldsBit, (r & kOwnFieldsBit) != 0};
  }
};

// The rows of the nodes of `type_name` in this state of the graph, for a
// scan of `scanned` candidates. Null for a short scan. On a disk graph the
// entries are read from its node slots, no record made per node. The map
// costs one walk over the type's records (on
// the pool when the context is parallel, under its deadline), made by the
// first long scan of a state and kept for the scans after it: a scan by rows
// then reads the type's columns in blocks, which pays the walk back within
// that first scan.
Result<std::shared_ptr<const NodeRowMap>> node_rows_for_scan(const ExecutionContext& ctx, const DirGraph& g,
                                                             std::string_view type_name, std::size_t scanned);

// The map of `type_name` kept for this state of the graph, made by an
// earlier call of node_rows_for_scan; null when none is kept. Makes none.
std::shared_ptr<const NodeRowMap> kept_node_rows(const DirGraph& g, std::string_view type_name);

// Forgets every kept map (tests).
void forget_node_row_maps();

}  // namespace tessel::cypher::exec
