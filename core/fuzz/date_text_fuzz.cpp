// libFuzzer target: any bytes, read as the date and date-time texts that
// frame columns and time-series keys are typed from, must give a value inside
// the supported calendar (a valid time of day for a date-time) or a refusal,
// and what reads must print back to a text that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "datatypes/date.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = parse_date_text(text)) {
    auto again = parse_date_text(format_date_text(*d));
    if (!again || *again != *d) std::abort();
  }
  if (auto ts = parse_timestamp_text(text)) {
    if (!timestamp_is_valid(*ts)) std::abort();
    auto again = parse_timestamp_text(format_timestamp_text(*ts));
    if (!again || *again != *ts) std::abort();
  }
  return 0;
}
