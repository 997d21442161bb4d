/*
 * Converts between clock times and fixed-width UTC text with integer arithmetic alone. Formatting
 * splits the seconds into whole days and a remainder and turns the days into a date; parsing reads
 * digits at fixed offsets and takes the inverse path back to seconds.
 */
#include "rivet/common/utc_time.h"

#include "datatypes/text_util.h"

namespace tessel::rivet {

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so a leap day comes last and January and February belong to the
  // year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and the
  // sum comes to 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the last day of an era, 146096 - 100 + 4 -
  // 1 = 145999 gives year 399; without the last term it would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

}  // namespace

std::string format_utc_timestamp(std::chrono::system_clock::time_point time) {
  std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  // Keeps days and rem non-negative for the unsigned casts below.
  if (time.time_since_epoch().count() < 0) secs = 0;
  const std::int64_t days = secs / 86400;
  const std::int64_t rem = secs % 86400;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  std::string out;
  std::string year = std::to_string(y);
  if (year.size() < 4) out.append(4 - year.size(), '0');
  out += year;
  out.push_back('-');
  append_two(out, m);
  out.push_back('-');
  append_two(out, d);
  out.push_back('T');
  append_two(out, static_cast<unsigned>(rem / 3600));
  out.push_back(':');
  append_two(out, static_cast<unsigned>(rem / 60 % 60));
  out.push_back(':');
  append_two(out, static_cast<unsigned>(rem % 60));
  return out;
}

std::string format_utc_timestamp_z(std::chrono::system_clock::time_point time) {
  return format_utc_timestamp(time) + "Z";
}

std::optional<std::int64_t> parse_utc_timestamp(std::string_view text) {
  // Bytes past the 19th are ignored, so a trailing "Z" does no harm.
  if (text.size() < 19) return std::nullopt;
  auto number = [&](std::size_t pos, std::size_t len) -> std::optional<unsigned> {
    unsigned v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return v;
  };
  const auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
             s = number(17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  const std::int64_t days = days_from_civil(*y, *mo, *d);
  const std::int64_t secs = days * 86400 + static_cast<std::int64_t>(*h) * 3600 + *mi * 60 + *s;
  if (secs < 0) return std::nullopt;
  return secs;
}

}  // namespace tessel::rivet
