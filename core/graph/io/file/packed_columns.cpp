#include "graph/io/file/packed_columns.h"

#include <cstring>

#include <fmt/format.h>

#include "datatypes/postcard.h"
#include "datatypes/value_binary.h"
#include "graph/io/file/container.h"
#include "graph/storage/utf8.h"

namespace tessel::graph_file {

namespace {

constexpr std::int64_t kNanosPerDay = 86'400'000'000'000LL;

template <class T>
void put_fixed_le(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}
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
  for (const auto& v : rows) put_fixed_le<T>(out, v ? raw(*v) : T{});
  for (const auto& v : rows) out.push_back(v ? 1 : 0);
}

template <class T, class F>
Result<ColumnRows> read_fixed(std::string_view name, std::string_view data, std::uint32_t rows, F&& make) {
  if (data.size() != static_cast<std::uint64_t>(rows) * (sizeof(T) + 1))
    return bad_column(name, fmt::format("holds {} bytes; {} rows need {}", data.size(), rows,
                                        static_cast<std::uint64_t>(rows) * (sizeof(T) + 1)));
  ColumnRows out(rows);
  std::size_t flags = static_cast<std::size_t>(rows) * sizeof(T);
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::uint8_t flag = static_cast<std::uint8_t>(data[flags + r]);
    if (flag > 1) return bad_column(name, fmt::format("has flag byte {} at row {}", flag, r));
    if (flag == 1) out[r] = make(get_le<T>(data, static_cast<std::size_t>(r) * sizeof(T)));
  }
  return out;
}

}  // namespace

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

bool encode_int64_delta(std::span<const std::int64_t> values, std::span<const std::uint8_t> flags, std::string& out) {
  out.clear();
  if (values.empty()) return false;
  const std::size_t plain = values.size() * 8;
  // Room for the common case; a column that needs more than the plain layout
  // stops as soon as it gets there.
  out.resize(plain + 10);
  char* at = out.data();
  const char* stop = out.data() + plain;
  std::uint64_t prev = 0;
  for (const std::int64_t v : values) {
    const auto cur = static_cast<std::uint64_t>(v);
    const std::uint64_t d = cur - prev;  // wraps
    prev = cur;
    std::uint64_t z = (d << 1) ^ static_cast<std::uint64_t>(static_cast<std::int64_t>(d) >> 63);
    while (z >= 0x80) {
      *at++ = static_cast<char>((z & 0x7f) | 0x80);
      z >>= 7;
    }
    *at++ = static_cast<char>(z);
    if (at >= stop) {
      out.clear();
      return false;
    }
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
  out.append(reinterpret_cast<const char*>(flags.data()), flags.size());
  return true;
}

std::optional<std::string_view> read_int64_deltas(std::string_view data, std::uint32_t rows,
                                                  std::vector<std::int64_t>& values, std::size_t& flags_at) {
  values.resize(rows);
  std::size_t pos = 0;
  std::uint64_t running = 0;
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::uint64_t z = 0;
    for (int shift = 0;; shift += 7) {
      if (pos >= data.size()) return "is a delta-varint column that ends mid-value";
      const auto byte = static_cast<std::uint8_t>(data[pos++]);
      if (shift == 63 && byte > 1) return "is a delta-varint column with an over-long varint";
      z |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
      if (shift == 63) return "is a delta-varint column with an over-long varint";
    }
    const std::uint64_t d = (z >> 1) ^ (~(z & 1) + 1);
    running += d;
    values[r] = static_cast<std::int64_t>(running);
  }
  flags_at = pos;
  return std::nullopt;
}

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
  std::vector<std::uint8_t> data;
  PostcardWriter w(data);
  for (const auto& v : rows) {
    w.write_option_tag(v.has_value());
    if (v) encode_value_binary(*v, w);
  }
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
}

Result<ColumnRows> read_column_data(std::string_view name, std::string_view word, std::string_view data,
                                    std::uint32_t rows) {
  if (word == "int64") return read_fixed<std::int64_t>(name, data, rows, [](std::int64_t v) { return Value(v); });
  if (word == "int64d") {
    std::vector<std::int64_t> values;
    std::size_t pos = 0;
    if (auto fault = read_int64_deltas(data, rows, values, pos)) return bad_column(name, *fault);
    if (data.size() - pos != rows)
      return bad_column(name,
                        fmt::format("holds {} bytes; its deltas and {} rows need {}", data.size(), rows, pos + rows));
    ColumnRows out(rows);
    for (std::uint32_t r = 0; r < rows; ++r) {
      const auto flag = static_cast<std::uint8_t>(data[pos + r]);
      if (flag > 1) return bad_column(name, fmt::format("has flag byte {} at row {}", flag, r));
      if (flag == 1) out[r] = Value(values[r]);
    }
    return out;
  }
  if (word == "float64") return read_fixed<double>(name, data, rows, [](double v) { return Value(v); });
  if (word == "timestamp") {
    return read_fixed<std::int64_t>(name, data, rows, [](std::int64_t ns) {
      std::int64_t days = ns / kNanosPerDay;
      std::int64_t rest = ns % kNanosPerDay;
      if (rest < 0) {
        rest += kNanosPerDay;
        --days;
      }
      return Value(Timestamp{Date{static_cast<std::int32_t>(days)}, static_cast<std::uint32_t>(rest / 1'000'000'000),
                             static_cast<std::uint32_t>(rest % 1'000'000'000)});
    });
  }
  if (word == "uniqueid")
    return read_fixed<std::uint32_t>(name, data, rows, [](std::uint32_t v) { return Value(UniqueId{v}); });
  if (word == "date" || word == "datetime")
    return read_fixed<std::int32_t>(name, data, rows, [](std::int32_t v) { return Value(Date{v}); });
  if (word == "bool" || word == "boolean")
    return read_fixed<std::uint8_t>(name, data, rows, [](std::uint8_t v) { return Value(v != 0); });
  if (word == "string") {
    std::uint64_t head = (static_cast<std::uint64_t>(rows) + 1) * 8;
    if (data.size() < head) return bad_column(name, "is truncated");
    std::uint64_t text = get_le<std::uint64_t>(data, rows * 8ULL);
    if (text > data.size() - head || data.size() - head - text != rows)
      return bad_column(name,
                        fmt::format("holds {} bytes; its offsets and {} rows need more or fewer", data.size(), rows));
    std::string_view texts = data.substr(head, text);
    ColumnRows out(rows);
    for (std::uint32_t r = 0; r < rows; ++r) {
      std::uint64_t a = get_le<std::uint64_t>(data, r * 8ULL), b = get_le<std::uint64_t>(data, (r + 1) * 8ULL);
      if (a > b || b > text) return bad_column(name, fmt::format("has invalid offsets at row {}", r));
      std::uint8_t flag = static_cast<std::uint8_t>(data[head + text + r]);
      if (flag > 1) return bad_column(name, fmt::format("has flag byte {} at row {}", flag, r));
      if (flag == 0) continue;
      std::string_view s = texts.substr(a, b - a);
      if (!storage::utf8_valid(s)) return bad_column(name, fmt::format("holds invalid UTF-8 at row {}", r));
      out[r] = Value(s);
    }
    return out;
  }
  if (word != "mixed") return bad_column(name, fmt::format("has unsupported type word '{}'", word));
  PostcardReader reader({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  ColumnRows out;
  out.reserve(std::min<std::uint32_t>(rows, 262144));
  for (std::uint32_t r = 0; r < rows; ++r) {
    auto tag = reader.read_option_tag();
    if (!tag.ok()) return bad_column(name, tag.message());
    if (!*tag) {
      out.emplace_back();
      continue;
    }
    auto v = decode_value_postcard(reader);
    if (!v.ok()) return bad_column(name, v.message());
    out.emplace_back(std::move(v).value());
  }
  if (!reader.at_end()) return bad_column(name, fmt::format("holds bytes past its {} rows", rows));
  return out;
}

}  // namespace tessel::graph_file
