// Declarations made outside a statement (a spatial configuration, a parent
// type, a table property's shape, the managed labels) handed to the
// write-ahead log as records of the next commit. A schema installed or
// cleared from the host is handed over by the file code that writes its text
// (log_schema_declaration, io/file/graph_file_io.h).
#pragma once

#include <string>

#include "graph/dir_graph/dir_graph.h"

namespace tessel {

// Installs a node type's spatial configuration, replacing the previous one
// whole (nothing is merged), and hands it to the write-ahead log when the
// graph logs its writes. The type need not have nodes yet.
void set_spatial_config(DirGraph& g, const std::string& node_type, SpatialConfig config);

// Records `parent_type` as the parent of the supporting type `node_type`
// (replacing an earlier parent) and hands it to the write-ahead log when the
// graph logs its writes.
void set_parent_type(DirGraph& g, const std::string& node_type, const std::string& parent_type);

// Records the shape of the table-valued property `property` of `node_type`
// (replacing an earlier one) and hands it to the write-ahead log when the
// graph logs its writes.
void set_table_property_meta(DirGraph& g, const std::string& node_type, const std::string& property,
                             TablePropertyMeta shape);

// Hands the graph's whole set of managed labels to the write-ahead log when
// the graph logs its writes; call it after every change of the set.
void log_managed_labels(DirGraph& g);

}  // namespace tessel
