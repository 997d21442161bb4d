// The reader registration a long export holds on the graph's storage,
// given up and taken afresh every `batch_rows` rows, so that one
// registration is never held for a whole export. A storage without a
// reader registry (memory, mapped) gives no pin and renewing costs nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/disk/reader_registry.h"

namespace tessel::exports {

struct ExportReadPin {
  const storage::GraphBackend* storage = nullptr;
  std::uint64_t rows = 0;
  std::uint64_t batch_rows = 0;  // TESSEL_EXPORT_BATCH_ROWS
  std::optional<storage::ReaderPin> pin;
};

// A record for an export starting now: no rows, the interval from the
// environment and a pin taken from the graph's storage.
ExportReadPin start_export_read_pin(const storage::GraphBackend& storage);

// Called after every written row: each `batch_rows`-th row lets the pin go
// and takes a new one.
void advance_export_row(ExportReadPin& pin);

}  // namespace tessel::exports
