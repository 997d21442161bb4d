// Where the installed ontology meets the graph container: the switches and
// ancestor table derived from it, and its hand-over to the write-ahead log.
#pragma once

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/ontology/base/ontology_store.h"

namespace tessel {

// The ontology installed on the graph; null when none is.
inline const OntologyStore* installed_ontology(const DirGraph& g) { return g.ontology.ontology.get(); }

// Recomputes the gate switches and the class ancestor table from the
// installed store (g.ontology.ontology, set by the caller), interning every
// class and ancestor name. Presence rules ending empties the pending
// relationship checks. Names are checked first: a name whose key another
// name holds fails with InternerCollision and changes nothing.
// REQUIRES: g held exclusively.
Result<void> derive_ontology_checks(DirGraph& g);

// Hands the store, as compact JSON text, to the write-ahead-log capture of
// the storage. Only a storage whose writes are logged takes it; there a store
// whose text does not read back as the same store is refused (the log could
// not replay it), so the declaration fails rather than going unlogged.
Result<void> ontology_to_json(storage::GraphBackend& backend, const OntologyStore& store);

}  // namespace tessel
