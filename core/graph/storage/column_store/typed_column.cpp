/*
 * Keeps one column of values in parallel arrays that live on the heap or in mapped files.
 * Fixed-width types hold an element and a null byte per row, strings hold offsets, bytes, null
 * bytes and a map of replacement texts, and mixed columns hold whole values. Writes to fixed
 * columns pass through encode and reads through decode; a value the type can't hold is refused
 * with false, after which a caller can build a wider column with typed_column_push_promoting.
 * Since a row spans several arrays, typed_column_push and typed_column_push_values cut them back
 * to their old lengths when an append fails partway.
 */
#include "graph/storage/column_store/typed_column.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "datatypes/text_util.h"
#include "platform/file_system.h"

namespace tessel::storage {
namespace {

constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;

// True for the columns made of one data array and one null array, the only shape encode and decode
// handle. The visitors below test it because std::visit must compile for each alternative,
// including those already handled by an earlier branch.
template <class Col>
constexpr bool kIsFixed = !std::is_same_v<Col, StringColumn> && !std::is_same_v<Col, MixedColumn>;

// The element a fixed column stores for a value, or none when the column
// refuses it. Null gives element 0 with null byte 1.
template <class Col>
std::optional<std::pair<typename Col::Element, std::uint8_t>> encode(const Value& v) {
  using E = typename Col::Element;
  // Null is accepted whatever the column type, so a refusal from the checks below always concerns
  // a real value.
  if (v.is_null()) return std::pair{E{}, std::uint8_t{1}};
  const auto& d = v.data();
  if constexpr (Col::kType == ColumnType::Int64) {
    if (auto* u = std::get_if<UniqueId>(&d)) return std::pair{static_cast<E>(u->value), std::uint8_t{0}};
    if (auto* i = v.as_int()) return std::pair{*i, std::uint8_t{0}};
  } else if constexpr (Col::kType == ColumnType::Float64) {
    if (auto* u = std::get_if<UniqueId>(&d)) return std::pair{static_cast<double>(u->value), std::uint8_t{0}};
    // An integer enters a float column only when no digit is lost. Refusing the others lets the
    // caller promote the column instead of silently rounding the number.
    if (auto* i = v.as_int(); i && int64_exact_in_float(*i)) return std::pair{static_cast<double>(*i), std::uint8_t{0}};
    if (auto* f = v.as_float()) return std::pair{*f, std::uint8_t{0}};
  } else if constexpr (Col::kType == ColumnType::UniqueId) {
    if (auto* u = std::get_if<UniqueId>(&d)) return std::pair{u->value, std::uint8_t{0}};
  } else if constexpr (Col::kType == ColumnType::Bool) {
    if (auto* b = v.as_bool()) return std::pair{static_cast<E>(*b ? 1 : 0), std::uint8_t{0}};
  } else if constexpr (Col::kType == ColumnType::Date) {
    if (auto* dt = std::get_if<Date>(&d)) return std::pair{dt->days, std::uint8_t{0}};
  } else if constexpr (Col::kType == ColumnType::Timestamp) {
    if (auto* ts = std::get_if<Timestamp>(&d)) {
      // A timestamp that doesn't fit a whole count of microseconds falls through to the refusal at
      // the end, not to a rounded value.
      if (auto us = timestamp_to_micros_exact(*ts)) return std::pair{*us, std::uint8_t{0}};
    }
  }
  return std::nullopt;
}

// Turns a stored element back into a value. The null byte must be checked first, because the 0
// kept for a null row would decode as a real 0, false or day 0. The column's type decides the
// result: an id that encode put into an Int64 column comes back as a plain integer.
template <class Col>
std::optional<Value> decode(typename Col::Element e) {
  if constexpr (Col::kType == ColumnType::Int64) {
    return Value(e);
  } else if constexpr (Col::kType == ColumnType::Float64) {
    return Value(e);
  } else if constexpr (Col::kType == ColumnType::UniqueId) {
    return Value(UniqueId{e});
  } else if constexpr (Col::kType == ColumnType::Bool) {
    return Value(e != 0);
  } else if constexpr (Col::kType == ColumnType::Date) {
    return Value(Date{e});
  } else {
    auto ts = micros_to_timestamp(e);
    if (!ts) return std::nullopt;
    return Value(*ts);
  }
}

// A row past the end counts as null, so callers need no separate range check on the null bytes.
// Any non-zero flag means null.
bool is_null_row(const MmapOrVec<std::uint8_t>& nulls, std::uint64_t row) {
  return row >= nulls.len() || nulls.at(row) != 0;
}

template <class E>
Result<MmapOrVec<E>> heap_copy(const MmapOrVec<E>& a, std::uint64_t room) {
  return a.to_heap(room);
}

// Moves one heap part into a new file in dir; a name already taken (an
// older spill of a replaced column may still be mapped by a snapshot) is
// never truncated: the next free "{stem}~{n}{ext}" is used instead.
template <class A>
Result<void> spill_part(A& part, const std::string& dir, std::string_view stem, std::string_view ext) {
  // A mapped part already has its file. Skipping it also lets a spill that failed halfway be run
  // again without moving the finished parts twice.
  if (part.is_mapped()) return ok();
  // Tries "age.i64", then "age~1.i64", "age~2.i64" and so on. The attempt to create the file is
  // itself the test for a taken name, so there is no gap between looking and creating.
  for (int gen = 0;; ++gen) {
    std::string name = gen == 0 ? fmt::format("{}{}", stem, ext) : fmt::format("{}~{}{}", stem, gen, ext);
    std::string path = platform::path_join(dir, name);
    auto r = part.spill_to_new_file(path);
    if (r.ok()) return ok();
    auto* io = r.error().template as<GraphError::FileIo>();
    // Only a taken name leads to another try; a different failure is returned at once. The cap
    // keeps a crowded directory from looping without end: after the name with ~1000 the last error
    // is returned.
    if (io == nullptr || io->error.kind != IoErrorKind::AlreadyExists || gen >= 1000) return r;
  }
}

}  // namespace

// The lowercase word for a column type. The views point at string literals, so they stay valid for
// the whole run.
std::string_view column_type_word(ColumnType type) {
  switch (type) {
    case ColumnType::Int64: return "int64";
    case ColumnType::Float64: return "float64";
    case ColumnType::UniqueId: return "uniqueid";
    case ColumnType::Bool: return "bool";
    case ColumnType::Date: return "date";
    case ColumnType::Timestamp: return "timestamp";
    case ColumnType::String: return "string";
    case ColumnType::Mixed: return "mixed";
  }
  return "mixed";
}

namespace {
// Changes A to Z only, whatever the locale; other bytes, such as those of UTF-8 letters, pass
// through as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

// Maps a type name in any letter case to its column word, so "DateTime" gives "date". Unlike
// column_type_of_name it has no fallback: "mixed", "unknown" and unlisted names give none, which
// lets a caller tell a typed name from the rest.
std::optional<std::string_view> column_type_word(std::string_view type_name) {
  std::string n = ascii_lower(type_name);
  if (n == "int64") return "int64";
  if (n == "float64") return "float64";
  if (n == "uniqueid") return "uniqueid";
  if (n == "bool" || n == "boolean") return "bool";
  if (n == "date" || n == "datetime") return "date";
  if (n == "timestamp") return "timestamp";
  if (n == "string") return "string";
  return std::nullopt;
}

// Chooses the column for a type name. "unknown" starts as a string column, while an unlisted name
// gets a mixed column, which takes any value. Aliases must be kept in step with the overload of
// column_type_word that takes a name.
ColumnType column_type_of_name(std::string_view type_name) {
  std::string n = ascii_lower(type_name);
  if (n == "int64") return ColumnType::Int64;
  if (n == "float64") return ColumnType::Float64;
  if (n == "uniqueid") return ColumnType::UniqueId;
  if (n == "bool" || n == "boolean") return ColumnType::Bool;
  if (n == "date" || n == "datetime") return ColumnType::Date;
  if (n == "timestamp") return ColumnType::Timestamp;
  if (n == "string" || n == "unknown") return ColumnType::String;
  return ColumnType::Mixed;
}

// Gives the count of microseconds since day 0, or none if the conversion would lose anything. Day
// -1 at 86399 s and 999,999,000 ns gives (-86,400 + 86,399) * 1,000,000 + 999,999 = -1. A
// nanosecond part of 1,500 is refused because 500 ns would be dropped.
std::optional<std::int64_t> timestamp_to_micros_exact(const Timestamp& ts) {
  if (ts.nanos >= 1'000'000'000u || ts.nanos % 1000 != 0) return std::nullopt;
  // Counted wide, so a negative day whose time of day brings it back into
  // range (the earliest stored instants) is not refused on the way.
  const __int128 us = (static_cast<__int128>(ts.date.days) * 86'400 + ts.seconds) * 1'000'000 + ts.nanos / 1000;
  if (us < std::numeric_limits<std::int64_t>::min() || us > std::numeric_limits<std::int64_t>::max())
    return std::nullopt;
  return static_cast<std::int64_t>(us);
}

std::optional<Timestamp> micros_to_timestamp(std::int64_t micros) {
  std::int64_t days = micros / kMicrosPerDay;
  // Division rounds toward zero, but a day must start at or before its instant. For -1 the
  // quotient is 0 with a negative remainder, so the day becomes -1 and the time of day
  // 86,399,999,999 microseconds: 86399 s and 999,999,000 ns.
  if (micros % kMicrosPerDay < 0) --days;
  std::int64_t rem = micros - days * kMicrosPerDay;
  if (days < INT32_MIN || days > INT32_MAX) return std::nullopt;
  Timestamp ts;
  ts.date = Date{static_cast<std::int32_t>(days)};
  ts.seconds = static_cast<std::uint32_t>(rem / 1'000'000);
  ts.nanos = static_cast<std::uint32_t>((rem % 1'000'000) * 1000);
  return ts;
}

bool int64_exact_in_float(std::int64_t x) {
  double f = static_cast<double>(x);
  // The largest int64 rounds up to 2^63 as a double, and casting that back would be undefined, so
  // it is refused first. The round trip then finds lost digits: 9007199254740993 comes back as
  // 9007199254740992 and is not exact.
  if (!(f < 9223372036854775808.0)) return false;
  // f >= -2^63 always holds here, so the conversion back is defined.
  return static_cast<std::int64_t>(f) == x;
}

// The null bytes define the row count, since a string column normally holds one offset more than
// it has rows. Code that grows or cuts a column must therefore keep the null bytes in step with
// the other arrays.
std::uint64_t TypedColumn::rows() const {
  return std::visit(Overloaded{[](const MixedColumn& c) -> std::uint64_t { return c.values.size(); },
                               [](const auto& c) -> std::uint64_t { return c.nulls.len(); }},
                    data);
}

TypedColumn typed_column_new(ColumnType type) {
  switch (type) {
    case ColumnType::Int64: return {Int64Column{}};
    case ColumnType::Float64: return {Float64Column{}};
    case ColumnType::UniqueId: return {UniqueIdColumn{}};
    case ColumnType::Bool: return {BoolColumn{}};
    case ColumnType::Date: return {DateColumn{}};
    case ColumnType::Timestamp: return {TimestampColumn{}};
    // The leading 0 lets row r run from offset r to offset r + 1 with no special case for the
    // first row.
    case ColumnType::String: {
      StringColumn s;
      (void)s.offsets.push(0);  // a heap push of one element; reads cope with a missing leading 0
      return {std::move(s)};
    }
    case ColumnType::Mixed: return {MixedColumn{}};
  }
  return {MixedColumn{}};
}

TypedColumn typed_column_new(std::string_view type_name) { return typed_column_new(column_type_of_name(type_name)); }

namespace {
// Finds a row's text in three steps: null byte, replacement text, then offsets. The view points
// into the column, so it holds only until the column changes.
std::optional<std::string_view> string_row(const StringColumn& c, std::uint64_t row) {
  if (is_null_row(c.nulls, row)) return std::nullopt;
  if (!c.overrides.empty()) {
    // A replacement must win over the offsets, because those still describe the text it replaced.
    if (auto it = c.overrides.find(static_cast<std::uint32_t>(row)); it != c.overrides.end()) return it->second;
  }
  if (row + 1 >= c.offsets.len()) return std::nullopt;
  std::uint64_t start = c.offsets.at(row), end = c.offsets.at(row + 1);
  std::string_view bytes = c.bytes.view();
  // Offsets that run backwards or past the bytes make the row absent, so a damaged array can't
  // lead to a read outside the text.
  if (start > end || end > bytes.size()) return std::nullopt;
  return bytes.substr(start, end - start);
}
}  // namespace

// Returns an owned copy of the cell. A stored null and a row past the end both give none, so
// callers can't tell them apart here.
std::optional<Value> typed_column_get(const TypedColumn& col, std::uint32_t row) {
  return std::visit(Overloaded{[&](const MixedColumn& c) -> std::optional<Value> {
                                 if (row >= c.values.size() || c.values[row].is_null()) return std::nullopt;
                                 return c.values[row];
                               },
                               [&](const StringColumn& c) -> std::optional<Value> {
                                 auto s = string_row(c, row);
                                 if (!s) return std::nullopt;
                                 return Value(std::string(*s));
                               },
                               [&](const auto& c) -> std::optional<Value> {
                                 using Col = std::decay_t<decltype(c)>;
                                 // Both arrays are checked, because the null bytes and the data
                                 // have separate lengths and either could be the shorter.
                                 if (is_null_row(c.nulls, row) || row >= c.data.len()) return std::nullopt;
                                 return decode<Col>(c.data.at(row));
                               }},
                    col.data);
}

// Reads text without the copy typed_column_get makes, and keeps "no value" apart from "a value
// that isn't text". A borrowed answer points into the column and ends with its next change.
StrAt typed_column_str_at(const TypedColumn& col, std::uint32_t row) {
  if (auto* s = std::get_if<StringColumn>(&col.data)) {
    auto t = string_row(*s, row);
    return t ? StrAt::borrowed(*t) : StrAt::absent();
  }
  if (auto* m = std::get_if<MixedColumn>(&col.data)) {
    if (row >= m->values.size() || m->values[row].is_null()) return StrAt::absent();
    if (auto* str = m->values[row].as_string()) return StrAt::borrowed(*str);
    return StrAt::not_string();
  }
  // A fixed-width column never holds text, so the null byte alone decides between the two
  // remaining answers.
  return typed_column_has(col, row) ? StrAt::not_string() : StrAt::absent();
}

namespace {
// The index is checked before the address is formed, so a row past the end asks for nothing. The
// raw view is in bytes, hence the element size in the sum.
template <class E>
void prefetch_element(const MmapOrVec<E>& a, std::uint64_t i) {
  if (i < a.len()) __builtin_prefetch(a.raw().data() + i * sizeof(E));
}
}  // namespace

// Fills out with the addresses a read of the row touches first and returns how many are set.
// Arrays that don't reach the row are left out, so the count can be 0, 1 or 2 and entries beyond
// it must not be read. For strings the places are the null byte and the row's starting offset, not
// the text.
std::size_t typed_column_row_places(const TypedColumn& col, std::uint64_t row, std::array<RowPlace, 2>& out) {
  std::size_t n = 0;
  auto place = [&]<class E>(const MmapOrVec<E>& a) {
    if (row < a.len()) out[n++] = RowPlace{a.raw().data() + row * sizeof(E), sizeof(E)};
  };
  std::visit(Overloaded{[&](const MixedColumn& c) {
                          if (row < c.values.size()) out[n++] = RowPlace{&c.values[row], sizeof(Value)};
                        },
                        [&](const StringColumn& c) {
                          place(c.nulls);
                          place(c.offsets);
                        },
                        [&](const auto& c) {
                          place(c.nulls);
                          place(c.data);
                        }},
             col.data);
  return n;
}

void typed_column_prefetch(const TypedColumn& col, std::uint64_t row, bool text_too) {
  if (const auto* c = std::get_if<StringColumn>(&col.data); c != nullptr && text_too) {
    // The offsets are read now: the bytes they point to are asked for.
    prefetch_element(c->nulls, row);
    if (row + 1 >= c->offsets.len()) return;
    const std::uint64_t start = c->offsets.at(row);
    // An empty text at the very end starts where the bytes stop, so there is nothing to fetch.
    if (start < c->bytes.view().size()) __builtin_prefetch(c->bytes.view().data() + start);
    return;
  }
  std::array<RowPlace, 2> places;
  const std::size_t n = typed_column_row_places(col, row, places);
  for (std::size_t i = 0; i < n; ++i) __builtin_prefetch(places[i].at);
}

// For columns other than mixed, the null byte alone gives the answer. It doesn't check that data
// or offsets reach the row, which typed_column_get does.
bool typed_column_has(const TypedColumn& col, std::uint64_t row) {
  return std::visit(Overloaded{[&](const MixedColumn& c) { return row < c.values.size() && !c.values[row].is_null(); },
                               [&](const auto& c) { return !is_null_row(c.nulls, row); }},
                    col.data);
}

// True when each of the first rows rows holds a value. Zero rows give true, and asking for more
// rows than the column has gives false.
bool typed_column_has_rows_below(const TypedColumn& col, std::uint64_t rows) {
  return std::visit(Overloaded{[&](const MixedColumn& c) {
                                 return rows <= c.values.size() &&
                                        std::none_of(c.values.begin(),
                                                     c.values.begin() + static_cast<std::ptrdiff_t>(rows),
                                                     [](const Value& v) { return v.is_null(); });
                               },
                               [&](const auto& c) {
                                 if (rows > c.nulls.len()) return false;
                                 const std::span<const std::uint8_t> flags = c.nulls.view().first(rows);
                                 // Eight flags a step; any set flag is a row without a value.
                                 std::uint64_t seen = 0;
                                 std::size_t i = 0;
                                 for (; i + 8 <= flags.size(); i += 8) {
                                   std::uint64_t word = 0;
                                   // Copied with memcpy because the flags needn't be aligned for a
                                   // 64-bit read. Byte order doesn't matter, since the word is
                                   // only tested for being zero.
                                   std::memcpy(&word, flags.data() + i, 8);
                                   seen |= word;
                                 }
                                 // Takes the flags left after the last full step: 13 flags make
                                 // one word and five single bytes.
                                 for (; i < flags.size(); ++i) seen |= flags[i];
                                 return seen == 0;
                               }},
                    col.data);
}

// Answers whether the type can hold the value, without writing. Fixed columns use the same encode
// as set and push, so the answers agree; neither a row's range nor the success of a later write is
// covered.
bool typed_column_accepts(const TypedColumn& col, const Value& value) {
  return std::visit(Overloaded{[&](const MixedColumn&) { return true; },
                               [&](const StringColumn&) { return value.is_null() || value.as_string() != nullptr; },
                               [&](const auto& c) {
                                 using Col = std::decay_t<decltype(c)>;
                                 return encode<Col>(value).has_value();
                               }},
                    col.data);
}

// Replaces the value of an existing row and never adds one. False means the row is out of range or
// the type refuses the value, and the column is then unchanged.
bool typed_column_set(TypedColumn& col, std::uint32_t row, const Value& value) {
  return std::visit(Overloaded{[&](MixedColumn& c) {
                                 if (row >= c.values.size()) return false;
                                 c.values[row] = value;
                                 return true;
                               },
                               [&](StringColumn& c) {
                                 if (row >= c.nulls.len()) return false;
                                 if (value.is_null()) {
                                   // Drops the replacement text along with the value. The old
                                   // bytes stay in place, hidden by the null byte.
                                   c.overrides.erase(row);
                                   (void)c.nulls.set(row, 1);
                                   return true;
                                 }
                                 const std::string* text = value.as_string();
                                 if (text == nullptr) return false;
                                 // A row that already has a replacement keeps using it, since
                                 // reads look there before the bytes.
                                 if (auto it = c.overrides.find(row); it != c.overrides.end()) {
                                   it->second = *text;
                                 } else {
                                   bool written = false;
                                   // Bytes are overwritten only when the new text has the same
                                   // length as the old, so "abc" can become "xyz" in place. A
                                   // longer or shorter text would shift the offsets of all later
                                   // rows. A null row goes to the map as well, even if its old
                                   // bytes would fit.
                                   if (c.nulls.at(row) == 0 && row + 1 < c.offsets.len()) {
                                     std::uint64_t start = c.offsets.at(row), end = c.offsets.at(row + 1);
                                     // The order is tested before the subtraction, which would
                                     // wrap around for unsigned offsets that run backwards.
                                     if (end >= start && end - start == text->size())
                                       written = c.bytes.overwrite(start, *text);
                                   }
                                   // Keeps the text beside the arrays, keyed by row, at the cost
                                   // of a map lookup on reads.
                                   if (!written) c.overrides.insert_or_assign(row, *text);
                                 }
                                 (void)c.nulls.set(row, 0);
                                 return true;
                               },
                               [&](auto& c) {
                                 using Col = std::decay_t<decltype(c)>;
                                 if (row >= c.data.len() || row >= c.nulls.len()) return false;
                                 auto enc = encode<Col>(value);
                                 if (!enc) return false;
                                 (void)c.data.set(row, enc->first);
                                 (void)c.nulls.set(row, enc->second);
                                 return true;
                               }},
                    col.data);
}

// Appends one row, with three outcomes: true when it was added, false when the type refuses the
// value and nothing was touched, and an error when storage failed. After false the caller can
// retry with typed_column_push_promoting.
Result<bool> typed_column_push(TypedColumn& col, const Value& value) {
  if (auto* m = std::get_if<MixedColumn>(&col.data)) {
    m->values.push_back(value);
    return true;
  }
  if (auto* s = std::get_if<StringColumn>(&col.data)) {
    std::uint64_t old_offsets = s->offsets.len(), old_nulls = s->nulls.len(), old_bytes = s->bytes.len();
    // Cuts the three arrays back to their lengths before the call, because a text without its
    // offset or null byte would misplace the rows that follow.
    auto rollback = [&](GraphError e) -> Result<bool> {
      s->offsets.truncate(old_offsets);
      s->nulls.truncate(old_nulls);
      s->bytes.truncate(old_bytes);
      return e;
    };
    if (value.is_null()) {
      // A null takes no bytes, so it ends where the previous row ended. Pushing "ab", null, "c"
      // gives offsets 0, 2, 2, 3 and null bytes 0, 1, 0.
      std::uint64_t last = old_offsets == 0 ? 0 : s->offsets.at(old_offsets - 1);
      if (auto r = s->offsets.push(last); !r.ok()) return rollback(std::move(r).error());
      if (auto r = s->nulls.push(1); !r.ok()) return rollback(std::move(r).error());
      return true;
    }
    const std::string* text = value.as_string();
    if (text == nullptr) return false;
    if (auto r = s->bytes.append(*text); !r.ok()) return rollback(std::move(r).error());
    // The bytes must be appended first, because their new length is this row's end offset.
    if (auto r = s->offsets.push(s->bytes.len()); !r.ok()) return rollback(std::move(r).error());
    if (auto r = s->nulls.push(0); !r.ok()) return rollback(std::move(r).error());
    return true;
  }
  return std::visit(Overloaded{[&](auto& c) -> Result<bool> {
                      using Col = std::decay_t<decltype(c)>;
                      if constexpr (kIsFixed<Col>) {
                        auto enc = encode<Col>(value);
                        if (!enc) return false;
                        std::uint64_t old = c.data.len();
                        TESSEL_TRY(c.data.push(enc->first));
                        // An element without its null byte would pair the next push with the wrong
                        // row, so the element is taken off again.
                        if (auto r = c.nulls.push(enc->second); !r.ok()) {
                          c.data.truncate(old);
                          return std::move(r).error();
                        }
                        return true;
                      } else {
                        return GraphError::internal("unreachable column variant", TESSEL_HERE);
                      }
                    }},
                    col.data);
}

// Appends a null even where the column's own arrays can't grow. Null suits any type, so a failed
// push here means a storage error, and the rows are then rebuilt as a mixed column. The column's
// type can change, so references into it must not be kept across the call.
Result<void> typed_column_push_null(TypedColumn& col) {
  auto r = typed_column_push(col, Value::null());
  if (r.ok() && *r) return ok();
  TypedColumn mixed = TESSEL_TRY(typed_column_to_mixed(col));
  std::get<MixedColumn>(mixed.data).values.emplace_back();
  col = std::move(mixed);
  return ok();
}

// Appends many nulls with bulk writes and falls back to single pushes if those fail.
Result<void> typed_column_push_nulls(TypedColumn& col, std::uint64_t count) {
  if (count == 0) return ok();
  if (auto* m = std::get_if<MixedColumn>(&col.data)) {
    m->values.resize(m->values.size() + count);
    return ok();
  }
  // In pieces, so a long run needs no scratch copy of its own length.
  static constexpr std::uint64_t kPiece = 1 << 16;
  auto extend_repeated = [](auto& array, auto element, std::uint64_t n) -> Result<void> {
    using E = decltype(element);
    const std::vector<E> piece(static_cast<std::size_t>(std::min(n, kPiece)), element);
    for (std::uint64_t done = 0; done < n;) {
      // The last piece may be shorter: 150,000 nulls go in as 65,536, 65,536 and 18,928.
      const std::uint64_t take = std::min<std::uint64_t>(n - done, piece.size());
      TESSEL_TRY(array.extend(std::span<const E>(piece.data(), static_cast<std::size_t>(take))));
      done += take;
    }
    return ok();
  };
  const std::uint64_t before = col.rows();
  Result<void> pushed = std::visit(Overloaded{[&](StringColumn& s) -> Result<void> {
                                                const std::uint64_t last =
                                                    s.offsets.len() == 0 ? 0 : s.offsets.at(s.offsets.len() - 1);
                                                // Each new null ends at the same offset, so one
                                                // repeated number describes the whole run.
                                                TESSEL_TRY(extend_repeated(s.offsets, last, count));
                                                return extend_repeated(s.nulls, std::uint8_t{1}, count);
                                              },
                                              [&](MixedColumn&) -> Result<void> { return ok(); },
                                              [&](auto& c) -> Result<void> {
                                                using Col = std::decay_t<decltype(c)>;
                                                TESSEL_TRY(extend_repeated(c.data, typename Col::Element{}, count));
                                                return extend_repeated(c.nulls, std::uint8_t{1}, count);
                                              }},
                                   col.data);
  if (pushed.ok()) return ok();
  // A file-backed part that cannot grow: row by row, as single pushes go.
  typed_column_truncate(col, before);
  while (col.rows() < before + count) TESSEL_TRY(typed_column_push_null(col));
  return ok();
}

// Appends all the values or none. They are first encoded into scratch arrays, so one refused value
// returns false before the column is touched, even if it is the last. An empty batch counts as
// added.
Result<bool> typed_column_push_values(TypedColumn& col, std::span<const Value> values) {
  if (values.empty()) return true;
  if (auto* m = std::get_if<MixedColumn>(&col.data)) {
    m->values.insert(m->values.end(), values.begin(), values.end());
    return true;
  }
  const std::size_t n = values.size();
  if (auto* s = std::get_if<StringColumn>(&col.data)) {
    // Offsets and null bytes as single pushes would leave them: a null
    // repeats the previous offset, a text ends where the bytes now end.
    const std::uint64_t old_offsets = s->offsets.len(), old_nulls = s->nulls.len(), old_bytes = s->bytes.len();
    std::uint64_t last = old_offsets == 0 ? 0 : s->offsets.at(old_offsets - 1);
    std::uint64_t end = old_bytes;
    std::vector<std::uint64_t> offsets(n);
    std::vector<std::uint8_t> nulls(n);
    std::string text;
    // Tracks the end offset without writing. With 5 bytes stored and a last offset of 5, the
    // values "ab", null, "c" give offsets 7, 7, 8 and null bytes 0, 1, 0.
    for (std::size_t i = 0; i < n; ++i) {
      const Value& v = values[i];
      if (v.is_null()) {
        nulls[i] = 1;
      } else {
        const std::string* t = v.as_string();
        if (t == nullptr) return false;
        text += *t;
        end += t->size();
        last = end;
      }
      offsets[i] = last;
    }
    // The lambda is called on the spot so that TESSEL_TRY leaves only the lambda on an error, and
    // the truncation below still runs.
    auto appended = [&]() -> Result<void> {
      TESSEL_TRY(s->bytes.append(text));
      TESSEL_TRY(s->offsets.extend(offsets));
      return s->nulls.extend(nulls);
    }();
    if (!appended.ok()) {
      s->offsets.truncate(old_offsets);
      s->nulls.truncate(old_nulls);
      s->bytes.truncate(old_bytes);
      return std::move(appended).error();
    }
    return true;
  }
  return std::visit(Overloaded{[&](auto& c) -> Result<bool> {
                      using Col = std::decay_t<decltype(c)>;
                      if constexpr (kIsFixed<Col>) {
                        std::vector<typename Col::Element> data(n);
                        std::vector<std::uint8_t> nulls(n);
                        for (std::size_t i = 0; i < n; ++i) {
                          auto enc = encode<Col>(values[i]);
                          // Leaving here is free of cleanup, since only the scratch arrays have
                          // been filled so far.
                          if (!enc) return false;
                          data[i] = enc->first;
                          nulls[i] = enc->second;
                        }
                        const std::uint64_t old_data = c.data.len(), old_nulls = c.nulls.len();
                        auto appended = [&]() -> Result<void> {
                          TESSEL_TRY(c.data.extend(data));
                          return c.nulls.extend(nulls);
                        }();
                        if (!appended.ok()) {
                          c.data.truncate(old_data);
                          c.nulls.truncate(old_nulls);
                          return std::move(appended).error();
                        }
                        return true;
                      } else {
                        return GraphError::internal("unreachable column variant", TESSEL_HERE);
                      }
                    }},
                    col.data);
}

// Builds a new column from the listed rows, in list order. Rows may repeat, so 2, 0, 2 gives three
// rows with row 2 twice, and a row past the end becomes null. The type stays the same and the
// source is not changed.
Result<TypedColumn> typed_column_gather(const TypedColumn& col, std::span<const std::uint32_t> rows) {
  const std::size_t n = rows.size();
  if (const auto* m = std::get_if<MixedColumn>(&col.data)) {
    MixedColumn out;
    out.values.reserve(n);
    for (std::uint32_t r : rows) out.values.push_back(r < m->values.size() ? m->values[r] : Value());
    return TypedColumn{std::move(out)};
  }
  if (const auto* s = std::get_if<StringColumn>(&col.data)) {
    // A null row repeats the previous offset; a text ends where the bytes
    // now end.
    std::vector<std::uint64_t> offsets(n + 1);
    std::vector<std::uint8_t> nulls(n);
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
      // Reading through string_row picks up replacement texts, so they become ordinary bytes and
      // the new column starts with an empty map.
      const std::optional<std::string_view> t = string_row(*s, rows[i]);
      if (t)
        text.append(*t);
      else
        nulls[i] = 1;
      offsets[i + 1] = text.size();
    }
    // Made directly and not with typed_column_new, because the offsets built above already begin
    // with 0 and a second one would shift each row.
    StringColumn out;
    TESSEL_TRY(out.bytes.append(text));
    TESSEL_TRY(out.offsets.extend(offsets));
    TESSEL_TRY(out.nulls.extend(nulls));
    return TypedColumn{std::move(out)};
  }
  return std::visit(Overloaded{[&](const auto& c) -> Result<TypedColumn> {
                      using Col = std::decay_t<decltype(c)>;
                      if constexpr (kIsFixed<Col>) {
                        // A null cell holds element 0, as a pushed null does.
                        std::vector<typename Col::Element> data(n);
                        std::vector<std::uint8_t> nulls(n);
                        for (std::size_t i = 0; i < n; ++i) {
                          const std::uint32_t r = rows[i];
                          // Uses the same test as typed_column_get, so a cell that reads as absent
                          // in the source is null in the result.
                          if (is_null_row(c.nulls, r) || r >= c.data.len()) {
                            nulls[i] = 1;
                          } else {
                            data[i] = c.data.at(r);
                          }
                        }
                        Col out;
                        TESSEL_TRY(out.data.extend(data));
                        TESSEL_TRY(out.nulls.extend(nulls));
                        return TypedColumn{std::move(out)};
                      } else {
                        return GraphError::internal("unreachable column variant", TESSEL_HERE);
                      }
                    }},
                    col.data);
}

// Makes room ahead of pushes without adding rows. Failures are ignored because nothing depends on
// the room: a later push that can't grow reports its own error. Strings need one offset more than
// rows for the leading 0.
void typed_column_reserve(TypedColumn& col, std::uint64_t rows, std::uint64_t text_bytes) {
  std::visit(Overloaded{[&](MixedColumn& c) { c.values.reserve(static_cast<std::size_t>(rows)); },
                        [&](StringColumn& c) {
                          (void)c.bytes.reserve(text_bytes);
                          (void)c.offsets.reserve(rows + 1);
                          (void)c.nulls.reserve(rows);
                        },
                        [&](auto& c) {
                          (void)c.data.reserve(rows);
                          (void)c.nulls.reserve(rows);
                        }},
             col.data);
}

// Copies each row out as a whole value, and an unreadable one as null, so row numbers stay the
// same. The room argument is a total capacity in rows, not an extra amount, and has effect only
// when it exceeds the row count.
Result<TypedColumn> typed_column_to_mixed(const TypedColumn& col, std::size_t room) {
  MixedColumn out;
  std::uint64_t n = col.rows();
  out.values.reserve(std::max(static_cast<std::size_t>(n), room));
  for (std::uint64_t r = 0; r < n; ++r) {
    auto v = typed_column_get(col, static_cast<std::uint32_t>(r));
    out.values.push_back(v ? std::move(*v) : Value::null());
  }
  return TypedColumn{std::move(out)};
}

// Turns an id column into an Int64 one when an integer arrives, which costs less than going to
// mixed. In other cases it returns an empty optional, meaning "doesn't apply", which is not an
// error.
Result<std::optional<TypedColumn>> typed_column_widen_to_int64(const TypedColumn& col, ValueTag incoming) {
  const auto* u = std::get_if<UniqueIdColumn>(&col.data);
  if (u == nullptr || incoming != ValueTag::Int64) return std::optional<TypedColumn>{};
  Int64Column out;
  auto ids = u->data.view();
  std::vector<std::int64_t> wide(ids.begin(), ids.end());
  out.data = TESSEL_TRY(MmapOrVec<std::int64_t>::from_values(wide));
  // The null bytes are copied unchanged, so a null row keeps its 0 element and stays null.
  out.nulls = TESSEL_TRY(u->nulls.to_heap());
  return std::optional<TypedColumn>{TypedColumn{std::move(out)}};
}

// Returns a new column with the value appended, for use after a plain push was refused; the source
// stays as it was. Ids 5 and null followed by integer 7 become an Int64 column with data 5, 0, 7
// and null bytes 0, 1, 0. Text after the same ids gives a mixed column.
Result<TypedColumn> typed_column_push_promoting(const TypedColumn& col, const Value& value, std::size_t room) {
  auto widened = TESSEL_TRY(typed_column_widen_to_int64(col, value.tag()));
  if (widened) {
    auto r = typed_column_push(*widened, value);
    // If the widened column still can't take the value, it is dropped and the mixed one is built
    // from the untouched source.
    if (r.ok() && *r) return std::move(*widened);
  }
  // One row more than the source has is the least room asked for, so the push below doesn't
  // reallocate.
  TypedColumn mixed = TESSEL_TRY(typed_column_to_mixed(col, std::max(room, static_cast<std::size_t>(col.rows()) + 1)));
  std::get<MixedColumn>(mixed.data).values.push_back(value);
  return mixed;
}

// Keeps the first rows rows. A count at or above the present one does nothing, so this never grows
// a column.
void typed_column_truncate(TypedColumn& col, std::uint64_t rows) {
  if (rows >= col.rows()) return;
  std::visit(Overloaded{[&](MixedColumn& c) { c.values.resize(static_cast<std::size_t>(rows)); },
                        [&](StringColumn& c) {
                          // The offset at index rows is the end of the last kept row. Cutting
                          // offsets 0, 2, 2, 3 to two rows leaves 0, 2, 2 and two bytes of text.
                          std::uint64_t end = rows < c.offsets.len() ? c.offsets.at(rows) : c.bytes.len();
                          c.offsets.truncate(rows + 1);
                          c.bytes.truncate(end);
                          c.nulls.truncate(rows);
                          // Without this a later push reusing a dropped row number would read the
                          // old replacement, since reads look in the map before the offsets.
                          absl::erase_if(c.overrides, [&](const auto& kv) { return kv.first >= rows; });
                        },
                        [&](auto& c) {
                          c.data.truncate(rows);
                          c.nulls.truncate(rows);
                        }},
             col.data);
}

// An estimate of heap use. Mapped arrays count as 0 and heap arrays by length, not capacity. Mixed
// columns count a flat 32 per value, without the text those values may own.
std::uint64_t typed_column_heap_bytes(const TypedColumn& col) {
  auto heap = [](const auto& a, std::uint64_t width) { return a.is_mapped() ? 0 : a.len() * width; };
  return std::visit(Overloaded{[&](const MixedColumn& c) -> std::uint64_t { return 32 * c.values.size(); },
                               [&](const StringColumn& c) -> std::uint64_t {
                                 std::uint64_t n = 0;
                                 for (const auto& [row, text] : c.overrides) n += text.capacity();
                                 return n + heap(c.offsets, 8) + heap(c.bytes, 1) + heap(c.nulls, 1);
                               },
                               [&](const auto& c) -> std::uint64_t {
                                 using Col = std::decay_t<decltype(c)>;
                                 return heap(c.data, sizeof(typename Col::Element)) + heap(c.nulls, 1);
                               }},
                    col.data);
}

// True when no array is mapped and no replacement text is pending, so a string column's offsets
// and bytes alone describe its non-null rows. Mixed columns always pass, having neither.
bool typed_column_plain_heap(const TypedColumn& col) {
  return std::visit(Overloaded{[](const MixedColumn&) { return true; },
                               [](const StringColumn& c) {
                                 return c.overrides.empty() && !c.offsets.is_mapped() && !c.bytes.is_mapped() &&
                                        !c.nulls.is_mapped();
                               },
                               [](const auto& c) { return !c.data.is_mapped() && !c.nulls.is_mapped(); }},
                    col.data);
}

// Clones a column into heap arrays, with spare room if a write is to follow. Ten float64 rows get
// max(4, 20) = 20 elements and max(8, 20, 11) = 20 null bytes; an empty column gets 4 and 8.
// Without room the requested capacity is 0. A mixed column is copied plainly and ignores the room
// flag.
Result<TypedColumn> typed_column_to_heap(const TypedColumn& col, bool with_room, std::uint64_t incoming_text) {
  std::uint64_t rows = col.rows();
  auto room = [&](std::uint64_t floor, std::uint64_t n) { return with_room ? std::max(floor, 2 * n) : 0; };
  std::uint64_t null_room = with_room ? std::max({std::uint64_t{8}, 2 * rows, rows + 1}) : 0;
  return std::visit(
      Overloaded{[&](const MixedColumn& c) -> Result<TypedColumn> { return TypedColumn{MixedColumn{c.values}}; },
                 [&](const StringColumn& c) -> Result<TypedColumn> {
                   StringColumn out;
                   out.offsets = TESSEL_TRY(c.offsets.to_heap(room(4, c.offsets.len())));
                   out.nulls = TESSEL_TRY(c.nulls.to_heap(null_room));
                   std::uint64_t blen = c.bytes.len();
                   // Doubling alone may not fit a long text: with 100 bytes stored and 500 coming
                   // in, the room is 600 and not 200.
                   out.bytes = TESSEL_TRY(
                       c.bytes.to_heap(with_room ? std::max({std::uint64_t{8}, 2 * blen, blen + incoming_text}) : 0));
                   // Replacements are carried over as they are. The bytes beneath still hold the
                   // old texts, so leaving the map out would bring those back.
                   out.overrides = c.overrides;
                   return TypedColumn{std::move(out)};
                 },
                 [&](const auto& c) -> Result<TypedColumn> {
                   using Col = std::decay_t<decltype(c)>;
                   Col out;
                   std::uint64_t floor = sizeof(typename Col::Element) == 1 ? 8 : 4;
                   out.data = TESSEL_TRY(heap_copy(c.data, room(floor, rows)));
                   out.nulls = TESSEL_TRY(heap_copy(c.nulls, null_room));
                   return TypedColumn{std::move(out)};
                 }},
      col.data);
}

// Moves a column's heap arrays into files, one per array, named by the stem and an extension. If a
// later array fails, the earlier ones stay mapped and the column remains readable as a mix of
// both.
Result<void> typed_column_spill(TypedColumn& col, const std::string& dir, std::string_view stem) {
  auto fixed = [&](auto& c, std::string_view ext) -> Result<void> {
    TESSEL_TRY(spill_part(c.data, dir, stem, ext));
    return spill_part(c.nulls, dir, stem, ".null");
  };
  switch (col.type()) {
    case ColumnType::Int64: return fixed(std::get<Int64Column>(col.data), ".i64");
    case ColumnType::Float64: return fixed(std::get<Float64Column>(col.data), ".f64");
    case ColumnType::UniqueId: return fixed(std::get<UniqueIdColumn>(col.data), ".u32");
    case ColumnType::Bool: return fixed(std::get<BoolColumn>(col.data), ".bool");
    case ColumnType::Date: return fixed(std::get<DateColumn>(col.data), ".i32");
    case ColumnType::Timestamp: return fixed(std::get<TimestampColumn>(col.data), ".ts");
    // Three files are written for strings, such as "age.off", "age.str" and "age.null".
    // Replacement texts are not spilled and stay in memory.
    case ColumnType::String: {
      auto& s = std::get<StringColumn>(col.data);
      TESSEL_TRY(spill_part(s.offsets, dir, stem, ".off"));
      TESSEL_TRY(spill_part(s.bytes, dir, stem, ".str"));
      return spill_part(s.nulls, dir, stem, ".null");
    }
    // Mixed values have no flat array to write, so the column stays on the heap and the call still
    // succeeds.
    case ColumnType::Mixed: return ok();
  }
  return ok();
}

}  // namespace tessel::storage
