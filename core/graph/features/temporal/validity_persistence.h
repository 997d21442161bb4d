// The stored forms of the validity declarations: the graph metadata's keys,
// and the write-ahead log's declaration record with its replay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/features/temporal/validity_registry.h"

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

}  // namespace tessel::temporal
