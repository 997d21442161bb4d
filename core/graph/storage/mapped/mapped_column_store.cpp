#include "graph/storage/mapped/mapped_column_store.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "datatypes/byte_order.h"
#include "datatypes/utf8.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/column_store/typed_column.h"
#include "graph/storage/overflow/overflow_record.h"
#include "platform/file_system.h"

namespace tessel::storage {
namespace {

std::size_t fixed_width(FixedCode code) {
  switch (code) {
    case FixedCode::Int64:
    case FixedCode::Float64:
    case FixedCode::Timestamp: return 8;
    case FixedCode::UniqueId:
    case FixedCode::Date: return 4;
    case FixedCode::Bool: return 1;
    case FixedCode::String:
    case FixedCode::None: return 0;
  }
  return 0;
}

// Readable: row within R, a nulls region, and a zero null byte.
bool readable(const MappedColumnStore& s, const ColumnRegion& nulls, std::uint32_t row) {
  if (row >= s.row_count || nulls.empty() || row >= nulls.length) return false;
  std::string_view n = region_bytes(s.file_bytes(), nulls);
  if (row >= n.size()) return false;
  s.ensure(nulls.offset + row, 1);
  return n[row] == 0;
}

// Row r's text; its end offsets are checked before they are read, then
// the text they bound.
std::string_view text_slice(const MappedColumnStore& s, const TextRegions& t, std::uint32_t row) {
  const std::string_view file = s.file_bytes();
  std::string_view data = region_bytes(file, t.data);
  std::string_view offs = region_bytes(file, t.offsets);
  if (static_cast<std::uint64_t>(row) * 8 + 8 > offs.size()) return {};
  const std::uint64_t first = row == 0 ? 0 : static_cast<std::uint64_t>(row - 1) * 8;
  s.ensure(t.offsets.offset + first, static_cast<std::uint64_t>(row) * 8 + 8 - first);
  std::uint64_t start = row == 0 ? 0 : load_le<std::uint64_t>(offs.data() + (row - 1) * 8);
  std::uint64_t end = load_le<std::uint64_t>(offs.data() + row * 8);
  if (start > end || end > data.size()) return {};  // excluded by validation
  s.ensure(t.data.offset + start, end - start);
  return data.substr(start, end - start);
}

GraphError corrupt(std::string_view type, std::string_view label, std::string_view detail) {
  return GraphError::file_io(IoError::with_kind(
      IoErrorKind::InvalidData,
      fmt::format("columns.bin string column '{}.{}' is corrupt: {} (refusing to load — rebuild the graph or restore "
                  "the file from backup)",
                  type, label, detail)));
}

}  // namespace

Result<CowRef<MappedFile>> MappedFile::open(const std::string& path, std::shared_ptr<const indexes::BlockCheck> check) {
  CowRef<MappedFile> out = TESSEL_TRY(open(path));
  out.get_mut_if_unique()->check_ = std::move(check);  // sole holder
  return out;
}

Result<CowRef<MappedFile>> MappedFile::open(const std::string& path) {
  auto& fs = platform::file_system();
  platform::File file = TESSEL_TRY(platform::with_io_context(platform::File::open(path, O_RDONLY), "opening", path));
  platform::FileStat st = TESSEL_TRY(platform::with_io_context(fs.fstat(file.fd()), "reading the length of", path));
  auto out = make_cow<MappedFile>();
  MappedFile& m = *out.get_mut_if_unique();  // sole holder: filled in place
  if (st.size > 0) {
    if (st.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return GraphError::file_io(IoError::with_kind(IoErrorKind::InvalidData, "memory map length overflows isize"));
    void* addr = TESSEL_TRY(platform::with_io_context(
        fs.map(file.fd(), static_cast<std::size_t>(st.size), platform::MapAccess::ReadOnly), "memory-mapping", path));
    m.addr_ = addr;
    m.size_ = static_cast<std::size_t>(st.size);
    m.mapped_ = true;
  }
  m.path_ = path;
  return out;
}

CowRef<MappedFile> MappedFile::from_bytes(std::string bytes) {
  auto out = make_cow<MappedFile>();
  MappedFile& m = *out.get_mut_if_unique();
  m.owned_ = std::move(bytes);
  m.addr_ = m.owned_.data();
  m.size_ = m.owned_.size();
  return out;
}

MappedFile::MappedFile(MappedFile&& o) noexcept
    : addr_(std::exchange(o.addr_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      mapped_(std::exchange(o.mapped_, false)),
      owned_(std::move(o.owned_)),
      path_(std::move(o.path_)),
      check_(std::move(o.check_)) {
  if (!mapped_ && !owned_.empty()) addr_ = owned_.data();
}

MappedFile::~MappedFile() {
  if (mapped_ && addr_ != nullptr) (void)platform::file_system().unmap(const_cast<void*>(addr_), size_);
}

std::string_view region_bytes(std::string_view file, const ColumnRegion& r) {
  if (r.offset > file.size() || r.length > file.size() - r.offset) return {};
  return file.substr(r.offset, r.length);
}

std::string_view MappedColumnStore::region(const ColumnRegion& r) const {
  std::string_view bytes = region_bytes(file_bytes(), r);
  if (!bytes.empty()) ensure(r.offset, r.length);
  return bytes;
}

std::uint64_t mapped_layout_end(const MappedColumnStore& s) {
  std::uint64_t end = 0;
  auto reach = [&end](const ColumnRegion& r) {
    const std::uint64_t e = r.offset > std::numeric_limits<std::uint64_t>::max() - r.length
                                ? std::numeric_limits<std::uint64_t>::max()
                                : r.offset + r.length;
    end = std::max(end, e);
  };
  auto reach_text = [&reach](const TextRegions& t) {
    reach(t.data);
    reach(t.offsets);
    reach(t.nulls);
  };
  if (s.id_text) reach_text(*s.id_text);
  reach(s.id_fixed_data);
  reach(s.id_fixed_nulls);
  reach_text(s.title);
  reach(s.overflow_offsets);
  reach(s.overflow_data);
  for (const FixedColumnRef& f : s.fixed_columns) {
    reach(f.data);
    reach(f.nulls);
  }
  for (const StringColumnRef& t : s.string_columns) reach_text(t);
  return end;
}

namespace {

// Text is checked in pieces of this many bytes, and end offsets in pieces of
// this many rows, side by side on the query pool.
constexpr std::size_t kTextPieceBytes = std::size_t{4} << 20;
constexpr std::size_t kOffsetPieceRows = std::size_t{1} << 19;

void lower_to(std::atomic<std::size_t>& first, std::size_t value) {
  std::size_t seen = first.load(std::memory_order_relaxed);
  while (value < seen && !first.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// The first encoding error of the text, as one pass from its start finds
// it. Every piece before the first piece that fails holds whole characters,
// so that piece begins a character and the text from there is checked again
// in one pass.
std::optional<Utf8Error> first_utf8_error(std::string_view data) {
  const std::size_t pieces = (data.size() + kTextPieceBytes - 1) / kTextPieceBytes;
  if (pieces <= 1) return utf8_check(data);
  std::atomic<std::size_t> first{pieces};
  run_in_query_pool([&] {
    for_each_index(pieces, [&](std::size_t p) {
      if (p >= first.load(std::memory_order_relaxed)) return;
      if (utf8_check(data.substr(p * kTextPieceBytes, kTextPieceBytes))) lower_to(first, p);
    });
  });
  if (first.load() == pieces) return std::nullopt;
  const std::size_t from = first.load() * kTextPieceBytes;
  std::optional<Utf8Error> e = utf8_check(data.substr(from));
  if (e) e->valid_up_to += from;
  return e;
}

enum class OffsetFault : std::uint8_t { None, OutOfOrder, SplitsCharacter };

OffsetFault offset_fault(std::string_view data, std::string_view offs, std::size_t row) {
  const auto end = load_le<std::uint64_t>(offs.data() + row * 8);
  const std::uint64_t prev = row == 0 ? 0 : load_le<std::uint64_t>(offs.data() + (row - 1) * 8);
  if (end < prev || end > data.size()) return OffsetFault::OutOfOrder;
  if (end < data.size() && (static_cast<unsigned char>(data[end]) & 0xC0) == 0x80) return OffsetFault::SplitsCharacter;
  return OffsetFault::None;
}

// The text of a string column is valid UTF-8 and its rows' end offsets
// never decrease, stay inside it and fall between characters; the first
// fault is the one a pass from the start meets.
Result<void> check_text_column(std::string_view data, std::string_view offs, std::uint32_t rows, std::string_view type,
                               std::string_view label) {
  if (std::optional<Utf8Error> e = first_utf8_error(data))
    return corrupt(type, label, "invalid UTF-8: " + e->to_string());
  const std::size_t pieces = (std::size_t{rows} + kOffsetPieceRows - 1) / kOffsetPieceRows;
  std::atomic<std::size_t> first{rows};
  auto scan = [&](std::size_t p) {
    const std::size_t end = std::min<std::size_t>(rows, (p + 1) * kOffsetPieceRows);
    for (std::size_t row = p * kOffsetPieceRows; row < end; ++row) {
      if (row >= first.load(std::memory_order_relaxed)) return;
      if (offset_fault(data, offs, row) != OffsetFault::None) return lower_to(first, row);
    }
  };
  if (pieces <= 1) {
    if (pieces == 1) scan(0);
  } else {
    run_in_query_pool([&] { for_each_index(pieces, scan); });
  }
  const std::size_t row = first.load();
  if (row == rows) return ok();
  if (offset_fault(data, offs, row) == OffsetFault::OutOfOrder)
    return corrupt(type, label, fmt::format("non-monotonic or out-of-range offset at row {}", row));
  return corrupt(type, label, fmt::format("offset at row {} splits a UTF-8 code point", row));
}

// Whether some end offset of rows from .. to - 1 decreases or passes the
// end of the text: no branch per row, so the pass runs at the speed of
// its reads. Text without a byte above 0x7F holds no character an offset
// could split, so this is the whole check of such a column's offsets.
bool offsets_out_of_order(std::string_view offs, std::size_t size, std::size_t from, std::size_t to) {
  std::uint64_t prev = from == 0 ? 0 : load_le<std::uint64_t>(offs.data() + (from - 1) * 8);
  std::uint64_t bad = 0;
  for (std::size_t row = from; row < to; ++row) {
    const auto end = load_le<std::uint64_t>(offs.data() + row * 8);
    bad |= static_cast<std::uint64_t>(end < prev) | static_cast<std::uint64_t>(end > size);
    prev = end;
  }
  return bad != 0;
}

// One string column whose text the open reads through.
struct TextColumnJob {
  std::string_view data, offs;
  std::uint32_t rows = 0;
  std::string label;
  const TextRegions* regions = nullptr;
};

// The start of the character at or after `at`: a piece of text begins
// there, so that no piece splits a character of valid text. A run of more
// than three continuation bytes is invalid wherever it is cut. The text's
// first piece begins at its first byte, whatever that byte is.
std::size_t character_start(std::string_view data, std::size_t at) {
  if (at == 0) return 0;
  for (int k = 0; k < 3 && at < data.size() && (static_cast<unsigned char>(data[at]) & 0xC0) == 0x80; ++k) ++at;
  return std::min(at, data.size());
}

// The text and offsets of every string column of a store, read in pieces
// side by side, the pieces of every column in one region: the disk works on
// all of them at once rather than a column at a time. A column that shows a fault is checked
// again on its own for the message a pass from its start gives; the first
// such column, in the order given, is the refusal. Its blocks are checked
// now, so that damaged bytes are refused as damage ahead of what they made
// the check find.
Result<void> check_text_columns(const std::vector<TextColumnJob>& jobs, std::string_view type,
                                const MappedFile* check) {
  struct Piece {
    std::uint32_t job;
    bool text;
    std::size_t index;
  };
  // Every column's text first, then every column's end offsets: an end
  // offset's check reads the text byte it points at, which the text pass
  // has brought in by then.
  std::vector<Piece> text_pieces, row_pieces;
  for (std::uint32_t j = 0; j < jobs.size(); ++j) {
    const std::size_t texts = (jobs[j].data.size() + kTextPieceBytes - 1) / kTextPieceBytes;
    const std::size_t rows = (std::size_t{jobs[j].rows} + kOffsetPieceRows - 1) / kOffsetPieceRows;
    for (std::size_t p = 0; p < texts; ++p) text_pieces.push_back(Piece{j, true, p});
    for (std::size_t p = 0; p < rows; ++p) row_pieces.push_back(Piece{j, false, p});
  }
  std::vector<std::atomic<bool>> faulty(jobs.size());
  // Set for a column whose text holds a byte above 0x7F.
  std::vector<std::atomic<bool>> wide(jobs.size());
  const std::vector<Piece>* pieces = nullptr;
  auto check_piece = [&](std::size_t i) {
    const Piece& piece = (*pieces)[i];
    const TextColumnJob& job = jobs[piece.job];
    if (faulty[piece.job].load(std::memory_order_relaxed)) return;
    bool bad = false;
    if (piece.text) {
      const std::size_t from = character_start(job.data, piece.index * kTextPieceBytes);
      const std::size_t to = character_start(job.data, (piece.index + 1) * kTextPieceBytes);
      if (from < to) {
        const std::string_view text = job.data.substr(from, to - from);
        // The ASCII run ends at a character's start, so the check goes on
        // from there.
        const std::size_t ascii = ascii_prefix(text);
        if (ascii < text.size()) {
          wide[piece.job].store(true, std::memory_order_relaxed);
          bad = utf8_check(text.substr(ascii)).has_value();
        }
      }
    } else {
      const std::size_t begin = piece.index * kOffsetPieceRows;
      const std::size_t end = std::min<std::size_t>(job.rows, (piece.index + 1) * kOffsetPieceRows);
      if (!wide[piece.job].load(std::memory_order_relaxed)) {
        bad = offsets_out_of_order(job.offs, job.data.size(), begin, end);
      } else {
        for (std::size_t row = begin; row < end && !bad; ++row)
          bad = offset_fault(job.data, job.offs, row) != OffsetFault::None;
      }
    }
    if (bad) faulty[piece.job].store(true, std::memory_order_relaxed);
  };
  for (const std::vector<Piece>* pass : {&text_pieces, &row_pieces}) {
    pieces = pass;
    if (pass->size() <= 1) {
      if (pass->size() == 1) check_piece(0);
    } else {
      run_in_query_pool([&] { for_each_index(pass->size(), check_piece); });
    }
  }
  for (std::uint32_t j = 0; j < jobs.size(); ++j) {
    if (!faulty[j].load()) continue;
    const TextColumnJob& job = jobs[j];
    Result<void> checked = check_text_column(job.data, job.offs, job.rows, type, job.label);
    if (checked.ok()) continue;
    if (check != nullptr) {
      check->ensure(job.regions->data.offset, job.regions->data.length);
      check->ensure(job.regions->offsets.offset, job.regions->offsets.length);
    }
    return checked;
  }
  return ok();
}

}  // namespace

Result<void> validate_mapped_string_column(std::string_view file, std::uint32_t rows, const TextRegions& t,
                                           std::string_view type, std::string_view label, bool check_text,
                                           const MappedFile* check) {
  if (t.data.empty() && t.offsets.empty() && t.nulls.empty()) return ok();
  const std::pair<const char*, const ColumnRegion*> named[] = {
      {"data", &t.data}, {"offsets", &t.offsets}, {"nulls", &t.nulls}};
  for (const auto& [name, r] : named) {
    if (r->offset > std::numeric_limits<std::uint64_t>::max() - r->length)
      return corrupt(type, label, fmt::format("{} region overflows usize", name));
    if (r->offset + r->length > file.size())
      return corrupt(type, label, fmt::format("{} region extends past the file", name));
  }
  if (t.offsets.length / 8 < rows) return corrupt(type, label, "offsets region too small for the row count");
  if (!check_text) return ok();
  std::string_view data = region_bytes(file, t.data);
  std::string_view offs = region_bytes(file, t.offsets);
  Result<void> checked = check_text_column(data, offs, rows, type, label);
  // Text that passes is left to its readers to check a block at a time;
  // text that fails has its blocks checked now, so that damaged bytes are
  // refused as damage ahead of what they made the check find.
  if (!checked.ok() && check != nullptr) {
    check->ensure(t.data.offset, t.data.length);
    check->ensure(t.offsets.offset, t.offsets.length);
  }
  return checked;
}

Result<void> validate_mapped_column_store(const MappedColumnStore& s, std::string_view type_name, bool check_text) {
  std::string_view file = s.file_bytes();
  if (const std::uint64_t needed = mapped_layout_end(s); file.size() < needed)
    return GraphError::file_io(
        IoError::with_kind(IoErrorKind::InvalidData,
                           fmt::format("column file '{}' holds {} bytes but the metadata for type '{}' needs {}",
                                       s.file && !s.file->path().empty() ? s.file->path() : std::string("columns.bin"),
                                       file.size(), type_name, needed)));
  auto inside = [&](const ColumnRegion& r) { return r.offset <= file.size() && r.length <= file.size() - r.offset; };
  auto too_short = [&]() -> Result<void> {
    return GraphError::file_io(
        IoError::with_kind(IoErrorKind::InvalidData,
                           fmt::format("columns.bin is shorter than the column regions of node type '{}'", type_name)));
  };
  auto fixed_ok = [&](const ColumnRegion& data, const ColumnRegion& nulls, FixedCode code) -> Result<void> {
    if (!inside(data) || !inside(nulls)) return too_short();
    std::size_t w = fixed_width(code);
    if (w == 0 && !data.empty())
      return GraphError::file_io(IoError::with_kind(
          IoErrorKind::InvalidData, fmt::format("columns.bin fixed column of node type '{}' has type code {}",
                                                type_name, static_cast<int>(code))));
    if (!nulls.empty() && (nulls.length < s.row_count || data.length / std::max<std::size_t>(w, 1) < s.row_count))
      return too_short();
    return ok();
  };
  // The regions are checked in order up to the first that fails; the text
  // of the string columns before it is read afterwards, all at once, and a
  // fault in it comes first, as it would in a check column by column.
  std::vector<TextColumnJob> text;
  auto string_column = [&](const TextRegions& t, std::string label) -> Result<void> {
    TESSEL_TRY(validate_mapped_string_column(file, s.row_count, t, type_name, label, false));
    if (check_text && !(t.data.empty() && t.offsets.empty() && t.nulls.empty()))
      text.push_back(
          TextColumnJob{region_bytes(file, t.data), region_bytes(file, t.offsets), s.row_count, std::move(label), &t});
    return ok();
  };
  auto regions = [&]() -> Result<void> {
    if (s.id_is_text && s.id_text) TESSEL_TRY(string_column(*s.id_text, "__id__"));
    if (!s.id_is_text && s.id_fixed_code != FixedCode::None)
      TESSEL_TRY(fixed_ok(s.id_fixed_data, s.id_fixed_nulls, s.id_fixed_code));
    if (!s.title.offsets.empty() || s.title.data.empty()) {
      TESSEL_TRY(string_column(s.title, "__title__"));
    } else if (!inside(s.title.data) || !inside(s.title.nulls) || s.title.data.length / 8 < s.row_count ||
               (!s.title.nulls.empty() && s.title.nulls.length < s.row_count)) {
      return too_short();
    }
    for (const auto& f : s.fixed_columns) TESSEL_TRY(fixed_ok(f.data, f.nulls, f.code));
    for (std::size_t i = 0; i < s.string_columns.size(); ++i) {
      TESSEL_TRY(string_column(s.string_columns[i], fmt::format("str_col[{}]", i)));
      if (!s.string_columns[i].nulls.empty() && s.string_columns[i].nulls.length < s.row_count) return too_short();
    }
    if (s.has_overflow && (!inside(s.overflow_offsets) || !inside(s.overflow_data))) return too_short();
    for (const auto& [k, ref] : s.column_map) {
      std::size_t n = ref.kind == MappedColumnRef::Kind::Fixed ? s.fixed_columns.size() : s.string_columns.size();
      if (ref.index >= n)
        return GraphError::file_io(IoError::with_kind(
            IoErrorKind::InvalidData,
            fmt::format("columns.bin column map of node type '{}' names a missing column", type_name)));
    }
    return ok();
  };
  Result<void> laid_out = regions();
  TESSEL_TRY(check_text_columns(text, type_name, s.file.get()));
  return laid_out;
}

Result<Value> mapped_fixed_value(std::string_view file, std::uint64_t data_offset, FixedCode code, std::uint32_t row) {
  std::size_t w = fixed_width(code);
  if (code == FixedCode::String || w == 0)
    return GraphError::internal("string columns are read through their text regions, not as fixed values", TESSEL_HERE);
  std::uint64_t at = data_offset + static_cast<std::uint64_t>(row) * w;
  TESSEL_CHECK(at <= file.size() && w <= file.size() - at, "mapped fixed cell lies outside the column file");
  const char* p = file.data() + at;
  switch (code) {
    case FixedCode::Int64: return Value(load_le<std::int64_t>(p));
    case FixedCode::Float64: return Value(load_le<double>(p));
    case FixedCode::UniqueId: return Value(UniqueId{load_le<std::uint32_t>(p)});
    case FixedCode::Bool: return Value(static_cast<std::uint8_t>(*p) != 0);
    case FixedCode::Date: return Value(Date{load_le<std::int32_t>(p)});
    case FixedCode::Timestamp: {
      auto ts = micros_to_timestamp(load_le<std::int64_t>(p));
      return ts ? Value(*ts) : Value::null();
    }
    default: break;
  }
  return GraphError::internal("unknown fixed column type code", TESSEL_HERE);
}

std::optional<std::string_view> mapped_overflow_record(const MappedColumnStore& s, std::uint32_t row) {
  if (!s.has_overflow || s.overflow_offsets.length / 8 < static_cast<std::uint64_t>(s.row_count) + 1)
    return std::nullopt;
  std::string_view file = s.file_bytes();
  const std::string_view data = region_bytes(file, s.overflow_data);
  s.ensure(s.overflow_offsets.offset + static_cast<std::uint64_t>(row) * 8, 16);
  std::optional<std::string_view> record = overflow_row_record(region_bytes(file, s.overflow_offsets), data, row);
  if (record)
    s.ensure(s.overflow_data.offset + static_cast<std::uint64_t>(record->data() - data.data()), record->size());
  return record;
}

namespace {
// The column cell of key at row, when the key has a readable column cell.
std::optional<Value> column_cell(const MappedColumnStore& s, const MappedColumnRef& ref, std::uint32_t row) {
  std::string_view file = s.file_bytes();
  if (ref.kind == MappedColumnRef::Kind::String) {
    const auto& c = s.string_columns[ref.index];
    if (!readable(s, c.nulls, row)) return std::nullopt;
    return Value(std::string(text_slice(s, c, row)));
  }
  const auto& f = s.fixed_columns[ref.index];
  if (!readable(s, f.nulls, row)) return std::nullopt;
  s.ensure(f.data.offset + static_cast<std::uint64_t>(row) * fixed_width(f.code), fixed_width(f.code));
  auto v = mapped_fixed_value(file, f.data.offset, f.code, row);
  if (!v.ok()) return std::nullopt;  // codes are checked when the file is opened
  return std::move(v).value();
}
}  // namespace

std::optional<Value> mapped_get(const MappedColumnStore& s, std::uint32_t row, InternedKey key) {
  if (row >= s.row_count) return std::nullopt;
  if (auto it = s.column_map.find(key); it != s.column_map.end()) {
    if (auto v = column_cell(s, it->second, row)) return v;
  }
  auto rec = mapped_overflow_record(s, row);
  if (!rec) return std::nullopt;
  return overflow_record_get(*rec, key);
}

StoreText mapped_get_str(const MappedColumnStore& s, std::uint32_t row, InternedKey key) {
  if (row >= s.row_count) return StoreText::absent();
  if (auto it = s.column_map.find(key); it != s.column_map.end()) {
    const auto& ref = it->second;
    if (ref.kind == MappedColumnRef::Kind::String) {
      const auto& c = s.string_columns[ref.index];
      if (readable(s, c.nulls, row)) return StoreText::borrow(text_slice(s, c, row));
    } else if (readable(s, s.fixed_columns[ref.index].nulls, row)) {
      return StoreText::not_string();
    }
  }
  auto rec = mapped_overflow_record(s, row);
  if (!rec) return StoreText::absent();
  auto v = overflow_record_get(*rec, key);
  if (!v) return StoreText::absent();
  if (auto* str = v->as_string()) return StoreText::own(*str);
  return StoreText::not_string();
}

std::vector<std::pair<InternedKey, Value>> mapped_row_values(const MappedColumnStore& s, std::uint32_t row) {
  std::vector<std::pair<InternedKey, Value>> out;
  if (row >= s.row_count) return out;
  for (InternedKey k : s.column_order) {
    if (auto v = column_cell(s, s.column_map.at(k), row)) out.emplace_back(k, std::move(*v));
  }
  if (auto rec = mapped_overflow_record(s, row)) {
    for (auto& kv : overflow_record_decode_all(*rec)) out.push_back(std::move(kv));
  }
  return out;
}

std::vector<InternedKey> mapped_row_keys(const MappedColumnStore& s, std::uint32_t row) {
  std::vector<InternedKey> out;
  if (row >= s.row_count) return out;
  for (InternedKey k : s.column_order) {
    const auto& ref = s.column_map.at(k);
    const ColumnRegion& nulls = ref.kind == MappedColumnRef::Kind::String ? s.string_columns[ref.index].nulls
                                                                          : s.fixed_columns[ref.index].nulls;
    if (readable(s, nulls, row)) out.push_back(k);
  }
  if (auto rec = mapped_overflow_record(s, row)) {
    for (auto& kv : overflow_record_decode_all(*rec)) out.push_back(kv.first);
  }
  return out;
}

std::optional<Value> mapped_id_at(const MappedColumnStore& s, std::uint32_t row) {
  if (row >= s.row_count) return std::nullopt;
  if (s.id_is_text) {
    if (s.id_text && readable(s, s.id_text->nulls, row)) return Value(std::string(text_slice(s, *s.id_text, row)));
    return std::nullopt;
  }
  if (s.id_fixed_code == FixedCode::None || !readable(s, s.id_fixed_nulls, row)) return std::nullopt;
  const std::size_t w = fixed_width(s.id_fixed_code);
  s.ensure(s.id_fixed_data.offset + static_cast<std::uint64_t>(row) * w, w);
  auto v = mapped_fixed_value(s.file_bytes(), s.id_fixed_data.offset, s.id_fixed_code, row);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

StoreText mapped_id_str_at(const MappedColumnStore& s, std::uint32_t row) {
  if (row >= s.row_count) return StoreText::absent();
  if (s.id_is_text) {
    if (s.id_text && readable(s, s.id_text->nulls, row)) return StoreText::borrow(text_slice(s, *s.id_text, row));
    return StoreText::absent();
  }
  if (s.id_fixed_code != FixedCode::None && readable(s, s.id_fixed_nulls, row)) return StoreText::not_string();
  return StoreText::absent();
}

namespace {
bool integer_title(const MappedColumnStore& s) { return s.title.offsets.empty() && !s.title.data.empty(); }
}  // namespace

std::optional<Value> mapped_title_at(const MappedColumnStore& s, std::uint32_t row) {
  if (row >= s.row_count || !readable(s, s.title.nulls, row)) return std::nullopt;
  if (integer_title(s)) {
    std::string_view data = region_bytes(s.file_bytes(), s.title.data);
    if (static_cast<std::uint64_t>(row) * 8 + 8 > data.size()) return std::nullopt;
    s.ensure(s.title.data.offset + static_cast<std::uint64_t>(row) * 8, 8);
    return Value(load_le<std::int64_t>(data.data() + static_cast<std::size_t>(row) * 8));
  }
  return Value(std::string(text_slice(s, s.title, row)));
}

StoreText mapped_title_str_at(const MappedColumnStore& s, std::uint32_t row) {
  if (row >= s.row_count || !readable(s, s.title.nulls, row)) return StoreText::absent();
  if (integer_title(s)) return StoreText::not_string();
  return StoreText::borrow(text_slice(s, s.title, row));
}

}  // namespace tessel::storage
