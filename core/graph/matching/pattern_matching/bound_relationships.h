// Relationship uniqueness within one match: a hop candidate is dropped when
// it would cross a relationship the partial match already holds.
#pragma once

#include "graph/matching/pattern_matching/matcher.h"

namespace tessel::matching {

// Whether a relationship of the candidate (one relationship, or the steps of
// a variable-length walk, in order) is already in the row: among the
// relationships the row crossed, bound or not, or in one of its bindings.
// Node bindings hold node indices and never count; a candidate that is not a
// relationship or a walk gives false.
bool type_sets_overlap(const PatternMatch& row, const MatchBinding& candidate);

}  // namespace tessel::matching
