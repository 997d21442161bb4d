// The validity declarations in the graph metadata record (its keys written
// and read back) and in the write-ahead log (a logged declaration record
// applied on replay, and the key a replay folds records by).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "datatypes/message_or.h"
#include "graph/dir_graph/validity_registry.h"
#include "graph/io/file/metadata/file_metadata.h"

namespace tessel::temporal {

void write_validity_metadata(const ValidityRegistry& r, metadata::FileMetadata& m);
// The listed declarations when the metadata has them, else the two maps (the
// first configuration of a type with a given source type, from and to wins).
ValidityRegistry read_validity_metadata(const metadata::FileMetadata& m);

// Applies a logged declaration record: the target's declaration is removed,
// then the record's configuration inserted when it has one.
MessageOr<void> replay_validity_record(ValidityRegistry& r, std::string_view json);
// The target a logged record names, as a replay key; none when it does not read.
std::optional<std::string> validity_record_key(std::string_view json);

}  // namespace tessel::temporal
