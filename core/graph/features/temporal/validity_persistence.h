// The stored forms of the validity declarations: the graph metadata's keys,
// and the write-ahead log's declaration record with its replay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/validity_registry.h"

namespace tessel::metadata {
struct FileMetadata;
}

namespace tessel::temporal {

void write_validity_metadata(const ValidityRegistry& r, metadata::FileMetadata& m);
// The listed declarations when the metadata has them, else the two maps (the
// first configuration of a type with a given source type, from and to wins).
ValidityRegistry read_validity_metadata(const metadata::FileMetadata& m);

// Records a declare (config given) or an undeclare for the log when the graph
// logs its writes; nothing otherwise.
void journal_validity_declaration(DirGraph& g, const DeclarationTarget& target, const TemporalConfig* config,
                                  std::optional<std::uint64_t> abutting);
// Applies a logged declaration record: the target's declaration is removed,
// then the record's configuration inserted when it has one.
MessageOr<void> replay_validity_record(ValidityRegistry& r, std::string_view json);
// The target a logged record names, as a replay key; none when it does not read.
std::optional<std::string> validity_record_key(std::string_view json);

// The graph's valid-time defaults as texts: "today", "all" or "YYYY-MM-DD".
std::string effective_default_text(const DirGraph& g);
std::string stored_default_text(const DirGraph& g);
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
