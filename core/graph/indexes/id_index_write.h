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

#include <string>

#include "datatypes/message_or.h"
#include "graph/indexes/id_index.h"
#include "graph/indexes/type_index.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::indexes {

// Holds the id index's read lock for the whole write. No fsync: making the
// generation durable is the caller's.
MessageOr<void> write_id_indices(const std::string& dir, const IdIndex& index, const TypeIndex& types,
                                 const StringInterner& interner);

}  // namespace tessel::indexes
