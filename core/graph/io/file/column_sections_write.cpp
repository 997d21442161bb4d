// The writer of the column sections.
//
// A column section ("columns:<type>", after decompression) is one packed
// column store of a node type: one row per live node of the type, in the
// order of its group; little-endian:
//   4 bytes   entry count K (at most kMaxPackedColumns)
//   K entries each: u16 name length, name, u16 type word length, type word,
//             u64 data length, then the data (packed_entry.h frames an
//             entry; packed_columns.h lays out the data of each type word)
// Entries in order: one per property key some row holds, in name order;
// then "__id__" and "__title__", the rows' ids and titles; then, only when
// some row keeps properties outside the columns, "__overflow_offsets__"
// (word "raw": R + 1 u64 offsets into the next entry, the first 0) and
// "__overflow_data__" (word "raw": each row's overflow record).
#include "graph/io/file/graph_sections.h"

#include "datatypes/binary_codec.h"
#include "graph/io/file/packed_columns.h"
#include "graph/io/file/saved_frames.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "datatypes/byte_order.h"
#include "datatypes/postcard.h"
#include "datatypes/text_util.h"
#include "datatypes/utf8.h"
#include "datatypes/value_binary.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/dir_graph/node_write.h"
#include "graph/io/file/column_buffers.h"
#include "graph/io/file/graph_sections_detail.h"
#include "graph/io/file/load_estimate.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/column_store/packed_entry.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/interner/string_interner.h"
#include "graph/storage/memory/slot_table.h"
#include "platform/file_system.h"

namespace tessel::graph_file {

using storage::EdgeIndex;
using storage::NodeIndex;

using namespace sections_detail;

namespace sections_detail {

namespace {

// Refuses a column name longer than its 16-bit length field, never cut short.
Result<void> check_column_name(std::string_view type, std::string_view name) {
  if (name.size() > kMaxNameBytes) {
    return other_error(fmt::format("column name of node type '{}' is {} bytes; a graph file records at most {}", type,
                                   name.size(), kMaxNameBytes));
  }
  return {};
}

// One entry: name, type word, data length (patched after the data), data.
Result<void> put_entry(std::string& out, std::string_view type, std::string_view name, const ColumnRows& rows) {
  TESSEL_TRY(check_column_name(type, name));
  std::string_view word = packed_word_for(rows);
  std::string delta;
  if (word == "int64" && encode_int64_delta(rows, delta)) word = "int64d";
  const std::size_t length_at = storage::packed_entry_open(out, name, word);
  if (word == "int64d")
    out.append(delta);
  else
    put_column_data(out, word, rows);
  storage::packed_entry_close(out, length_at);
  return {};
}

// The overflow column being written: offsets (first 0, one more per row) and
// the row records.
struct OverflowOut {
  std::string offsets = std::string(8, '\0');
  std::string data;
  bool any = false;
};

// Writes the row's overflow record: the entries of its store's overflow part
// whose key has no column in the row's layer, that the node type declares
// (so a reader can name the key) and that have an overflow form. Their keys
// go to `kept`; every other property travels in a column.
Result<void> keep_overflow_row(const DirGraph& g, NodeIndex n, const PropertyTypeMap& declared, OverflowOut& out,
                               std::vector<InternedKey>& kept) {
  std::string record;
  auto view = storage::resolve_node_view(g.backend, n);
  if (view && view->is_columnar()) {
    auto at = storage::column_store_resolve(*view->store, view->row);
    if (at && at->layer->overflow_offsets && at->layer->overflow_data) {
      // The record keeps its own entry count (at most 65535; the rest go to
      // columns).
      for (const auto& [key, value] : storage::column_store_overflow_entries(*at->layer, at->local)) {
        if (value.is_null()) continue;
        if (std::find(kept.begin(), kept.end(), key) != kept.end()) continue;
        if (at->layer->key_slots && at->layer->key_slots->slot_of(key)) continue;
        const std::string* name = g.interner->find(key);
        if (name == nullptr || !declared.contains(*name)) continue;
        if (!storage::overflow_append_entry(record, key, value)) continue;
        kept.push_back(key);
      }
      if (!kept.empty()) out.any = true;
    }
  }
  out.data.append(record);
  put_le(out.offsets, out.data.size(), 8);
  return {};
}

// The packed store built node by node from every property the nodes hold,
// wherever it is kept.
Result<PackedType> pack_by_rows(const DirGraph& g, const std::string& type, const std::vector<NodeIndex>& nodes) {
  const StringInterner& interner = *g.interner;
  // Columns in name order; a row without a value holds none.
  std::map<std::string, ColumnRows> columns;
  ColumnRows ids, titles;
  auto declared_types = g.node_type_metadata->find(type);
  const PropertyTypeMap* declared = declared_types == g.node_type_metadata->end() ? nullptr : &declared_types->second;
  OverflowOut overflow;
  std::vector<InternedKey> overflow_keys;
  for (std::size_t row = 0; row < nodes.size(); ++row) {
    NodeIndex n = nodes[row];
    ids.push_back(storage::backend_node_id(g.backend, n));
    titles.push_back(storage::backend_node_title(g.backend, n));
    overflow_keys.clear();
    if (declared != nullptr) TESSEL_TRY(keep_overflow_row(g, n, *declared, overflow, overflow_keys));
    for (auto& [key, value] : node_properties(g, n)) {
      if (value.is_null()) continue;
      if (std::find(overflow_keys.begin(), overflow_keys.end(), key) != overflow_keys.end()) continue;
      std::string name = TESSEL_TRY(interned_name_owned(interner, key));
      auto& col = columns[name];
      col.resize(nodes.size());
      col[row] = std::move(value);
    }
  }
  const bool with_overflow = overflow.any;
  const std::size_t entry_count = columns.size() + 2 + (with_overflow ? 2 : 0);
  if (entry_count > kMaxPackedColumns) return other_error("packed column store declares too many columns");
  PackedType out;
  put_le(out.payload, entry_count, 4);
  for (auto& [name, rows] : columns) {
    rows.resize(nodes.size());
    TESSEL_TRY(put_entry(out.payload, type, name, rows));
    out.words.emplace(name, std::string(packed_word_for(rows)));
  }
  TESSEL_TRY(put_entry(out.payload, type, "__id__", ids));
  TESSEL_TRY(put_entry(out.payload, type, "__title__", titles));
  if (with_overflow) {
    storage::put_packed_entry(out.payload, "__overflow_offsets__", "raw", overflow.offsets);
    storage::put_packed_entry(out.payload, "__overflow_data__", "raw", overflow.data);
  }
  return out;
}

// The framing of a buffered entry (name, word, data length) at the end of
// `out`; the entry's data follows it as a piece of its own.
Result<void> put_buffered_head(std::string& out, std::string_view type, std::string_view name,
                               const BufferedEntry& entry) {
  TESSEL_TRY(check_column_name(type, name));
  const std::size_t length_at = storage::packed_entry_open(out, name, entry.word);
  store_le_at(out, length_at, entry.size(), 8);
  return {};
}

// Runs body over [0, n) in ranges of `grain` on the query pool.
void on_pool_in_ranges(std::size_t n, std::size_t grain, absl::FunctionRef<void(std::size_t, std::size_t)> body) {
  if (n == 0) return;
  run_in_query_pool([&] { parallel_detail::for_each_range(n, grain, body); });
}

constexpr std::size_t kPackRowsPerRange = std::size_t{1} << 16;

// The same store written from the columns' buffers, for a store in one
// plain layer (no tail, mapped base, overflow part or null overlay) that
// holds every node's row, ids and titles included: the bytes pack_by_rows
// would write. The nodes' rows are gathered when they are not the store's
// rows in order (rows of removed nodes, rows placed by records). A column of
// a kind without a buffer form, and an id or title column some node lacks a
// value in, is written cell by cell. None for a store laid out any other way.
std::optional<Result<PackedType>> pack_from_buffers(const DirGraph& g, const std::string& type,
                                                    const std::vector<NodeIndex>& nodes,
                                                    std::span<const PreparedColumnStore> prepared) {
  const InternedKey type_key = name_key(type);
  const storage::SharedColumnStore* shared = storage::column_store_for_type(g.backend, type_key);
  for (const PreparedColumnStore& p : prepared)
    if (p.type == type_key && shared != nullptr && shared->get() == p.source.get()) shared = &p.prepared;
  if (shared == nullptr) return std::nullopt;
  const storage::ColumnStore& store = **shared;
  const auto rows = static_cast<std::uint32_t>(nodes.size());
  if (store.tail || store.mapped_base || store.overflow_offsets || store.overflow_data || store.null_overlay ||
      !store.key_slots || store.columns.size() != store.key_slots->keys.size())
    return std::nullopt;
  // Each node's row of the store: in node order when the store holds just
  // the nodes' rows in order, else gathered (rows of removed nodes left out).
  std::vector<std::uint32_t> placed(rows);
  bool in_order = store.row_count == rows;
  // A disk graph's rows come from its node slots, no record made per node.
  const storage::DiskStorage* disk = g.backend.innermost().disk();
  auto plain_row = [&](NodeIndex n) -> std::optional<std::uint32_t> {
    if (disk != nullptr) return storage::disk_storage_plain_row(*disk, n);
    const storage::NodeRecord* rec = storage::backend_node_record(g.backend, n);
    if (rec == nullptr || !rec->id.is_null() || !rec->title.is_null()) return std::nullopt;
    return rec->row();
  };
  // Read in one pass over the node slots when the nodes ascend.
  const bool batched = disk != nullptr && storage::disk_storage_plain_rows(*disk, nodes, placed);
  // The nodes' rows are read in ranges side by side (one node slot each);
  // a disk graph's in one.
  std::atomic<bool> plain{true}, ascending{in_order};
  const std::size_t node_grain = disk != nullptr ? std::max<std::size_t>(rows, 1) : kPackRowsPerRange;
  on_pool_in_ranges(rows, node_grain, [&](std::size_t begin, std::size_t end) {
    bool range_in_order = true;
    for (std::size_t i = begin; i < end; ++i) {
      std::uint32_t row = placed[i];
      if (!batched) {
        const std::optional<std::uint32_t> at = plain_row(nodes[i]);
        if (!at) {
          plain.store(false, std::memory_order_relaxed);
          return;
        }
        row = *at;
      }
      if (row >= store.row_count || (row < store.removed_rows.size() && store.removed_rows[row] != 0)) {
        plain.store(false, std::memory_order_relaxed);
        return;
      }
      placed[i] = row;
      range_in_order = range_in_order && row == i;
    }
    if (!range_in_order) ascending.store(false, std::memory_order_relaxed);
  });
  if (!plain.load()) return std::nullopt;
  in_order = ascending.load();
  auto buffered = [&](const storage::TypedColumn& column) {
    return in_order ? entry_from_column(column, rows) : entry_from_column_rows(column, store.row_count, placed);
  };
  auto cells_of = [&](const storage::TypedColumn& column) {
    ColumnRows cells(rows);
    for (std::uint32_t r = 0; r < rows; ++r) cells[r] = storage::typed_column_get(column, placed[r]);
    return cells;
  };
  // The id and title entries are written from the store only when every
  // node has one there (for a node without, the node-by-node writer reads
  // what the node shows instead): the store's first rows in one pass over
  // their null flags when the nodes hold them in order, else the gathered
  // rows in ranges side by side.
  if (!store.id_column || !store.title_column) return std::nullopt;
  auto every_row_has = [&](const storage::TypedColumn& column) {
    if (in_order) return storage::typed_column_has_rows_below(column, rows);
    std::atomic<bool> all{true};
    on_pool_in_ranges(rows, kPackRowsPerRange, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        if (!storage::typed_column_has(column, placed[r])) {
          all.store(false, std::memory_order_relaxed);
          return;
        }
      }
    });
    return all.load();
  };
  if (!every_row_has(*store.id_column) || !every_row_has(*store.title_column)) return std::nullopt;
  // Every column's entry, then the id's and the title's, made from the
  // buffers side by side (each reads its own column); a column of a kind
  // without a buffer form is written cell by cell afterwards.
  std::vector<const storage::TypedColumn*> sources;
  sources.reserve(store.columns.size() + 2);
  for (const storage::SharedColumn& column : store.columns) sources.push_back(column.get());
  sources.push_back(store.id_column.get());
  sources.push_back(store.title_column.get());
  std::vector<std::optional<BufferedEntry>> entries(sources.size());
  on_pool_in_ranges(sources.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) entries[i] = buffered(*sources[i]);
  });
  auto id_or_title = [&](std::size_t at) {
    if (entries[at]) return std::variant<BufferedEntry, ColumnRows>(std::move(*entries[at]));
    return std::variant<BufferedEntry, ColumnRows>(cells_of(*sources[at]));
  };
  auto id = id_or_title(store.columns.size());
  auto title = id_or_title(store.columns.size() + 1);
  // Framing bytes gather in `out.payload` (the first piece) or in the last
  // piece; a buffered entry's data is moved in as a piece of its own.
  auto put_column = [&](PackedType& out, std::string_view name,
                        std::variant<BufferedEntry, ColumnRows>& column) -> Result<void> {
    std::string& framing = out.more.empty() ? out.payload : std::get<std::string>(out.more.back());
    if (auto* entry = std::get_if<BufferedEntry>(&column)) {
      TESSEL_TRY(put_buffered_head(framing, type, name, *entry));
      for (EntryPiece& piece : entry->pieces) out.more.push_back(std::move(piece));
      out.more.emplace_back(std::string());
      return {};
    }
    return put_entry(framing, type, name, std::get<ColumnRows>(column));
  };

  auto pack = [&]() -> Result<PackedType> {
    // Columns in name order; a column without a value is not written.
    std::map<std::string, std::variant<BufferedEntry, ColumnRows>> columns;
    for (std::size_t slot = 0; slot < store.columns.size(); ++slot) {
      const storage::TypedColumn& column = *store.columns[slot];
      std::string name = TESSEL_TRY(interned_name_owned(*g.interner, store.key_slots->keys[slot]));
      if (entries[slot]) {
        if (entries[slot]->any) columns.emplace(std::move(name), std::move(*entries[slot]));
        continue;
      }
      ColumnRows cells = cells_of(column);
      const bool any = std::any_of(cells.begin(), cells.end(), [](const auto& c) { return c.has_value(); });
      if (any) columns.emplace(std::move(name), std::move(cells));
    }
    const std::size_t entry_count = columns.size() + 2;
    if (entry_count > kMaxPackedColumns) return other_error("packed column store declares too many columns");
    PackedType out;
    put_le(out.payload, entry_count, 4);
    for (auto& [name, column] : columns) {
      if (const auto* entry = std::get_if<BufferedEntry>(&column))
        out.words.emplace(name, std::string(entry->logical));
      else
        out.words.emplace(name, std::string(packed_word_for(std::get<ColumnRows>(column))));
      TESSEL_TRY(put_column(out, name, column));
    }
    TESSEL_TRY(put_column(out, "__id__", id));
    TESSEL_TRY(put_column(out, "__title__", title));
    return out;
  };
  return pack();
}

// Packs the sections one type at a time, each handed to `packed` (its
// index, its store) once its descriptor is in `result`; a reused section
// is described only.
Result<void> pack_each_section(const DirGraph& g, bool from_buffers, std::span<const PreparedColumnStore> prepared,
                               const ReuseColumnSection& reuse, ColumnSections& result,
                               absl::FunctionRef<Result<void>(std::size_t, PackedType)> packed,
                               const WriteColumnSection& written = {}) {
  const std::shared_ptr<const SavedNodeGroups> groups = node_groups_to_save(g);
  for (const auto& [type, group] : groups_by_type_name(g, groups->groups)) {
    const std::vector<NodeIndex>& nodes = group->nodes;
    metadata::PortableColumnSection desc;
    desc.type_name = type;
    desc.row_count = static_cast<std::uint32_t>(nodes.size());
    const std::size_t at = result.descriptors.size();
    result.stored.emplace_back();
    result.digests.push_back(0);
    if (reuse && reuse(type, nodes.size())) {
      result.reused.push_back(at);
      result.descriptors.push_back(std::move(desc));
      continue;
    }
    if (written && TESSEL_TRY(written(desc, nodes))) {
      result.descriptors.push_back(std::move(desc));
      continue;
    }
    std::optional<Result<PackedType>> fast;
    if (from_buffers) fast = pack_from_buffers(g, type, nodes, prepared);
    PackedType made = fast ? TESSEL_TRY(std::move(*fast)) : TESSEL_TRY(pack_by_rows(g, type, nodes));
    for (auto& [name, word] : made.words) desc.columns.emplace(name, std::move(word));
    result.descriptors.push_back(std::move(desc));
    TESSEL_TRY(packed(at, std::move(made)));
  }
  return ok();
}

Result<void> compress_packed_section(ColumnSections& result, std::size_t at, const PackedType& made,
                                     FrameReuse* frames) {
  std::vector<std::string_view> pieces{made.payload};
  for (const EntryPiece& piece : made.more)
    pieces.push_back(std::visit([](const auto& p) { return std::string_view(p); }, piece));
  result.stored[at] = TESSEL_TRY(compress_section_frames(pieces, &result.digests[at], frames));
  result.descriptors[at].compressed_size = result.stored[at].size();
  return ok();
}

}  // namespace

}  // namespace sections_detail

Result<ColumnSections> encode_column_sections(const DirGraph& g, bool from_buffers,
                                              std::span<const PreparedColumnStore> prepared,
                                              const ReuseColumnSection& reuse, FrameReuse* frames) {
  // Each store is compressed as soon as it is packed: one type's packed copy
  // is held at a time.
  ColumnSections result;
  TESSEL_TRY(pack_each_section(g, from_buffers, prepared, reuse, result, [&](std::size_t at, PackedType made) {
    return compress_packed_section(result, at, made, frames);
  }));
  return result;
}

Result<void> for_each_packed_column_section(
    const DirGraph& g, std::span<const PreparedColumnStore> prepared, const ReuseColumnSection& reuse,
    absl::FunctionRef<Result<void>(const metadata::PortableColumnSection&, PackedType)> packed,
    const WriteColumnSection& written) {
  ColumnSections described;
  return pack_each_section(
      g, true, prepared, reuse, described,
      [&](std::size_t at, PackedType made) { return packed(described.descriptors[at], std::move(made)); }, written);
}

Result<PackedColumnSections> pack_column_sections(const DirGraph& g) {
  PackedColumnSections out;
  TESSEL_TRY(pack_each_section(g, true, {}, {}, out.sections, [&](std::size_t at, PackedType made) -> Result<void> {
    out.packed.emplace_back(at, std::move(made));
    return ok();
  }));
  return out;
}

Result<ColumnSections> compress_column_sections(PackedColumnSections packed, FrameReuse* frames) {
  ColumnSections result = std::move(packed.sections);
  for (auto& [at, made] : packed.packed) {
    TESSEL_TRY(compress_packed_section(result, at, made, frames));
    made = PackedType{};
  }
  return result;
}

}  // namespace tessel::graph_file
