/*
 * Turns a validity declaration change into one compact JSON object for the journal, spelling its
 * enumerations through the name tables in the header.
 */
#include "graph/features/temporal/validity_journal_record.h"

#include <cstddef>
#include <utility>

#include "datatypes/json_tree.h"

namespace tessel::metadata {

// The enum value is the index into its table, here and in the two functions below, so a new
// variant needs its spelling at the same position.
std::string_view declaration_kind_name(DeclarationKind k) { return kDeclarationKindNames[static_cast<std::size_t>(k)]; }
std::string_view convention_name(ValidityConvention c) { return kConventionNames[static_cast<std::size_t>(c)]; }
std::string_view empty_when_name(EmptyWhen e) { return kEmptyWhenNames[static_cast<std::size_t>(e)]; }

std::string write_journaled_declaration(const JournaledDeclaration& record) {
  JsonValue v = JsonValue::object();
  v.append("kind", JsonValue::from_string(std::string(declaration_kind_name(record.kind))));
  v.append("name", JsonValue::from_string(record.name));
  // Left out when absent, whereas config is written as null, so a removal still has its config
  // member.
  if (record.source_type) v.append("source_type", JsonValue::from_string(*record.source_type));
  if (record.config) {
    const JournaledConfig& c = *record.config;
    JsonValue cfg = JsonValue::object();
    cfg.append("from", JsonValue::from_string(c.from));
    cfg.append("to", JsonValue::from_string(c.to));
    cfg.append("convention", JsonValue::from_string(std::string(convention_name(c.convention))));
    if (c.empty_when)
      cfg.append("empty_when", JsonValue::from_string(std::string(empty_when_name(EmptyWhen::ToBeforeFrom))));
    // Tests presence, not value, so a count of 0 is still written.
    if (c.abutting_rows) cfg.append("abutting_rows", JsonValue::from_u64(*c.abutting_rows));
    v.append("config", std::move(cfg));
  } else {
    v.append("config", JsonValue::null());
  }
  std::string out;
  print_json_compact(v, out);
  return out;
}

}  // namespace tessel::metadata
