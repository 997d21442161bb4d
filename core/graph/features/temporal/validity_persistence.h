// The write-ahead log's records of the validity declarations and of the
// valid-time default, and the default's texts. The graph metadata's keys and
// the replay of a logged declaration are read and written with the file code
// (io/file/validity_metadata.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "datatypes/date.h"
#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/validity_registry.h"

namespace tessel::temporal {

// Records a declare (config given) or an undeclare for the log when the graph
// logs its writes; nothing otherwise.
void journal_validity_declaration(DirGraph& g, const DeclarationTarget& target, const TemporalConfig* config,
                                  std::optional<std::uint64_t> abutting);

// The graph's valid-time defaults as texts: "today", "all" or "YYYY-MM-DD".
std::string effective_default_text(const DirGraph& g);
std::string stored_default_text(const DirGraph& g);
// The graph's valid-time default as a text names it.
struct ValidTimeDefault {
  enum class Kind : std::uint8_t { Today, All, Date };
  Kind kind = Kind::Today;
  tessel::Date date{};  // for Kind::Date
};
// "today" or "all" (surrounding white space and ASCII letter case ignored) or
// a "YYYY-MM-DD" date; any other text fails with "valid-time default '{text}'
// is not 'today', 'all' or a YYYY-MM-DD date", the text trimmed.
MessageOr<ValidTimeDefault> parse_valid_time_default(std::string_view text);
// Reads "today" or "all" (surrounding blanks and ASCII letter case ignored)
// or a "YYYY-MM-DD" date into both defaults, as a load does; false, with
// nothing changed, for any other text.
bool apply_stored_default_text(DirGraph& g, std::string_view text);
// Records the stored default for the log when the graph logs its writes (a
// declaration record whose text names the default; replay applies it to
// both defaults); nothing otherwise.
void journal_stored_default(DirGraph& g);
// The default a logged declaration record names; none for a record that
// declares validity.
std::optional<std::string> logged_default_text(std::string_view json);

}  // namespace tessel::temporal
