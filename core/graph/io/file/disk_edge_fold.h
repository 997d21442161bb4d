// Folding the relationships a disk graph holds outside its CSR arrays into
// new arrays after a relationship load, ahead of the next save.
#pragma once

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/io/file/disk_directory.h"

namespace tessel::graph_file {

// On a graph whose storage is the disk storage itself, holding relationships
// its CSR arrays do not list (added since they were built, or kept beside
// them by earlier saves): builds the arrays of the graph as it stands, those
// relationships folded in, into a directory "csr-<n>" of the binding's
// working directory (taking the writer lock and making the directory when
// the binding has none), through files, memory bounded by the CSR build's
// chunk. The storage keeps them, so that its next save takes them over
// instead of building them again (unless the graph is written first); the
// arrays an earlier fold left go as soon as these are kept and no copy of
// the storage holds them, and stay kept when this fold fails. Nothing on
// other storage, or when every relationship is in the arrays.
Result<void> compact_pending_edges(DiskBinding& binding, DirGraph& g);

}  // namespace tessel::graph_file
