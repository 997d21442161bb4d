// The schema lock's checks of write statements: while the graph's schema is
// locked, a write may only use node types, connection types and properties
// the graph already knows. Each check returns nothing or the refusal text;
// callers call them only while the lock is set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/node_write.h"

namespace tessel::cypher::exec {

enum class DdlPurpose { Index, Constraint };

// A new node: its type must be known; every property it carries (the
// built-in names id, title, name and type aside) known on the type, with a
// value of the recorded type, or listed in its declared schema or bounding
// its validity interval; and the declared schema's required fields present.
Result<void> check_locked_node(const DirGraph& g, std::string_view type, const NodeProperties& properties);

// A new relationship: its type known, both endpoint types known, and each
// endpoint type recorded on its side of the relationship type.
Result<void> check_locked_relationship(const DirGraph& g, std::string_view type, std::string_view source_type,
                                       std::string_view target_type);

// One property written on an existing node of `type`: a typed property takes
// a value of its recorded type, an untyped one must be known to the type.
Result<void> check_locked_property(const DirGraph& g, std::string_view type, std::string_view property,
                                   const Value& value);

// An index or constraint statement on a node type and properties.
Result<void> check_schema_lock_for_ddl(const DirGraph& g, std::string_view type,
                                       const std::vector<std::string>& properties, DdlPurpose purpose);

}  // namespace tessel::cypher::exec
