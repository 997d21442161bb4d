// The read guard a long export holds on the graph's storage, given up and
// taken afresh every `batch_rows` rows, so that one guard is never held for
// a whole export and the records its reads placed in a disk storage's
// record arena are freed as it goes. A storage without an arena (memory,
// mapped) gives the empty guard and renewing costs nothing.
#pragma once

#include <cstdint>

#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/disk/record_arena.h"

namespace tessel::exports {

struct ExportReadPin {
  const storage::GraphBackend* storage = nullptr;
  std::uint64_t rows = 0;
  std::uint64_t batch_rows = 0;  // TESSEL_EXPORT_BATCH_ROWS
  storage::ArenaGuard pin;
};

// A record for an export starting now: no rows, the interval from the
// environment and a guard begun on the graph's storage.
ExportReadPin start_export_read_pin(const storage::GraphBackend& storage);

// Called after every written row, once nothing the row read is still in
// use: each `batch_rows`-th row ends the guard and begins a new one.
void advance_export_row(ExportReadPin& pin);

}  // namespace tessel::exports
