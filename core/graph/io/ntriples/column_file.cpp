// The column file of a bulk build (column_file.h lays out its regions):
// its description read back from "columns_meta.json", and each type's
// regions planned and written.
#include "graph/io/ntriples/column_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include "graph/io/ntriples/label_journal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <zstd.h>

#include "datatypes/binary_codec.h"
#include "datatypes/byte_order.h"
#include "datatypes/postcard.h"
#include "datatypes/utf8.h"
#include "datatypes/value_binary.h"
#include "graph/io/file/column_metadata.h"
#include "graph/io/ntriples/column_builder.h"
#include "graph/io/ntriples/column_file.h"
#include "graph/io/ntriples/column_plan.h"
#include "graph/io/ntriples/property_log.h"
#include "graph/storage/mapped/file_room.h"
#include "graph/storage/overflow/overflow_record.h"

namespace tessel::ntriples {

using namespace column_plan;

namespace column_plan {

namespace {

// The column file's metadata, its store view and its bags (column_file.h).
constexpr std::array<std::string_view, 7> kColumnTypeWords = {"int64", "float64",   "uniqueid", "bool",
                                                              "date",  "timestamp", "string"};

storage::ColumnRegion meta_column_region(const RegionMeta& r) { return {r.offset, r.len}; }

}  // namespace

}  // namespace column_plan

// The code is the word's position in the table, so "int64" gives 0 and "string" gives 6. The order
// of the table is therefore part of the file format.
MessageOr<std::uint8_t> parse_column_type_tag(std::string_view word) {
  for (std::size_t i = 0; i < kColumnTypeWords.size(); ++i)
    if (kColumnTypeWords[i] == word) return static_cast<std::uint8_t>(i);
  return fail_text(fmt::format("column type tag '{}' is not one this version of tessel knows", word));
}

// The reverse of parse_column_type_tag, except that it cannot fail: a code past the table reads as
// "string".
std::string_view column_type_word_of(std::uint8_t code) {
  return code < kColumnTypeWords.size() ? kColumnTypeWords[code] : "string";
}

// Rebuilds the store view from the description without copying column data: every part is a region
// inside the mapped file. Unknown type words and column indexes out of range are refused here, and
// the finished store is validated as a whole at the end.
MessageOr<storage::MappedColumnStore> column_store_from_meta(const ColumnTypeMeta& meta,
                                                             CowRef<storage::MappedFile> file) {
  using storage::MappedColumnRef;
  storage::MappedColumnStore s;
  // The column map: a key listed twice keeps its last entry.
  std::vector<std::pair<InternedKey, MappedColumnRef>> refs;
  for (const ColMapEntry& c : meta.col_map) {
    const std::uint8_t code = TESSEL_TRY_MSG(parse_column_type_tag(c.col_type_str));
    MappedColumnRef ref{code == 6 ? MappedColumnRef::Kind::String : MappedColumnRef::Kind::Fixed,
                        static_cast<std::uint32_t>(c.idx)};
    // Strings and fixed columns are numbered separately, so each index is checked against its own
    // list. With two string columns, a string entry with index 2 fails even when there are ten
    // fixed ones.
    const std::size_t bound = code == 6 ? meta.str_cols.size() : meta.fixed_cols.size();
    if (c.idx >= bound) return fail_text(fmt::format("columns metadata: column index {} is out of range", c.idx));
    const InternedKey key{c.key_u64};
    // Replacing in place lets the last entry win while the key keeps the position of its first
    // one.
    bool replaced = false;
    for (auto& [k, r] : refs)
      if (k == key) {
        r = ref;
        replaced = true;
      }
    if (!replaced) refs.emplace_back(key, ref);
  }
  for (const FixedColMeta& c : meta.fixed_cols) {
    const std::uint8_t code = TESSEL_TRY_MSG(parse_column_type_tag(c.col_type_str));
    if (code == 6) return fail_text("columns metadata: a fixed column cannot hold strings");
    s.fixed_columns.push_back(storage::FixedColumnRef{meta_column_region(c.data), meta_column_region(c.nulls),
                                                      static_cast<storage::FixedCode>(code)});
  }
  for (const StrColMeta& c : meta.str_cols)
    s.string_columns.push_back(storage::StringColumnRef{meta_column_region(c.data), meta_column_region(c.offsets),
                                                        meta_column_region(c.nulls)});
  for (const auto& [k, r] : refs) s.add_column(k, r);
  s.row_count = meta.row_count;
  // Text ids have no null region of their own; they share the id null bytes with fixed ids.
  if (meta.id_is_string) {
    s.id_is_text = true;
    s.id_text = storage::TextRegions{meta_column_region(meta.id_str_data), meta_column_region(meta.id_str_offsets),
                                     meta_column_region(meta.id_nulls)};
  } else {
    s.id_fixed_data = meta_column_region(meta.id_data);
    s.id_fixed_nulls = meta_column_region(meta.id_nulls);
    // The id width is not described, so it is inferred from the region: for 10 rows, 80 bytes mean
    // int64 and any other length means unique ids, which the planner lays out as 40. The widening
    // keeps the product from wrapping at 32 bits.
    s.id_fixed_code = meta.row_count != 0 && meta.id_data.len == std::uint64_t{meta.row_count} * 8
                          ? storage::FixedCode::Int64
                          : storage::FixedCode::UniqueId;
  }
  s.title = storage::TextRegions{meta_column_region(meta.title_data), meta_column_region(meta.title_offsets),
                                 meta_column_region(meta.title_nulls)};
  s.has_overflow = meta.has_overflow;
  s.overflow_offsets = meta_column_region(meta.overflow_offsets);
  s.overflow_data = meta_column_region(meta.overflow_data);
  // The file is attached before the check, so that validation gets the complete store.
  s.file = std::move(file);
  if (auto checked = storage::validate_mapped_column_store(s, meta.type_name); !checked.ok())
    return fail_text(checked.error().to_string());
  return s;
}

// Encodes one row's bag as a two-byte entry count followed by the entries. The bag is built apart
// and joined to the output at the end, so a row that is refused for its size leaves the output
// unchanged.
MessageOr<void> append_overflow_bag(std::string& out, const std::vector<std::pair<InternedKey, Value>>& entries) {
  if (entries.size() > kMaxBagEntries)
    return fail_text(
        fmt::format("the row carries {} sparse properties; a row holds at most {}", entries.size(), kMaxBagEntries));
  // overflow_append_entry counts the entries it adds in the first two bytes.
  std::string bag(2, '\0');
  for (const auto& [key, value] : entries) {
    // A point is stored as text: lat 1.5 and lon 2.5 become "1.5,2.5".
    if (const auto* p = std::get_if<Point>(&value.data())) {
      if (storage::overflow_append_entry(bag, key, Value(fmt::format("{},{}", p->lat, p->lon)))) continue;
    } else if (storage::overflow_append_entry(bag, key, value)) {
      continue;
    }
    // A value that the entry writer does not take is still recorded, as its 8-byte key and a zero
    // byte with no payload.
    put_le(bag, key.value, 8);
    bag.push_back(0);
  }
  // The entry writer did not count the entries added by hand above, so the total is written over
  // its count: three entries, one of them by hand, go from 2 to 3.
  store_le_at(bag, 0, entries.size(), 2);
  out += bag;
  return {};
}

namespace column_plan {

namespace {

// The smallest share of a type's rows that must have a property for it to get a column: of 1000
// nodes, 50 values make a column and 49 go to the bags.
constexpr double kColumnDenseShare = 0.05;

}  // namespace

// Rounds up to a multiple of 8: 13 gives 16, and 16 stays 16.
std::uint64_t column_align8(std::uint64_t x) { return (x + 7) & ~std::uint64_t{7}; }

namespace {

// Bytes per cell of a fixed column; 0 marks a code that has no fixed width, strings among them.
std::uint64_t column_code_width(std::uint8_t code) {
  switch (code) {
    case 0:
    case 1:
    case 5: return 8;
    case 2:
    case 4: return 4;
    case 3: return 1;
    default: return 0;
  }
}

}  // namespace

void phase1b_debug_line(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  std::fputs(fmt::format("[{}]   Phase 1b: {}\n", stamp, text).c_str(), stderr);
}

// 1234567 gives "1.2M", 1500 gives "1.5K" and 999 stays "999".
std::string phase1b_humanised(std::uint64_t n) {
  if (n >= 1000000) return fmt::format("{:.1f}M", static_cast<double>(n) / 1e6);
  if (n >= 1000) return fmt::format("{:.1f}K", static_cast<double>(n) / 1e3);
  return std::to_string(n);
}

// A rough memory cost: 100 per row, 16 per property, plus the bytes of all texts. A row with a
// 6-byte title and two properties, one of them a 10-byte string, counts 100 + 6 + 32 + 10 = 148.
// It must be taken before the row's values are moved out.
std::uint64_t replayed_row_estimate(const ReplayedRow& r) {
  std::uint64_t n = 100;
  if (const auto* s = r.id.as_string()) n += s->size();
  if (const auto* s = r.title.as_string()) n += s->size();
  for (const auto& [k, v] : r.properties) {
    n += 16;
    if (const auto* s = v.as_string()) n += s->size();
  }
  return n;
}

// Plans every type's regions from its statistics.
std::vector<PlannedTypeLayout> plan_type_layouts(const TypeStatsMap& stats, std::uint64_t& file_length,
                                                 std::vector<RegionMeta>& null_regions) {
  std::vector<PlannedTypeLayout> out;
  std::uint64_t cursor = 0;
  // Hands out regions one after another, each starting on an 8-byte boundary: with the cursor at
  // 13, a request for 20 bytes gets offset 16 and leaves the cursor at 36.
  auto place = [&](std::uint64_t len) {
    RegionMeta r{column_align8(cursor), len};
    cursor = r.offset + r.len;
    return r;
  };
  for (const auto& [name, st] : stats) {
    PlannedTypeLayout l;
    l.name = name;
    const std::uint64_t n = st.node_count;
    l.rows_planned = st.node_count;
    l.id_is_string = st.id_is_string;
    // Fixed ids take 4 bytes per row; text ids instead get a data region of exactly the counted
    // bytes and one 8-byte end offset per row.
    if (!st.id_is_string) l.id_data = place(n * 4);
    // One null byte per row. Each null region is also listed for the caller, which has to fill it
    // before any row is written.
    l.id_nulls = place(n);
    null_regions.push_back(l.id_nulls);
    if (st.id_is_string) {
      l.id_text.data = place(st.id_string_bytes);
      l.id_text.offsets = place(n * 8);
      l.id_text.nulls = l.id_nulls;
    }
    l.title.data = place(st.title_bytes);
    l.title.offsets = place(n * 8);
    l.title.nulls = place(n);
    null_regions.push_back(l.title.nulls);
    for (InternedKey key : st.key_order) {
      const PropertyStats& p = st.properties.at(key);
      // The test for zero nodes comes first to avoid a division by zero; such a type has no dense
      // columns.
      const bool dense = n != 0 && static_cast<double>(p.count) / static_cast<double>(n) >= kColumnDenseShare;
      if (!dense) {
        l.sparse.insert(key);
        l.bags = true;
        continue;
      }
      // A dense column can still need bags, for the values that do not fit its kind.
      if (p.mismatched) l.bags = true;
      if (p.code == 6) {
        PlannedTextColumn c;
        c.data = place(p.string_bytes);
        c.offsets = place(n * 8);
        c.nulls = place(n);
        null_regions.push_back(c.nulls);
        // The index is read before the column is pushed, so it equals the position the column is
        // about to take; the fixed branch does the same.
        l.dense.emplace(key, PlannedDenseColumn{6, static_cast<std::uint32_t>(l.texts.size())});
        l.texts.push_back(c);
      } else {
        FixedColMeta c;
        c.col_type_str = std::string(column_type_word_of(p.code));
        c.data = place(n * column_code_width(p.code));
        c.nulls = place(n);
        null_regions.push_back(c.nulls);
        l.dense.emplace(key, PlannedDenseColumn{p.code, static_cast<std::uint32_t>(l.fixed.size())});
        l.fixed.push_back(std::move(c));
        l.fixed_codes.push_back(p.code);
      }
      l.dense_order.push_back(key);
    }
    if (l.bags) l.overflow_offsets.reserve(n + 1);
    out.push_back(std::move(l));
  }
  // At least 8 bytes, so the file is not empty even when there is no type to lay out.
  file_length = std::max<std::uint64_t>(column_align8(cursor), 8);
  return out;
}

namespace {

// Writes a text at the column's cursor when it fits its region.
void write_planned_text(WritableColumnFile& file, PlannedTextColumn& c, std::uint32_t row, std::string_view text) {
  // The cursor never passes the region's length, so the subtraction cannot wrap. A text that does
  // not fit is left out, and its cell stays null.
  if (text.size() > c.data.len - c.cursor) return;
  file.put(c.data.offset + c.cursor, text.data(), text.size());
  c.cursor += text.size();
  // Stores where the text ends; its start is the end of the row before. "ab" and then "cde" store
  // 2 and 5, so rows have to be written in ascending order.
  file.put_u64(c.offsets.offset + std::uint64_t{row} * 8, c.cursor);
  file.put_byte(c.nulls.offset + row, 0);
}

// Writes one fixed cell; false when the value does not fit the column's kind.
bool write_planned_fixed(WritableColumnFile& file, const FixedColMeta& c, std::uint8_t code, std::uint32_t row,
                         const Value& v) {
  char b[8];
  std::uint64_t width = column_code_width(code);
  auto put = [&](std::uint64_t bits) {
    // Writes the low bytes, least significant first, whatever the byte order of the machine.
    for (std::uint64_t i = 0; i < width; ++i) b[i] = static_cast<char>(bits >> (8 * i));
    file.put(c.data.offset + std::uint64_t{row} * width, b, width);
    file.put_byte(c.nulls.offset + row, 0);
    return true;
  };
  switch (code) {
    case 0:
      if (const auto* i = v.as_int()) return put(static_cast<std::uint64_t>(*i));
      return false;
    case 1: {
      double d;
      // A column widened from int64 to float64 still receives the integers that were logged, so
      // they are converted here.
      if (const auto* i = v.as_int()) {
        d = static_cast<double>(*i);
      } else if (const auto* f = v.as_float()) {
        d = *f;
      } else {
        return false;
      }
      std::uint64_t bits;
      std::memcpy(&bits, &d, 8);
      return put(bits);
    }
    case 2:
      if (const auto* u = std::get_if<UniqueId>(&v.data())) return put(u->value);
      return false;
    case 3:
      if (const auto* x = v.as_bool()) return put(*x ? 1 : 0);
      return false;
    case 4:
      // The cast keeps the bit pattern, so days before the epoch survive: -1 is stored as four
      // 0xFF bytes.
      if (const auto* d = std::get_if<Date>(&v.data())) return put(static_cast<std::uint32_t>(d->days));
      return false;
    default: return false;
  }
}

}  // namespace

// Gives each row the next row of its type and writes it into the mapping.
MessageOr<std::uint64_t> write_type_rows(PlannedTypeLayout& l, std::vector<ReplayedRow>& rows, WritableColumnFile& file,
                                         std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
  std::uint64_t estimate = 0;
  std::vector<std::pair<InternedKey, Value>> bag;
  for (ReplayedRow& r : rows) {
    // Added before the check below and before any value is moved, so the sum covers the whole
    // buffer, rows that are skipped included.
    estimate += replayed_row_estimate(r);
    if (l.row_cursor >= l.rows_planned) continue;  // more records than the statistics counted
    // Row numbers continue across flushes because the cursor lives in the layout; the pair below
    // is the record of which node got which row.
    const std::uint32_t row = l.row_cursor++;
    pairs.emplace_back(r.node, row);
    if (l.id_is_string) {
      if (const auto* s = r.id.as_string()) write_planned_text(file, l.id_text, row, *s);
    } else if (const auto* u = std::get_if<UniqueId>(&r.id.data())) {
      char b[4];
      for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(u->value >> (8 * i));
      file.put(l.id_data.offset + std::uint64_t{row} * 4, b, 4);
      file.put_byte(l.id_nulls.offset + row, 0);
    }
    if (const auto* s = r.title.as_string()) write_planned_text(file, l.title, row, *s);
    bag.clear();
    for (auto& [key, value] : r.properties) {
      if (value.is_null()) continue;
      if (l.sparse.contains(key)) {
        bag.emplace_back(key, std::move(value));
        continue;
      }
      auto it = l.dense.find(key);
      // A property that the statistics never saw has no place in the plan and is dropped.
      if (it == l.dense.end()) continue;
      bool written = false;
      if (it->second.code == 6) {
        if (const auto* s = value.as_string()) {
          write_planned_text(file, l.texts[it->second.index], row, *s);
          written = true;
        }
      } else {
        written = write_planned_fixed(file, l.fixed[it->second.index], it->second.code, row, value);
      }
      // A failed write has not moved the value, so it can still go to the bag.
      if (!written && l.bags) bag.emplace_back(key, std::move(value));
    }
    if (l.bags) {
      // Recorded for each row, even one with nothing to store, because the offsets are indexed by
      // row. An empty bag still takes its two count bytes: bags of 20 and 2 bytes start at 0 and
      // 20.
      l.overflow_offsets.push_back(l.overflow_data.size());
      TESSEL_TRY_MSG(append_overflow_bag(l.overflow_data, bag));
    }
  }
  // The caller goes on using the same buffer for later rows of this type.
  rows.clear();
  return estimate;
}

}  // namespace column_plan

}  // namespace tessel::ntriples
