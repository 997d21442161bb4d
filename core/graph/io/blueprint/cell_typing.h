// Typing the text cells of an input frame: the type words of a blueprint,
// the cell rules of each column type (unusable cells become null, the ones a
// user most likely meant otherwise are counted as typing warnings), the
// inference of undeclared columns, the integral test of key columns and the
// row filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/io/blueprint/blueprint_spec.h"
#include "graph/io/blueprint/build_report.h"
#include "graph/io/blueprint/input_source.h"
#include "graph/mutation/column_frame.h"

namespace tessel::blueprint {

// The blueprint type code of a word (1 int ... 9 duration), or none.
std::optional<std::uint8_t> parse_column_type(std::string_view word);
// "string" for 3, "int" for 1, ...
std::string_view type_code_word(std::uint8_t code);
bool is_spatial_word(std::string_view word);

std::optional<std::int64_t> parse_integer_literal(std::string_view trimmed);
std::optional<std::int64_t> parse_integer_cell(std::string_view text);
std::optional<double> parse_float_cell(std::string_view text);
// Empty, an integer, or a finite float without a fraction.
bool cell_is_integral(std::string_view text);
std::string_view trim_cell(std::string_view text);

// What the cells of an undeclared column showed.
struct TypeFlags {
  bool int_seen = false, float_seen = false, bool_seen = false, other_seen = false;
};
void observe_cell(TypeFlags& flags, std::string_view text);
// "string", "bool", "float" or "int". A column mixing booleans with numbers
// is "string", so that no boolean cell is lost to a numeric type.
std::string type_verdict(const TypeFlags& flags);

struct TypingWarning {
  std::string column;
  std::string example;
  std::uint64_t count = 1;
  std::uint64_t row = 0;
  std::string kind;
};

// Types the named columns of the frame into `table`, in order: the declared
// word (types, by column) or inference; `rename` gives stored names.
MessageOr<void> type_frame_columns(mutation::ColumnFrame& table, const Frame& frame,
                                   const std::vector<std::string>& columns, const OrderedMap<std::string>& types,
                                   const OrderedMap<std::string>& rename, std::vector<TypingWarning>& warnings);

std::vector<Advisory> group_typing_warnings(std::vector<TypingWarning> warnings, std::string_view subject);

// Keeps the rows that pass every column's condition.
void apply_row_filter(Frame& frame, const OrderedMap<JsonText>& filter);

}  // namespace tessel::blueprint
