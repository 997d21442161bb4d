// Applying an export manifest to a graph just rebuilt from the export: the
// titles of types whose titles mix kinds come back as their own kinds, and
// the validity declarations are declared again. Both change the graph in
// place and undo nothing on failure; the caller holds the graph exclusively.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/io/export/manifest.h"

namespace tessel::exports {

struct ValidityFinding {
  std::string message;
  std::string code;
  std::string group;  // "declarations", "data_quality", ...
  friend bool operator==(const ValidityFinding&, const ValidityFinding&) = default;
};

// Titles of "Mixed" title types that hold typed JSON text become the values
// it encodes. Returns how many titles were replaced.
std::uint64_t restore_typed_titles(const ExportManifest& manifest, DirGraph& g);

// Declares every `temporal` entry in order. A target missing from the graph
// gives an "interval_not_declared" finding; an unknown convention or a
// refused declaration ends the whole operation with its message.
MessageOr<std::vector<ValidityFinding>> check_manifest_temporal(const ExportManifest& manifest, DirGraph& g);

}  // namespace tessel::exports
