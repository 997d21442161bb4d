/*
 * Converts a column of optional values to bytes and back, in a layout chosen by a word.
 * packed_word_for picks the word from the values, put_column_data writes that layout and
 * read_column_data decodes it. The bytes do not contain the word, so a caller has to keep it, the
 * row count and the data together. Integer columns can also go through encode_int64_delta, whose
 * output is read under the word "int64d"; when that returns false, the plain layout remains.
 */
#include "graph/io/file/packed_columns.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "datatypes/postcard.h"
#include "datatypes/utf8.h"
#include "datatypes/value_binary.h"
#include "graph/io/file/container.h"

namespace tessel::graph_file {

namespace {

constexpr std::int64_t kNanosPerDay = 86'400'000'000'000LL;

template <class T>
void put_fixed_le(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}
// The offset need not be aligned for T, hence memcpy instead of a pointer cast. There is no bounds
// check, so callers must compare the size of the data first.
template <class T>
T get_le(std::string_view data, std::size_t at) {
  T v;
  std::memcpy(&v, data.data() + at, sizeof(T));
  return v;
}

GraphError bad_column(std::string_view name, std::string_view what) {
  return invalid_data(fmt::format("packed column '{}' {}", name, what));
}

// Fixed-width layouts: values then flags.
template <class T, class F>
void put_fixed(std::string& out, const ColumnRows& rows, F&& raw) {
  // A null row still takes a full slot, filled with T{}, so row r always starts at r * sizeof(T).
  // Two int64 rows, 5 and null, take 16 value bytes followed by the flags 1 and 0, 18 in all.
  for (const auto& v : rows) put_fixed_le<T>(out, v ? raw(*v) : T{});
  for (const auto& v : rows) out.push_back(v ? 1 : 0);
}

// The null region of a fixed-width entry is exactly one byte per row.
GraphError null_region_size(std::string_view name, std::uint64_t bytes, std::uint32_t rows) {
  return invalid_data(fmt::format("packed column '{}.null' has {} bytes; expected {}", name, bytes, rows));
}

template <class T, class F>
Result<ColumnRows> read_fixed(std::string_view name, std::string_view word, std::string_view data, std::uint32_t rows,
                              F&& make) {
  // Widened before multiplying, because rows times 9 can exceed 32 bits.
  const std::uint64_t needed = static_cast<std::uint64_t>(rows) * (sizeof(T) + 1);
  if (data.size() < needed)
    return invalid_data(fmt::format("column '{}' ({}): blob too small ({} < {})", name, word, data.size(), needed));
  // Too many bytes are blamed on the flags, since the value region's size is fixed by the row
  // count: 19 bytes for two int64 rows are reported as 3 null bytes where 2 were expected.
  if (data.size() != needed)
    return null_region_size(name, data.size() - static_cast<std::uint64_t>(rows) * sizeof(T), rows);
  ColumnRows out(rows);
  std::size_t flags = static_cast<std::size_t>(rows) * sizeof(T);
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::uint8_t flag = static_cast<std::uint8_t>(data[flags + r]);
    if (flag > 1) return bad_column(name, fmt::format("has flag byte {} at row {}", flag, r));
    // The slot of a null row is ignored, whatever it contains.
    if (flag == 1) out[r] = make(get_le<T>(data, static_cast<std::size_t>(r) * sizeof(T)));
  }
  return out;
}

}  // namespace

// Splits the rows into values and flags for the overload below. Every row that has a value must
// hold an integer, because the result of as_int is dereferenced without a test.
bool encode_int64_delta(const ColumnRows& rows, std::string& out) {
  std::vector<std::int64_t> values(rows.size());
  std::vector<std::uint8_t> flags(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // A row without a value holds 0 in the plain layout; the deltas agree.
    values[r] = rows[r] ? *rows[r]->as_int() : 0;
    flags[r] = rows[r] ? 1 : 0;
  }
  return encode_int64_delta(values, flags, out);
}

// Writes each value as its difference from the one before, as a varint, then the flags. The values
// 100, 101, 99 have differences 100, 1, -2, which zigzag to 200, 2, 3 and take the four bytes C8
// 01 02 03 instead of 24. On false, out is empty and the caller has to use another layout.
bool encode_int64_delta(std::span<const std::int64_t> values, std::span<const std::uint8_t> flags, std::string& out) {
  out.clear();
  if (values.empty()) return false;
  const std::size_t plain = values.size() * 8;
  // Room for the common case; a column that needs more than the plain layout
  // stops as soon as it gets there.
  out.resize(plain + 10);
  // A 64-bit varint takes at most 10 bytes and the limit is tested after each value. A value
  // therefore starts before stop and ends within the 10 spare bytes, so the inner loop needs no
  // check of its own.
  char* at = out.data();
  const char* stop = out.data() + plain;
  std::uint64_t prev = 0;
  for (const std::int64_t v : values) {
    const auto cur = static_cast<std::uint64_t>(v);
    const std::uint64_t d = cur - prev;  // wraps
    prev = cur;
    // Zigzag moves the sign into the lowest bit, so that small differences of either sign stay
    // short: 0, -1, 1, -2 become 0, 1, 2, 3.
    std::uint64_t z = (d << 1) ^ static_cast<std::uint64_t>(static_cast<std::int64_t>(d) >> 63);
    while (z >= 0x80) {
      *at++ = static_cast<char>((z & 0x7f) | 0x80);
      z >>= 7;
    }
    *at++ = static_cast<char>(z);
    // Only the value bytes are compared, since both layouts add the same one flag byte per row.
    // Equal size counts as no gain.
    if (at >= stop) {
      out.clear();
      return false;
    }
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
  out.append(reinterpret_cast<const char*>(flags.data()), flags.size());
  return true;
}

// Returns nothing on success and the fault's text otherwise. Values reach take in full blocks of
// kDeltaBlock, with a shorter one at the end if needed. A fault can turn up after earlier blocks
// were handed over, so the caller must then discard what it took. flags_at is set only on success.
std::optional<std::string_view> read_int64_deltas(std::string_view data, std::uint32_t rows,
                                                  absl::FunctionRef<bool(std::span<const std::int64_t>)> take,
                                                  std::size_t& flags_at) {
  std::array<std::int64_t, kDeltaBlock> block;
  std::size_t filled = 0;
  std::size_t pos = 0;
  std::uint64_t running = 0;
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::uint64_t z = 0;
    for (int shift = 0;; shift += 7) {
      if (pos >= data.size()) return "delta-varint column ends mid-value";
      const auto byte = static_cast<std::uint8_t>(data[pos++]);
      // The tenth byte has room for one bit, so only 0 and 1 are accepted. This also rejects a
      // continuation bit there, which keeps the shift below 64.
      if (shift == 63 && byte > 1) return "delta-varint column has an over-long varint";
      z |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
      if (shift == 63) return "delta-varint column has an over-long varint";
    }
    // Reverses the zigzag: z = 3 gives 1 xor all ones, which is -2, and z = 2 gives 1. The
    // unsigned sum wraps just as the encoder's subtraction did, so even a jump between the extreme
    // values is restored.
    const std::uint64_t d = (z >> 1) ^ (~(z & 1) + 1);
    running += d;
    block[filled++] = static_cast<std::int64_t>(running);
    if (filled == block.size()) {
      if (!take(std::span<const std::int64_t>(block.data(), filled))) return "delta-varint column was not taken";
      filled = 0;
    }
  }
  if (filled != 0 && !take(std::span<const std::int64_t>(block.data(), filled)))
    return "delta-varint column was not taken";
  flags_at = pos;
  return std::nullopt;
}

// Collects all values in one vector. It reserves room for every row up front, so the row count
// should be checked against the data before the call.
std::optional<std::string_view> read_int64_deltas(std::string_view data, std::uint32_t rows,
                                                  std::vector<std::int64_t>& values, std::size_t& flags_at) {
  values.clear();
  values.reserve(rows);
  return read_int64_deltas(
      data, rows,
      [&](std::span<const std::int64_t> block) {
        values.insert(values.end(), block.begin(), block.end());
        return true;
      },
      flags_at);
}

// One differing tag is enough for "mixed", and so is a column that is empty or all null, as there
// is no type to name. Nulls are otherwise skipped and do not affect the choice.
std::string_view packed_word_for(const ColumnRows& rows) {
  std::optional<ValueTag> tag;
  for (const auto& v : rows) {
    if (!v) continue;
    if (tag && *tag != v->tag()) return "mixed";
    tag = v->tag();
  }
  if (!tag) return "mixed";
  switch (*tag) {
    case ValueTag::Int64: return "int64";
    case ValueTag::Float64: return "float64";
    case ValueTag::UniqueId: return "uniqueid";
    case ValueTag::Boolean: return "bool";
    case ValueTag::Date: return "date";
    case ValueTag::String: return "string";
    default: return "mixed";  // timestamps keep leap seconds only in the value form
  }
}

// The word must fit the rows, as one from packed_word_for does, because the typed branches take
// the value out without checking its type.
void put_column_data(std::string& out, std::string_view word, const ColumnRows& rows) {
  if (word == "int64") return put_fixed<std::int64_t>(out, rows, [](const Value& v) { return *v.as_int(); });
  if (word == "float64") return put_fixed<double>(out, rows, [](const Value& v) { return *v.as_float(); });
  if (word == "uniqueid")
    return put_fixed<std::uint32_t>(out, rows, [](const Value& v) { return std::get<UniqueId>(v.data()).value; });
  if (word == "date")
    return put_fixed<std::int32_t>(out, rows, [](const Value& v) { return std::get<Date>(v.data()).days; });
  if (word == "bool")
    return put_fixed<std::uint8_t>(out, rows, [](const Value& v) { return std::uint8_t(*v.as_bool() ? 1 : 0); });
  if (word == "string") {
    // Writes rows + 1 offsets, then the joined text, then the flags. The rows "ab", null, "c" give
    // offsets 0, 2, 2, 3, the text abc and flags 1, 0, 1, in all 38 bytes. A null and an empty
    // string have the same offsets, and only the flag tells them apart.
    std::uint64_t offset = 0;
    for (const auto& v : rows) {
      put_fixed_le<std::uint64_t>(out, offset);
      if (v) offset += v->as_string()->size();
    }
    put_fixed_le<std::uint64_t>(out, offset);
    for (const auto& v : rows)
      if (v) out.append(*v->as_string());
    for (const auto& v : rows) out.push_back(v ? 1 : 0);
    return;
  }
  // The value form has no separate flag region: each row is an option tag, followed by the encoded
  // value if there is one. Rows differ in length, so it can only be read from the start.
  std::vector<std::uint8_t> data;
  PostcardWriter w(data);
  for (const auto& v : rows) {
    w.write_option_tag(v.has_value());
    if (v) encode_value_binary(*v, w);
  }
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
}

// Accepts more words than packed_word_for returns: "int64d", "timestamp", "datetime" and "boolean"
// are read as well. In every layout the data must be used up exactly, so both short and surplus
// input is an error.
Result<ColumnRows> read_column_data(std::string_view name, std::string_view word, std::string_view data,
                                    std::uint32_t rows) {
  if (word == "int64") return read_fixed<std::int64_t>(name, word, data, rows, [](std::int64_t v) { return Value(v); });
  if (word == "int64d") {
    // Each row needs at least one varint byte and one flag byte. Testing this first ties the row
    // count to the data's real size before room for the values is reserved.
    const std::uint64_t least = 2 * static_cast<std::uint64_t>(rows);
    if (data.size() < least)
      return invalid_data(
          fmt::format("delta-varint column has {} bytes; {} rows need at least {}", data.size(), rows, least));
    std::vector<std::int64_t> values;
    std::size_t pos = 0;
    if (auto fault = read_int64_deltas(data, rows, values, pos)) return invalid_data(std::string(*fault));
    if (data.size() - pos != rows)
      return invalid_data(
          fmt::format("delta-varint column has {} trailing null bytes; expected {}", data.size() - pos, rows));
    ColumnRows out(rows);
    for (std::uint32_t r = 0; r < rows; ++r) {
      const auto flag = static_cast<std::uint8_t>(data[pos + r]);
      if (flag > 1) return bad_column(name, fmt::format("has flag byte {} at row {}", flag, r));
      if (flag == 1) out[r] = Value(values[r]);
    }
    return out;
  }
  if (word == "float64") return read_fixed<double>(name, word, data, rows, [](double v) { return Value(v); });
  if (word == "timestamp") {
    return read_fixed<std::int64_t>(name, word, data, rows, [](std::int64_t ns) {
      std::int64_t days = ns / kNanosPerDay;
      std::int64_t rest = ns % kNanosPerDay;
      // Integer division rounds towards zero, so times before the epoch need moving to the
      // previous day. For -1 ns, day 0 with rest -1 becomes day -1 with second 86399 and
      // nanosecond 999999999.
      if (rest < 0) {
        rest += kNanosPerDay;
        --days;
      }
      return Value(Timestamp{Date{static_cast<std::int32_t>(days)}, static_cast<std::uint32_t>(rest / 1'000'000'000),
                             static_cast<std::uint32_t>(rest % 1'000'000'000)});
    });
  }
  if (word == "uniqueid")
    return read_fixed<std::uint32_t>(name, word, data, rows, [](std::uint32_t v) { return Value(UniqueId{v}); });
  if (word == "date" || word == "datetime")
    return read_fixed<std::int32_t>(name, word, data, rows, [](std::int32_t v) { return Value(Date{v}); });
  if (word == "bool" || word == "boolean")
    return read_fixed<std::uint8_t>(name, word, data, rows, [](std::uint8_t v) { return Value(v != 0); });
  if (word == "string") {
    const std::uint64_t head = (static_cast<std::uint64_t>(rows) + 1) * 8;
    if (data.size() < head)
      return invalid_data(
          fmt::format("column '{}' (string): blob too small for offsets ({} < {})", name, data.size(), head));
    // The last offset doubles as the total length of the text, which locates the flags behind it.
    const std::uint64_t text = get_le<std::uint64_t>(data, rows * 8ULL);
    // Without this test, rows + text could wrap to a small number and pass the size comparison
    // below.
    if (text > UINT64_MAX - rows) return invalid_data("string data size overflow");
    if (data.size() - head != rows + text)
      return invalid_data(fmt::format("column '{}' (string): data+nulls has {} bytes; expected {}", name,
                                      data.size() - head, rows + text));
    const std::string_view texts = data.substr(head, text);
    if (auto fault = storage::utf8_check(texts))
      return invalid_data(fmt::format("column '{}' contains invalid UTF-8: {}", name, fault->to_string()));
    // The first offset must be 0, the rest must not fall, and the last is the text length by
    // definition. Together these make the slices cover the whole text without gaps or overlap.
    if (get_le<std::uint64_t>(data, 0) != 0)
      return invalid_data(fmt::format("column '{}' has invalid string offset at index 0", name));
    for (std::uint32_t i = 1; i <= rows; ++i) {
      const std::uint64_t a = get_le<std::uint64_t>(data, (i - 1) * 8ULL), b = get_le<std::uint64_t>(data, i * 8ULL);
      // The text was checked as UTF-8 only as a whole, so each offset must also lie on a character
      // boundary; otherwise a slice could begin or end inside a character.
      if (b < a || b > text || !storage::utf8_is_char_boundary(texts, b))
        return invalid_data(fmt::format("column '{}' has invalid string offset at index {}", name, i));
    }
    ColumnRows out(rows);
    for (std::uint32_t r = 0; r < rows; ++r) {
      std::uint64_t a = get_le<std::uint64_t>(data, r * 8ULL), b = get_le<std::uint64_t>(data, (r + 1) * 8ULL);
      std::uint8_t flag = static_cast<std::uint8_t>(data[head + text + r]);
      if (flag > 1) return bad_column(name, fmt::format("has flag byte {} at row {}", flag, r));
      if (flag == 1) out[r] = Value(texts.substr(a, b - a));
    }
    return out;
  }
  // Any other word is the value form ("mixed" as written).
  const auto codec_error = [&](std::string_view message) {
    return invalid_data(fmt::format("invalid packed column store: codec error for '{}': {}", name, message));
  };
  PostcardReader reader({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  ColumnRows out;
  // Nothing has tied the row count to the data's size in this form, so the reservation is capped.
  // A larger column still loads, as the vector grows while rows are decoded.
  out.reserve(std::min<std::uint32_t>(rows, 262144));
  for (std::uint32_t r = 0; r < rows; ++r) {
    auto tag = reader.read_option_tag();
    if (!tag.ok()) return codec_error(tag.message());
    if (!*tag) {
      out.emplace_back();
      continue;
    }
    auto v = decode_value_postcard(reader);
    if (!v.ok()) return codec_error(v.message());
    out.emplace_back(std::move(v).value());
  }
  // Bytes left over mean that the row count and the data disagree, so the column is rejected
  // rather than cut short.
  if (!reader.at_end()) return bad_column(name, fmt::format("holds bytes past its {} rows", rows));
  return out;
}

}  // namespace tessel::graph_file
