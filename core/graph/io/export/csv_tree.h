// The CSV tree export: a whole graph, or the nodes of a selection, as a
// directory the blueprint build reads back into the same graph.
//
//   <root>/nodes/<Type>.csv          one per node type (id, title, properties)
//   <root>/connections/<stem>.csv    one per (connection type, source type)
//   <root>/blueprint.json            how to read the files back
//   <root>/manifest.json             kinds, counts, labels and declarations
//
// Files are written whole under temporary names and renamed into place; the
// export removes nothing, so files of an earlier export that have no
// counterpart now stay.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/io/export/manifest_build.h"

namespace tessel::exports {

struct CsvTreeSummary {
  std::string output_dir;
  std::vector<std::string> lines;  // the report, in the order of work
  std::map<std::string, std::uint64_t> nodes;
  std::map<std::string, std::uint64_t> connections;
  std::uint64_t files_written = 0;
};

MessageOr<CsvTreeSummary> export_csv_tree(const DirGraph& g, const std::string& output_dir,
                                          const fluent::Selection* selection, const ParentTypes& parents);

// TESSEL_EXPORT_BATCH_ROWS: an optional "+" and decimal digits, not 0;
// anything else gives 8192.
std::uint64_t export_batch_rows();

// Creates a directory and its missing parents (mode 0777 before the umask);
// existing directories are accepted.
MessageOr<void> create_export_dirs(const std::string& path);

}  // namespace tessel::exports
