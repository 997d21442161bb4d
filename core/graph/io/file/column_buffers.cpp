#include "graph/io/file/column_buffers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "datatypes/postcard.h"
#include "datatypes/utf8.h"
#include "datatypes/value_binary.h"
#include "graph/io/file/packed_columns.h"
#include "graph/storage/mapped/raw_array.h"
#include "graph/storage/mapped/spill_columns.h"
#include "platform/file_system.h"

namespace tessel::graph_file {

using storage::TypedColumn;

namespace {

// The flag bytes (1 = a value) of a column's null bytes (non-zero = null).
std::vector<std::uint8_t> flags_of(std::span<const std::uint8_t> nulls, bool& any) {
  std::vector<std::uint8_t> flags(nulls.size());
  std::uint8_t seen = 0;
  for (std::size_t r = 0; r < nulls.size(); ++r) {
    flags[r] = nulls[r] == 0 ? 1 : 0;
    seen |= flags[r];
  }
  any = seen != 0;
  return flags;
}

void append_raw(std::string& out, const void* bytes, std::size_t n) { out.append(static_cast<const char*>(bytes), n); }

std::string_view bytes_of(const void* at, std::size_t n) { return {static_cast<const char*>(at), n}; }
std::string flag_bytes(const std::vector<std::uint8_t>& flags) { return std::string(flags.begin(), flags.end()); }

// Fixed-width layout: the values (0 in a row without one), then the flags.
template <class Col>
std::optional<BufferedEntry> fixed_entry(const Col& c, std::uint32_t rows, std::string_view word) {
  using E = typename Col::Element;
  std::span<const E> values = c.data.view();
  std::span<const std::uint8_t> nulls = c.nulls.view();
  if (values.size() != rows || nulls.size() != rows) return std::nullopt;
  BufferedEntry out{word, word, {}, false};
  std::vector<std::uint8_t> flags = flags_of(nulls, out.any);
  if (!out.any) return out;
  // A row without a value is written as 0 and a boolean as 0 or 1: the
  // values are copied to be made so, unless every row holds a value of a
  // kind written as it is kept.
  std::vector<E> plain;
  std::span<const E> written = values;
  if (std::is_same_v<E, std::uint8_t> || std::find(flags.begin(), flags.end(), 0) != flags.end()) {
    plain.assign(values.begin(), values.end());
    for (std::uint32_t r = 0; r < rows; ++r) {
      if (flags[r] == 0)
        plain[r] = E{};
      else if constexpr (std::is_same_v<E, std::uint8_t>)
        plain[r] = plain[r] != 0 ? 1 : 0;
    }
    written = plain;
  }
  if constexpr (std::is_same_v<E, std::int64_t>) {
    std::string deltas;
    if (encode_int64_delta(written, flags, deltas)) {
      out.word = "int64d";
      out.pieces.emplace_back(std::move(deltas));
      return out;
    }
  }
  // Values kept as they are written are read in place.
  if (plain.empty()) {
    out.pieces.emplace_back(bytes_of(values.data(), values.size() * sizeof(E)));
  } else {
    std::string made;
    append_raw(made, written.data(), written.size() * sizeof(E));
    out.pieces.emplace_back(std::move(made));
  }
  out.pieces.emplace_back(flag_bytes(flags));
  return out;
}

// Whether a string column's buffers are the text its `rows` rows hold: each
// row's text follows the previous row's, a row without a value holds none,
// and the byte buffer holds them all.
bool string_buffers_hold_rows(const storage::StringColumn& c, std::uint32_t rows) {
  std::span<const std::uint64_t> offsets = c.offsets.view();
  std::span<const std::uint8_t> nulls = c.nulls.view();
  if (offsets.size() != std::size_t{rows} + 1 || nulls.size() != rows || offsets[0] != 0) return false;
  for (std::uint32_t r = 0; r < rows; ++r) {
    if (offsets[r + 1] < offsets[r] || (nulls[r] != 0 && offsets[r + 1] != offsets[r])) return false;
  }
  return offsets[rows] <= c.bytes.view().size();
}

// String layout: rows + 1 offsets (the last is the text length), the text of
// the rows with values back to back, then the flags.
std::optional<BufferedEntry> string_entry(const storage::StringColumn& c, std::uint32_t rows) {
  if (!c.overrides.empty()) return std::nullopt;
  if (!string_buffers_hold_rows(c, rows)) return std::nullopt;
  std::span<const std::uint64_t> offsets = c.offsets.view();
  std::span<const std::uint8_t> nulls = c.nulls.view();
  const std::string_view bytes = c.bytes.view();
  BufferedEntry out{"string", "string", {}, false};
  std::vector<std::uint8_t> flags = flags_of(nulls, out.any);
  if (!out.any) return out;
  // The offsets and the text are read in place.
  out.pieces.emplace_back(bytes_of(offsets.data(), offsets.size() * sizeof(std::uint64_t)));
  out.pieces.emplace_back(bytes.substr(0, offsets[rows]));
  out.pieces.emplace_back(flag_bytes(flags));
  return out;
}

// The fixed-width entry of the listed rows of a column of `row_count` rows.
template <class Col>
std::optional<BufferedEntry> fixed_entry_rows(const Col& c, std::uint32_t row_count,
                                              std::span<const std::uint32_t> rows, std::string_view word) {
  using E = typename Col::Element;
  std::span<const E> values = c.data.view();
  std::span<const std::uint8_t> nulls = c.nulls.view();
  if (values.size() != row_count || nulls.size() != row_count) return std::nullopt;
  BufferedEntry out{word, word, {}, false};
  std::vector<E> plain(rows.size());
  std::vector<std::uint8_t> flags(rows.size());
  std::uint8_t seen = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t r = rows[i];
    if (r >= row_count) return std::nullopt;
    flags[i] = nulls[r] == 0 ? 1 : 0;
    seen |= flags[i];
    if (flags[i] == 0) continue;
    if constexpr (std::is_same_v<E, std::uint8_t>)
      plain[i] = values[r] != 0 ? 1 : 0;  // booleans are written as 0 or 1
    else
      plain[i] = values[r];
  }
  out.any = seen != 0;
  if (!out.any) return out;
  std::string made;
  if constexpr (std::is_same_v<E, std::int64_t>) {
    if (encode_int64_delta(plain, flags, made)) {
      out.word = "int64d";
      out.pieces.emplace_back(std::move(made));
      return out;
    }
  }
  made.reserve(rows.size() * (sizeof(E) + 1));
  append_raw(made, plain.data(), plain.size() * sizeof(E));
  append_raw(made, flags.data(), flags.size());
  out.pieces.emplace_back(std::move(made));
  return out;
}

// The string entry of the listed rows of a column of `row_count` rows.
std::optional<BufferedEntry> string_entry_rows(const storage::StringColumn& c, std::uint32_t row_count,
                                               std::span<const std::uint32_t> rows) {
  if (!c.overrides.empty()) return std::nullopt;
  if (!string_buffers_hold_rows(c, row_count)) return std::nullopt;
  std::span<const std::uint64_t> offsets = c.offsets.view();
  std::span<const std::uint8_t> nulls = c.nulls.view();
  const std::string_view bytes = c.bytes.view();
  BufferedEntry out{"string", "string", {}, false};
  std::vector<std::uint64_t> placed(rows.size() + 1, 0);
  std::vector<std::uint8_t> flags(rows.size());
  std::string text;
  std::uint8_t seen = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t r = rows[i];
    if (r >= row_count) return std::nullopt;
    flags[i] = nulls[r] == 0 ? 1 : 0;
    seen |= flags[i];
    text.append(bytes.substr(offsets[r], offsets[r + 1] - offsets[r]));
    placed[i + 1] = text.size();
  }
  out.any = seen != 0;
  if (!out.any) return out;
  std::string made;
  made.reserve(placed.size() * 8 + text.size() + rows.size());
  append_raw(made, placed.data(), placed.size() * sizeof(std::uint64_t));
  made.append(text);
  append_raw(made, flags.data(), flags.size());
  out.pieces.emplace_back(std::move(made));
  return out;
}

// The "mixed" entry of a Mixed column's listed rows (every row when `rows`
// is empty): each row's option tag and value written straight from the
// column, the bytes the cell-by-cell writer gives. Only rows holding values
// of two kinds or more (or of a kind without a narrow layout, or none at all)
// make a "mixed" entry; rows of one narrow kind are left to that writer,
// which narrows them.
std::optional<BufferedEntry> mixed_entry(const storage::MixedColumn& c, std::uint32_t row_count,
                                         std::span<const std::uint32_t> rows, bool listed) {
  if (c.values.size() != row_count) return std::nullopt;
  const std::size_t count = listed ? rows.size() : row_count;
  auto value_at = [&](std::size_t i) -> const Value& { return c.values[listed ? rows[i] : i]; };
  std::optional<ValueTag> tag;
  bool several = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (listed && rows[i] >= row_count) return std::nullopt;
    const Value& v = value_at(i);
    if (v.is_null()) continue;
    if (!tag) {
      tag = v.tag();
    } else if (*tag != v.tag()) {
      several = true;
      break;
    }
  }
  if (!several && tag) {
    switch (*tag) {
      case ValueTag::Int64:
      case ValueTag::Float64:
      case ValueTag::UniqueId:
      case ValueTag::Boolean:
      case ValueTag::Date:
      case ValueTag::String: return std::nullopt;
      default: break;
    }
  }
  if (listed)
    for (std::size_t i = 0; i < count; ++i)
      if (rows[i] >= row_count) return std::nullopt;
  BufferedEntry out{"mixed", "mixed", {}, tag.has_value()};
  std::vector<std::uint8_t> data;
  data.reserve(count * 4);
  PostcardWriter w(data);
  for (std::size_t i = 0; i < count; ++i) {
    const Value& v = value_at(i);
    w.write_option_tag(!v.is_null());
    if (!v.is_null()) encode_value_binary(v, w);
  }
  out.pieces.emplace_back(std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  return out;
}

// The flags of an entry as null bytes; none for a flag other than 0 or 1.
std::optional<std::vector<std::uint8_t>> nulls_of(std::string_view flags) {
  std::vector<std::uint8_t> nulls(flags.size());
  std::uint8_t bad = 0;
  for (std::size_t r = 0; r < flags.size(); ++r) {
    const auto f = static_cast<std::uint8_t>(flags[r]);
    bad |= static_cast<std::uint8_t>(f > 1);
    nulls[r] = f == 0 ? 1 : 0;
  }
  if (bad != 0) return std::nullopt;
  return nulls;
}

// The null bytes of an entry's flags, made in blocks straight into the
// column's array; none for a flag other than 0 or 1.
std::optional<storage::MmapOrVec<std::uint8_t>> null_array(std::string_view flags) {
  auto out = storage::MmapOrVec<std::uint8_t>::with_capacity(flags.size());
  if (!out.ok()) return std::nullopt;
  constexpr std::size_t kBlock = 4096;
  std::array<std::uint8_t, kBlock> block;
  std::uint8_t bad = 0;
  for (std::size_t at = 0; at < flags.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, flags.size() - at);
    for (std::size_t i = 0; i < n; ++i) {
      const auto f = static_cast<std::uint8_t>(flags[at + i]);
      bad |= static_cast<std::uint8_t>(f > 1);
      block[i] = f == 0 ? 1 : 0;
    }
    if (!out->extend(std::span<const std::uint8_t>(block.data(), n)).ok()) return std::nullopt;
  }
  if (bad != 0) return std::nullopt;
  return std::move(out).value();
}

// The column of an entry whose values are already in their array.
template <class Col>
std::optional<TypedColumn> fixed_column_of(storage::MmapOrVec<typename Col::Element> data, std::string_view flags,
                                           std::uint32_t rows) {
  using E = typename Col::Element;
  if (data.len() != rows || flags.size() != rows) return std::nullopt;
  auto null_bytes = null_array(flags);
  if (!null_bytes) return std::nullopt;
  const std::span<const std::uint8_t> nulls = null_bytes->view();
  for (std::uint32_t r = 0; r < rows; ++r) {
    // A row without a value holds element 0; a boolean is 0 or 1.
    if (nulls[r] != 0) {
      (void)data.set(r, E{});
    } else if constexpr (std::is_same_v<E, std::uint8_t>) {
      if (data.at(r) > 1) (void)data.set(r, 1);
    }
  }
  Col col;
  col.data = std::move(data);
  col.nulls = std::move(*null_bytes);
  return TypedColumn{std::move(col)};
}

template <class Col>
std::optional<TypedColumn> fixed_column(const void* values, std::size_t value_bytes, std::string_view flags,
                                        std::uint32_t rows) {
  using E = typename Col::Element;
  if (value_bytes != std::size_t{rows} * sizeof(E) || flags.size() != rows) return std::nullopt;
  auto data = storage::MmapOrVec<E>::from_bytes(values, rows);
  if (!data.ok()) return std::nullopt;
  return fixed_column_of<Col>(std::move(data).value(), flags, rows);
}

template <class Col>
std::optional<TypedColumn> fixed_column(std::string_view data, std::uint32_t rows) {
  using E = typename Col::Element;
  if (data.size() != std::size_t{rows} * (sizeof(E) + 1)) return std::nullopt;
  const std::size_t value_bytes = std::size_t{rows} * sizeof(E);
  return fixed_column<Col>(data.data(), value_bytes, data.substr(value_bytes), rows);
}

// Decoded block by block into the column's array, without a whole copy of
// the values on the side.
std::optional<TypedColumn> delta_column(std::string_view data, std::uint32_t rows) {
  auto values = storage::MmapOrVec<std::int64_t>::with_capacity(rows);
  if (!values.ok()) return std::nullopt;
  std::size_t flags_at = 0;
  if (read_int64_deltas(
          data, rows, [&](std::span<const std::int64_t> block) { return values->extend(block).ok(); }, flags_at))
    return std::nullopt;
  return fixed_column_of<storage::Int64Column>(std::move(values).value(), data.substr(flags_at), rows);
}

std::optional<TypedColumn> string_column(std::string_view data, std::uint32_t rows) {
  const std::uint64_t head = (std::uint64_t{rows} + 1) * 8;
  if (data.size() < head) return std::nullopt;
  auto offs = storage::MmapOrVec<std::uint64_t>::from_bytes(data.data(), std::uint64_t{rows} + 1);
  if (!offs.ok()) return std::nullopt;
  const std::span<const std::uint64_t> offsets = offs->view();
  const std::uint64_t text = offsets[rows];
  if (text > data.size() - head || data.size() - head - text != rows) return std::nullopt;
  const std::string_view texts = data.substr(head, text);
  auto null_bytes = null_array(data.substr(head + text));
  if (!null_bytes || offsets[0] != 0) return std::nullopt;
  const std::span<const std::uint8_t> nulls = null_bytes->view();
  // The rows' texts lie back to back and cover the whole text, so they are
  // all valid UTF-8 exactly when the whole text is and no row with a value
  // starts or ends inside a character.
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint64_t a = offsets[r], b = offsets[r + 1];
    if (a > b || b > text) return std::nullopt;
    if (nulls[r] != 0 && a != b) return std::nullopt;
  }
  if (!storage::utf8_valid(texts)) return std::nullopt;
  for (std::uint32_t r = 0; r < rows; ++r) {
    if (nulls[r] != 0) continue;
    if (!storage::utf8_is_char_boundary(texts, offsets[r]) || !storage::utf8_is_char_boundary(texts, offsets[r + 1]))
      return std::nullopt;
  }
  storage::StringColumn col;
  if (!col.bytes.reserve(texts.size()).ok() || !col.bytes.append(texts).ok()) return std::nullopt;
  col.offsets = std::move(offs).value();
  col.nulls = std::move(*null_bytes);
  return TypedColumn{std::move(col)};
}

// --- Entries whose large arrays are spilled ---

// The null bytes of an entry's flags: spilled ("null") when they are many,
// else on the heap. REQUIRES: every flag is 0 or 1.
Result<storage::MmapOrVec<std::uint8_t>> nulls_placed(std::string_view flags, const std::string& dir) {
  if (!storage::spills(flags.size(), dir)) {
    auto nulls = nulls_of(flags);
    TESSEL_CHECK(nulls.has_value(), "the flags were checked");
    return storage::MmapOrVec<std::uint8_t>::from_values(*nulls);
  }
  auto spilled = TESSEL_TRY(storage::spill_array<std::uint8_t>(
      dir, "null", flags.size(), [&](std::uint8_t* out, std::uint64_t first, std::size_t n) {
        const char* present = flags.data() + first;
        for (std::size_t i = 0; i < n; ++i) out[i] = present[i] == 0 ? 1 : 0;
        return true;
      }));
  TESSEL_CHECK(spilled.has_value(), "null bytes are never refused");
  return std::move(*spilled);
}

// Whether every flag is 0 or 1 (without an early exit: a loop the compiler
// vectorizes).
bool flags_clean(std::string_view flags) {
  std::uint8_t largest = 0;
  for (char f : flags) largest = std::max(largest, static_cast<std::uint8_t>(f));
  return largest <= 1;
}

// The values of a fixed-width entry, as the heap reader leaves them: 0 in a
// row without a value, a boolean 0 or 1.
template <class E>
void clean_values(E* out, std::uint64_t first, std::size_t n, const char* flags) {
  for (std::size_t i = 0; i < n; ++i) {
    if (flags[first + i] == 0)
      out[i] = E{};
    else if constexpr (std::is_same_v<E, std::uint8_t>)
      out[i] = out[i] != 0 ? 1 : 0;
  }
}

template <class Col>
Result<std::optional<TypedColumn>> fixed_column_spilled(std::string_view data, std::uint32_t rows,
                                                        const std::string& dir, std::string_view suffix) {
  using E = typename Col::Element;
  const std::size_t value_bytes = std::size_t{rows} * sizeof(E);
  if (data.size() != std::size_t{rows} * (sizeof(E) + 1)) return std::optional<TypedColumn>();
  if (!storage::spills(value_bytes, dir) && !storage::spills(rows, dir)) return std::optional<TypedColumn>();
  const std::string_view flags = data.substr(value_bytes);
  if (!flags_clean(flags)) return std::optional<TypedColumn>();
  Col col;
  if (storage::spills(value_bytes, dir)) {
    auto values =
        TESSEL_TRY(storage::spill_array<E>(dir, suffix, rows, [&](E* out, std::uint64_t first, std::size_t n) {
          std::memcpy(out, data.data() + first * sizeof(E), n * sizeof(E));
          clean_values(out, first, n, flags.data());
          return true;
        }));
    TESSEL_CHECK(values.has_value(), "fixed-width values are never refused");
    col.data = std::move(*values);
  } else {
    std::vector<E> values(rows);
    if (rows > 0) std::memcpy(values.data(), data.data(), value_bytes);
    clean_values(values.data(), 0, rows, flags.data());
    col.data = TESSEL_TRY(storage::MmapOrVec<E>::from_values(values));
  }
  col.nulls = TESSEL_TRY(nulls_placed(flags, dir));
  return std::optional<TypedColumn>(TypedColumn{std::move(col)});
}

// The deltas decoded as read_int64_deltas decodes them, a chunk at a time,
// into a spill file ("i64"); none, leaving no file, for an entry that does
// not read cleanly.
Result<std::optional<TypedColumn>> delta_column_spilled(std::string_view data, std::uint32_t rows,
                                                        const std::string& dir) {
  if (!storage::spills(std::uint64_t{rows} * 8, dir) || data.size() < rows) return std::optional<TypedColumn>();
  const std::size_t flags_at = data.size() - rows;
  const std::string_view flags = data.substr(flags_at);
  if (!flags_clean(flags)) return std::optional<TypedColumn>();
  std::size_t pos = 0;
  std::uint64_t running = 0;
  auto values = TESSEL_TRY(
      storage::spill_array<std::int64_t>(dir, "i64", rows, [&](std::int64_t* out, std::uint64_t first, std::size_t n) {
        // Locals, not the captured state: the stores into `out` could
        // otherwise alias it and force a reload per value.
        const char* bytes = data.data();
        const char* present = flags.data() + first;
        std::size_t at = pos;
        std::uint64_t sum = running;
        for (std::size_t i = 0; i < n; ++i) {
          std::uint64_t z = 0;
          for (int shift = 0;; shift += 7) {
            if (at >= flags_at) return false;
            const auto byte = static_cast<std::uint8_t>(bytes[at++]);
            if (shift == 63 && byte > 1) return false;
            z |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) break;
            if (shift == 63) return false;
          }
          sum += (z >> 1) ^ (~(z & 1) + 1);
          out[i] = present[i] == 0 ? 0 : static_cast<std::int64_t>(sum);
        }
        pos = at;
        running = sum;
        return true;
      }));
  if (!values) return std::optional<TypedColumn>();
  if (pos != flags_at) {
    const std::string path = values->path();
    values.reset();
    (void)platform::file_system().unlink(path);
    return std::optional<TypedColumn>();
  }
  storage::Int64Column col;
  col.data = std::move(*values);
  col.nulls = TESSEL_TRY(nulls_placed(flags, dir));
  return std::optional<TypedColumn>(TypedColumn{std::move(col)});
}

// A string entry checked as string_column checks it; its offsets ("off"),
// text ("str") and null bytes each spilled when large.
Result<std::optional<TypedColumn>> string_column_spilled(std::string_view data, std::uint32_t rows,
                                                         const std::string& dir) {
  const std::uint64_t head = (std::uint64_t{rows} + 1) * 8;
  if (data.size() < head) return std::optional<TypedColumn>();
  std::uint64_t text = 0;
  std::memcpy(&text, data.data() + rows * std::size_t{8}, 8);
  if (text > data.size() - head || data.size() - head - text != rows) return std::optional<TypedColumn>();
  if (!storage::spills(head, dir) && !storage::spills(text, dir) && !storage::spills(rows, dir))
    return std::optional<TypedColumn>();
  const std::string_view texts = data.substr(head, text);
  const std::string_view flags = data.substr(head + text);
  if (!flags_clean(flags)) return std::optional<TypedColumn>();
  auto offset_at = [&](std::uint64_t r) {
    std::uint64_t v = 0;
    std::memcpy(&v, data.data() + r * 8, 8);
    return v;
  };
  if (offset_at(0) != 0) return std::optional<TypedColumn>();
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint64_t a = offset_at(r), b = offset_at(r + 1);
    if (a > b || b > text) return std::optional<TypedColumn>();
    if (flags[r] == 0 && a != b) return std::optional<TypedColumn>();
  }
  if (!storage::utf8_valid(texts)) return std::optional<TypedColumn>();
  for (std::uint32_t r = 0; r < rows; ++r) {
    if (flags[r] == 0) continue;
    if (!storage::utf8_is_char_boundary(texts, offset_at(r)) ||
        !storage::utf8_is_char_boundary(texts, offset_at(r + 1)))
      return std::optional<TypedColumn>();
  }
  storage::StringColumn col;
  if (storage::spills(head, dir)) {
    auto offsets = TESSEL_TRY(storage::spill_array<std::uint64_t>(
        dir, "off", std::uint64_t{rows} + 1, [&](std::uint64_t* out, std::uint64_t first, std::size_t n) {
          std::memcpy(out, data.data() + first * 8, n * 8);
          return true;
        }));
    TESSEL_CHECK(offsets.has_value(), "offsets are never refused");
    col.offsets = std::move(*offsets);
  } else {
    col.offsets = TESSEL_TRY(storage::MmapOrVec<std::uint64_t>::from_bytes(data.data(), std::uint64_t{rows} + 1));
  }
  if (storage::spills(text, dir))
    col.bytes = TESSEL_TRY(storage::spill_text(dir, texts));
  else
    TESSEL_TRY(col.bytes.append(texts));
  col.nulls = TESSEL_TRY(nulls_placed(flags, dir));
  return std::optional<TypedColumn>(TypedColumn{std::move(col)});
}

}  // namespace

Result<std::optional<TypedColumn>> column_from_entry_spilled(std::string_view word, std::string_view data,
                                                             std::uint32_t rows, const std::string& dir) {
  using namespace storage;
  if (dir.empty()) return std::optional<TypedColumn>();
  if (word == "int64") return fixed_column_spilled<Int64Column>(data, rows, dir, "i64");
  if (word == "int64d") return delta_column_spilled(data, rows, dir);
  if (word == "float64") return fixed_column_spilled<Float64Column>(data, rows, dir, "f64");
  if (word == "uniqueid") return fixed_column_spilled<UniqueIdColumn>(data, rows, dir, "u32");
  if (word == "date" || word == "datetime") return fixed_column_spilled<DateColumn>(data, rows, dir, "i32");
  if (word == "bool" || word == "boolean") return fixed_column_spilled<BoolColumn>(data, rows, dir, "bool");
  if (word == "string") return string_column_spilled(data, rows, dir);
  return std::optional<TypedColumn>();
}

std::size_t BufferedEntry::size() const {
  std::size_t n = 0;
  for (const EntryPiece& piece : pieces) n += std::visit([](const auto& p) { return p.size(); }, piece);
  return n;
}

std::string BufferedEntry::bytes() const {
  std::string out;
  out.reserve(size());
  for (const EntryPiece& piece : pieces) std::visit([&](const auto& p) { out.append(p); }, piece);
  return out;
}

std::optional<BufferedEntry> entry_from_column(const TypedColumn& col, std::uint32_t rows) {
  using namespace storage;
  switch (col.type()) {
    case ColumnType::Int64: return fixed_entry(std::get<Int64Column>(col.data), rows, "int64");
    case ColumnType::Float64: return fixed_entry(std::get<Float64Column>(col.data), rows, "float64");
    case ColumnType::UniqueId: return fixed_entry(std::get<UniqueIdColumn>(col.data), rows, "uniqueid");
    case ColumnType::Bool: return fixed_entry(std::get<BoolColumn>(col.data), rows, "bool");
    case ColumnType::Date: return fixed_entry(std::get<DateColumn>(col.data), rows, "date");
    case ColumnType::String: return string_entry(std::get<StringColumn>(col.data), rows);
    case ColumnType::Mixed: return mixed_entry(std::get<MixedColumn>(col.data), rows, {}, false);
    case ColumnType::Timestamp: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<BufferedEntry> entry_from_column_rows(const TypedColumn& col, std::uint32_t row_count,
                                                    std::span<const std::uint32_t> rows) {
  using namespace storage;
  switch (col.type()) {
    case ColumnType::Int64: return fixed_entry_rows(std::get<Int64Column>(col.data), row_count, rows, "int64");
    case ColumnType::Float64: return fixed_entry_rows(std::get<Float64Column>(col.data), row_count, rows, "float64");
    case ColumnType::UniqueId: return fixed_entry_rows(std::get<UniqueIdColumn>(col.data), row_count, rows, "uniqueid");
    case ColumnType::Bool: return fixed_entry_rows(std::get<BoolColumn>(col.data), row_count, rows, "bool");
    case ColumnType::Date: return fixed_entry_rows(std::get<DateColumn>(col.data), row_count, rows, "date");
    case ColumnType::String: return string_entry_rows(std::get<StringColumn>(col.data), row_count, rows);
    case ColumnType::Mixed: return mixed_entry(std::get<MixedColumn>(col.data), row_count, rows, true);
    case ColumnType::Timestamp: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<TypedColumn> column_from_entry(std::string_view word, std::string_view data, std::uint32_t rows) {
  using namespace storage;
  if (word == "int64") return fixed_column<Int64Column>(data, rows);
  if (word == "int64d") return delta_column(data, rows);
  if (word == "float64") return fixed_column<Float64Column>(data, rows);
  if (word == "uniqueid") return fixed_column<UniqueIdColumn>(data, rows);
  if (word == "date" || word == "datetime") return fixed_column<DateColumn>(data, rows);
  if (word == "bool" || word == "boolean") return fixed_column<BoolColumn>(data, rows);
  if (word == "string") return string_column(data, rows);
  return std::nullopt;
}

}  // namespace tessel::graph_file
