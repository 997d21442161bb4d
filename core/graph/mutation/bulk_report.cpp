/*
 * Builds the pieces of a bulk write's report: warning records, notes on skipped rows and the
 * timestamp text. The functions share no state; the notes are appended to the caller's list, while
 * the other results are returned.
 */
#include "graph/mutation/bulk_report.h"

#include <fmt/format.h>

#include "datatypes/date.h"

namespace tessel::mutation {

std::vector<WarningRecord> ontology_warning_records(std::span<const std::string> texts) {
  std::vector<WarningRecord> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(WarningRecord{t, "ontology_warning", 3});
  return out;
}

void push_skipped_row_notes(std::vector<std::string>& notes, std::uint64_t null_ids, std::uint64_t unusable_ids,
                            std::string_view id_field) {
  if (null_ids != 0) notes.push_back(fmt::format("Skipped {} rows: null values in ID field '{}'", null_ids, id_field));
  if (unusable_ids != 0)
    notes.push_back(fmt::format(
        "Skipped {0} rows: no usable value in ID field '{1}' — the cell was empty, or held something the column's "
        "stored key type cannot represent. If the ids are integers, pass column_types={{'{1}': 'int64'}}; if they "
        "are text, pass column_types={{'{1}': 'string'}}. Both change the stored key type, so name the one the ids "
        "actually are",
        unusable_ids, id_field));
}

std::string report_timestamp_text(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Integer division truncates towards zero, so an instant before 1970 leaves a negative
  // remainder: -1 ns gives secs 0 and frac -1, and the borrow turns that into secs -1 and frac
  // 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // The same borrow for days: secs -1 gives days 0 and rem -1, then day -1 and rem 86399, which
  // prints as 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const CivilDate d = civil_from_days(days);
  std::string out;
  append_year(out, d.year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", d.month, d.day, rem / 3600, rem / 60 % 60, rem % 60);
  append_fraction(out, static_cast<std::uint32_t>(frac));
  out += "+00:00";
  return out;
}

}  // namespace tessel::mutation
