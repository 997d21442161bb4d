/*
 * Lays out the column file of one node type as a list of byte pieces plus metadata naming each
 * region's offset and length, then writes such pieces to disk; it also packs and unpacks
 * zstd-compressed column sidecars. The pieces come from a decoded column section, or from a store
 * that is a mapped base file with added rows, whose base bytes are taken over without decoding
 * values. Both builders append through one running offset, so the order of region calls is the
 * order of bytes in the file. Pieces are mostly views: the section or store they were built from
 * must stay alive until the pieces are written. An empty optional from a builder means the columns
 * do not fit this form, while an error means the base file itself is inconsistent.
 */
#include "graph/io/file/type_column_file.h"

#include <fcntl.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "datatypes/binary_codec.h"
#include "datatypes/byte_order.h"
#include "graph/parallel/parallel_routines.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/column_store/typed_column.h"
#include "graph/storage/disk/disk_error.h"
#include "graph/storage/disk/file_checksums.h"
#include "graph/storage/interner/interned_key.h"
#include "platform/file_system.h"

namespace tessel::graph_file {

namespace {

using storage::ColumnType;
using storage::TypedColumn;

// Views the values in place with the host's byte layout, without a copy or a byte swap, so the
// result is valid only as long as the values are.
template <class T>
std::string_view bytes_of(std::span<const T> values) {
  return {reinterpret_cast<const char*>(values.data()), values.size_bytes()};
}

// Appends pieces as regions, keeping the running offset.
struct Layout {
  // Also owns what the views in its pieces may point to besides the source: the tightened columns
  // in `made` and the generated strings in `owned`.
  BuiltColumnFile out;
  // Equals the total size of the pieces so far, so a piece must not be added without advancing it.
  std::uint64_t at = 0;

  // An empty region takes no piece and is recorded as offset 0, length 0. Regions of 16, 0 and 3
  // bytes in a fresh layout get {0, 16}, {0, 0} and {16, 3}, and the offset ends at 19.
  RegionMeta region(std::string_view bytes) {
    RegionMeta r{bytes.empty() ? 0 : at, bytes.size()};
    if (!bytes.empty()) {
      out.pieces.push_back(ColumnFilePiece{bytes, 0, 0});
      at += bytes.size();
    }
    return r;
  }
};

// A text column's end offsets, one per row: the column keeps rows + 1
// offsets starting with 0.
std::string_view text_ends(const storage::StringColumn& c) {
  std::span<const std::uint64_t> offsets = c.offsets.view();
  // Drops the leading 0: texts "ab" and "c" keep offsets 0, 2, 3 and are written as ends 2, 3. The
  // guard is for a column with no offsets at all, where there is no first element to skip.
  if (!offsets.empty()) offsets = offsets.subspan(1);
  return bytes_of(offsets);
}

struct TextRegionsMeta {
  RegionMeta data, offsets, nulls;
};

// The word, data and nulls of a fixed column; none for text and mixed.
struct FixedParts {
  std::string_view word, data, nulls;
};
std::optional<FixedParts> fixed_parts(const TypedColumn& c) {
  return std::visit(
      [&](const auto& col) -> std::optional<FixedParts> {
        using C = std::decay_t<decltype(col)>;
        // Decided at compile time, since the branch below needs a data and a nulls buffer of
        // fixed-width values, one entry per row.
        if constexpr (std::is_same_v<C, storage::StringColumn> || std::is_same_v<C, storage::MixedColumn>) {
          return std::nullopt;
        } else {
          return FixedParts{storage::column_type_word(C::kType), bytes_of(col.data.view()), bytes_of(col.nulls.view())};
        }
      },
      c.data);
}

// A column of whole values (mixed, or read cell by cell) whose values are
// all of one column kind, as a column of that kind; a column with no value
// is of `empty_word`. None when the values are of several kinds, of a kind
// no column holds, or when there is no word for an empty column.
// With `widen`, uniqueid values among int64 ones make an int64 column, as
// a uniqueid column widens when an int64 value arrives.
std::optional<TypedColumn> tightened(std::span<const std::optional<Value>> cells, std::string_view empty_word,
                                     bool widen = false) {
  // The first pass settles the one kind word without building anything; the second fills the
  // column. Nulls have no say in the kind, so a null followed by a float64 still gives a float64
  // column.
  std::string_view word;
  bool widened = false;
  for (const std::optional<Value>& v : cells) {
    if (!v || v->is_null()) continue;
    const std::string_view w = storage::value_column_word(*v);
    // With a uniqueid 7 and then an int64 5, the word turns from uniqueid to int64 and the scan
    // goes on. Any later uniqueid lands here again, so the order of the two kinds does not matter.
    // Without `widen` the same cells are refused just below.
    if (widen && !word.empty() && w != word && (w == "int64" || w == "uniqueid") &&
        (word == "int64" || word == "uniqueid")) {
      word = "int64";
      widened = true;
      continue;
    }
    if (w == "mixed" || (!word.empty() && w != word)) return std::nullopt;
    word = w;
  }
  // Reached with an empty word when no cell holds a value. Ids and titles pass "string" and become
  // a text column of nulls; properties pass "" and are refused.
  if (word.empty()) word = empty_word;
  if (word.empty()) return std::nullopt;
  TypedColumn out = storage::typed_column_new(word);
  if (out.type() == ColumnType::Mixed) return std::nullopt;
  for (const std::optional<Value>& v : cells) {
    if (!v || v->is_null()) {
      if (!storage::typed_column_push_null(out).ok()) return std::nullopt;
      continue;
    }
    // Once widened, the column is int64 and takes only int64 values, so each uniqueid is rewrapped
    // as the same number in that kind before the push.
    const auto* id = widened ? std::get_if<UniqueId>(&v->data()) : nullptr;
    auto pushed = storage::typed_column_push(out, id != nullptr ? Value(std::int64_t{id->value}) : *v);
    // A push can fail in two ways, by an error or by a false result, and both mean the cells do
    // not fit the column.
    if (!pushed.ok() || !*pushed) return std::nullopt;
  }
  return out;
}

// The column a decoded column is written from: itself when typed, else its
// values tightened (the column is kept in `made`).
const TypedColumn* typed(const DecodedColumn& c, std::vector<std::unique_ptr<TypedColumn>>& made,
                         std::string_view empty_word, bool widen = false) {
  std::optional<TypedColumn> t;
  if (const auto* column = std::get_if<TypedColumn>(&c)) {
    const auto* mixed = std::get_if<storage::MixedColumn>(&column->data);
    // A typed column is returned as it stands, pointing into the section, so `widen` and
    // `empty_word` have no effect on it.
    if (mixed == nullptr) return column;
    std::vector<std::optional<Value>> cells(mixed->values.begin(), mixed->values.end());
    t = tightened(cells, empty_word, widen);
  } else {
    t = tightened(std::get<ColumnRows>(c), empty_word, widen);
  }
  if (!t) return nullptr;
  // Held by pointer so that the address handed out stays good when the vector grows for later
  // columns, and when the vector is moved into the layout.
  made.push_back(std::make_unique<TypedColumn>(std::move(*t)));
  return made.back().get();
}

// The file keeps just data, ends and nulls for a text column, with no region for overrides, so a
// column that has them cannot be written this way.
bool plain_text(const TypedColumn& c) {
  const auto* s = std::get_if<storage::StringColumn>(&c.data);
  return s != nullptr && s->overrides.empty();
}

TextRegionsMeta put_text(Layout& l, const storage::StringColumn& c) {
  TextRegionsMeta m;
  m.data = l.region(c.bytes.view());
  m.offsets = l.region(text_ends(c));
  m.nulls = l.region(bytes_of(c.nulls.view()));
  return m;
}

}  // namespace

// Works in two passes: first every id, title and property column is brought to a typed form, and
// one failure gives up the whole file; then the regions are laid out in the order id, title,
// properties, overflow. The returned pieces may view the section's memory.
std::optional<BuiltColumnFile> build_type_column_file(std::string_view type_name, const DecodedColumnSection& section,
                                                      std::uint32_t rows) {
  // Every column must have a column file form first.
  BuiltColumnFile made;
  // Ids of both integer kinds make one int64 column.
  const TypedColumn* id = section.ids ? typed(*section.ids, made.made, "string", true) : nullptr;
  const TypedColumn* title = section.titles ? typed(*section.titles, made.made, "string") : nullptr;
  // An id may be int64, uniqueid or plain text and a title int64 or plain text; other kinds return
  // no file. The layout below relies on this when it treats whatever is not text as a fixed
  // column.
  if (section.ids &&
      (id == nullptr || !(id->type() == ColumnType::Int64 || id->type() == ColumnType::UniqueId || plain_text(*id))))
    return std::nullopt;
  if (section.titles && (title == nullptr || !(title->type() == ColumnType::Int64 || plain_text(*title))))
    return std::nullopt;
  std::vector<std::pair<std::string_view, const TypedColumn*>> columns;
  for (const auto& [name, column] : section.columns) {
    const TypedColumn* c = typed(column, made.made, "");
    if (c == nullptr || (c->type() == ColumnType::String && !plain_text(*c))) return std::nullopt;
    columns.emplace_back(name, c);
  }

  Layout l;
  // Takes over the tightened columns before any region is made; the pointers collected above stay
  // valid because the columns themselves do not move.
  l.out = std::move(made);
  ColumnTypeMeta& m = l.out.meta;
  m.type_name = std::string(type_name);
  m.row_count = rows;
  if (id != nullptr) {
    if (const auto* s = std::get_if<storage::StringColumn>(&id->data)) {
      m.id_is_string = true;
      const TextRegionsMeta t = put_text(l, *s);
      m.id_str_data = t.data;
      m.id_str_offsets = t.offsets;
      m.id_nulls = t.nulls;
    } else {
      // The optional is surely filled: text went to the other branch, and a mixed column never
      // comes out of the typing step.
      const FixedParts f = *fixed_parts(*id);
      m.id_data = l.region(f.data);
      m.id_nulls = l.region(f.nulls);
    }
  }
  if (title != nullptr) {
    if (const auto* s = std::get_if<storage::StringColumn>(&title->data)) {
      const TextRegionsMeta t = put_text(l, *s);
      m.title_data = t.data;
      m.title_offsets = t.offsets;
      m.title_nulls = t.nulls;
    } else {
      const FixedParts f = *fixed_parts(*title);
      m.title_data = l.region(f.data);
      m.title_nulls = l.region(f.nulls);
    }
  }
  for (const auto& [name, column] : columns) {
    const TypedColumn& c = *column;
    const InternedKey key = name_key(name);
    if (const auto* s = std::get_if<storage::StringColumn>(&c.data)) {
      const TextRegionsMeta t = put_text(l, *s);
      // The index counts within the text columns alone and is taken before the push below, so it
      // names the entry about to be added. Fixed columns are numbered separately, from 0 as well.
      m.col_map.push_back(ColMapEntry{key.value, "string", m.str_cols.size()});
      m.str_cols.push_back(StrColMeta{t.data, t.offsets, t.nulls});
    } else {
      const FixedParts f = *fixed_parts(c);
      m.col_map.push_back(ColMapEntry{key.value, std::string(f.word), m.fixed_cols.size()});
      // The data region is made first because each call moves the running offset.
      const RegionMeta data = l.region(f.data);
      m.fixed_cols.push_back(FixedColMeta{std::string(f.word), data, l.region(f.nulls)});
    }
  }
  // One of the two being present is enough to set the flag; the other is then recorded as an empty
  // region.
  if (section.overflow_offsets || section.overflow_data) {
    m.has_overflow = true;
    m.overflow_offsets = l.region(section.overflow_offsets.value_or(std::string_view()));
    m.overflow_data = l.region(section.overflow_data.value_or(std::string_view()));
  }
  return std::move(l.out);
}

namespace {

using storage::ColumnRegion;
using storage::FixedCode;
using storage::MappedColumnStore;

// Bytes per row for each fixed kind. Text and unknown words have no width.
std::optional<std::uint64_t> fixed_width_of(std::string_view word) {
  if (word == "uniqueid" || word == "date") return 4;
  if (word == "int64" || word == "float64" || word == "timestamp") return 8;
  if (word == "bool") return 1;
  return std::nullopt;
}

// The source cut or filled to `length` bytes.
void fit_to_length(std::vector<ColumnFilePiece>& out, std::string_view source, std::uint64_t length,
                   std::uint8_t fill) {
  // With length 24, a source of 30 bytes is cut to 24, and one of 16 bytes is followed by a fill
  // piece of 8. A length of 0 adds nothing.
  if (source.size() >= length) {
    if (length != 0) out.push_back(ColumnFilePiece{source.substr(0, length), 0, 0});
    return;
  }
  if (!source.empty()) out.push_back(ColumnFilePiece{source, 0, 0});
  out.push_back(ColumnFilePiece{{}, length - source.size(), fill});
}

// A region made of several pieces, appended at the running offset.
RegionMeta put_region(Layout& l, const std::vector<ColumnFilePiece>& parts) {
  std::uint64_t total = 0;
  for (const ColumnFilePiece& p : parts) total += p.size();
  // Matches how a single empty region is recorded: offset 0, no piece, and the running offset
  // untouched.
  if (total == 0) return RegionMeta{0, 0};
  const RegionMeta r{l.at, total};
  for (const ColumnFilePiece& p : parts)
    if (p.size() != 0) l.out.pieces.push_back(p);
  l.at += total;
  return r;
}

// One part's bytes of a fixed column (data and nulls), or of a text column
// (data, one u64 end offset per row, nulls); empty views where the part
// lacks the column.
struct FixedPart {
  std::string_view data, nulls;
};
struct TextPart {
  std::string_view data, ends, nulls;
};

// Fitting both parts to their exact row counts puts added row r at row base_rows + r. A missing
// value becomes zero data with null flag 1. With width 8, 3 base rows and 2 added rows lacking the
// column, the data is 24 base bytes and 16 zeros, and the nulls are the base's 3 flags and then 1,
// 1.
std::pair<RegionMeta, RegionMeta> merge_fixed_parts(Layout& l, FixedPart base, FixedPart appended,
                                                    std::uint64_t base_rows, std::uint64_t appended_rows,
                                                    std::uint64_t width) {
  std::vector<ColumnFilePiece> data, nulls;
  fit_to_length(data, base.data, base_rows * width, 0);
  fit_to_length(data, appended.data, appended_rows * width, 0);
  fit_to_length(nulls, base.nulls, base_rows, 1);
  fit_to_length(nulls, appended.nulls, appended_rows, 1);
  const RegionMeta d = put_region(l, data);
  return {d, put_region(l, nulls)};
}

// Joins the two data parts end to end and rewrites the added end offsets to count from the start
// of the joined data. The base's ends are reused unchanged, since its text still starts at 0.
TextRegionsMeta merge_string_parts(Layout& l, TextPart base, TextPart appended, std::uint64_t base_rows,
                                   std::uint64_t appended_rows) {
  TextRegionsMeta m;
  m.data = put_region(l, {ColumnFilePiece{base.data, 0, 0}, ColumnFilePiece{appended.data, 0, 0}});
  std::vector<ColumnFilePiece> offsets;
  fit_to_length(offsets, base.ends, base_rows * 8, 0);
  // The piece made below views this string, so it must not move afterwards. A deque keeps its
  // elements in place as it grows, which matters even for one added row, whose 8 bytes may sit
  // inside the string object itself.
  std::string& ends = l.out.owned.emplace_back();
  ends.reserve(appended_rows * 8);
  const std::uint64_t held = appended.ends.size() / 8;
  std::uint64_t last = 0;
  for (std::uint64_t r = 0; r < appended_rows; ++r) {
    // With 4 bytes of base text, added ends 2 and 5 become 6 and 9. Rows past the stored ends
    // repeat the last one, so they read as empty texts and the offsets never fall below it; with
    // no added column they all become 4.
    if (r < held) last = load_le<std::uint64_t>(appended.ends.data() + r * 8);
    put_le(ends, last + base.data.size(), 8);
  }
  offsets.push_back(ColumnFilePiece{ends, 0, 0});
  m.offsets = put_region(l, offsets);
  std::vector<ColumnFilePiece> nulls;
  fit_to_length(nulls, base.nulls, base_rows, 1);
  fit_to_length(nulls, appended.nulls, appended_rows, 1);
  m.nulls = put_region(l, nulls);
  return m;
}

// Tells a column with at least one value from one that is all nulls. In typed columns a null flag
// of 0 marks a value.
bool holds_value(const TypedColumn& c) {
  if (const auto* m = std::get_if<storage::MixedColumn>(&c.data))
    return std::any_of(m->values.begin(), m->values.end(), [](const Value& v) { return !v.is_null(); });
  return std::visit(
      [](const auto& col) {
        using C = std::decay_t<decltype(col)>;
        // Mixed columns have already returned above; the branch exists because the lambda is
        // instantiated for every column type.
        if constexpr (std::is_same_v<C, storage::MixedColumn>) {
          return false;
        } else {
          const std::span<const std::uint8_t> nulls = col.nulls.view();
          return std::find(nulls.begin(), nulls.end(), std::uint8_t{0}) != nulls.end();
        }
      },
      c.data);
}

// The kind word of a column, "" for a column holding no value (it counts as
// absent).
std::string_view held_word(const storage::SharedColumn& c) {
  if (!c || !holds_value(*c)) return "";
  return c->type() == ColumnType::String ? "string" : storage::column_type_word(c->type());
}

// The kind word of the base's id ("" without one; "?" for regions no kind
// explains).
std::string_view base_id_word(const MappedColumnStore& b) {
  if (b.id_is_text) return b.id_text ? "string" : "?";
  return fixed_code_word(b.id_fixed_code);
}
// The title has no kind code, so its kind is read from which regions are present. Offsets are
// tested first: a text title whose rows are all empty strings has offsets but no data.
std::string_view base_title_word(const MappedColumnStore& b) {
  if (!b.title.offsets.empty()) return "string";
  if (!b.title.data.empty()) return "int64";
  return b.title.nulls.empty() ? "" : "?";
}

// Ids of both integer kinds: written as one int64 column.
bool integer_ids(std::string_view a, std::string_view b) {
  return a != b && (a == "int64" || a == "uniqueid") && (b == "int64" || b == "uniqueid");
}

// The uniqueid ids of `rows` rows as int64 ids (rows past the data 0).
std::string_view widened_ids(std::deque<std::string>& owned, std::string_view data, std::uint64_t rows) {
  // Starts as all zero bytes, so rows past the data need no further work. The view returned points
  // into this string, which the deque keeps in place.
  std::string& out = owned.emplace_back(rows * 8, '\0');
  const std::uint64_t held = std::min<std::uint64_t>(rows, data.size() / 4);
  char* to = out.data();
  for (std::uint64_t r = 0; r < held; ++r) {
    const std::uint64_t v = load_le<std::uint32_t>(data.data() + r * 4);
    // Written low byte first: a uniqueid of 7 becomes the byte 7 followed by seven zeros.
    for (int b = 0; b < 8; ++b) to[r * 8 + b] = static_cast<char>(static_cast<std::uint8_t>(v >> (8 * b)));
  }
  return out;
}

bool has_removed(const std::vector<std::uint8_t>& flags) {
  return std::find_if(flags.begin(), flags.end(), [](std::uint8_t f) { return f != 0; }) != flags.end();
}

// Whether the store is its mapped base and one tail layer of added rows,
// with nothing else of its own.
bool append_merge_eligible(const storage::ColumnStore& s) {
  // The store's row count must still be the base's, and the checks after it refuse any value,
  // overlay, overflow or removal held outside the base and the tail, because the merge reads from
  // those two alone.
  if (!s.mapped_base || s.mapped_base->has_overflow || s.row_count != s.mapped_base->row_count) return false;
  if (s.id_column || s.title_column || s.overflow_offsets || s.overflow_data || s.null_overlay ||
      has_removed(s.removed_rows))
    return false;
  for (const storage::SharedColumn& c : s.columns)
    if (c && holds_value(*c)) return false;
  if (!s.tail) return false;
  const storage::ColumnStore& t = *s.tail;
  // The tail must be a single plain layer with at least one row, and its columns must match its
  // key list one to one, as the merge finds a column's key by its position.
  if (t.tail || t.mapped_base || t.overflow_offsets || t.overflow_data || t.null_overlay || t.row_count == 0 ||
      has_removed(t.removed_rows) || !t.key_slots || t.columns.size() != t.key_slots->keys.size())
    return false;
  for (const storage::SharedColumn* c : {&t.id_column, &t.title_column}) {
    if (!*c) continue;
    const auto* text = std::get_if<storage::StringColumn>(&(*c)->data);
    if (text != nullptr && !text->overrides.empty()) return false;
  }
  const std::string_view base_id = base_id_word(*s.mapped_base), base_title = base_title_word(*s.mapped_base);
  if (base_id == "?" || base_title == "?") return false;
  const std::string_view id = held_word(t.id_column), title = held_word(t.title_column);
  // Added ids or titles without any value fit every known base kind and are filled in as nulls. If
  // they hold values, the kinds must agree, except that int64 and uniqueid ids may meet. Added ids
  // over a base without ids are refused, since an empty base word matches no kind.
  return (id.empty() || id == base_id || integer_ids(id, base_id)) && (title.empty() || title == base_title);
}

std::string_view text_data(const storage::StringColumn& c) {
  std::string_view bytes = c.bytes.view();
  const std::span<const std::uint64_t> offsets = c.offsets.view();
  // Bytes past the last end offset belong to no row, so they are left out of the joined data.
  if (!offsets.empty() && offsets.back() < bytes.size()) bytes = bytes.substr(0, offsets.back());
  return bytes;
}

TextPart text_part(const storage::StringColumn& c) {
  return TextPart{text_data(c), text_ends(c), bytes_of(c.nulls.view())};
}

}  // namespace

// The empty word for other codes serves two callers: for the id it means the base has no fixed id,
// and for a property column it makes the append give up.
std::string_view fixed_code_word(storage::FixedCode code) {
  switch (code) {
    case storage::FixedCode::Int64: return "int64";
    case storage::FixedCode::Float64: return "float64";
    case storage::FixedCode::UniqueId: return "uniqueid";
    case storage::FixedCode::Bool: return "bool";
    case storage::FixedCode::Date: return "date";
    case storage::FixedCode::Timestamp: return "timestamp";
    default: return "";
  }
}

// Appends the tail's rows to each column of the mapped base. It first pairs up columns by key,
// then lays out id, title and properties as the other builder does. An empty result means the
// store has to be written from its rows; the pieces of a full one view the mapped file and the
// tail, so the store must outlive them.
Result<std::optional<BuiltColumnFile>> build_appended_column_file(std::string_view type_name,
                                                                  const storage::ColumnStore& store) {
  if (!append_merge_eligible(store)) return std::optional<BuiltColumnFile>();
  const MappedColumnStore& base = *store.mapped_base;
  const storage::ColumnStore& tail = *store.tail;
  const std::string_view file = base.file_bytes();
  const std::uint64_t base_rows = base.row_count, added = tail.row_count;
  // Every base region is checked against the map before a byte is taken.
  bool outside = false;
  auto slice = [&](const ColumnRegion& r) -> std::string_view {
    if (r.length == 0) return {};
    // Compares against what is left after the offset instead of adding offset and length, which
    // could wrap. In a file of 100 bytes, offset 96 with length 8 is outside, as 8 exceeds the 4
    // left.
    if (r.offset > file.size() || r.length > file.size() - r.offset) {
      outside = true;
      return {};
    }
    base.ensure(r.offset, r.length);
    return file.substr(r.offset, r.length);
  };
  auto text_slices = [&](const storage::TextRegions& r) {
    return TextPart{slice(r.data), slice(r.offsets), slice(r.nulls)};
  };
  auto fixed_slices = [&](const ColumnRegion& data, const ColumnRegion& nulls) {
    return FixedPart{slice(data), slice(nulls)};
  };
  // A base text column of fewer end offsets than rows would read back with
  // offsets that fall: written from the rows instead.
  auto short_ends = [&](const TextPart& p) { return p.ends.size() < base_rows * 8 && !p.data.empty(); };

  // The property columns: the base's and the added rows', by key.
  struct Column {
    std::string word;
    const storage::FixedColumnRef* base_fixed = nullptr;
    const storage::StringColumnRef* base_text = nullptr;
    const TypedColumn* added = nullptr;
  };
  // Sorted by key value, so the properties are written in key order, not in the base's column
  // order. A column known to one side alone keeps a null pointer for the other and gets nulls for
  // those rows.
  std::map<std::uint64_t, Column> columns;
  for (InternedKey key : base.column_order) {
    const storage::MappedColumnRef ref = base.column_map.at(key);
    Column& c = columns[key.value];
    if (ref.kind == storage::MappedColumnRef::Kind::String) {
      if (ref.index >= base.string_columns.size()) return std::optional<BuiltColumnFile>();
      c.word = "string";
      c.base_text = &base.string_columns[ref.index];
    } else {
      if (ref.index >= base.fixed_columns.size()) return std::optional<BuiltColumnFile>();
      c.base_fixed = &base.fixed_columns[ref.index];
      c.word = std::string(fixed_code_word(c.base_fixed->code));
      if (c.word.empty()) return std::optional<BuiltColumnFile>();
    }
  }
  for (std::size_t slot = 0; slot < tail.columns.size(); ++slot) {
    const storage::SharedColumn& column = tail.columns[slot];
    if (!column) continue;
    const std::uint64_t key = tail.key_slots->keys[slot].value;
    auto at = columns.find(key);
    if (const auto* text = std::get_if<storage::StringColumn>(&column->data); text && !text->overrides.empty())
      return std::optional<BuiltColumnFile>();
    const bool mixed = column->type() == ColumnType::Mixed;
    const std::string_view word =
        column->type() == ColumnType::String ? "string" : storage::column_type_word(column->type());
    if (at == columns.end()) {
      // A mixed column has no width or text layout here, and no base column exists whose kind it
      // could follow.
      if (mixed) return std::optional<BuiltColumnFile>();
      columns[key] = Column{std::string(word), nullptr, nullptr, column.get()};
      continue;
    }
    if (at->second.word == word) {
      // When the kinds differ but the added column holds no value, neither branch applies: the
      // pointer stays null and the added rows are filled in as nulls of the base's kind.
      at->second.added = column.get();
    } else if (holds_value(*column)) {
      return std::optional<BuiltColumnFile>();  // a kind the base's column does not hold
    }
  }

  Layout l;
  ColumnTypeMeta& m = l.out.meta;
  m.type_name = std::string(type_name);
  m.row_count = static_cast<std::uint32_t>(base_rows + added);
  // The id, then the title: the base's kind, the added rows' values after it.
  const std::string_view id_word = base_id_word(base);
  const storage::SharedColumn& added_id = tail.id_column;
  if (id_word == "string") {
    const TextPart b = text_slices(*base.id_text);
    if (short_ends(b)) return std::optional<BuiltColumnFile>();
    // Null when the added rows have no id column or one that is not text. The eligibility check
    // has made sure such a column holds no value, so an empty part loses nothing.
    const auto* text = added_id ? std::get_if<storage::StringColumn>(&added_id->data) : nullptr;
    const TextRegionsMeta t = merge_string_parts(l, b, text ? text_part(*text) : TextPart{}, base_rows, added);
    m.id_is_string = true;
    m.id_str_data = t.data;
    m.id_str_offsets = t.offsets;
    m.id_nulls = t.nulls;
  } else if (!id_word.empty()) {
    FixedPart b = fixed_slices(base.id_fixed_data, base.id_fixed_nulls), a;
    const std::string_view added_word = held_word(added_id);
    if (added_word == id_word || integer_ids(added_word, id_word))
      if (std::optional<FixedParts> f = fixed_parts(*added_id)) a = FixedPart{f->data, f->nulls};
    // Ids of both integer kinds: the uniqueid part widened to int64.
    std::string_view word = id_word;
    // Widening has to come before the merge, which uses one width for both parts. With 2 uniqueid
    // rows in the base and 1 int64 row added, the base's 8 bytes become 16 and the joined data is
    // 24. The null flags stay as they are, one byte per row.
    if (integer_ids(added_word, id_word)) {
      word = "int64";
      if (id_word == "uniqueid")
        b.data = widened_ids(l.out.owned, b.data, base_rows);
      else
        a.data = widened_ids(l.out.owned, a.data, added);
    }
    // Each non-empty word a fixed code can give has a width, so the optional is filled.
    std::tie(m.id_data, m.id_nulls) = merge_fixed_parts(l, b, a, base_rows, added, *fixed_width_of(word));
  }
  const std::string_view title_word = base_title_word(base);
  const storage::SharedColumn& added_title = tail.title_column;
  if (title_word == "string") {
    const TextPart b = text_slices(base.title);
    if (short_ends(b)) return std::optional<BuiltColumnFile>();
    const auto* text = added_title ? std::get_if<storage::StringColumn>(&added_title->data) : nullptr;
    const TextRegionsMeta t = merge_string_parts(l, b, text ? text_part(*text) : TextPart{}, base_rows, added);
    m.title_data = t.data;
    m.title_offsets = t.offsets;
    m.title_nulls = t.nulls;
  } else if (title_word == "int64") {
    FixedPart a;
    if (added_title && held_word(added_title) == title_word)
      if (std::optional<FixedParts> f = fixed_parts(*added_title)) a = FixedPart{f->data, f->nulls};
    std::tie(m.title_data, m.title_nulls) =
        merge_fixed_parts(l, fixed_slices(base.title.data, base.title.nulls), a, base_rows, added, 8);
  }
  for (const auto& [key, c] : columns) {
    if (c.word == "string") {
      TextPart b = c.base_text != nullptr ? text_slices(*c.base_text) : TextPart{};
      if (short_ends(b)) return std::optional<BuiltColumnFile>();
      const auto* text = c.added ? std::get_if<storage::StringColumn>(&c.added->data) : nullptr;
      const TextRegionsMeta t = merge_string_parts(l, b, text ? text_part(*text) : TextPart{}, base_rows, added);
      m.col_map.push_back(ColMapEntry{key, "string", m.str_cols.size()});
      m.str_cols.push_back(StrColMeta{t.data, t.offsets, t.nulls});
      continue;
    }
    FixedPart b = c.base_fixed != nullptr ? fixed_slices(c.base_fixed->data, c.base_fixed->nulls) : FixedPart{};
    FixedPart a;
    if (c.added != nullptr)
      if (std::optional<FixedParts> f = fixed_parts(*c.added)) a = FixedPart{f->data, f->nulls};
    const auto [data, nulls] = merge_fixed_parts(l, b, a, base_rows, added, *fixed_width_of(c.word));
    m.col_map.push_back(ColMapEntry{key, c.word, m.fixed_cols.size()});
    m.fixed_cols.push_back(FixedColMeta{c.word, data, nulls});
  }
  // Tested once, after all regions have been sliced: a region outside the file was replaced by an
  // empty view along the way, so pieces built from it must not be returned.
  if (outside)
    return GraphError::internal(
        fmt::format("the column file of node type '{}' is shorter than the regions its metadata names", type_name),
        TESSEL_HERE);
  return std::optional<BuiltColumnFile>(std::move(l.out));
}

// Creates the file, refusing a path that already exists or is a symbolic link, and writes the
// pieces in order. Small pieces are gathered in a 1 MiB buffer to save system calls.
Result<void> write_column_file(const std::string& path, std::span<const ColumnFilePiece> pieces) {
  platform::File f = TESSEL_TRY(platform::with_io_context(
      platform::File::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666), "creating", path));
  constexpr std::size_t kBuffer = std::size_t{1} << 20;
  std::string buffer;
  buffer.reserve(kBuffer);
  std::uint64_t total = 0;
  // A stage file's checksum is computed as it is written, for its record.
  std::optional<disk::BlockChecksummer> sum;
  if (disk::in_generation_stage(path)) sum.emplace();
  auto flush = [&]() -> Result<void> {
    if (buffer.empty()) return ok();
    TESSEL_TRY(platform::with_io_context(platform::file_system().write_all(f.fd(), buffer.data(), buffer.size()),
                                         "writing", path));
    buffer.clear();
    return ok();
  };
  auto put = [&](std::string_view bytes) -> Result<void> {
    // Sums the bytes before they are buffered or written, so the checksum follows file order
    // whichever way they go out.
    if (sum) sum->add(bytes);
    // Whatever is buffered has to go out before a large piece is written directly, or the bytes
    // would land out of order. A piece of at least the buffer's size always finds the buffer empty
    // after this line.
    if (buffer.size() + bytes.size() > kBuffer) TESSEL_TRY(flush());
    if (bytes.size() >= kBuffer)
      return platform::with_io_context(platform::file_system().write_all(f.fd(), bytes.data(), bytes.size()), "writing",
                                       path);
    buffer.append(bytes);
    return ok();
  };
  for (const ColumnFilePiece& p : pieces) {
    total += p.size();
    if (p.fill_count == 0) {
      TESSEL_TRY(put(p.bytes));
      continue;
    }
    // Fills are written from a block of at most 64 KiB instead of being built whole: 150000 fill
    // bytes go out as 65536, 65536 and 18928.
    const std::string block(std::min<std::uint64_t>(p.fill_count, 65536), static_cast<char>(p.fill));
    for (std::uint64_t left = p.fill_count; left != 0;) {
      const std::uint64_t n = std::min<std::uint64_t>(left, block.size());
      TESSEL_TRY(put(std::string_view(block).substr(0, n)));
      left -= n;
    }
  }
  // Keeps the file from being empty, as a mapping of length 0 is refused by the platform. The
  // length is given explicitly because a view built from the bare literal would stop at the zero
  // byte.
  if (total == 0) TESSEL_TRY(put(std::string_view("\0", 1)));
  TESSEL_TRY(flush());
  TESSEL_TRY(platform::with_io_context(f.close(), "closing", path));
  // Recorded only after the last flush and the close have succeeded, so a failed write leaves no
  // checksum behind.
  if (sum) disk::note_written_checksum(path, std::move(*sum).finish());
  return ok();
}

// Compresses the magic, the row count (4 bytes, little-endian) and the packed pieces as one zstd
// frame. The pieces are streamed one after another, so they never have to be joined in memory
// first.
Result<std::string> encode_raw_column_sidecar(std::uint32_t rows, std::span<const std::string_view> packed) {
  auto failed = [](std::string why) {
    return disk::disk_error(IoErrorKind::Other, fmt::format("Column compression failed: {}", why));
  };
  std::string head(kRawSidecarMagic);
  put_le(head, rows, 4);
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!cctx) return failed("out of memory");
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, metadata::kSidecarZstdLevel);
  std::string out;
  std::vector<char> chunk(ZSTD_CStreamOutSize());
  auto feed = [&](std::string_view bytes, ZSTD_EndDirective mode) -> Result<void> {
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    for (;;) {
      ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx.get(), &o, &in, mode);
      if (ZSTD_isError(left)) return failed(ZSTD_getErrorName(left));
      out.append(chunk.data(), o.pos);
      // The two modes finish differently: while continuing, a call is done once its input is
      // consumed, though output may still sit in the context; at the end, the loop runs until zstd
      // reports nothing left to flush.
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) return ok();
    }
  };
  TESSEL_TRY(feed(head, ZSTD_e_continue));
  for (std::string_view piece : packed) TESSEL_TRY(feed(piece, ZSTD_e_continue));
  // Ends the frame and drains the context; without it the output would be cut short.
  TESSEL_TRY(feed({}, ZSTD_e_end));
  return out;
}

namespace {

// Reverses the encoding for one sidecar file. The stored bytes are checked before they are
// decompressed, and the header before anything in it is used.
Result<DecodedRawSidecar> decode_raw_sidecar(const RawSidecarItem& item) {
  const std::string stored = TESSEL_TRY(platform::read_file(item.path));
  TESSEL_TRY(disk::check_generation_bytes(item.path, stored));
  auto content = std::make_shared<std::string>(
      TESSEL_TRY(decompress_section(stored, kMaxSectionOutput, nullptr, "columns:" + item.type_name)));
  // The length is tested first: the row count occupies bytes 8 to 11 and the packed columns start
  // at 12, so both can then be read without further checks.
  if (content->size() < 12 || std::string_view(*content).substr(0, kRawSidecarMagic.size()) != kRawSidecarMagic)
    return disk::disk_error(IoErrorKind::InvalidData, metadata::retired_format_message("TQZCOLv1/raw column sidecar"));
  DecodedRawSidecar out;
  out.rows = load_le<std::uint32_t>(content->data() + 8);
  metadata::PortableColumnSection desc;
  desc.type_name = item.type_name;
  desc.row_count = out.rows;
  const std::string_view packed = std::string_view(*content).substr(12);
  // The view of the packed columns travels with the shared pointer to the text it points into, so
  // the bytes can be kept alive after this function returns.
  out.section = decode_column_section(HeldPayload{content, packed}, desc, DecodeBudget{});
  if (out.section.failure) return std::move(*out.section.failure);
  return out;
}

}  // namespace

std::vector<Result<DecodedRawSidecar>> decode_raw_column_sidecars(std::span<const RawSidecarItem> items) {
  // One slot per item, sized before the work starts. Each thread writes just the slots of its own
  // range, so no lock is needed, and results come back in item order whichever finishes first. A
  // failed item fills its slot with its error and does not stop the others.
  std::vector<std::optional<Result<DecodedRawSidecar>>> slots(items.size());
  run_in_query_pool([&] {
    parallel_detail::for_each_range(items.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) slots[i].emplace(decode_raw_sidecar(items[i]));
    });
  });
  std::vector<Result<DecodedRawSidecar>> out;
  out.reserve(items.size());
  for (auto& s : slots)
    out.push_back(
        s ? std::move(*s)
          : Result<DecodedRawSidecar>(GraphError::internal("a raw column sidecar was not decoded", TESSEL_HERE)));
  return out;
}

}  // namespace tessel::graph_file
