// The value conversions the option declarations share.
#include <cctype>
#include <string>
#include <string_view>
#include <variant>

#include "cli/args/cli_record.h"
#include "datatypes/date.h"
#include "datatypes/text_util.h"

namespace tessel::cli {

bool is_cli_subcommand(std::string_view name) {
  for (const char* n : kSubcommandNames) {
    if (name == n) return true;
  }
  return false;
}

const char* output_format_name(OutputFormat f) {
  switch (f) {
    case OutputFormat::Table: return "table";
    case OutputFormat::Csv: return "csv";
    case OutputFormat::Json: return "json";
    case OutputFormat::Agent: return "agent";
  }
  return "table";
}

const char* render_format_name(RenderFormat f) {
  switch (f) {
    case RenderFormat::Table: return "table";
    case RenderFormat::Csv: return "csv";
    case RenderFormat::Json: return "json";
  }
  return "table";
}

// Builds the number digit by digit and checks the bound before each step, so value never passes
// max. A lone "+" is empty once the sign is removed and gives none; leading zeros are accepted.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rearranges value * 10 + digit > max so that the test itself cannot overflow. With max 255
    // and value 25, digit 5 gives (255 - 5) / 10 = 25 and passes, while digit 6 gives 24 and is
    // refused. Needs max to be at least 9, or max - digit could wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, and a plain char can be
    // negative, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::variant<ValidTimeDefault, std::string> parse_valid_time_default(std::string_view text) {
  const std::string_view trimmed = trim_ascii(text);
  ValidTimeDefault out;
  // A default-constructed ValidTimeDefault already means today, so kind is left alone.
  if (equals_ignoring_ascii_case(trimmed, "today")) return out;
  if (equals_ignoring_ascii_case(trimmed, "all")) {
    out.kind = ValidTimeDefault::Kind::All;
    return out;
  }
  // Exactly year-month-day with a four-digit year.
  if (trimmed.size() == 10 && trimmed[4] == '-' && trimmed[7] == '-') {
    // Text of the right shape that is no real date falls through to the refusal below.
    if (auto date = parse_date_text(trimmed)) {
      out.kind = ValidTimeDefault::Kind::Fixed;
      out.date = *date;
      return out;
    }
  }
  return "valid-time default '" + std::string(trimmed) + "' is not 'today', 'all' or a YYYY-MM-DD date";
}

}  // namespace tessel::cli
