// The data of one column entry of a packed column store, by type word.
//
// Fixed-width words hold R values (little-endian) followed by R flag bytes,
// 1 for a row with a value and 0 for a row without:
//   "int64", "float64", "timestamp" (nanoseconds since 1970-01-01)  8 bytes
//   "uniqueid", "date" (days since 1970-01-01)                      4 bytes
//   "bool"                                                           1 byte
// "string": R + 1 offsets of 8 bytes (the last is the text length S), the S
// text bytes, then the R flag bytes. "mixed": per row an option byte and,
// when present, the value in its binary form. "boolean" and "datetime" are
// read as "bool" and "date".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

#include "datatypes/result.h"
#include "datatypes/value.h"

namespace tessel::graph_file {

using ColumnRows = std::vector<std::optional<Value>>;

// "int64d": an int64 column as zigzag-mapped deltas of consecutive rows
// (wrapping; a row without a value counts as 0), each an LEB128 varint of at
// most 10 bytes, then the R flag bytes. Written in place of "int64" only when
// the varints take fewer than 8 bytes a row. Fills `out` and returns true
// when the delta form is the smaller one. REQUIRES: every value is an Int64.
bool encode_int64_delta(const ColumnRows& rows, std::string& out);
// The same over plain values (0 in a row without a value) and their flag
// bytes (1 for a row with a value).
bool encode_int64_delta(std::span<const std::int64_t> values, std::span<const std::uint8_t> flags, std::string& out);
// The values of an "int64d" entry of `rows` rows, and where its flag bytes
// start; the fault ("delta-varint column ends mid-value", "delta-varint
// column has an over-long varint") otherwise.
std::optional<std::string_view> read_int64_deltas(std::string_view data, std::uint32_t rows,
                                                  std::vector<std::int64_t>& values, std::size_t& flags_at);
// The same, the values handed to `take` in order, a block of at most
// kDeltaBlock at a time, so that they go straight where they are kept; a
// `take` that answers false ends the read ("delta-varint column was not
// taken").
inline constexpr std::size_t kDeltaBlock = 4096;
std::optional<std::string_view> read_int64_deltas(std::string_view data, std::uint32_t rows,
                                                  absl::FunctionRef<bool(std::span<const std::int64_t>)> take,
                                                  std::size_t& flags_at);

// The narrowest word that holds every value of the rows.
std::string_view packed_word_for(const ColumnRows& rows);

// Appends the data of the rows in the layout of `word` (from packed_word_for).
void put_column_data(std::string& out, std::string_view word, const ColumnRows& rows);

// The rows of one entry; `name` names the column in messages.
Result<ColumnRows> read_column_data(std::string_view name, std::string_view word, std::string_view data,
                                    std::uint32_t rows);

}  // namespace tessel::graph_file
