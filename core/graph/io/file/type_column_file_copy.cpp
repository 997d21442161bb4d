// The column files written from what a store already holds, borrowed: a
// store that is exactly its mapped base hands over every region of the
// base as a slice of its map; a store of one plain layer hands over its
// columns' buffers. Either file goes through the writer's buffer straight
// from those pages, nothing packed, decoded or held per row.
#include "graph/io/file/type_column_file.h"

#include <algorithm>

#include <fmt/format.h>

#include "datatypes/byte_order.h"

#include "graph/storage/column_store/column_store.h"
#include "graph/storage/column_store/typed_column.h"

namespace tessel::graph_file {

namespace {

using storage::ColumnRegion;
using storage::FixedCode;
using storage::MappedColumnStore;

bool any_flag(const std::vector<std::uint8_t>& flags) {
  for (std::uint8_t f : flags)
    if (f != 0) return true;
  return false;
}

// Whether a column of the store's own holds a value (an empty column of
// the store's own, as a read leaves behind, is nothing beside the base).
bool holds_any(const storage::TypedColumn& c) {
  if (const auto* m = std::get_if<storage::MixedColumn>(&c.data)) {
    for (const Value& v : m->values)
      if (!v.is_null()) return true;
    return false;
  }
  return std::visit(
      [](const auto& col) {
        using C = std::decay_t<decltype(col)>;
        if constexpr (std::is_same_v<C, storage::MixedColumn>) {
          return false;
        } else {
          for (std::uint8_t n : col.nulls.view())
            if (n == 0) return true;
          return false;
        }
      },
      c.data);
}

// The store holds nothing of its own beside its base: no tail, no id,
// title or overflow part, no removed row, no null overlay, no column with
// a value, and as many rows as the base.
bool only_its_base(const storage::ColumnStore& s) {
  if (!s.mapped_base || s.tail || s.row_count != s.mapped_base->row_count) return false;
  if (s.id_column || s.title_column || s.overflow_offsets || s.overflow_data || s.null_overlay ||
      any_flag(s.removed_rows))
    return false;
  for (const storage::SharedColumn& c : s.columns)
    if (c && holds_any(*c)) return false;
  return true;
}

}  // namespace

Result<std::optional<BuiltColumnFile>> build_mapped_column_file(std::string_view type_name,
                                                                const storage::ColumnStore& store) {
  using None = std::optional<BuiltColumnFile>;
  if (!only_its_base(store)) return None();
  const MappedColumnStore& base = *store.mapped_base;
  const std::uint64_t rows = base.row_count;
  // A reader of the file tells an int64 id from a uniqueid one by its
  // length alone, and an int64 title by its missing offsets: a base whose
  // regions would read back as another kind is written from its rows.
  if (!base.id_is_text && (base.id_fixed_data.length != 0 || base.id_fixed_nulls.length != 0)) {
    const FixedCode read_as =
        rows != 0 && base.id_fixed_data.length == rows * 8 ? FixedCode::Int64 : FixedCode::UniqueId;
    if (read_as != base.id_fixed_code) return None();
  }
  if (base.id_is_text && !base.id_text) return None();
  for (InternedKey key : base.column_order) {
    const storage::MappedColumnRef ref = base.column_map.at(key);
    const bool text = ref.kind == storage::MappedColumnRef::Kind::String;
    if (ref.index >= (text ? base.string_columns.size() : base.fixed_columns.size())) return None();
  }
  for (const storage::FixedColumnRef& c : base.fixed_columns)
    if (fixed_code_word(c.code).empty()) return None();

  const std::string_view file = base.file_bytes();
  bool outside = false;
  BuiltColumnFile out;
  std::uint64_t at = 0;
  // Every region is checked against the map before a byte is taken.
  auto region = [&](const ColumnRegion& r) -> RegionMeta {
    if (r.length == 0) return RegionMeta{0, 0};
    if (r.offset > file.size() || r.length > file.size() - r.offset) {
      outside = true;
      return RegionMeta{0, 0};
    }
    base.ensure(r.offset, r.length);
    out.pieces.push_back(ColumnFilePiece{file.substr(r.offset, r.length), 0, 0});
    const RegionMeta placed{at, r.length};
    at += r.length;
    return placed;
  };
  ColumnTypeMeta& m = out.meta;
  m.type_name = std::string(type_name);
  m.row_count = base.row_count;
  if (base.id_is_text) {
    m.id_is_string = true;
    m.id_str_data = region(base.id_text->data);
    m.id_str_offsets = region(base.id_text->offsets);
    m.id_nulls = region(base.id_text->nulls);
  } else {
    m.id_data = region(base.id_fixed_data);
    m.id_nulls = region(base.id_fixed_nulls);
  }
  m.title_data = region(base.title.data);
  m.title_offsets = region(base.title.offsets);
  m.title_nulls = region(base.title.nulls);
  for (const storage::FixedColumnRef& c : base.fixed_columns) {
    const RegionMeta data = region(c.data);
    m.fixed_cols.push_back(FixedColMeta{std::string(fixed_code_word(c.code)), data, region(c.nulls)});
  }
  for (const storage::StringColumnRef& c : base.string_columns) {
    const RegionMeta data = region(c.data);
    const RegionMeta offsets = region(c.offsets);
    m.str_cols.push_back(StrColMeta{data, offsets, region(c.nulls)});
  }
  for (InternedKey key : base.column_order) {
    const storage::MappedColumnRef ref = base.column_map.at(key);
    const bool text = ref.kind == storage::MappedColumnRef::Kind::String;
    m.col_map.push_back(
        ColMapEntry{key.value, text ? std::string("string") : m.fixed_cols[ref.index].col_type_str, ref.index});
  }
  if (base.has_overflow) {
    m.has_overflow = true;
    m.overflow_offsets = region(base.overflow_offsets);
    m.overflow_data = region(base.overflow_data);
  }
  if (outside)
    return GraphError::internal(
        fmt::format("the column file of node type '{}' is shorter than the regions its metadata names", type_name),
        TESSEL_HERE);
  return None(std::move(out));
}

namespace {

template <class T>
std::string_view span_bytes(std::span<const T> values) {
  return {reinterpret_cast<const char*>(values.data()), values.size_bytes()};
}

// A text column with no replaced text: its bytes up to the last end offset
// and one end offset per row (the column keeps rows + 1, the first 0).
struct PlainText {
  std::string_view data, ends, nulls;
  std::uint64_t rows = 0;
};
std::optional<PlainText> plain_text_of(const storage::TypedColumn& c) {
  const auto* s = std::get_if<storage::StringColumn>(&c.data);
  if (s == nullptr || !s->overrides.empty()) return std::nullopt;
  std::span<const std::uint64_t> offsets = s->offsets.view();
  const std::uint64_t rows = s->nulls.len();
  if (offsets.size() != rows + 1) return std::nullopt;
  std::string_view data = s->bytes.view();
  if (offsets.back() > data.size()) return std::nullopt;
  return PlainText{data.substr(0, offsets.back()), span_bytes(offsets.subspan(1)), span_bytes(s->nulls.view()), rows};
}

struct PlainFixed {
  std::string_view word, data, nulls;
  std::uint64_t rows = 0, width = 0;
};
std::optional<PlainFixed> plain_fixed_of(const storage::TypedColumn& c) {
  return std::visit(
      [](const auto& col) -> std::optional<PlainFixed> {
        using C = std::decay_t<decltype(col)>;
        if constexpr (std::is_same_v<C, storage::StringColumn> || std::is_same_v<C, storage::MixedColumn>) {
          return std::nullopt;
        } else {
          if (col.data.len() != col.nulls.len()) return std::nullopt;
          return PlainFixed{storage::column_type_word(C::kType), span_bytes(col.data.view()),
                            span_bytes(col.nulls.view()), col.nulls.len(), sizeof(typename C::Element)};
        }
      },
      c.data);
}

struct TextRegionSet {
  RegionMeta data, offsets, nulls;
};

// Appends regions at the running offset: borrowed bytes, fill runs for the
// rows a column does not reach, and the few bytes made here.
struct Regions {
  BuiltColumnFile& out;
  std::uint64_t at = 0;

  RegionMeta put(std::initializer_list<ColumnFilePiece> parts) {
    std::uint64_t total = 0;
    for (const ColumnFilePiece& p : parts) total += p.size();
    if (total == 0) return RegionMeta{0, 0};
    for (const ColumnFilePiece& p : parts)
      if (p.size() != 0) out.pieces.push_back(p);
    const RegionMeta r{at, total};
    at += total;
    return r;
  }
  static ColumnFilePiece fill(std::uint64_t count, std::uint8_t byte) { return ColumnFilePiece{{}, count, byte}; }
  static ColumnFilePiece bytes(std::string_view b) { return ColumnFilePiece{b, 0, 0}; }

  // A fixed column of `rows` rows: rows past the column's end hold no value.
  std::pair<RegionMeta, RegionMeta> fixed(const PlainFixed& f, std::uint64_t rows) {
    const std::uint64_t short_by = rows - f.rows;
    const RegionMeta data = put({bytes(f.data), fill(short_by * f.width, 0)});
    return {data, put({bytes(f.nulls), fill(short_by, 1)})};
  }
  // A text column of `rows` rows: rows past its end repeat its last end
  // offset and hold no value.
  TextRegionSet text(const PlainText& t, std::uint64_t rows) {
    TextRegionSet m;
    m.data = put({bytes(t.data)});
    const std::uint64_t short_by = rows - t.rows;
    std::string_view pad;
    if (short_by != 0) {
      std::string& ends = out.owned.emplace_back();
      ends.reserve(short_by * 8);
      for (std::uint64_t r = 0; r < short_by; ++r) put_le(ends, t.data.size(), 8);
      pad = ends;
    }
    m.offsets = put({bytes(t.ends), bytes(pad)});
    m.nulls = put({bytes(t.nulls), fill(short_by, 1)});
    return m;
  }
};

}  // namespace

std::optional<BuiltColumnFile> build_store_column_file(std::string_view type_name, const storage::ColumnStore& store) {
  const std::uint64_t rows = store.row_count;
  if (store.tail || store.mapped_base || store.overflow_offsets || store.overflow_data || store.null_overlay ||
      any_flag(store.removed_rows) || !store.key_slots || store.columns.size() != store.key_slots->keys.size() ||
      !store.id_column || !store.title_column)
    return std::nullopt;
  // Every row holds an id and a title here (a node without one shows what
  // its record holds, which only a write from the rows reads).
  if (!storage::typed_column_has_rows_below(*store.id_column, rows) ||
      !storage::typed_column_has_rows_below(*store.title_column, rows))
    return std::nullopt;
  const std::optional<PlainText> id_text = plain_text_of(*store.id_column);
  const std::optional<PlainFixed> id_fixed = plain_fixed_of(*store.id_column);
  if (!id_text && !(id_fixed && (id_fixed->word == "int64" || id_fixed->word == "uniqueid"))) return std::nullopt;
  const std::optional<PlainText> title_text = plain_text_of(*store.title_column);
  const std::optional<PlainFixed> title_fixed = plain_fixed_of(*store.title_column);
  if (!title_text && !(title_fixed && title_fixed->word == "int64")) return std::nullopt;
  // The property columns holding a value, each of a kind a column file
  // holds and no longer than the store.
  struct Column {
    InternedKey key;
    std::optional<PlainFixed> fixed;
    std::optional<PlainText> text;
  };
  std::vector<Column> columns;
  for (std::size_t slot = 0; slot < store.columns.size(); ++slot) {
    const storage::SharedColumn& c = store.columns[slot];
    if (!c || !holds_any(*c)) continue;
    Column col{store.key_slots->keys[slot], plain_fixed_of(*c), plain_text_of(*c)};
    if (!col.fixed && !col.text) return std::nullopt;
    if ((col.fixed ? col.fixed->rows : col.text->rows) > rows) return std::nullopt;
    columns.push_back(std::move(col));
  }
  if ((id_text ? id_text->rows : id_fixed->rows) != rows || (title_text ? title_text->rows : title_fixed->rows) != rows)
    return std::nullopt;

  BuiltColumnFile out;
  Regions l{out};
  ColumnTypeMeta& m = out.meta;
  m.type_name = std::string(type_name);
  m.row_count = static_cast<std::uint32_t>(rows);
  if (id_text) {
    m.id_is_string = true;
    const TextRegionSet r = l.text(*id_text, rows);
    m.id_str_data = r.data;
    m.id_str_offsets = r.offsets;
    m.id_nulls = r.nulls;
  } else {
    std::tie(m.id_data, m.id_nulls) = l.fixed(*id_fixed, rows);
  }
  if (title_text) {
    const TextRegionSet r = l.text(*title_text, rows);
    m.title_data = r.data;
    m.title_offsets = r.offsets;
    m.title_nulls = r.nulls;
  } else {
    std::tie(m.title_data, m.title_nulls) = l.fixed(*title_fixed, rows);
  }
  for (const Column& c : columns) {
    if (c.text) {
      const TextRegionSet r = l.text(*c.text, rows);
      m.col_map.push_back(ColMapEntry{c.key.value, "string", m.str_cols.size()});
      m.str_cols.push_back(StrColMeta{r.data, r.offsets, r.nulls});
    } else {
      const auto [data, nulls] = l.fixed(*c.fixed, rows);
      m.col_map.push_back(ColMapEntry{c.key.value, std::string(c.fixed->word), m.fixed_cols.size()});
      m.fixed_cols.push_back(FixedColMeta{std::string(c.fixed->word), data, nulls});
    }
  }
  return out;
}

}  // namespace tessel::graph_file
