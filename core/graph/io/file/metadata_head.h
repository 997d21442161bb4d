// Reading only the metadata head of a graph path, without touching sections.
#pragma once

#include <string>

#include "datatypes/result.h"
#include "graph/io/file/metadata/file_metadata.h"

namespace tessel::graph_file {

// The first bytes of the graph file at `path`: the 13 header bytes and, when
// the header's head length N is 1..67108864, up to N more (fewer at the end of
// the file). Failures keep their kind and name the action and the path
// ("opening", "reading the header of", "reading the metadata of").
Result<std::string> read_head_prefix(const std::string& path);

// The FileMetadata of a graph path without loading it: "metadata.json" of a
// disk-mode directory, or the head of a graph file (checked as a load checks
// it, its seal included, labelled with the path in single quotes). I/O
// failures keep their kind.
Result<metadata::FileMetadata> read_metadata_head(const std::string& path);

}  // namespace tessel::graph_file
