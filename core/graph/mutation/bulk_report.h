// What a bulk write reports beside its counts: warning records (advisories
// about input the write respected anyway), row notes (texts about input rows
// it left out) and the time the report was made.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::mutation {

struct WarningRecord {
  std::string message;
  std::string code;
  std::uint8_t level = 3;
};

// One "ontology_warning" record (level 3) per text, in order.
std::vector<WarningRecord> ontology_warning_records(std::span<const std::string> texts);

// The notes of rows without a usable id: null ids, then ids the column's
// key type cannot represent; nothing for counts of 0.
void push_skipped_row_notes(std::vector<std::string>& notes, std::uint64_t null_ids, std::uint64_t unusable_ids,
                            std::string_view id_field);

// The UTC instant as "2024-05-01T12:30:45.250+00:00": seconds always, the
// fraction only when not zero and then with 3, 6 or 9 digits.
std::string report_timestamp_text(std::chrono::system_clock::time_point when);

}  // namespace tessel::mutation
