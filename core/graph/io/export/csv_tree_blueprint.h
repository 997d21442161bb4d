// "blueprint.json" of a CSV tree: the blueprint whose build reads the tree's
// node and connection files back into the same graph, derived from the
// export manifest and the path plan. Every object's members stand in
// ascending key order; the document holds no numbers.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "graph/io/export/manifest.h"
#include "graph/io/export/paths.h"

namespace tessel::exports {

// (connection type, source node type) -> the connection file stem.
using ConnectionStems = std::map<std::pair<std::string, std::string>, std::string>;

std::string build_csv_tree_blueprint(const ExportManifest& manifest, const ExportPathPlan& plan,
                                     const ConnectionStems& stems);

}  // namespace tessel::exports
