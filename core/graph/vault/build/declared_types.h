// The declaration's property type words ("string", "int", "float", "bool",
// "date", "datetime", "list") applied to the values of one node row, and the
// lenient cell readers behind the date and boolean conversions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/value.h"
#include "graph/vault/build/vault_report.h"

namespace tessel::vault {

// A date text: "YYYY-MM-DD" (a time of day after it, with "T" or a blank, is
// dropped), YYYYMMDD, epoch milliseconds, or a decimal number read as either;
// only years 1 to 9999.
std::optional<Date> parse_temporal_cell(std::string_view text);
// "1", "t", "y", "yes", "true" and "0", "f", "n", "no", "false", ASCII case
// folded, after trimming.
std::optional<bool> parse_bool_cell(std::string_view text);
// Exactly eight ASCII digits forming a calendar date.
std::optional<Date> parse_compact_date(std::string_view text);
// Eight-digit numbers as YYYYMMDD, anything else as epoch milliseconds.
std::optional<Date> date_from_whole_number(std::int64_t n);
// Milliseconds since 1970 (magnitudes up to 99,999,999 are not dates).
std::optional<Date> date_from_epoch_millis(std::int64_t n);
// A date-time text: RFC 3339 with an offset (the instant in UTC), then the
// local forms with seconds, with a blank and seconds, without seconds, then a
// date alone (midnight).
std::optional<Timestamp> parse_datetime_cell(std::string_view text);

// Property name to type word, for one label.
using DeclaredTypes = std::map<std::string, std::string>;

// Converts the row's values in place to the declared words; a value a word
// cannot take stays as written and is named in a report warning. `origin`
// is the note path or the derived node's id.
void apply_declared_types(std::vector<Value>& row, const std::vector<std::string>& columns, const DeclaredTypes* types,
                          std::string_view label, std::string_view origin, VaultReport& report);

// The declared (label, property) pairs no node has claimed yet.
using TypeBookkeeping = std::set<std::pair<std::string, std::string>>;
TypeBookkeeping build_type_bookkeeping(const std::map<std::string, DeclaredTypes>& types);
// One warning per pair left, in order; the set is emptied.
void warn_unmatched_types(TypeBookkeeping& bookkeeping, VaultReport& report);

}  // namespace tessel::vault
