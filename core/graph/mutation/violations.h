// The record of the latest refused constraint or ontology rule, and the
// message of a write whose names cannot be interned.
//
// A refusal is returned as a message text only; its structured detail is
// kept beside the graph in one slot and handed out again only to an error
// carrying exactly the same message, so a stale record never decorates an
// unrelated error.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "graph/ontology/ontology_finding.h"
#include "graph/schema/constraint_finding.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::mutation {

struct LastViolation {
  std::string message;
  std::variant<ConstraintFinding, OntologyFinding> payload;
};

// At most one record; a copy of a graph starts with an empty slot.
using LastViolationSlot = std::optional<LastViolation>;

// Renders the violation, stores it in the slot (replacing what was there)
// and gives the rendered message.
std::string constraint_violation_error(LastViolationSlot& slot, ConstraintFinding violation);
// Stores an ontology refusal under the finding's own message and gives it.
std::string set_last_violation(LastViolationSlot& slot, OntologyFinding finding);
// Empties the slot; gives the payload only when the stored message equals
// `message` byte for byte.
std::optional<std::variant<ConstraintFinding, OntologyFinding>> take_last_violation(LastViolationSlot& slot,
                                                                                    std::string_view message);

// Interns every name, all or none: a collision (with the table or between
// two of the names) interns nothing and gives
// "InternedKey hash collision at {key}: '{new}' conflicts with '{held}'".
std::optional<std::string> intern_or_collision_error(SharedInterner& interner, std::span<const std::string_view> names);

}  // namespace tessel::mutation
