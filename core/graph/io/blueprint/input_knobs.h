// The input knobs of a "delimited" or "xlsx" files entry: read from the
// entry's extra keys, checked in a fixed order, each failure worded with
// the entry's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/io/blueprint/blueprint_spec.h"
#include "graph/io/delimited/delimited_reader.h"

namespace tessel::blueprint {

using delimited::DelimitedKnobs;

struct UnpivotSpec {
  std::vector<std::string> id_columns;
  std::string name_to;
  std::string value_to;
};

struct XlsxKnobs {
  std::variant<std::uint64_t, std::string> sheet = std::uint64_t{0};  // position or name
  std::optional<UnpivotSpec> unpivot;
  std::uint64_t header_row = 1;
};

MessageOr<DelimitedKnobs> parse_delimited_knobs(const std::string& entry, const ExtraMap& extra);
MessageOr<XlsxKnobs> parse_xlsx_knobs(const std::string& entry, const ExtraMap& extra);

// The text with tab, carriage return, line feed, backslash and quote marks
// escaped, and other control characters as \u{hex}.
std::string debug_escape(std::string_view text);

}  // namespace tessel::blueprint
