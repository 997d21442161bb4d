#include "graph/fluent/property_updates.h"

#include <string>

#include "graph/mutation/mutation_batch.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel::fluent {

Result<PropertyUpdateOutcome> apply_property_updates(DirGraph& g, std::string_view name,
                                                     std::vector<PropertyUpdate> updates) {
  PropertyUpdateOutcome outcome;
  mutation::MutationBatch batch = mutation::new_mutation_batch(updates.size());
  for (PropertyUpdate& u : updates) {
    if (storage::backend_node_record(g.backend, u.node) == nullptr) {
      ++outcome.nodes_skipped;
      continue;
    }
    mutation::UpdateRow row;
    row.properties.emplace_back(std::string(name), std::move(u.value));
    row.node = u.node;
    row.mode = mutation::ConflictHandling::Update;
    TESSEL_TRY(mutation::batch_push_row(batch, std::move(row), g));
  }
  const mutation::BatchReport report = TESSEL_TRY(mutation::finish_mutation_batch(std::move(batch), g));
  outcome.nodes_updated = report.nodes_updated;
  return outcome;
}

}  // namespace tessel::fluent
