// Writing a graph's id index as "id_indices.bin" (layout: id_index_file.h).
//
// Each type is written in its cheapest form: a type whose ids still come
// entirely from the loaded file is copied byte for byte; a type changed only
// by Int64 insertions and removals over an Int64 payload is merged from the
// mapped arrays and the sorted changes; any other type is encoded from its
// flattened map. A type whose index covers fewer ids than the type has
// nodes is left out, so it is rebuilt after the next load instead of
// answering wrongly.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/indexes/id_index.h"
#include "graph/indexes/type_index.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::indexes {

// Holds the id index's read lock for the whole write. No fsync: making the
// generation durable is the caller's.
MessageOr<void> write_id_indices(const std::string& dir, const IdIndex& index, const TypeIndex& types,
                                 const StringInterner& interner);

// One node type's ids and their nodes, pair by pair in the type's list
// order: Int64 ids, or UniqueId ids (`unique`).
struct ListedIds {
  std::string type;
  std::span<const std::int64_t> ids;
  std::span<const NodeIndex> nodes;
  std::span<const std::uint32_t> unique;  // in place of `ids` when not empty
};

// The types' ids sorted into the Int64 (or Integer) payloads of an "id_indices.bin"
// written into a fresh private directory under `temp_base` and mapped
// read-only, for a graph whose ids are read from files to answer lookups
// from a mapping instead of a map on the heap. The file and its directory
// are removed as soon as the mapping is made (it keeps the file's pages,
// which the system may write back and drop under memory pressure like those
// of any mapped file), so nothing is left behind, even by a killed process.
// A type whose ids repeat is left out (the heap map built on its first
// lookup warns about them). Every type name must be in the interner.
Result<SharedMappedIdIndex> write_scratch_id_index(const std::vector<ListedIds>& types, const StringInterner& interner,
                                                   const std::string& temp_base);

}  // namespace tessel::indexes
