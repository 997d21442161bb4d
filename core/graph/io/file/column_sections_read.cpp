// The reader of the column sections, laid out as column_sections_write.cpp
// opens by saying; the entries of a large section decode side by side.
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

struct PackedEntry {
  std::string_view name;
  std::string_view word;
  std::string_view data;
};

Result<std::vector<PackedEntry>> scan_packed(std::string_view p) {
  std::size_t pos = 0;
  auto need = [&](std::size_t n) { return p.size() - pos >= n; };
  auto u16 = [&] {
    std::uint16_t v = static_cast<std::uint8_t>(p[pos]) | (static_cast<std::uint8_t>(p[pos + 1]) << 8);
    pos += 2;
    return v;
  };
  // A store cut short is malformed data: the read error is wrapped as such.
  auto short_read = [] { return invalid_data("invalid packed column store: failed to fill whole buffer"); };
  if (!need(4)) return short_read();
  std::uint32_t k = 0;
  std::memcpy(&k, p.data(), 4);
  pos = 4;
  if (k > kMaxPackedColumns) return invalid_data("packed column store declares too many columns");
  std::vector<PackedEntry> out;
  for (std::uint32_t i = 0; i < k; ++i) {
    PackedEntry e;
    if (!need(2)) return short_read();
    std::uint16_t nl = u16();
    if (!need(nl)) return short_read();
    e.name = p.substr(pos, nl);
    pos += nl;
    if (!need(2)) return short_read();
    std::uint16_t tl = u16();
    if (!need(tl)) return short_read();
    e.word = p.substr(pos, tl);
    pos += tl;
    if (!need(8)) return short_read();
    std::uint64_t d = 0;
    std::memcpy(&d, p.data() + pos, 8);
    if (d > std::uint64_t(-1) - 8 - pos) return invalid_data("packed column offset overflow");
    pos += 8;
    if (d > p.size() - pos) return invalid_data(fmt::format("packed column '{}' is truncated", e.name));
    e.data = p.substr(pos, d);
    pos += d;
    out.push_back(e);
  }
  return out;
}

// Gives the freshly filled store the overflow column read from the file. The
// offsets must cover every row; a row whose range is empty, reversed or past
// the data has no overflow properties, as the store reads it. Every key an
// entry names must be a name the graph knows, or the property could never be
// read or saved again.
Result<void> install_overflow(DirGraph& g, storage::ColumnStore& store, const metadata::PortableColumnSection& desc,
                              std::string_view offsets, std::string_view data) {
  const std::uint64_t want = (static_cast<std::uint64_t>(desc.row_count) + 1) * 8;
  if (offsets.size() != want)
    return invalid_data(fmt::format("packed column '{}.__overflow_offsets__' has {} bytes; expected {}", desc.type_name,
                                    offsets.size(), want));
  TESSEL_CHECK(!store.tail && store.row_count == desc.row_count, "a fresh store holds the section's rows");
  std::vector<std::uint64_t> offs(desc.row_count + 1);
  std::memcpy(offs.data(), offsets.data(), offsets.size());
  if (offs[0] != 0)
    return invalid_data(fmt::format("packed column '{}.__overflow_offsets__' does not start at 0", desc.type_name));
  // Keys the node type declares, by their interned key.
  std::map<std::uint64_t, std::string_view> declared;
  if (auto it = g.node_type_metadata->find(desc.type_name); it != g.node_type_metadata->end())
    for (const auto& [name, word] : it->second) declared.emplace(name_key(name).value, name);
  std::vector<std::string_view> used;
  for (std::uint32_t row = 0; row < desc.row_count; ++row) {
    auto record = storage::overflow_row_record(offsets, data, row);
    if (!record) continue;
    std::optional<std::uint64_t> unknown;
    storage::overflow_record_walk(*record, [&](InternedKey key, std::string_view) {
      if (unknown) return;
      auto found = declared.find(key.value);
      if (found == declared.end())
        unknown = key.value;
      else
        used.push_back(found->second);
    });
    if (unknown)
      return invalid_data(
          fmt::format("overflow record of '{}' row {} names property key {}, which the node type "
                      "does not declare",
                      desc.type_name, row, *unknown));
  }
  for (std::string_view name : used) TESSEL_TRY(intern_name(g.interner, name));
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  auto offs_vec = TESSEL_TRY(storage::MmapOrVec<std::uint64_t>::from_values(offs));
  auto data_vec = TESSEL_TRY(storage::MmapOrVec<std::uint8_t>::from_values(bytes));
  store.overflow_offsets = make_cow<storage::MmapOrVec<std::uint64_t>>(std::move(offs_vec));
  store.overflow_data = make_cow<storage::MmapOrVec<std::uint8_t>>(std::move(data_vec));
  return {};
}

// The rows of a decoded column.
ColumnRows cells_of(DecodedColumn& column, std::uint32_t rows) {
  if (auto* cells = std::get_if<ColumnRows>(&column)) return std::move(*cells);
  const auto& typed = std::get<storage::TypedColumn>(column);
  ColumnRows out(rows);
  for (std::uint32_t r = 0; r < rows; ++r) out[r] = storage::typed_column_get(typed, r);
  return out;
}

// A typed column whose every row holds a value.
const storage::TypedColumn* gapless(const std::optional<DecodedColumn>& column) {
  if (!column) return nullptr;
  const auto* typed = std::get_if<storage::TypedColumn>(&*column);
  if (typed == nullptr) return nullptr;
  const bool full = std::visit(Overloaded{[](const storage::MixedColumn&) { return false; },
                                          [](const auto& c) {
                                            // No early exit: a loop the compiler vectorizes.
                                            std::uint8_t any = 0;
                                            for (std::uint8_t null : c.nulls.view()) any |= null;
                                            return any == 0;
                                          }},
                               typed->data);
  return full ? typed : nullptr;
}

using KeyedColumns = std::vector<std::pair<InternedKey, DecodedColumn>>;

// Cell r of a decoded column, null where it holds none.
Value decoded_cell(const DecodedColumn& column, std::size_t r) {
  if (const auto* cells = std::get_if<ColumnRows>(&column))
    return r < cells->size() ? (*cells)[r].value_or(Value::null()) : Value::null();
  return storage::typed_column_get(std::get<storage::TypedColumn>(column), static_cast<std::uint32_t>(r))
      .value_or(Value::null());
}

// Whether the decoded ids or titles are taken as they are: typed without a
// gap, of a kind `whole` admits, one value a row.
bool taken_whole(const std::optional<DecodedColumn>& column, std::size_t rows,
                 bool (*whole)(const storage::TypedColumn&)) {
  const storage::TypedColumn* full = gapless(column);
  return full != nullptr && full->rows() == rows && whole(*full);
}

bool any_id_whole(const storage::TypedColumn&) { return true; }
bool title_whole(const storage::TypedColumn& t) {
  return t.type() == storage::ColumnType::Int64 || t.type() == storage::ColumnType::String;
}

using PushedColumn = Result<storage::TypedColumn> (*)(std::size_t, absl::FunctionRef<Value(std::size_t)>);

// The decoded ids or titles pushed one by one into a column of their own, as
// the row-by-row fill pushes them.
Result<storage::TypedColumn> pushed_like_rows(const DecodedColumn& cells, std::size_t rows, PushedColumn pushed) {
  return pushed(rows, [&](std::size_t r) { return decoded_cell(cells, r); });
}

// The decoded ids or titles as the column the row-by-row fill would make of
// them: taken as they are when typed without a gap (`whole` tells which
// kinds qualify), else pushed one by one into a column of their own as that
// fill pushes them (nodes made without an id or title leave gaps; a title
// column of whole numbers and texts is mixed), or that column when the
// decode made it already (`made`). None when the section has no such entry
// (that fill then reads the node records).
Result<std::optional<storage::TypedColumn>> filled_like_rows(std::optional<DecodedColumn>& column, std::size_t rows,
                                                             bool (*whole)(const storage::TypedColumn&),
                                                             PushedColumn pushed,
                                                             std::optional<storage::TypedColumn>& made) {
  if (!column) return std::optional<storage::TypedColumn>();
  if (taken_whole(column, rows, whole))
    return std::optional<storage::TypedColumn>(std::move(std::get<storage::TypedColumn>(*column)));
  if (made && made->rows() == rows) return std::optional<storage::TypedColumn>(std::exchange(made, std::nullopt));
  return std::optional<storage::TypedColumn>(TESSEL_TRY(pushed_like_rows(*column, rows, pushed)));
}

// Gives a fresh store the section's columns whole, where that builds the
// store the row-by-row fill would: every column read into buffers of the
// kind the store gave its key, the ids and titles as that fill would push
// them (filled_like_rows). False, with nothing changed, otherwise.
Result<bool> fill_store_whole(storage::ColumnStore& store, KeyedColumns& columns, DecodedColumnSection& decoded,
                              std::size_t rows) {
  std::optional<DecodedColumn>& ids = decoded.ids;
  std::optional<DecodedColumn>& titles = decoded.titles;
  if (!ids || !titles) return false;
  if (store.row_count != 0 || store.tail || store.mapped_base || store.id_column || store.title_column ||
      !store.key_slots || store.columns.size() != store.key_slots->keys.size())
    return false;
  for (const auto& held : store.columns)
    if (held->rows() != 0) return false;
  std::vector<bool> taken(store.columns.size(), false);
  for (const auto& [key, column] : columns) {
    const auto* typed = std::get_if<storage::TypedColumn>(&column);
    auto slot = store.key_slots->slot_of(key);
    if (typed == nullptr || !slot || taken[*slot] || typed->type() != store.columns[*slot]->type()) return false;
    taken[*slot] = true;
  }
  std::optional<storage::TypedColumn> id =
      TESSEL_TRY(filled_like_rows(ids, rows, any_id_whole, storage::column_store_pushed_id_column, decoded.pushed_ids));
  std::optional<storage::TypedColumn> title = TESSEL_TRY(
      filled_like_rows(titles, rows, title_whole, storage::column_store_pushed_title_column, decoded.pushed_titles));
  TESSEL_CHECK(id && title && id->rows() == rows && title->rows() == rows, "the ids and titles hold every row");
  std::vector<std::optional<storage::TypedColumn>> by_slot(store.columns.size());
  for (auto& [key, column] : columns)
    by_slot[*store.key_slots->slot_of(key)] = std::move(std::get<storage::TypedColumn>(column));
  TESSEL_TRY(storage::column_store_fill(store, std::move(by_slot), std::move(*id), std::move(*title),
                                        static_cast<std::uint32_t>(rows)));
  return true;
}

// Row k of a store filled whole belongs to the k-th node: the node records
// give up their own properties, ids and titles to it.
Result<void> bind_rows(storage::HeapGraph& heap, std::span<const NodeIndex> nodes) {
  std::atomic<bool> missing{false};
  run_in_query_pool([&] {
    parallel_detail::for_each_range(nodes.size(), 16384, [&](std::size_t begin, std::size_t end) {
      for (std::size_t row = begin; row < end; ++row) {
        storage::NodeRecord* rec = heap.node_mut(nodes[row]);
        if (rec == nullptr) {
          missing.store(true, std::memory_order_relaxed);
          continue;
        }
        rec->properties = storage::ColumnarRow{static_cast<std::uint32_t>(row)};
        rec->id = Value::null();
        rec->title = Value::null();
      }
    });
  });
  TESSEL_CHECK(!missing.load(), "listed node is live");
  return {};
}

// The row-by-row fill: each node's id, title and properties pushed in turn.
// Without a heap graph (a disk storage, whose slots already name their rows)
// the k-th node must land at row k.
Result<void> fill_store_by_rows(storage::HeapGraph* heap, storage::ColumnStore& store, KeyedColumns& decoded,
                                std::optional<DecodedColumn>& decoded_ids, std::optional<DecodedColumn>& decoded_titles,
                                std::span<const NodeIndex> nodes) {
  const auto count = static_cast<std::uint32_t>(nodes.size());
  std::vector<std::pair<InternedKey, ColumnRows>> columns;
  for (auto& [key, column] : decoded) columns.emplace_back(key, cells_of(column, count));
  std::optional<ColumnRows> ids, titles;
  if (decoded_ids) ids = cells_of(*decoded_ids, count);
  if (decoded_titles) titles = cells_of(*decoded_titles, count);
  std::vector<storage::KeyValue> props;
  for (std::size_t row = 0; row < nodes.size(); ++row) {
    storage::NodeRecord* rec = heap != nullptr ? heap->node_mut(nodes[row]) : nullptr;
    TESSEL_CHECK(heap == nullptr || rec != nullptr, "listed node is live");
    // Each decoded cell is read once: moved, not copied.
    Value id = ids ? std::move((*ids)[row]).value_or(Value::null()) : rec ? rec->id.take() : Value::null();
    Value title = titles ? std::move((*titles)[row]).value_or(Value::null()) : rec ? rec->title.take() : Value::null();
    props.clear();
    for (auto& [k, rows] : columns)
      if (rows[row]) props.emplace_back(k, std::move(*rows[row]));
    TESSEL_TRY(storage::column_store_push_id(store, id));
    TESSEL_TRY(storage::column_store_push_title(store, title));
    std::uint32_t got = TESSEL_TRY(storage::column_store_push_row(store, props));
    if (rec == nullptr) {
      if (got != row)
        return invalid_data(fmt::format("column row {} of node {} is not its rank {}", got, nodes[row], row));
      continue;
    }
    rec->properties = storage::ColumnarRow{got};
    rec->id = Value::null();
    rec->title = Value::null();
  }
  return {};
}

// The kind of a decoded column's cells: its own kind when it decoded into a
// typed column, else the one kind its values share ("mixed" for several);
// none when it holds no value.
std::optional<storage::ColumnType> saved_cells_kind(const DecodedColumn& column) {
  if (const auto* typed = std::get_if<storage::TypedColumn>(&column)) return typed->type();
  const ColumnRows& rows = std::get<ColumnRows>(column);
  if (std::none_of(rows.begin(), rows.end(), [](const std::optional<Value>& v) { return v.has_value(); }))
    return std::nullopt;
  return storage::column_type_of_name(packed_word_for(rows));
}

// Gives each column of a fresh store the kind of its saved cells. The store
// was made with the type's declared words, the kind of the value last written
// to each property, and a column of that kind takes the cells of a narrower
// kind by converting them (an integer read into a float column): a column
// that held integers and one float would come back holding floats alone.
void keep_saved_column_kinds(storage::ColumnStore& store, const KeyedColumns& columns) {
  if (store.row_count != 0 || store.tail || store.mapped_base || !store.key_slots) return;
  for (const auto& [key, column] : columns) {
    const std::optional<std::uint16_t> slot = store.key_slots->slot_of(key);
    if (!slot || *slot >= store.columns.size()) continue;
    const std::optional<storage::ColumnType> saved = saved_cells_kind(column);
    if (!saved || *saved == store.columns[*slot]->type()) continue;
    store.columns[*slot] = make_cow<storage::TypedColumn>(storage::typed_column_new(*saved));
  }
}

}  // namespace

}  // namespace sections_detail

// From this many rows on, a section's entries decode side by side.
constexpr std::uint32_t kSideBySideEntryRows = 65536;

DecodedColumnSection decode_column_section(std::string payload, const metadata::PortableColumnSection& desc,
                                           const DecodeBudget& budget, const std::string& spill_dir) {
  auto held = std::make_shared<const std::string>(std::move(payload));
  const std::string_view bytes = *held;
  return decode_column_section(HeldPayload{std::move(held), bytes}, desc, budget, spill_dir);
}

DecodedColumnSection decode_column_section(HeldPayload payload, const metadata::PortableColumnSection& desc,
                                           const DecodeBudget& budget, const std::string& spill_dir) {
  DecodedColumnSection out;
  out.payload = std::move(payload.owner);
  const std::string_view bytes = payload.bytes;
  auto fail = [&](GraphError e) {
    out.failure = std::move(e);
    return std::move(out);
  };
  auto entries = scan_packed(bytes);
  if (!entries.ok()) return fail(std::move(entries).error());
  for (const auto& e : *entries) {
    if (auto bad = storage::utf8_check(e.name)) return fail(invalid_data("invalid column name: " + bad->to_string()));
    if (auto bad = storage::utf8_check(e.word)) return fail(invalid_data("invalid type tag: " + bad->to_string()));
  }
  if (desc.row_count == 0) return out;
  // Every entry becomes a column of at least eight bytes a row: a section
  // whose entries are mostly absent rows compresses to next to nothing.
  const std::uint64_t cells = saturating_mul(entries->size(), desc.row_count);
  if (auto admitted = budget.admit(saturating_add(bytes.size(), saturating_mul(cells, 8)), "columns:" + desc.type_name,
                                   fmt::format("{} columns of {} rows", entries->size(), desc.row_count));
      !admitted.ok())
    return fail(std::move(admitted).error());
  auto is_overflow = [](const PackedEntry& e) {
    return e.name == "__overflow_offsets__" || e.name == "__overflow_data__";
  };
  // Straight into a column's buffers where the entry's kind allows; the
  // cell-by-cell reader takes the rest, faults included. The entries of a
  // large section decode side by side; the first fault in entry order is
  // the one reported, as when they decode one after another.
  std::vector<std::optional<Result<DecodedColumn>>> decoded(entries->size());
  auto decode_entry = [&](std::size_t i) {
    const PackedEntry& e = (*entries)[i];
    if (is_overflow(e)) return;
    auto spilled = column_from_entry_spilled(e.word, e.data, desc.row_count, spill_dir);
    if (!spilled.ok()) {
      decoded[i].emplace(std::move(spilled).error());
      return;
    }
    if (*spilled) {
      decoded[i].emplace(DecodedColumn{std::move(**spilled)});
      return;
    }
    if (auto whole = column_from_entry(e.word, e.data, desc.row_count)) {
      decoded[i].emplace(DecodedColumn{std::move(*whole)});
      return;
    }
    auto rows = read_column_data(e.name, e.word, e.data, desc.row_count);
    if (rows.ok())
      decoded[i].emplace(DecodedColumn{std::move(rows).value()});
    else
      decoded[i].emplace(std::move(rows).error());
  };
  if (entries->size() > 1 && desc.row_count >= kSideBySideEntryRows) {
    run_in_query_pool([&] {
      parallel_detail::for_each_range(entries->size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) decode_entry(i);
      });
    });
  } else {
    for (std::size_t i = 0; i < entries->size(); ++i) decode_entry(i);
  }
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const PackedEntry& e = (*entries)[i];
    if (is_overflow(e)) {
      if (e.word != "raw")
        return fail(invalid_data(fmt::format("packed column '{}' has unsupported type word '{}'", e.name, e.word)));
      (e.name == "__overflow_offsets__" ? out.overflow_offsets : out.overflow_data) = e.data;
      continue;
    }
    if (!decoded[i]) return fail(GraphError::internal("every column entry was decoded", TESSEL_HERE));
    if (!decoded[i]->ok()) return fail(std::move(*decoded[i]).error());
    DecodedColumn column = std::move(*decoded[i]).value();
    decoded[i].reset();
    if (e.name == "__id__")
      out.ids = std::move(column);
    else if (e.name == "__title__")
      out.titles = std::move(column);
    else
      out.columns.emplace_back(e.name, std::move(column));
  }
  // Ids and titles that the fill would push one by one (a title column of
  // numbers and texts) are pushed here, beside the topology's decode, rather
  // than on the load's own thread once it has finished.
  auto push_early = [&](const std::optional<DecodedColumn>& column, bool (*whole)(const storage::TypedColumn&),
                        PushedColumn pushed) -> std::optional<storage::TypedColumn> {
    if (!column || taken_whole(column, desc.row_count, whole)) return std::nullopt;
    Result<storage::TypedColumn> made = pushed_like_rows(*column, desc.row_count, pushed);
    if (!made.ok()) return std::nullopt;
    return std::move(made).value();
  };
  out.pushed_ids = push_early(out.ids, any_id_whole, storage::column_store_pushed_id_column);
  out.pushed_titles = push_early(out.titles, title_whole, storage::column_store_pushed_title_column);
  return out;
}

std::string column_spill_dir(const std::string& spill_dir, std::size_t i) {
  return spill_dir.empty() ? std::string() : fmt::format("{}/type_{}", spill_dir, i);
}

Result<void> load_packed_column_sections(DirGraph& g, SectionCursor& cursor,
                                         const std::vector<metadata::PortableColumnSection>& sections,
                                         const std::string& spill_dir, const DecodeBudget& budget,
                                         std::vector<indexes::TypeGroup>* groups) {
  return load_decoded_column_sections(
      g, sections,
      [&](std::size_t i) -> Result<DecodedColumnSection> {
        const std::string section_name = "columns:" + sections[i].type_name;
        std::string_view stored = TESSEL_TRY(cursor.take(sections[i].compressed_size, section_name));
        std::string payload = TESSEL_TRY(decompress_section_frames(stored, kMaxSectionPayload, &budget, section_name));
        return decode_column_section(std::move(payload), sections[i], budget, column_spill_dir(spill_dir, i));
      },
      "", groups);
}

Result<void> load_decoded_column_sections(DirGraph& g, const std::vector<metadata::PortableColumnSection>& sections,
                                          absl::FunctionRef<Result<DecodedColumnSection>(std::size_t)> section_of,
                                          const std::string& spill_dir, std::vector<indexes::TypeGroup>* groups) {
  std::vector<indexes::TypeGroup> grouped =
      groups != nullptr && !groups->empty() ? std::move(*groups) : indexes::group_nodes_by_type(g.backend);
  const auto by_type = groups_by_type_name(g, grouped);
  // Per group: its nodes' records now name their rows and hold nothing else.
  std::vector<std::uint8_t> made_columnar(grouped.size(), 0);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const auto& desc = sections[i];
    DecodedColumnSection decoded = TESSEL_TRY(section_of(i));
    auto it = by_type.find(desc.type_name);
    std::size_t n = it == by_type.end() ? 0 : it->second->list().size();
    if (desc.row_count != n)
      return invalid_data(fmt::format("column section {} for '{}' declares {} rows; topology has {}", i, desc.type_name,
                                      desc.row_count, n));
    if (decoded.failure) return std::move(*decoded.failure);
    if (n == 0) continue;
    const std::span<const NodeIndex> nodes = it->second->list();
    const auto group_at = static_cast<std::size_t>(it->second - grouped.data());

    std::vector<std::pair<InternedKey, DecodedColumn>> columns;
    for (auto& [name, column] : decoded.columns)
      columns.emplace_back(TESSEL_TRY(intern_name(g.interner, name)), std::move(column));
    const std::optional<std::string_view>& overflow_offsets = decoded.overflow_offsets;
    const std::optional<std::string_view>& overflow_data = decoded.overflow_data;
    std::vector<InternedKey> keys;
    for (const auto& [k, _] : columns) keys.push_back(k);
    // Columns the head declares but the payload lacks still get their keys.
    std::vector<std::string> declared;
    for (const auto& [name, word] : desc.columns) declared.push_back(name);
    std::sort(declared.begin(), declared.end());
    for (const auto& name : declared) keys.push_back(TESSEL_TRY(intern_name(g.interner, name)));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    TESSEL_TRY(register_property_keys(g, desc.type_name, keys));
    storage::ColumnStore* store = TESSEL_TRY(ensure_column_store_for_push(g, desc.type_name));
    TESSEL_CHECK(store != nullptr, "column store installed");
    keep_saved_column_kinds(*store, columns);
    // A disk storage's node slots name their rows already (checked once
    // every store is filled); a heap graph's records are bound here.
    storage::HeapGraph* heap = g.backend.innermost().disk() != nullptr ? nullptr : &g.backend.heap_mut().graph;
    if (TESSEL_TRY(fill_store_whole(*store, columns, decoded, nodes.size()))) {
      if (heap != nullptr) {
        if (!grouped[group_at].rows_numbered) TESSEL_TRY(bind_rows(*heap, nodes));
        grouped[group_at].rows_bound = true;
      }
    } else {
      TESSEL_TRY(fill_store_by_rows(heap, *store, columns, decoded.ids, decoded.titles, nodes));
    }
    if (heap != nullptr) made_columnar[group_at] = 1;
    if (overflow_offsets || overflow_data)
      TESSEL_TRY(install_overflow(g, *store, desc, overflow_offsets.value_or(""), overflow_data.value_or("")));
    if (!spill_dir.empty()) TESSEL_TRY(storage::column_store_spill(*store, fmt::format("{}/type_{}", spill_dir, i)));
  }
  // Every live node a row of its store: no record holds anything of its own.
  if (g.backend.innermost().disk() == nullptr) {
    std::size_t columnar = 0;
    for (std::size_t k = 0; k < grouped.size(); ++k)
      if (made_columnar[k] != 0) columnar += grouped[k].list().size();
    storage::HeapGraph& heap = g.backend.heap_mut().graph;
    if (columnar == heap.node_count()) heap.declare_node_slots_columnar();
  }
  if (groups != nullptr) *groups = std::move(grouped);
  return {};
}

}  // namespace tessel::graph_file
