// The column file of a store that is exactly its mapped base: every region
// of the base handed to the writer as a slice of its map, so the file is
// written through the writer's buffer straight from the mapped pages,
// nothing decoded and nothing held per row.
#include "graph/io/file/type_column_file.h"

#include <fmt/format.h>

#include "graph/storage/column_store/column_store.h"
#include "graph/storage/column_store/typed_column.h"

namespace tessel::graph_file {

namespace {

using storage::ColumnRegion;
using storage::FixedCode;
using storage::MappedColumnStore;

std::string_view fixed_word(FixedCode code) {
  switch (code) {
    case FixedCode::Int64: return "int64";
    case FixedCode::Float64: return "float64";
    case FixedCode::UniqueId: return "uniqueid";
    case FixedCode::Bool: return "bool";
    case FixedCode::Date: return "date";
    case FixedCode::Timestamp: return "timestamp";
    default: return "";
  }
}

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
    if (fixed_word(c.code).empty()) return None();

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
    m.fixed_cols.push_back(FixedColMeta{std::string(fixed_word(c.code)), data, region(c.nulls)});
  }
  for (const storage::StringColumnRef& c : base.string_columns) {
    const RegionMeta data = region(c.data);
    const RegionMeta offsets = region(c.offsets);
    m.str_cols.push_back(StrColMeta{data, offsets, region(c.nulls)});
  }
  for (InternedKey key : base.column_order) {
    const storage::MappedColumnRef ref = base.column_map.at(key);
    const bool text = ref.kind == storage::MappedColumnRef::Kind::String;
    m.col_map.push_back(ColMapEntry{key.value, text ? std::string("string") : m.fixed_cols[ref.index].col_type_str,
                                    ref.index});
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

}  // namespace tessel::graph_file
