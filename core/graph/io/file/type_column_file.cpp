#include "graph/io/file/type_column_file.h"

#include <fcntl.h>
#include <zstd.h>

#include <cstring>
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

template <class T>
std::string_view bytes_of(std::span<const T> values) {
  return {reinterpret_cast<const char*>(values.data()), values.size_bytes()};
}

// Appends pieces as regions, keeping the running offset.
struct Layout {
  BuiltColumnFile out;
  std::uint64_t at = 0;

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
std::optional<TypedColumn> tightened(std::span<const std::optional<Value>> cells, std::string_view empty_word) {
  std::string_view word;
  for (const std::optional<Value>& v : cells) {
    if (!v || v->is_null()) continue;
    const std::string_view w = storage::value_column_word(*v);
    if (w == "mixed" || (!word.empty() && w != word)) return std::nullopt;
    word = w;
  }
  if (word.empty()) word = empty_word;
  if (word.empty()) return std::nullopt;
  TypedColumn out = storage::typed_column_new(word);
  if (out.type() == ColumnType::Mixed) return std::nullopt;
  for (const std::optional<Value>& v : cells) {
    if (!v || v->is_null()) {
      if (!storage::typed_column_push_null(out).ok()) return std::nullopt;
      continue;
    }
    auto pushed = storage::typed_column_push(out, *v);
    if (!pushed.ok() || !*pushed) return std::nullopt;
  }
  return out;
}

// The column a decoded column is written from: itself when typed, else its
// values tightened (the column is kept in `made`).
const TypedColumn* typed(const DecodedColumn& c, std::vector<std::unique_ptr<TypedColumn>>& made,
                         std::string_view empty_word) {
  std::optional<TypedColumn> t;
  if (const auto* column = std::get_if<TypedColumn>(&c)) {
    const auto* mixed = std::get_if<storage::MixedColumn>(&column->data);
    if (mixed == nullptr) return column;
    std::vector<std::optional<Value>> cells(mixed->values.begin(), mixed->values.end());
    t = tightened(cells, empty_word);
  } else {
    t = tightened(std::get<ColumnRows>(c), empty_word);
  }
  if (!t) return nullptr;
  made.push_back(std::make_unique<TypedColumn>(std::move(*t)));
  return made.back().get();
}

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

std::optional<BuiltColumnFile> build_type_column_file(std::string_view type_name, const DecodedColumnSection& section,
                                                      std::uint32_t rows) {
  // Every column must have a column file form first.
  BuiltColumnFile made;
  const TypedColumn* id = section.ids ? typed(*section.ids, made.made, "string") : nullptr;
  const TypedColumn* title = section.titles ? typed(*section.titles, made.made, "string") : nullptr;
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
      m.col_map.push_back(ColMapEntry{key.value, "string", m.str_cols.size()});
      m.str_cols.push_back(StrColMeta{t.data, t.offsets, t.nulls});
    } else {
      const FixedParts f = *fixed_parts(c);
      m.col_map.push_back(ColMapEntry{key.value, std::string(f.word), m.fixed_cols.size()});
      const RegionMeta data = l.region(f.data);
      m.fixed_cols.push_back(FixedColMeta{std::string(f.word), data, l.region(f.nulls)});
    }
  }
  if (section.overflow_offsets || section.overflow_data) {
    m.has_overflow = true;
    m.overflow_offsets = l.region(section.overflow_offsets.value_or(std::string_view()));
    m.overflow_data = l.region(section.overflow_data.value_or(std::string_view()));
  }
  return std::move(l.out);
}

Result<void> write_column_file(const std::string& path, std::span<const ColumnFilePiece> pieces) {
  platform::File f = TESSEL_TRY(platform::with_io_context(
      platform::File::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666), "creating", path));
  constexpr std::size_t kBuffer = std::size_t{1} << 20;
  std::string buffer;
  buffer.reserve(kBuffer);
  std::uint64_t total = 0;
  auto flush = [&]() -> Result<void> {
    if (buffer.empty()) return ok();
    TESSEL_TRY(platform::with_io_context(platform::file_system().write_all(f.fd(), buffer.data(), buffer.size()),
                                         "writing", path));
    buffer.clear();
    return ok();
  };
  auto put = [&](std::string_view bytes) -> Result<void> {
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
    const std::string block(std::min<std::uint64_t>(p.fill_count, 65536), static_cast<char>(p.fill));
    for (std::uint64_t left = p.fill_count; left != 0;) {
      const std::uint64_t n = std::min<std::uint64_t>(left, block.size());
      TESSEL_TRY(put(std::string_view(block).substr(0, n)));
      left -= n;
    }
  }
  if (total == 0) buffer.push_back('\0');
  TESSEL_TRY(flush());
  return platform::with_io_context(f.close(), "closing", path);
}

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
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) return ok();
    }
  };
  TESSEL_TRY(feed(head, ZSTD_e_continue));
  for (std::string_view piece : packed) TESSEL_TRY(feed(piece, ZSTD_e_continue));
  TESSEL_TRY(feed({}, ZSTD_e_end));
  return out;
}

namespace {

Result<DecodedRawSidecar> decode_raw_sidecar(const RawSidecarItem& item) {
  const std::string stored = TESSEL_TRY(platform::read_file(item.path));
  TESSEL_TRY(disk::check_generation_bytes(item.path, stored));
  auto content = std::make_shared<std::string>(
      TESSEL_TRY(decompress_section(stored, kMaxSectionOutput, nullptr, "columns:" + item.type_name)));
  if (content->size() < 12 || std::string_view(*content).substr(0, kRawSidecarMagic.size()) != kRawSidecarMagic)
    return disk::disk_error(IoErrorKind::InvalidData, metadata::retired_format_message("TQZCOLv1/raw column sidecar"));
  DecodedRawSidecar out;
  out.rows = load_le<std::uint32_t>(content->data() + 8);
  metadata::PortableColumnSection desc;
  desc.type_name = item.type_name;
  desc.row_count = out.rows;
  const std::string_view packed = std::string_view(*content).substr(12);
  out.section = decode_column_section(HeldPayload{content, packed}, desc, DecodeBudget{});
  if (out.section.failure) return std::move(*out.section.failure);
  return out;
}

}  // namespace

std::vector<Result<DecodedRawSidecar>> decode_raw_column_sidecars(std::span<const RawSidecarItem> items) {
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
