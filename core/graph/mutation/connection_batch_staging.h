// The fast road of the bulk relationship writer into a ConnectionBatch: the
// type and property names are staged once for the whole load instead of
// once per row, and a batch nothing constrains skips its admission rows.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/mutation/connection_admission.h"
#include "graph/mutation/connection_batch.h"

namespace tessel::mutation {

// Stages the type and the property names a caller will push with
// push_staged_connection_row, once for the whole batch; their keys in order,
// the type's first. A name colliding under its key is refused and nothing is
// staged.
Result<std::vector<InternedKey>> stage_connection_names(ConnectionBatch& batch, const DirGraph& g,
                                                        std::string_view type, std::span<const std::string_view> names);
// Buffers one row whose property keys stage_connection_names gave (`type_key`
// is the type's); otherwise as push_connection_row.
Result<void> push_staged_connection_row(ConnectionBatch& batch, DirGraph& g, std::string_view type,
                                        InternedKey type_key, storage::NodeIndex source, storage::NodeIndex target,
                                        std::vector<std::pair<InternedKey, Value>> properties);

// Whether admit_connection_batch looks at a batch of the type at all: with
// no constraint on the type and no ontology rule for it, every batch is
// admitted without a look at its rows.
bool connection_batch_is_judged(const std::string& type, const AdmissionRules& rules);

}  // namespace tessel::mutation
