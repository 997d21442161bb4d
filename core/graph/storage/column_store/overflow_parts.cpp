// A store's overflow bytes, their compaction and their packed sections.
//
// Packed section layout (little-endian): u16 name length, name, u16 codec
// name length, codec name, u64 payload length, payload. The overflow parts go
// in two sections, "__overflow_offsets__" then "__overflow_data__", both with
// codec "raw".
#include <cstring>

#include "graph/storage/column_store/column_store.h"
#include "graph/storage/column_store/packed_entry.h"

namespace tessel::storage {
namespace {

std::string_view as_view(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Builds the number from the last byte down, so the result depends on neither host byte order nor
// alignment. The cast stops a negative char from spreading its sign bits.
std::uint64_t get_u64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}

}  // namespace

// A mapped base takes precedence over the heap parts. The views borrow the layer's storage and
// must not outlive it.
std::optional<OverflowParts> overflow_parts(const ColumnStore& layer) {
  if (layer.mapped_base) {
    const MappedColumnStore& b = *layer.mapped_base;
    if (!b.has_overflow || b.overflow_offsets.empty()) return std::nullopt;
    return OverflowParts{b.region(b.overflow_offsets), b.region(b.overflow_data)};
  }
  if (!layer.overflow_offsets || !layer.overflow_data) return std::nullopt;
  auto offs = layer.overflow_offsets->as_bytes();
  auto data = layer.overflow_data->as_bytes();
  if (!offs.ok() || !data.ok()) return std::nullopt;
  return OverflowParts{as_view(*offs), as_view(*data)};
}

// Copies each row's record without the entries whose cell a column owns.
std::optional<CompactedOverflow> compact_overflow(const ColumnStore& layer) {
  auto parts = overflow_parts(layer);
  if (!parts) return std::nullopt;
  CompactedOverflow out;
  // With neither columns nor an overlay the bytes pass through as views, uncopied.
  if (layer.columns.empty() && !layer.null_overlay) {
    out.borrowed = parts;
    return out;
  }
  std::string& offs = out.offsets_owned;
  std::string& data = out.data_owned;
  if (parts->offsets.size() < 8) {
    put_le(offs, 0, 8);
    return out;
  }
  put_le(offs, 0, 8);
  // 24 bytes hold 3 offsets, which bound 2 rows.
  std::size_t count = parts->offsets.size() / 8;
  for (std::size_t r = 0; r + 1 < count; ++r) {
    std::uint64_t start = get_u64(parts->offsets.data() + r * 8);
    std::uint64_t end = get_u64(parts->offsets.data() + (r + 1) * 8);
    if (start < end && end <= parts->data.size()) {
      std::string_view rec = parts->data.substr(start, end - start);
      // The number of kept entries is known only after the walk, so two bytes are held back and
      // filled in later. An index is kept because appending can move the string's buffer.
      std::size_t count_at = data.size();
      put_le(data, 0, 2);
      std::uint16_t kept = 0;
      overflow_record_walk(rec, [&](InternedKey k, std::string_view entry) {
        if (column_owns_cell(layer, static_cast<std::uint32_t>(r), k)) return;
        data.append(entry);
        ++kept;
      });
      data[count_at] = static_cast<char>(kept & 0xFF);
      data[count_at + 1] = static_cast<char>(kept >> 8);
    }
    // Written for skipped records too, so that row numbers still match their offsets.
    put_le(offs, data.size(), 8);
  }
  return out;
}

void append_overflow_sections(std::string& packed, const std::optional<CompactedOverflow>& parts) {
  if (!parts) return;
  put_packed_entry(packed, "__overflow_offsets__", "raw", parts->offsets());
  put_packed_entry(packed, "__overflow_data__", "raw", parts->data());
}

}  // namespace tessel::storage
