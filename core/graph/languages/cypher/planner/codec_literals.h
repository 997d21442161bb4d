// Rewrites the literals of a query from display form to stored form through
// the call's value codecs, so that MATCH (n {id: 'Q42'}) finds the node stored
// with id 42. Only literals compared with, or assigned to, a property that has
// a codec are touched; a literal the codec does not apply to stays as written.
#pragma once

#include <vector>

#include "graph/languages/cypher/parser/query.h"
#include "graph/languages/cypher/planner/value_codec.h"

namespace tessel::cypher {

void decode_codec_literals(std::vector<Clause>& clauses, const CodecMap& codecs);

}  // namespace tessel::cypher
