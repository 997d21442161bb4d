// The column build of a bulk load (column_builder.h): the log replayed into
// the planned column file, the file sealed and described.
#include "graph/io/ntriples/column_builder.h"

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

// Turns the logged entities of a bulk load into one column file with fixed regions. Counting and
// merging give, per node type, the rows, text bytes and value kinds to expect; the build plans
// every region from these counts, so they must be complete before it starts. It then replays the
// log through one row buffer per type, flushing the fullest buffer when memory runs high, and the
// shared layouts carry the row and text cursors from flush to flush. Last it closes gaps in the
// text offsets, appends the overflow bags, seals and maps the file and writes its description.
std::uint8_t value_column_code(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Int64: return 0;
    case ValueTag::Float64: return 1;
    case ValueTag::UniqueId: return 2;
    case ValueTag::Boolean: return 3;
    case ValueTag::Date: return 4;
    // Text and every kind without a code of its own count as string; code 5 is never returned.
    default: return 6;
  }
}

void count_property(TypeStats& stats, InternedKey key, const Value& value) {
  // Leaving nulls out makes the count mean rows with a real value, which the plan compares with
  // the node count to choose between a column and the bags.
  if (value.is_null()) return;
  const std::uint8_t code = value_column_code(value);
  auto [it, fresh] = stats.properties.try_emplace(key);
  PropertyStats& p = it->second;
  // The fresh flag is needed because a new entry starts with code 6, which is also the real code
  // of a string column.
  if (fresh) {
    stats.key_order.push_back(key);
    p.code = code;
  } else if (p.code != code) {
    // Values 1, 2.5, "x" in turn give code 0, then code 1, then code 1 with the mismatch flag set
    // and a count of 3. An int64 arriving in a float64 column changes nothing, since the writer
    // converts it.
    if (p.code == 0 && code == 1) {
      p.code = 1;
    } else if (!(p.code == 1 && code == 0)) {
      p.mismatched = true;
    }
  }
  p.count += 1;
  // For a string column this sum becomes the size of its data region, so it has to cover every
  // string that will be written there.
  if (const auto* s = value.as_string()) p.string_bytes += s->size();
}

void merge_type_stats(TypeStats& into, TypeStats&& from) {
  into.node_count += from.node_count;
  into.id_is_string = into.id_is_string || from.id_is_string;
  into.title_bytes += from.title_bytes;
  into.id_string_bytes += from.id_string_bytes;
  // Walks the key order, not the hash map, so that merged columns come out in a repeatable order:
  // the target's keys first, then the new ones of the source.
  for (InternedKey key : from.key_order) {
    const PropertyStats& p = from.properties.at(key);
    // A key new to the target takes over the whole entry, mismatch flag included, and needs no
    // further merging.
    auto [it, fresh] = into.properties.try_emplace(key, p);
    if (fresh) {
      into.key_order.push_back(key);
      continue;
    }
    PropertyStats& q = it->second;
    if (q.code != p.code) {
      // Same widening as in count_property: int64 on one side and float64 on the other make a
      // float64 column, and any other difference is a mismatch.
      if ((q.code == 0 && p.code == 1) || (q.code == 1 && p.code == 0)) {
        q.code = 1;
      } else {
        q.mismatched = true;
      }
    }
    // The source may have met a mismatch of its own even when both codes agree, so its flag is
    // carried over.
    q.mismatched = q.mismatched || p.mismatched;
    q.count += p.count;
    q.string_bytes += p.string_bytes;
  }
  // emplace leaves a name that is already present alone, so the target's first word wins.
  for (auto& [name, word] : from.first_words) into.first_words.emplace(name, std::move(word));
  into.nodes.insert(into.nodes.end(), from.nodes.begin(), from.nodes.end());
}

// Reads the variable by hand: one leading plus is allowed, and anything else that is not a digit
// gives the default. "512" yields 512 << 20 = 536870912 bytes; "0" yields 0, which makes the
// replay flush after each buffered row.
std::uint64_t replay_flush_threshold() {
  const char* text = std::getenv("TESSEL_FLUSH_MB");
  if (text == nullptr) return kReplayDefaultFlushBytes;
  std::string_view t(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // Twelve digits stay below 2^40, so neither the sum below nor the shift by 20 can overflow 64
  // bits.
  if (t.empty() || t.size() > 12) return kReplayDefaultFlushBytes;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return kReplayDefaultFlushBytes;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n << 20;
}

// The set only tells whether a key was met before; the order comes from the output vector. 5, 3,
// 5, 9, 3 gives 5, 3, 9.
std::vector<std::uint64_t> dedupe_keys(std::vector<std::uint64_t> keys) {
  absl::flat_hash_set<std::uint64_t> seen;
  std::vector<std::uint64_t> out;
  for (std::uint64_t k : keys)
    if (seen.insert(k).second) out.push_back(k);
  return out;
}

MessageOr<ColumnBuild> build_ntriples_columns(const StringInterner& interner, const std::string& dir,
                                              const std::string& log_path, const TypeStatsMap& stats,
                                              const std::map<std::string, std::string>& renames,
                                              const ColumnBuildOptions& options) {
  const auto start = ReplayClock::now();
  auto since = [](ReplayClock::time_point t) { return std::chrono::duration<double>(ReplayClock::now() - t).count(); };
  ColumnBuild build;
  build.columns_path = dir + "/" + std::string(kColumnsFile);
  build.meta_path = dir + "/" + std::string(kColumnsMetaFile);

  std::uint64_t length = 0;
  std::vector<RegionMeta> null_regions;
  // Also sets the file length and collects the null regions, both of which are needed before the
  // first row is written.
  std::vector<PlannedTypeLayout> layouts = plan_type_layouts(stats, length, null_regions);
  if (options.debug) {
    std::size_t dense = 0, sparse = 0, with_sparse = 0;
    for (const auto& l : layouts) {
      dense += l.dense.size();
      sparse += l.sparse.size();
      with_sparse += l.sparse.empty() ? 0 : 1;
    }
    phase1b_debug_line(fmt::format("layout computed — {:.1f} GB for {} types ({:.1f}s)",
                                   static_cast<double>(length) / (1 << 30), layouts.size(), since(start)));
    phase1b_debug_line(fmt::format("columns — {} dense, {} overflow across {} types with sparse (< 5%) cols", dense,
                                   sparse, with_sparse));
    phase1b_debug_line(fmt::format("creating {:.1f} GB mmap file...", static_cast<double>(length) / (1 << 30)));
  }
  WritableColumnFile file;
  TESSEL_TRY_MSG(file.create(build.columns_path, length));
  // Every cell starts out null (0xFF) and a writer clears its byte to 0 when it stores a value.
  // This has to run before the replay, or it would wipe out those marks.
  for (const RegionMeta& r : null_regions) file.fill(r, 0xFF);

  // The replay: one buffer per type, written when the buffered rows pass the
  // threshold (the fullest buffer first) and at the end.
  absl::flat_hash_map<InternedKey, std::size_t, InternedKeyHash> layout_of;
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    const InternedKey key = name_key(layouts[i].name);
    const std::string* known = interner.find(key);
    // The stored text is compared as well as the key, so a key that stands for another name is not
    // bound to this layout. A type whose name is not interned gets no entry, and its records are
    // dropped.
    if (known != nullptr && *known == layouts[i].name) layout_of.emplace(key, i);
  }
  absl::flat_hash_map<InternedKey, InternedKey, InternedKeyHash> rekey;
  for (const auto& [from, to] : renames) {
    const std::string* a = interner.find(name_key(from));
    const std::string* b = interner.find(name_key(to));
    if (a != nullptr && *a == from && b != nullptr && *b == to) rekey.emplace(name_key(from), name_key(to));
  }
  std::vector<std::vector<ReplayedRow>> buffers(layouts.size());
  // A node logged more than once (its subject met again later) is held
  // apart until the log ends, its later records added to the first, so that
  // no flush writes its row before the last of them.
  absl::flat_hash_map<std::uint32_t, std::pair<std::size_t, ReplayedRow>> held;
  const std::uint64_t threshold = replay_flush_threshold();
  std::uint64_t total_nodes = 0;
  for (const auto& [name, st] : stats) total_nodes += st.node_count;
  // pending is the estimated size of the rows in the buffers; kept counts rows, so a node logged
  // several times counts once.
  std::uint64_t pending = 0, kept = 0;
  auto log = TESSEL_TRY_MSG(PropertyLogReader::open(log_path));
  for (;;) {
    auto next = TESSEL_TRY_MSG(log.next());
    if (!next) break;
    PropertyLogRecord& rec = *next;
    // Renaming comes before the layout lookup because the layouts carry the final names. It is
    // applied once per record: with a to b and b to c, a record of a ends at b.
    if (auto r = rekey.find(rec.type_key); r != rekey.end()) rec.type_key = r->second;
    auto li = layout_of.find(rec.type_key);
    if (li == layout_of.end()) continue;
    // Nodes listed as relogged bypass the buffers, and so do not count towards the flush
    // threshold.
    if (options.relogged != nullptr && options.relogged->contains(rec.node)) {
      auto at = held.find(rec.node);
      if (at == held.end()) {
        held.emplace(rec.node, std::pair{li->second, ReplayedRow{rec.node, std::move(rec.id), std::move(rec.title),
                                                                 std::move(rec.properties)}});
        kept += 1;
        continue;
      }
      // Later records add to the first: a repeated key takes the new value, a new key is appended.
      // {x:1, y:2} followed by {y:3, z:4} becomes {x:1, y:3, z:4}. The id and the layout stay
      // those of the first record.
      ReplayedRow& row = at->second.second;
      for (auto& [k, v] : rec.properties) {
        bool replaced = false;
        for (auto& [rk, rv] : row.properties)
          if (rk == k) {
            rv = std::move(v);
            replaced = true;
          }
        if (!replaced) row.properties.emplace_back(k, std::move(v));
      }
      // A later record without a title must not erase the one already held.
      if (!rec.title.is_null()) row.title = std::move(rec.title);
      continue;
    }
    std::vector<ReplayedRow>& buffer = buffers[li->second];
    buffer.push_back(ReplayedRow{rec.node, std::move(rec.id), std::move(rec.title), std::move(rec.properties)});
    kept += 1;
    // Uses the same estimate that write_type_rows sums up and returns, so that a flush takes off
    // what was added here.
    pending += replayed_row_estimate(buffer.back());
    if (options.debug && kept % 10000000 == 0)
      phase1b_debug_line(fmt::format("{}/{} entities read ({:.1f}s)", phase1b_humanised(kept),
                                     phase1b_humanised(total_nodes), since(start)));
    if (options.progress && kept % kReplayProgressEvery == 0 && options.progress(kept)) return fail_text("<cancelled>");
    if (pending > threshold) {
      std::size_t fullest = 0;
      // The fullest buffer is the one with the most rows, not the most bytes; on a tie the later
      // layout wins.
      for (std::size_t i = 0; i < buffers.size(); ++i)
        if (buffers[i].size() >= buffers[fullest].size()) fullest = i;
      // Taken before the write, which empties the buffer.
      const std::size_t n = buffers[fullest].size();
      const std::uint64_t written =
          TESSEL_TRY_MSG(write_type_rows(layouts[fullest], buffers[fullest], file, build.rows));
      // Stops at zero, because an unsigned difference below it would wrap to a huge value and
      // force a flush on every row.
      pending = written > pending ? 0 : pending - written;
      if (options.debug)
        phase1b_debug_line(fmt::format("flushed {} ({} entries, {:.1f} MB)", layouts[fullest].name, n,
                                       static_cast<double>(written) / (1 << 20)));
    }
  }
  std::vector<std::uint32_t> held_nodes;
  for (const auto& [node, entry] : held) held_nodes.push_back(node);
  // Hash map order is not stable, so the nodes are sorted to give the held rows repeatable row
  // numbers.
  std::sort(held_nodes.begin(), held_nodes.end());
  for (std::uint32_t node : held_nodes) {
    auto& entry = held.at(node);
    buffers[entry.first].push_back(std::move(entry.second));
  }
  held.clear();
  // The held rows were appended last, so within a type they follow all rows still buffered or
  // already flushed.
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    const std::size_t n = buffers[i].size();
    if (n == 0) continue;
    TESSEL_TRY_MSG(write_type_rows(layouts[i], buffers[i], file, build.rows));
    if (options.debug) phase1b_debug_line(fmt::format("flushed {} ({} entries, final)", layouts[i].name, n));
  }
  // Each row recorded where its bag starts; this closing entry gives the last row an end, so bag i
  // spans offsets i to i + 1.
  for (PlannedTypeLayout& l : layouts)
    if (l.bags) l.overflow_offsets.push_back(l.overflow_data.size());
  if (options.debug)
    phase1b_debug_line(fmt::format("write pass done — {} entities ({:.1f}s)", phase1b_humanised(kept), since(start)));

  // Rows that never received a text end where the row before them ends.
  auto fix_up = [&](const RegionMeta& offsets) {
    const std::uint64_t n = offsets.len / 8;
    // Runs upwards so that an end carries across a whole gap: 5, 0, 0, 9 becomes 5, 5, 5, 9. A
    // zero in the first entry is already right, and writing the test as k + 1 < n keeps an empty
    // region from wrapping.
    for (std::uint64_t k = 0; k + 1 < n; ++k)
      if (file.u64_at(offsets.offset + (k + 1) * 8) == 0)
        file.put_u64(offsets.offset + (k + 1) * 8, file.u64_at(offsets.offset + k * 8));
  };
  for (const PlannedTypeLayout& l : layouts) {
    fix_up(l.title.offsets);
    if (l.id_is_string) fix_up(l.id_text.offsets);
    for (const PlannedTextColumn& c : l.texts) fix_up(c.offsets);
  }

  // The overflow bags go behind everything else; the file grows once.
  std::uint64_t extra = 0;
  std::size_t bag_types = 0;
  for (const PlannedTypeLayout& l : layouts) {
    if (!l.bags || l.overflow_data.empty()) continue;
    // Mirrors the placement below: aligned offsets, then the bytes directly behind them. Two rows
    // with 13 bytes of bags need 3 * 8 + 13 = 37, and the next type starts at 40.
    extra = column_align8(extra) + 8 * l.overflow_offsets.size() + l.overflow_data.size();
    bag_types += 1;
  }
  if (bag_types > 0) {
    const std::uint64_t old_length = file.length();
    TESSEL_TRY_MSG(file.resize(column_align8(old_length) + column_align8(extra) + 8));
    std::uint64_t cursor = column_align8(old_length);
    std::uint64_t total = 0, sparse_total = 0;
    for (PlannedTypeLayout& l : layouts) {
      if (!l.bags || l.overflow_data.empty()) continue;
      cursor = column_align8(cursor);
      l.overflow_offsets_region = RegionMeta{cursor, 8 * l.overflow_offsets.size()};
      for (std::size_t i = 0; i < l.overflow_offsets.size(); ++i) file.put_u64(cursor + 8 * i, l.overflow_offsets[i]);
      cursor += l.overflow_offsets_region.len;
      l.overflow_data_region = RegionMeta{cursor, l.overflow_data.size()};
      file.put(cursor, l.overflow_data.data(), l.overflow_data.size());
      cursor += l.overflow_data.size();
      total += l.overflow_data.size();
      sparse_total += l.sparse.size();
      // Swapping with an empty string gives the memory back, which clear would not. From here on
      // only the region tells whether the type has bags.
      std::string().swap(l.overflow_data);
    }
    if (options.debug)
      phase1b_debug_line(fmt::format("overflow bags — {:.1f} MB across {} types, {} sparse cols total",
                                     static_cast<double>(total) / (1 << 20), bag_types, sparse_total));
  }
  // All writes must be finished by now: the file is sealed first and only then mapped again for
  // reading.
  TESSEL_TRY_MSG(file.seal());
  auto mapped = storage::MappedFile::open(build.columns_path);
  if (!mapped.ok()) return fail_text(mapped.error().to_string());
  build.file = std::move(mapped).value();

  const auto assembled = ReplayClock::now();
  for (const PlannedTypeLayout& l : layouts) {
    ColumnTypeMeta m;
    m.type_name = l.name;
    // This is the planned count, the one the regions were sized for, and not the number of rows
    // the replay wrote.
    m.row_count = l.rows_planned;
    m.id_is_string = l.id_is_string;
    m.id_data = l.id_data;
    m.id_nulls = l.id_nulls;
    if (l.id_is_string) {
      m.id_str_data = l.id_text.data;
      m.id_str_offsets = l.id_text.offsets;
    }
    m.title_data = l.title.data;
    m.title_offsets = l.title.offsets;
    m.title_nulls = l.title.nulls;
    // The index counts within the text columns for a string and within the fixed columns
    // otherwise, so it has meaning only together with the type word.
    for (InternedKey key : l.dense_order) {
      const PlannedDenseColumn& d = l.dense.at(key);
      m.col_map.push_back(ColMapEntry{key.value, std::string(column_type_word_of(d.code)), d.index});
    }
    m.fixed_cols = l.fixed;
    for (const PlannedTextColumn& c : l.texts) m.str_cols.push_back(StrColMeta{c.data, c.offsets, c.nulls});
    m.overflow_offsets = l.overflow_offsets_region;
    m.overflow_data = l.overflow_data_region;
    // Tests the region because the bag bytes were released above.
    m.has_overflow = l.bags && l.overflow_data_region.len != 0;
    build.types.push_back(std::move(m));
  }
  if (options.debug)
    phase1b_debug_line(fmt::format("assembled {} column stores ({:.1f}s)", build.types.size(), since(assembled)));
  if (!build.types.empty()) {
    // The description, as compact JSON and as its framed binary twin.
    graph_file::Envelope envelope;
    // A copy, since the types are also returned to the caller.
    envelope.types = build.types;
    auto written = graph_file::write_column_metadata(dir, envelope);
    if (!written.ok()) return fail_text(written.error().to_string());
    if (options.debug)
      phase1b_debug_line(fmt::format("saved columns metadata ({} types) to {}", build.types.size(), build.meta_path));
  }
  return build;
}

}  // namespace tessel::ntriples
