/*
 * Turns refusals into message text while keeping their structured detail in a slot owned by the
 * caller, and interns the names of a write. Storing replaces the slot's record, and taking empties
 * it, so a record can be handed out at most once.
 */
#include "graph/mutation/violations.h"

#include <fmt/format.h>

#include <utility>

namespace tessel::mutation {

std::string constraint_violation_error(LastViolationSlot& slot, ConstraintFinding violation) {
  std::string message = constraint_violation_message(violation);
  // The message is copied because it is also returned; the violation is moved only after it has
  // been rendered.
  slot = LastViolation{message, std::move(violation)};
  return message;
}

std::string set_last_violation(LastViolationSlot& slot, OntologyFinding finding) {
  std::string message = finding.message;
  slot = LastViolation{message, std::move(finding)};
  return message;
}

std::optional<std::variant<ConstraintFinding, OntologyFinding>> take_last_violation(LastViolationSlot& slot,
                                                                                    std::string_view message) {
  std::optional<LastViolation> taken = std::move(slot);
  // Moving from an optional leaves it engaged, so the reset is what empties the slot. It comes
  // before the comparison, so a message that does not match uses up the record too.
  slot.reset();
  if (!taken || taken->message != message) return std::nullopt;
  return std::move(taken->payload);
}

std::optional<std::string> intern_or_collision_error(SharedInterner& interner,
                                                     std::span<const std::string_view> names) {
  // Check the whole list first so that a collision leaves the table as it was.
  auto keys = intern_names(*interner, names);
  if (!keys.ok()) {
    const GraphError& err = keys.error();
    if (const auto* c = std::get_if<GraphError::InternerCollision>(&err.detail)) {
      return fmt::format("InternedKey hash collision at {}: '{}' conflicts with '{}'", c->collision.key,
                         c->collision.conflicting, c->collision.existing);
    }
    return err.to_string();
  }
  // The keys come in the order of the names, so index i pairs them.
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto r = intern(interner, (*keys)[i], names[i]);
    if (!r.ok()) return r.error().to_string();
  }
  return std::nullopt;
}

}  // namespace tessel::mutation
