/*
 * Counts exported rows and renews the storage guard after each full batch, through a pointer to
 * the storage, which must therefore outlive the pin.
 */
#include "graph/io/export/export_read_pin.h"

#include "graph/io/export/csv_tree.h"

namespace tessel::exports {

ExportReadPin start_export_read_pin(const storage::GraphBackend& storage) {
  ExportReadPin out;
  out.storage = &storage;
  out.batch_rows = export_batch_rows();
  out.pin = storage::begin_arena_guard(storage);
  return out;
}

void advance_export_row(ExportReadPin& pin) {
  pin.rows += 1;
  if (pin.batch_rows == 0 || pin.rows % pin.batch_rows != 0) return;
  // The old guard ends before the new one begins; overlapping them would keep the old records in
  // use.
  storage::end_arena_guard(pin.pin);
  pin.pin = storage::begin_arena_guard(*pin.storage);
}

}  // namespace tessel::exports
