// libFuzzer target: any bytes, read as a date, datetime, date key or time of
// day text, must give a value inside the supported calendar or a refusal,
// and a date of a year from 0 on must read back the same through its
// printed form (negative years are not written in date texts).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "datatypes/date.h"
#include "datatypes/temporal_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel;
  using namespace tessel::cypher::exec;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto date = parse_date_string(text);
  if (const auto* d = std::get_if<DateReading>(&date)) {
    CivilDate c = civil_from_date(d->date);
    if (c.year < kMinSupportedYear || c.year > kMaxSupportedYear) std::abort();
    if (c.year >= 0) {
      auto again = parse_date_string(format_date_text(d->date));
      const auto* back = std::get_if<DateReading>(&again);
      if (back == nullptr || back->date != d->date) std::abort();
    }
  }
  DatetimeReading dt = parse_datetime_string(text);
  if (const auto* o = std::get_if<OffsetDatetime>(&dt)) {
    if (!timestamp_is_valid(o->wall)) std::abort();
    (void)offset_to_utc(*o);
  } else if (const auto* n = std::get_if<NaiveDatetime>(&dt)) {
    if (!timestamp_is_valid(n->wall)) std::abort();
  }
  (void)parse_date_key(text);
  if (auto seconds = parse_time_of_day(text); seconds && *seconds >= 86'400) std::abort();
  return 0;
}
