#include "graph/io/file/graph_sections.h"

#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "graph/dir_graph/node_write.h"
#include "graph/io/file/saved_frames.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/mapped/scratch_dir.h"
#include "graph/storage/memory/slot_table.h"
#include "graph/storage/test_values.h"

namespace tessel::graph_file {
namespace {

using storage::testing::show;

std::string sections_io_message(const GraphError& e) {
  const auto* io = e.as<GraphError::FileIo>();
  return io == nullptr ? "<not an I/O error>" : io->error.message;
}

// Node types whose stores hold every column kind: typed columns with gaps
// and texts (Person), mixed and timestamp columns (Odd), ids of another kind
// and numeric titles (Code), titles missing for some nodes (Sparse).
DirGraph column_graph() {
  DirGraph g = DirGraph::create();
  for (std::int64_t i = 0; i < 300; ++i) {
    NodeProperties props{{"age", i % 4 == 0 ? Value::null() : Value(i)},
                         {"score", Value(static_cast<double>(i) * 0.5)},
                         {"name", Value(i % 7 == 0 ? "someone" : "else")},
                         {"born", Value(Date{static_cast<std::int32_t>(i)})},
                         {"ok", Value(i % 2 == 0)}};
    EXPECT_TRUE(write_node_row(g, Value(i), Value(fmt::format("p{}", i)), "Person", std::move(props)).ok());
  }
  for (std::int64_t i = 0; i < 40; ++i) {
    NodeProperties props{{"tag", i % 3 == 0 ? Value(i) : Value("x")},
                         {"at", Value(Timestamp{Date{static_cast<std::int32_t>(i)}, 5, 0})}};
    EXPECT_TRUE(write_node_row(g, Value(i), Value("o"), "Odd", std::move(props)).ok());
  }
  for (std::uint32_t i = 0; i < 50; ++i) {
    EXPECT_TRUE(write_node_row(g, Value(UniqueId{i}), Value(std::int64_t{i}), "Code", {{"n", Value(int{7})}}).ok());
    EXPECT_TRUE(
        write_node_row(g, Value(fmt::format("s{}", i)), i % 5 == 0 ? Value::null() : Value("t"), "Sparse", {}).ok());
  }
  return g;
}

std::string payload_of(const std::string& stored) { return decompress_section(stored).value(); }

TEST(ColumnSectionsTest, BuffersAreWrittenAsTheCellByCellBytes) {
  DirGraph g = column_graph();
  ColumnSections fast = encode_column_sections(g).value();
  ColumnSections slow = encode_column_sections(g, false).value();
  ASSERT_EQ(fast.descriptors.size(), 4u);
  EXPECT_EQ(fast.descriptors, slow.descriptors);
  for (std::size_t i = 0; i < fast.stored.size(); ++i) {
    SCOPED_TRACE(fast.descriptors[i].type_name);
    EXPECT_EQ(payload_of(fast.stored[i]), payload_of(slow.stored[i]));
  }
}

// Nodes removed from the stores (their rows left behind, the others no
// longer in node order) and titles of two kinds (a Mixed title column):
// the gathered buffers are still the cell-by-cell bytes.
TEST(ColumnSectionsTest, GatheredRowsAndMixedTitlesAreWrittenAsTheCellByCellBytes) {
  DirGraph g = column_graph();
  for (std::int64_t i = 0; i < 30; ++i) {
    const Value title = i % 4 == 0 ? Value(fmt::format("Kind_{}", i)) : Value(i);
    EXPECT_TRUE(write_node_row(g, Value(1000 + i), title, "Titled", {{"w", Value(i * 3)}}).ok());
  }
  std::vector<storage::NodeIndex> gone;
  g.backend.heap().graph.for_each_node([&](storage::NodeIndex n, const storage::NodeRecord&) {
    if (n % 7 == 2 || n % 11 == 0) gone.push_back(n);
  });
  for (storage::NodeIndex n : gone) ASSERT_TRUE(storage::backend_remove_node(g.backend, n).ok());
  ColumnSections fast = encode_column_sections(g).value();
  ColumnSections slow = encode_column_sections(g, false).value();
  ASSERT_EQ(fast.descriptors.size(), 5u);
  EXPECT_EQ(fast.descriptors, slow.descriptors);
  for (std::size_t i = 0; i < fast.stored.size(); ++i) {
    SCOPED_TRACE(fast.descriptors[i].type_name);
    EXPECT_EQ(payload_of(fast.stored[i]), payload_of(slow.stored[i]));
  }
}

// A store, column by column, and which row each node of its type holds.
std::string describe_stores(const DirGraph& g) {
  auto rows_text = [](const storage::TypedColumn& col, std::uint32_t rows) {
    std::string out = std::string(storage::column_type_word(col.type())) + ":";
    for (std::uint32_t r = 0; r < rows; ++r) {
      auto v = storage::typed_column_get(col, r);
      out += " " + (v ? show(*v) : std::string("-"));
    }
    return out;
  };
  std::map<std::string, std::string> stores;
  for (const auto& [type, shared] : g.backend.heap().column_stores) {
    const storage::ColumnStore& store = *shared;
    std::string& text = stores[*g.interner->find(type)];
    const auto removed = std::count_if(store.removed_rows.begin(), store.removed_rows.end(),
                                       [](std::uint8_t flag) { return flag != 0; });
    text = fmt::format("{}: {} rows, {} removed, tail {}\n", *g.interner->find(type), store.row_count, removed,
                       static_cast<bool>(store.tail));
    for (std::size_t s = 0; s < store.columns.size(); ++s)
      text += fmt::format("  {} {}\n", *g.interner->find(store.key_slots->keys[s]),
                          rows_text(*store.columns[s], store.row_count));
    text += "  id " + rows_text(*store.id_column, store.row_count) + "\n";
    text += "  title " + rows_text(*store.title_column, store.row_count) + "\n";
  }
  std::string out;
  for (const auto& [type, text] : stores) out += text;
  g.backend.heap().graph.for_each_node([&](storage::NodeIndex n, const storage::NodeRecord& rec) {
    out += fmt::format("node {} row {} {} {}\n", n, rec.row().value_or(999999), show(rec.id), show(rec.title));
  });
  return out;
}

// Filled whole, with the ids and titles the decode pushed early (gaps in the
// Sparse titles, numbers and texts in the Titled ones) or pushed by the fill
// itself, a store is the store filled row by row.
TEST(ColumnSectionsTest, AStoreFilledWholeIsTheStoreFilledRowByRow) {
  DirGraph g = column_graph();
  for (std::int64_t i = 0; i < 30; ++i) {
    const Value title = i % 4 == 3 ? Value(fmt::format("Kind_{}", i)) : Value(i);
    EXPECT_TRUE(write_node_row(g, Value(1000 + i), title, "Titled", {{"w", Value(i * 3)}}).ok());
  }
  const std::string topology = encode_topology_section(g).value();
  const ColumnSections sections = encode_column_sections(g).value();
  enum class Fill { ByRows, Whole, WholePushedLate };
  std::size_t pushed_early = 0;
  auto load = [&](Fill fill) {
    DirGraph h = decode_topology_section(topology).value();
    h.node_type_metadata = g.node_type_metadata;
    auto loaded = load_decoded_column_sections(
        h, sections.descriptors,
        [&](std::size_t i) -> Result<DecodedColumnSection> {
          const auto& desc = sections.descriptors[i];
          DecodedColumnSection d = decode_column_section(payload_of(sections.stored[i]), desc, {});
          if (fill == Fill::Whole) pushed_early += d.pushed_ids.has_value() + d.pushed_titles.has_value();
          if (fill == Fill::WholePushedLate) {
            d.pushed_ids.reset();
            d.pushed_titles.reset();
          }
          auto to_cells = [&](DecodedColumn& column) {
            if (const auto* typed = std::get_if<storage::TypedColumn>(&column);
                typed != nullptr && fill == Fill::ByRows) {
              ColumnRows cells(desc.row_count);
              for (std::uint32_t r = 0; r < desc.row_count; ++r) cells[r] = storage::typed_column_get(*typed, r);
              column = std::move(cells);
            }
          };
          for (auto& [name, column] : d.columns) to_cells(column);
          if (d.ids) to_cells(*d.ids);
          if (d.titles) to_cells(*d.titles);
          return d;
        },
        "");
    EXPECT_TRUE(loaded.ok()) << loaded.error().to_string();
    return describe_stores(h);
  };
  const std::string by_rows = load(Fill::ByRows);
  EXPECT_EQ(load(Fill::Whole), by_rows);
  EXPECT_EQ(load(Fill::WholePushedLate), by_rows);
  EXPECT_GE(pushed_early, 2u) << "the Sparse and Titled titles are pushed by the decode";
  EXPECT_NE(by_rows.find("Person: 300 rows, 0 removed"), std::string::npos) << by_rows;
  EXPECT_NE(by_rows.find("title mixed:"), std::string::npos) << by_rows;
}

// A column that holds cells of several kinds comes back holding each cell in
// its kind, whatever the type declares (a SET records the kind of the value
// it wrote last): integers beside a float, unique ids beside a float, and
// unique ids beside an integer and a text.
TEST(ColumnSectionsTest, ALoadedColumnKeepsTheKindOfEachSavedCell) {
  DirGraph g = DirGraph::create();
  const std::vector<std::pair<std::string, std::vector<Value>>> types = {
      {"IntFloat", {Value(std::int64_t{1}), Value(std::int64_t{5}), Value(1.5)}},
      {"IdFloat", {Value(UniqueId{3}), Value(2.5)}},
      {"IdIntText", {Value(UniqueId{3}), Value("x"), Value(std::int64_t{4})}},
  };
  for (const auto& [type, cells] : types) {
    std::int64_t id = 0;
    for (const Value& cell : cells) ASSERT_TRUE(write_node_row(g, Value(++id), Value(type), type, {{"k", cell}}).ok());
    update_node_type_metadata(g, type, {{"k", std::string(builtin_value_type_name(cells.back()))}});
  }
  const std::string topology = encode_topology_section(g).value();
  const ColumnSections sections = encode_column_sections(g).value();
  DirGraph h = decode_topology_section(topology).value();
  h.node_type_metadata = g.node_type_metadata;
  auto loaded = load_decoded_column_sections(
      h, sections.descriptors,
      [&](std::size_t i) -> Result<DecodedColumnSection> {
        return decode_column_section(payload_of(sections.stored[i]), sections.descriptors[i], {});
      },
      "");
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  for (const auto& [type, cells] : types) {
    SCOPED_TRACE(type);
    const storage::SharedColumnStore* store = storage::column_store_for_type(h.backend, name_key(type));
    ASSERT_NE(store, nullptr);
    const auto slot = (*store)->key_slots->slot_of(name_key("k"));
    ASSERT_TRUE(slot.has_value());
    const storage::TypedColumn& column = *(*store)->columns[*slot];
    EXPECT_EQ(column.type(), storage::ColumnType::Mixed);
    for (std::uint32_t r = 0; r < cells.size(); ++r) {
      const std::optional<Value> read = storage::typed_column_get(column, r);
      ASSERT_TRUE(read.has_value());
      EXPECT_TRUE(storage::testing::same(*read, cells[r])) << show(*read) << " for " << show(cells[r]);
    }
  }
}

TEST(SectionFramesTest, ManyFramesReadAsOneStream) {
  std::string payload(kSectionFrameBytes * 2 + 12345, '\0');
  std::mt19937 rng(5);
  for (char& c : payload) c = static_cast<char>('a' + rng() % 4);
  std::uint32_t digest = 0;
  const std::string stored = compress_section_frames(payload, &digest).value();
  EXPECT_LT(ZSTD_findFrameCompressedSize(stored.data(), stored.size()), stored.size()) << "three frames";
  EXPECT_EQ(digest, section_crc32(stored)) << "the frames' digests joined are the section's";
  std::uint32_t one_frame_digest = 0;
  const std::string one_frame = compress_section_frames(payload.substr(0, 1000), &one_frame_digest).value();
  EXPECT_EQ(one_frame_digest, section_crc32(one_frame));
  EXPECT_EQ(decompress_section(stored).value(), payload) << "as a reader of one stream reads it";
  EXPECT_EQ(decompress_section_frames(stored, kMaxSectionPayload, nullptr, "s").value(), payload);

  std::string damaged = stored;
  damaged[damaged.size() - 40] ^= 0x10;
  auto refused = decompress_section_frames(damaged, kMaxSectionPayload, nullptr, "s");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(sections_io_message(refused.error()), sections_io_message(decompress_section(damaged).error()));
  auto over = decompress_section_frames(stored, payload.size() - 1, nullptr, "s");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(sections_io_message(over.error()),
            sections_io_message(decompress_section(stored, payload.size() - 1).error()));
  // Under a ceiling the frames' recorded sizes are judged before any output.
  const DecodeBudget small{std::uint64_t{1} << 20};
  auto ceiling = decompress_section_frames(stored, kMaxSectionPayload, &small, "s");
  ASSERT_FALSE(ceiling.ok());
  EXPECT_EQ(ceiling.error().as<GraphError::FileIo>()->error.kind, IoErrorKind::OutOfMemory);
  const std::string needs =
      "the 's' section of this .tqz needs " + std::to_string(payload.size() >> 20) + " MB for its decompressed payload";
  EXPECT_EQ(sections_io_message(ceiling.error()).rfind(needs, 0), 0u) << sections_io_message(ceiling.error());
}

// The held payload reads as the string one, on the heap for a small section
// and in a mapping of its own for a large one; a damaged frame, a payload
// over the limit and one over the ceiling are refused as decompress_section
// and decompress_section_frames refuse them.
TEST(SectionFramesTest, HeldPayloadReadsAsTheStringOne) {
  std::mt19937 rng(7);
  for (const std::size_t size :
       {kSectionFrameBytes * 2 + 12345, storage::kLargeTableBytes + kSectionFrameBytes + 777}) {
    std::string payload(size, '\0');
    for (char& c : payload) c = static_cast<char>('a' + rng() % 4);
    const std::string stored = compress_section_frames(payload).value();
    auto held = decompress_section_frames_held(stored, kMaxSectionPayload, nullptr, "s");
    ASSERT_TRUE(held.ok()) << held.error().to_string();
    EXPECT_TRUE(held->owner != nullptr);
    EXPECT_EQ(held->bytes, payload) << size;

    std::string damaged = stored;
    damaged[damaged.size() - 40] ^= 0x10;
    auto refused = decompress_section_frames_held(damaged, kMaxSectionPayload, nullptr, "s");
    ASSERT_FALSE(refused.ok()) << size;
    EXPECT_EQ(sections_io_message(refused.error()), sections_io_message(decompress_section(damaged).error()));
    auto over = decompress_section_frames_held(stored, payload.size() - 1, nullptr, "s");
    ASSERT_FALSE(over.ok()) << size;
    EXPECT_EQ(sections_io_message(over.error()),
              sections_io_message(decompress_section(stored, payload.size() - 1).error()));
    const DecodeBudget small{std::uint64_t{1} << 20};
    auto ceiling = decompress_section_frames_held(stored, kMaxSectionPayload, &small, "s");
    ASSERT_FALSE(ceiling.ok()) << size;
    EXPECT_EQ(sections_io_message(ceiling.error()),
              sections_io_message(decompress_section_frames(stored, kMaxSectionPayload, &small, "s").error()));
  }
}

// A payload decompressed for a disk open reads as the string one whether it
// goes through a file (removed once mapped) or, below the bound given, into
// memory without touching the directory; a damaged frame is refused alike.
TEST(SectionFramesTest, PayloadThroughAFileOrMemoryReadsAsTheStringOne) {
  std::mt19937 rng(11);
  std::string payload(kSectionFrameBytes * 3 + 4321, '\0');
  for (char& c : payload) c = static_cast<char>('a' + rng() % 4);
  const std::string stored = compress_section_frames(payload).value();
  auto scratch = storage::ScratchDir::create("tessel_payload_files_").value();
  const std::string path = scratch.path() + "/columns_0";
  for (const std::uint64_t in_memory_below : {std::uint64_t{0}, std::uint64_t{payload.size() + 1}}) {
    auto held = decompress_section_to_file(stored, kMaxSectionPayload, nullptr, "s", path, in_memory_below);
    ASSERT_TRUE(held.ok()) << held.error().to_string();
    EXPECT_EQ(held->bytes, payload) << in_memory_below;
    EXPECT_FALSE(std::filesystem::exists(path)) << in_memory_below;
    std::string damaged = stored;
    damaged[damaged.size() - 40] ^= 0x10;
    auto refused = decompress_section_to_file(damaged, kMaxSectionPayload, nullptr, "s", path, in_memory_below);
    ASSERT_FALSE(refused.ok()) << in_memory_below;
    EXPECT_EQ(sections_io_message(refused.error()), sections_io_message(decompress_section(damaged).error()));
    EXPECT_FALSE(std::filesystem::exists(path)) << in_memory_below;
  }
}

// A payload given as pieces is stored as the same frames as the payload
// joined: pieces across frame bounds, empty ones, one larger than a frame,
// and payloads of one frame or none.
TEST(SectionFramesTest, PiecesAreStoredAsThePayloadJoined) {
  std::mt19937 rng(11);
  auto bytes_of = [&](std::size_t n) {
    std::string p(n, '\0');
    for (char& c : p) c = static_cast<char>('a' + rng() % 8);
    return p;
  };
  const std::vector<std::vector<std::size_t>> layouts = {
      {4, 0, kSectionFrameBytes - 4, 0, 3 * kSectionFrameBytes + 17, 0},
      {kSectionFrameBytes / 3, kSectionFrameBytes / 3, kSectionFrameBytes, 5, 0, kSectionFrameBytes / 2},
      {0, 1000, 0, 24},
      {0, 0},
      {}};
  for (const auto& layout : layouts) {
    std::vector<std::string> pieces;
    std::string joined;
    for (std::size_t n : layout) {
      pieces.push_back(bytes_of(n));
      joined += pieces.back();
    }
    SCOPED_TRACE(joined.size());
    const std::vector<std::string_view> views(pieces.begin(), pieces.end());
    std::uint32_t piece_digest = 0, joined_digest = 0;
    const std::string stored = compress_section_frames(views, &piece_digest).value();
    EXPECT_EQ(stored, compress_section_frames(joined, &joined_digest).value());
    EXPECT_EQ(piece_digest, joined_digest);
    EXPECT_EQ(decompress_section(stored).value(), joined);
  }
}

// A thread compresses frame after frame with one context and one output
// room: frames of every size in turn (one beyond the room it keeps, an
// empty one) each read back as their own payload.
TEST(SectionFramesTest, FramesCompressedOneAfterAnotherEachReadBack) {
  std::mt19937 rng(9);
  auto payload_of = [&](std::size_t bytes) {
    std::string p(bytes, '\0');
    for (char& c : p) c = static_cast<char>(rng());
    return p;
  };
  for (std::size_t bytes : {std::size_t{1} << 20, std::size_t{17} << 20, std::size_t{0}, std::size_t{300}}) {
    const std::string payload = payload_of(bytes);
    const std::string stored = compress_section(payload).value();
    EXPECT_EQ(ZSTD_findFrameCompressedSize(stored.data(), stored.size()), stored.size()) << bytes;
    EXPECT_EQ(decompress_section(stored).value(), payload) << bytes;
  }
}

// A save takes a frame from the last one only for the same payload bytes,
// and writes what a fresh compression writes: a byte changed in one frame
// (the size kept) has that frame compressed again; a doctored frame kept
// for a payload shows that the frame is taken, not made again.
TEST(SectionFramesTest, FramesOfTheLastSaveAreTakenForTheSamePayloadOnly) {
  std::mt19937 rng(5);
  std::string payload(3 * kSectionFrameBytes + kSectionFrameBytes / 2, '\0');
  for (char& c : payload) c = static_cast<char>('a' + rng() % 16);
  std::uint32_t fresh_digest = 0;
  const std::string fresh = compress_section_frames(payload, &fresh_digest).value();

  FrameReuse first(nullptr);
  std::uint32_t digest = 0;
  EXPECT_EQ(compress_section_frames(payload, &digest, &first).value(), fresh);
  EXPECT_EQ(digest, fresh_digest);
  const std::shared_ptr<const SavedFrames> last = std::move(first).made();
  ASSERT_EQ(last->by_payload.size(), 4u);

  std::string changed = payload;
  changed[2 * kSectionFrameBytes + 7] = 'z';
  std::uint32_t changed_digest = 0;
  const std::string changed_fresh = compress_section_frames(changed, &changed_digest).value();
  FrameReuse second(last);
  EXPECT_EQ(compress_section_frames(changed, &digest, &second).value(), changed_fresh);
  EXPECT_EQ(digest, changed_digest);
  EXPECT_EQ(decompress_section(changed_fresh).value(), changed);
  // The next save holds the changed frame and the three it took.
  EXPECT_EQ(std::move(second).made()->by_payload.size(), 4u);

  auto doctored = std::make_shared<SavedFrames>(*last);
  const FramePayloadKey head = frame_payload_key(std::string_view(payload).substr(0, kSectionFrameBytes));
  ASSERT_TRUE(doctored->by_payload.contains(head));
  doctored->by_payload[head] = SavedFrame{std::make_shared<const std::string>("MARK"), 0};
  FrameReuse third(doctored);
  const std::string taken = compress_section_frames(payload, nullptr, &third).value();
  const std::size_t first_frame = ZSTD_findFrameCompressedSize(fresh.data(), fresh.size());
  EXPECT_EQ(taken, "MARK" + fresh.substr(first_frame));

  // A payload of one frame, in pieces, is found by its bytes too.
  FrameReuse small_first(nullptr);
  const std::string small = compress_section_frames(std::string_view("a small section"), nullptr, &small_first).value();
  FrameReuse small_again(std::move(small_first).made());
  const std::vector<std::string_view> pieces{"a small", "", " section"};
  EXPECT_EQ(compress_section_frames(pieces, nullptr, &small_again).value(), small);
  EXPECT_EQ(std::move(small_again).made()->by_payload.size(), 1u);
}

}  // namespace
}  // namespace tessel::graph_file
