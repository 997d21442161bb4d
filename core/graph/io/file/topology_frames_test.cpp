#include "graph/io/file/topology_frames.h"

#include <zstd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "datatypes/byte_order.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/io/file/bit_lane.h"
#include "graph/io/file/graph_sections.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/test_values.h"

namespace tessel::graph_file {
namespace {

using storage::EdgeIndex;
using storage::NodeIndex;
using storage::testing::show;

std::string frames_io_message(const GraphError& e) {
  const auto* io = e.as<GraphError::FileIo>();
  return io == nullptr ? "<not an I/O error>" : io->error.message;
}

// Slots, records, both lists of every node and where the next node and
// relationship would go, as text.
std::string describe(DirGraph& g) {
  const auto& heap = g.backend.heap().graph;
  std::string out;
  for (NodeIndex n = 0; n < heap.node_bound(); ++n) {
    const auto* rec = heap.node(n);
    if (rec == nullptr) {
      out += fmt::format("node {} vacant\n", n);
      continue;
    }
    out += fmt::format("node {} {} {} {}:", n, *g.interner->find(rec->node_type), show(rec->id), show(rec->title));
    for (EdgeIndex e = heap.first_out(n); e != storage::kNoIndex; e = heap.next_out(e)) out += fmt::format(" o{}", e);
    for (EdgeIndex e = heap.first_in(n); e != storage::kNoIndex; e = heap.next_in(e)) out += fmt::format(" i{}", e);
    out += '\n';
  }
  for (EdgeIndex e = 0; e < heap.edge_bound(); ++e) {
    const auto* rec = heap.edge(e);
    if (rec == nullptr) {
      out += fmt::format("edge {} vacant\n", e);
      continue;
    }
    auto [s, t] = *heap.endpoints(e);
    out += fmt::format("edge {} {}->{} {}", e, s, t, *g.interner->find(rec->connection_type));
    for (const auto& [k, v] : rec->properties) out += fmt::format(" {}={}", *g.interner->find(k), show(v));
    out += '\n';
  }
  const auto& mg = g.backend.heap();
  out += fmt::format("vacated {} nodes, {} edges\n", mg.vacated_nodes.size(), mg.vacated_edges.size());
  auto& writable = g.backend.heap_mut().graph;
  const NodeIndex next_node = writable.add_node(storage::NodeRecord{}).value();
  out += fmt::format("next node {} next edge {}\n", next_node, writable.add_edge(0, 0, storage::EdgeRecord{}).value());
  return out;
}

// The first line where two descriptions differ, or "" when they agree (a
// whole description is too long for a failure message).
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  if (at == a.size() && at == b.size()) return "";
  const std::size_t line = a.rfind('\n', at == 0 ? 0 : at - 1);
  const std::size_t from = line == std::string::npos ? 0 : line + 1;
  return fmt::format("{} | {}", a.substr(from, a.find('\n', at) - from), b.substr(from, b.find('\n', at) - from));
}

// Big enough to be cut into parts: several node and edge parts, vacant node
// slots, vacant relationship slots alone and in a run, two node types, three
// relationship types, relationships with properties.
// Adds `count` nodes of `type`, node n with id n and no title.
void add_numbered_nodes(DirGraph& g, InternedKey type, std::uint32_t count) {
  for (std::uint32_t n = 0; n < count; ++n)
    EXPECT_TRUE(storage::backend_add_node(g.backend, storage::NodeRecord{Value(std::int64_t{n}), Value::null(), type,
                                                                         std::vector<storage::KeyValue>{}})
                    .ok());
}

DirGraph parted_graph() {
  DirGraph g = DirGraph::create();
  constexpr std::uint32_t kNodes = 70000, kEdges = 200000;
  const InternedKey types[] = {intern_name(g.interner, "A").value(), intern_name(g.interner, "B").value()};
  const InternedKey rels[] = {intern_name(g.interner, "X").value(), intern_name(g.interner, "Y").value(),
                              intern_name(g.interner, "Z").value()};
  const InternedKey weight = intern_name(g.interner, "w").value(), note = intern_name(g.interner, "note").value();
  for (std::uint32_t n = 0; n < kNodes; ++n) {
    storage::NodeRecord rec{Value(std::int64_t{n}), n % 3 == 0 ? Value::null() : Value(fmt::format("t{}", n)),
                            types[n % 7 == 0], std::vector<storage::KeyValue>{}};
    EXPECT_TRUE(storage::backend_add_node(g.backend, std::move(rec)).ok());
  }
  std::mt19937 rng(11);
  for (std::uint32_t e = 0; e < kEdges; ++e) {
    storage::EdgeRecord rec{{}, rels[e % 3]};
    if (e % 5 == 0) rec.properties.emplace_back(weight, Value(std::int64_t{e}));
    if (e % 11 == 0) rec.properties.emplace_back(note, Value("n"));
    EXPECT_TRUE(storage::backend_add_edge(g.backend, rng() % kNodes, rng() % kNodes, std::move(rec)).ok());
  }
  for (NodeIndex n : {NodeIndex{3}, NodeIndex{40000}, NodeIndex{65537}})
    EXPECT_TRUE(storage::backend_remove_node(g.backend, n).ok());
  for (EdgeIndex e = 131000; e < 131200; ++e) storage::backend_remove_edge(g.backend, e);
  storage::backend_remove_edge(g.backend, 7);
  return g;
}

TEST(TopologyFramesTest, PartsDecodeSideBySideToWhatOnePassReads) {
  DirGraph g = parted_graph();
  const std::string stored = encode_topology_section(g, TopologyEdgeForm::Rows).value();
  EXPECT_EQ(topology_edge_form(stored), TopologyEdgeForm::Rows);
  ASSERT_GE(stored.size(), 4u);
  EXPECT_EQ(load_le<std::uint32_t>(stored.data()) & 0xFFFFFFF0u, ZSTD_MAGIC_SKIPPABLE_START) << "opens with its map";

  // The whole payload, read as a reader that knows nothing of parts reads it.
  std::string payload = decompress_section(stored).value();
  DirGraph one_pass = decode_topology_payload(payload).value();
  DirGraph parted = decode_topology_section(stored).value();
  const std::string expected = describe(one_pass);
  EXPECT_EQ(describe(parted), expected);
  EXPECT_EQ(*parted.interner->find(name_key("note")), "note");

  // A small graph stays one frame holding the whole payload.
  DirGraph small = DirGraph::create();
  ASSERT_TRUE(
      storage::backend_add_node(small.backend, storage::NodeRecord{Value(1), Value("a"), name_key("T"), {}}).ok());
  ASSERT_TRUE(intern_name(small.interner, "T").ok());
  const std::string single = encode_topology_section(small).value();
  EXPECT_EQ(ZSTD_findFrameCompressedSize(single.data(), single.size()), single.size());
  EXPECT_TRUE(decode_topology_section(single).ok());

  // A map that does not fit its frames leaves the section to the one-pass
  // decoder, which reads it all the same; a damaged frame fails as there.
  const std::uint32_t map_bytes = load_le<std::uint32_t>(stored.data() + 4);
  std::string wrong_count = stored;
  wrong_count[8 + 8 + 4 + 4 + 8] ^= 1;  // the prelude's count
  DirGraph from_one_pass = decode_topology_section(wrong_count).value();
  EXPECT_EQ(describe(from_one_pass), expected);
  std::string damaged = stored;
  damaged[8 + map_bytes + 100] ^= 0x40;
  auto refused = decode_topology_section(damaged);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(frames_io_message(refused.error()), frames_io_message(decompress_section(damaged).error()));
}

// A parted decode hands back its nodes grouped by type as a pass over the
// decoded slots groups them (vacant slots and interleaved types included);
// a section of one frame leaves the grouping to the caller.
TEST(TopologyFramesTest, APartedDecodeGroupsItsNodesByTypeAsTheSlotsDo) {
  DirGraph g = parted_graph();
  for (TopologyEdgeForm form :
       {TopologyEdgeForm::Rows, TopologyEdgeForm::Columns, TopologyEdgeForm::Packed, TopologyEdgeForm::Laned}) {
    const std::string stored = encode_topology_section(g, form).value();
    std::vector<indexes::TypeGroup> groups{{name_key("stale"), {1}}};
    DirGraph decoded = decode_topology_section(stored, {}, &groups).value();
    const std::vector<indexes::TypeGroup> expected = indexes::group_nodes_by_type(decoded.backend);
    ASSERT_EQ(expected.size(), 2u);
    ASSERT_EQ(groups.size(), expected.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
      EXPECT_EQ(groups[i].type, expected[i].type);
      EXPECT_EQ(groups[i].nodes, expected[i].nodes);
    }
  }
  DirGraph small = DirGraph::create();
  ASSERT_TRUE(
      storage::backend_add_node(small.backend, storage::NodeRecord{Value(1), Value("a"), name_key("T"), {}}).ok());
  ASSERT_TRUE(intern_name(small.interner, "T").ok());
  std::vector<indexes::TypeGroup> groups{{name_key("stale"), {1}}};
  ASSERT_TRUE(decode_topology_section(encode_topology_section(small).value(), {}, &groups).ok());
  EXPECT_TRUE(groups.empty());
}

// A parted decode tells whether a value it read (a record's id or title, a
// relationship's property, in every relationship form) holds a node
// reference; a section read in one pass always may.
TEST(TopologyFramesTest, APartedDecodeTellsWhetherItsValuesHoldNodeReferences) {
  enum class Held { Nothing, InATitle, InARelationship };
  for (Held held : {Held::Nothing, Held::InATitle, Held::InARelationship}) {
    DirGraph g = parted_graph();
    if (held == Held::InATitle) ASSERT_TRUE(storage::backend_set_node_title(g.backend, 69000, Value(NodeRef{12})).ok());
    if (held == Held::InARelationship) {
      storage::EdgeRecord* rec = storage::backend_edge_record_mut(g.backend, 150000);
      ASSERT_NE(rec, nullptr);
      rec->properties.push_back({intern_name(g.interner, "ref").value(), Value(NodeRef{12})});
    }
    for (TopologyEdgeForm form :
         {TopologyEdgeForm::Rows, TopologyEdgeForm::Columns, TopologyEdgeForm::Packed, TopologyEdgeForm::Laned}) {
      SCOPED_TRACE(fmt::format("held {} form {}", static_cast<int>(held), static_cast<int>(form)));
      const std::string stored = encode_topology_section(g, form).value();
      bool refs = held == Held::Nothing;
      ASSERT_TRUE(decode_topology_section(stored, {}, nullptr, {}, &refs).ok());
      EXPECT_EQ(refs, held != Held::Nothing);
      bool one_pass_refs = false;
      std::string damaged_map = stored;
      damaged_map[8 + 8 + 4 + 4 + 8] ^= 1;  // the prelude's count: the section is read in one pass
      if (form == TopologyEdgeForm::Rows) {
        ASSERT_TRUE(decode_topology_section(damaged_map, {}, nullptr, {}, &one_pass_refs).ok());
        EXPECT_TRUE(one_pass_refs);
      }
    }
  }
}

TEST(TopologyFramesTest, RelationshipColumnsReadAsTheRowsDoAndReportTheirFaults) {
  DirGraph g = parted_graph();
  const std::string rows = encode_topology_section(g, TopologyEdgeForm::Rows).value();
  const std::string columns = encode_topology_section(g, TopologyEdgeForm::Columns).value();
  const std::string packed = encode_topology_section(g, TopologyEdgeForm::Packed).value();
  const std::string laned = encode_topology_section(g).value();
  EXPECT_EQ(topology_edge_form(rows), TopologyEdgeForm::Rows);
  EXPECT_EQ(topology_edge_form(columns), TopologyEdgeForm::Columns);
  EXPECT_EQ(topology_edge_form(packed), TopologyEdgeForm::Packed);
  EXPECT_EQ(topology_edge_form(laned), TopologyEdgeForm::Laned);
  EXPECT_LT(columns.size(), rows.size());
  EXPECT_LT(packed.size(), columns.size());
  DirGraph one_pass = decode_topology_payload(decompress_section(rows).value()).value();
  const std::string expected = describe(one_pass);
  for (const std::string* stored : {&columns, &packed, &laned}) {
    DirGraph decoded = decode_topology_section(*stored).value();
    EXPECT_EQ(first_difference(describe(decoded), expected), "");
  }

  // A section of columns has no one-pass form to fall back to: a map that
  // does not fit its frames, a damaged frame or a cut section is refused.
  const std::uint32_t map_bytes = load_le<std::uint32_t>(columns.data() + 4);
  std::string wrong_count = columns;
  wrong_count[8 + 8 + 4 + 4 + 8] ^= 1;
  std::string damaged = columns;
  damaged[columns.size() - 200] ^= 0x40;
  for (const std::string& bad :
       {wrong_count, damaged, columns.substr(0, columns.size() - 1), columns.substr(0, 8 + map_bytes + 10)}) {
    auto refused = decode_topology_section(bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(frames_io_message(refused.error()).starts_with("binary deserialization failed: "))
        << frames_io_message(refused.error());
  }
  // A budget too small for the slots is refused as the one-pass decoder
  // refuses it.
  auto over = decode_topology_section(columns, DecodeBudget{std::uint64_t{1} << 20});
  ASSERT_FALSE(over.ok());
  const auto* io = over.error().as<GraphError::FileIo>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.kind, IoErrorKind::OutOfMemory) << io->error.message;
}

// Far more node slots than relationships, so that the parts of relationship
// columns are read in fewer runs than there are parts: a run reads several
// parts one after another, its lists continuing from part to part.
// Sources at random, or added source by source (most graphs), the list of
// one source running across a part's end, with a stretch of sources at
// random inside a part.
DirGraph graph_of_runs(bool sources_in_order) {
  DirGraph g = DirGraph::create();
  constexpr std::uint32_t kNodes = 600000, kEdges = 300000;
  const InternedKey person = intern_name(g.interner, "P").value(), knows = intern_name(g.interner, "K").value();
  const InternedKey since = intern_name(g.interner, "since").value();
  for (std::uint32_t n = 0; n < kNodes; ++n)
    EXPECT_TRUE(storage::backend_add_node(g.backend, storage::NodeRecord{Value::null(), Value::null(), person,
                                                                         std::vector<storage::KeyValue>{}})
                    .ok());
  std::mt19937 rng(5);
  for (std::uint32_t e = 0; e < kEdges; ++e) {
    storage::EdgeRecord rec{{}, knows};
    rec.properties.emplace_back(since, Value(std::int64_t{1990 + e % 35}));
    // Hubs take many relationships from every part; the rest are spread.
    const NodeIndex target = e % 4 == 0 ? e % 3 : rng() % kNodes;
    const NodeIndex source = rng() % kNodes;
    const bool in_order = sources_in_order && (e < 200000 || e >= 200100);
    EXPECT_TRUE(storage::backend_add_edge(g.backend, in_order ? e / 6 : source, target, std::move(rec)).ok());
  }
  for (EdgeIndex e : {EdgeIndex{0}, EdgeIndex{131071}, EdgeIndex{131072}, EdgeIndex{kEdges - 1}})
    storage::backend_remove_edge(g.backend, e);
  return g;
}

TEST(TopologyFramesTest, RelationshipColumnsReadInRunsOfPartsLinkAsTheRowsDo) {
  {
    DirGraph g = graph_of_runs(true);
    DirGraph from_rows = decode_topology_section(encode_topology_section(g, TopologyEdgeForm::Rows).value()).value();
    const std::string expected = describe(from_rows);  // describe() adds a node and a relationship
    for (TopologyEdgeForm form : {TopologyEdgeForm::Columns, TopologyEdgeForm::Packed, TopologyEdgeForm::Laned}) {
      DirGraph from_columns = decode_topology_section(encode_topology_section(g, form).value()).value();
      EXPECT_EQ(first_difference(describe(from_columns), expected), "");
    }
  }
  DirGraph g = graph_of_runs(false);
  const std::string stored = encode_topology_section(g, TopologyEdgeForm::Columns).value();
  DirGraph from_rows = decode_topology_section(encode_topology_section(g, TopologyEdgeForm::Rows).value()).value();
  const std::string expected = describe(from_rows);
  DirGraph from_columns = decode_topology_section(stored).value();
  EXPECT_EQ(first_difference(describe(from_columns), expected), "");
  DirGraph from_packed = decode_topology_section(encode_topology_section(g).value()).value();
  EXPECT_EQ(first_difference(describe(from_packed), expected), "");

  // A value that does not read, late in the last part, is found once the
  // parts' slots are being made: the section is refused.
  std::size_t last_frame = 8 + load_le<std::uint32_t>(stored.data() + 4);
  for (std::size_t at = last_frame; at < stored.size();) {
    last_frame = at;
    at += ZSTD_findFrameCompressedSize(stored.data() + at, stored.size() - at);
  }
  std::string payload = decompress_section(stored.substr(last_frame)).value();
  ASSERT_LT(static_cast<unsigned char>(payload.back()), 0x80u) << "the last byte of the last relationship's value";
  payload.back() = static_cast<char>(payload.back() | 0x80);
  const std::string broken = stored.substr(0, last_frame) + compress_section(payload).value();
  auto refused = decode_topology_section(broken);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(frames_io_message(refused.error()).starts_with("binary deserialization failed: "))
      << frames_io_message(refused.error());
}

// The varint of `part` at `at`, `at` moved past it.
std::uint64_t next_varint(const std::string& part, std::size_t& at) {
  std::uint64_t v = 0;
  for (int shift = 0; at < part.size(); shift += 7) {
    const auto b = static_cast<std::uint8_t>(part[at++]);
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) break;
  }
  return v;
}

// The offset and length of the first target varint of `bytes` long in a part
// of relationship columns (its names, its shapes, the four streams' lengths,
// then the codes, sources, targets and values), or none.
std::optional<std::pair<std::size_t, std::size_t>> target_varint(const std::string& part, std::size_t bytes) {
  std::size_t at = 0;
  auto varint = [&]() { return next_varint(part, at); };
  for (std::uint64_t names = varint(); names > 0; --names) at += varint();
  for (std::uint64_t shapes = varint(); shapes > 0; --shapes)
    for (std::uint64_t keys = varint(); keys > 0; --keys) varint();
  const std::uint64_t codes = varint(), sources = varint(), targets = varint();
  varint();
  at += codes + sources;
  for (const std::size_t end = at + targets; at < end;) {
    const std::size_t from = at;
    varint();
    if (at - from == bytes) return std::pair{from, bytes};
  }
  return std::nullopt;
}

// A relationship whose target is not a live node slot (past the last slot,
// or a vacant one) is refused, whether or not the graph has vacant slots.
TEST(TopologyFramesTest, RelationshipColumnsNamingNoLiveNodeAreRefused) {
  DirGraph with_vacant = parted_graph();  // node slots 3, 40000 and 65537 vacant
  DirGraph without_vacant = DirGraph::create();
  const InternedKey person = intern_name(without_vacant.interner, "P").value();
  const InternedKey knows = intern_name(without_vacant.interner, "K").value();
  for (std::uint32_t n = 0; n < 70000; ++n)
    ASSERT_TRUE(storage::backend_add_node(
                    without_vacant.backend,
                    storage::NodeRecord{Value::null(), Value::null(), person, std::vector<storage::KeyValue>{}})
                    .ok());
  std::mt19937 rng(3);
  for (std::uint32_t e = 0; e < 140000; ++e)
    ASSERT_TRUE(
        storage::backend_add_edge(without_vacant.backend, e / 2, rng() % 70000, storage::EdgeRecord{{}, knows}).ok());
  struct Case {
    const char* what;
    DirGraph* graph;
    std::uint32_t target;
  };
  for (const Case& c : {Case{"past the last slot", &without_vacant, 70000},
                        Case{"past the last slot", &with_vacant, 70000}, Case{"a vacant slot", &with_vacant, 40000}}) {
    const std::string stored = encode_topology_section(*c.graph, TopologyEdgeForm::Columns).value();
    ASSERT_TRUE(decode_topology_section(stored).ok()) << c.what;
    std::size_t last_frame = 8 + load_le<std::uint32_t>(stored.data() + 4);
    for (std::size_t at = last_frame; at < stored.size();) {
      last_frame = at;
      at += ZSTD_findFrameCompressedSize(stored.data() + at, stored.size() - at);
    }
    std::string payload = decompress_section(stored.substr(last_frame)).value();
    // Slots from 16384 to 2^21 take three bytes: one is written over.
    const auto found = target_varint(payload, 3);
    ASSERT_TRUE(found.has_value()) << c.what;
    payload[found->first] = static_cast<char>(0x80 | (c.target & 0x7f));
    payload[found->first + 1] = static_cast<char>(0x80 | ((c.target >> 7) & 0x7f));
    payload[found->first + 2] = static_cast<char>(c.target >> 14);
    auto refused = decode_topology_section(stored.substr(0, last_frame) + compress_section(payload).value());
    ASSERT_FALSE(refused.ok()) << c.what;
    EXPECT_TRUE(frames_io_message(refused.error()).starts_with("binary deserialization failed: "))
        << frames_io_message(refused.error());
  }
}

// The part of relationship columns `part` with `tail` appended to one of
// its four streams (0 codes, 1 sources, 2 targets, 3 values), the stream's
// length in the part's head grown to match.
std::string with_stream_tail(const std::string& part, int stream, const std::string& tail) {
  std::size_t at = 0;
  auto varint = [&]() { return next_varint(part, at); };
  auto put = [](std::string& out, std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) out += static_cast<char>(0x80 | (v & 0x7f));
    out += static_cast<char>(v);
  };
  for (std::uint64_t names = varint(); names > 0; --names) at += varint();
  for (std::uint64_t shapes = varint(); shapes > 0; --shapes)
    for (std::uint64_t keys = varint(); keys > 0; --keys) varint();
  std::string out = part.substr(0, at);
  std::uint64_t lengths[4];
  for (std::uint64_t& length : lengths) length = varint();
  for (int s = 0; s < 4; ++s) put(out, lengths[s] + (s == stream ? tail.size() : 0));
  for (int s = 0; s < 4; ++s) {
    out += part.substr(at, lengths[s]);
    at += lengths[s];
    if (s == stream) out += tail;
  }
  return out;
}

// A sources or targets stream holding more than its part's live
// relationships take, whether a whole value or a cut one, is refused.
TEST(TopologyFramesTest, RelationshipColumnsWithEndpointsLeftOverAreRefused) {
  DirGraph g = parted_graph();
  const std::string stored = encode_topology_section(g, TopologyEdgeForm::Columns).value();
  std::size_t last_frame = 8 + load_le<std::uint32_t>(stored.data() + 4);
  for (std::size_t at = last_frame; at < stored.size();) {
    last_frame = at;
    at += ZSTD_findFrameCompressedSize(stored.data() + at, stored.size() - at);
  }
  const std::string payload = decompress_section(stored.substr(last_frame)).value();
  // The section with its last part replaced, the part map given its size.
  auto with_last_part = [&](const std::string& part) {
    std::string head = stored.substr(0, last_frame);
    store_le_at(head, 8 + load_le<std::uint32_t>(stored.data() + 4) - 8, part.size(), 8);
    return head + compress_section(part).value();
  };
  ASSERT_TRUE(decode_topology_section(with_last_part(with_stream_tail(payload, 2, ""))).ok());
  struct Case {
    const char* what;
    int stream;
    std::string tail;
  };
  for (const Case& c :
       {Case{"a target too many", 2, std::string(1, '\x01')}, Case{"a cut target", 2, std::string(1, '\x80')},
        Case{"a target cut after two bytes", 2, std::string("\x80\x80", 2)},
        Case{"a target past 32 bits", 2, std::string("\x80\x80\x80\x80\x10", 5)},
        Case{"a source too many", 1, std::string(1, '\x00')}, Case{"a cut source", 1, std::string("\x81\x80", 2)}}) {
    auto refused = decode_topology_section(with_last_part(with_stream_tail(payload, c.stream, c.tail)));
    ASSERT_FALSE(refused.ok()) << c.what;
    EXPECT_TRUE(frames_io_message(refused.error()).starts_with("binary deserialization failed: "))
        << frames_io_message(refused.error());
  }
}

// Relationship properties in every order a record can hold them: in key
// order, reversed, with a repeated key (the last one wins), and more keys
// than a part looks up without hashing; values of several kinds.
DirGraph property_graph(bool reversed) {
  DirGraph g = DirGraph::create();
  constexpr std::uint32_t kNodes = 1000, kEdges = 140000;
  const InternedKey person = intern_name(g.interner, "P").value(), knows = intern_name(g.interner, "K").value();
  std::vector<InternedKey> keys;
  for (int k = 0; k < 12; ++k) keys.push_back(intern_name(g.interner, fmt::format("k{}", k)).value());
  std::sort(keys.begin(), keys.end(), [](InternedKey a, InternedKey b) { return a.value < b.value; });
  add_numbered_nodes(g, person, kNodes);
  for (std::uint32_t e = 0; e < kEdges; ++e) {
    std::vector<storage::KeyValue> props;
    const std::size_t width = e % 97 == 0 ? keys.size() : 1 + e % 3;
    for (std::size_t k = 0; k < width; ++k) {
      Value v = k == 1 ? Value(fmt::format("s{}", e)) : k == 2 ? Value::null() : Value(-std::int64_t{e} * 1000003);
      props.emplace_back(keys[k], std::move(v));
    }
    if (reversed) std::reverse(props.begin(), props.end());
    storage::EdgeRecord rec{{}, knows};
    for (auto& kv : props) rec.properties.push_back(std::move(kv));
    EXPECT_TRUE(storage::backend_add_edge(g.backend, e % kNodes, (e * 7) % kNodes, std::move(rec)).ok());
  }
  return g;
}

TEST(TopologyFramesTest, RelationshipPropertiesWriteInKeyOrderWhateverOrderTheyHeld) {
  DirGraph in_order = property_graph(false);
  DirGraph reversed = property_graph(true);
  const std::string stored = encode_topology_section(in_order).value();
  EXPECT_EQ(encode_topology_section(reversed).value(), stored) << "the same bytes from either order";

  // A repeated key keeps its last value.
  DirGraph repeated = property_graph(false);
  auto& heap = repeated.backend.heap_mut().graph;
  storage::EdgeRecord* rec = heap.edge_mut(5);
  ASSERT_NE(rec, nullptr);
  const InternedKey first = rec->properties[0].first;
  rec->properties.push_back(storage::KeyValue{first, Value(std::int64_t{42})});
  DirGraph repeated_back = decode_topology_section(encode_topology_section(repeated).value()).value();
  const auto& props = repeated_back.backend.heap().graph.edge(5)->properties;
  ASSERT_EQ(props.size(), 3u);
  EXPECT_EQ(show(props[0].second), show(Value(std::int64_t{42})));

  // Decoded part by part from columns, the graph reads as the one-pass
  // decoder reads its rows, integers, texts and nulls alike.
  DirGraph parted = decode_topology_section(stored).value();
  DirGraph one_pass = decode_topology_payload(
                          decompress_section(encode_topology_section(in_order, TopologyEdgeForm::Rows).value()).value())
                          .value();
  const std::string expected = describe(one_pass);
  EXPECT_EQ(describe(parted), expected);
  EXPECT_NE(expected.find("edge 97 97->679 K"), std::string::npos);
  EXPECT_NE(expected.find(fmt::format("={}", show(Value(std::int64_t{-97} * 1000003)))), std::string::npos);
}

// The pool threads keep their part buffers from one section to the next: a
// section written after a larger one (longer values, wider rows) holds the
// same bytes as when written before it.
TEST(TopologyFramesTest, ASectionWrittenAfterALargerOneHoldsTheSameBytes) {
  DirGraph plain = parted_graph();
  DirGraph wide = property_graph(false);
  const std::string before = encode_topology_section(plain).value();
  ASSERT_TRUE(encode_topology_section(wide).ok());
  EXPECT_EQ(encode_topology_section(plain).value(), before);
}

// The section's digest, taken frame by frame as the parts are made, is the
// digest of the joined frames, parted or not; a section of no nodes at all
// is one frame.
TEST(TopologyFramesTest, TheDigestTakenFrameByFrameIsTheSectionsDigest) {
  DirGraph parted = parted_graph();
  DirGraph empty = DirGraph::create();
  DirGraph small = DirGraph::create();
  const InternedKey person = intern_name(small.interner, "P").value(), knows = intern_name(small.interner, "K").value();
  for (std::int64_t n = 0; n < 3; ++n)
    EXPECT_TRUE(storage::backend_add_node(small.backend, storage::NodeRecord{Value(n), Value::null(), person,
                                                                             std::vector<storage::KeyValue>{}})
                    .ok());
  EXPECT_TRUE(storage::backend_add_edge(small.backend, 0, 2, storage::EdgeRecord{{}, knows}).ok());
  EXPECT_TRUE(storage::backend_remove_node(small.backend, 1).ok());
  for (DirGraph* g : {&parted, &empty, &small}) {
    for (TopologyEdgeForm form : {TopologyEdgeForm::Columns, TopologyEdgeForm::Packed, TopologyEdgeForm::Laned}) {
      std::uint32_t digest = 0;
      const std::vector<std::string> frames =
          encode_topology_frames(*g, form, NodeIdentity::InRecords, &digest).value();
      std::string joined;
      for (const std::string& frame : frames) joined += frame;
      EXPECT_EQ(joined, encode_topology_section(*g, form).value());
      EXPECT_EQ(digest, section_crc32(joined));
      EXPECT_EQ(frames.size() == 1, g != &parted);
    }
  }
  DirGraph empty_back = decode_topology_section(encode_topology_section(empty).value()).value();
  EXPECT_EQ(empty_back.backend.heap().graph.node_bound(), 0u);
}

// A loaded graph whose relationships share many blocks (more than the
// encoder's table of recent blocks holds, of two types with equal values,
// in runs that cross part boundaries, mixed with texts and lists) writes the
// bytes of the same graph built with a block per relationship.
TEST(TopologyFramesTest, ManySharedBlocksWriteAsBlocksOfTheirOwn) {
  DirGraph g = DirGraph::create();
  constexpr std::uint32_t kNodes = 3000, kEdges = 300000;
  const InternedKey person = intern_name(g.interner, "P").value();
  const InternedKey rels[] = {intern_name(g.interner, "K").value(), intern_name(g.interner, "L").value()};
  const InternedKey since = intern_name(g.interner, "since").value(), score = intern_name(g.interner, "score").value();
  const InternedKey tags = intern_name(g.interner, "tags").value(), ok = intern_name(g.interner, "ok").value();
  add_numbered_nodes(g, person, kNodes);
  for (std::uint32_t e = 0; e < kEdges; ++e) {
    // Runs of 50000 of one type, so a run crosses the parts of 131072.
    storage::EdgeRecord rec{{}, rels[(e / 50000) % 2]};
    rec.properties.emplace_back(since, Value(std::int64_t{e % 1500}));
    if (e % 4 == 1) rec.properties.emplace_back(score, Value(static_cast<double>(e % 7) / 2));
    if (e % 4 == 2) rec.properties.emplace_back(ok, Value(e % 3 == 0));
    if (e % 97 == 0) rec.properties.emplace_back(tags, Value(ValueList{Value("a"), Value(std::int64_t{e})}));
    EXPECT_TRUE(storage::backend_add_edge(g.backend, e % kNodes, (e * 13) % kNodes, std::move(rec)).ok());
  }
  const std::string stored = encode_topology_section(g).value();
  DirGraph loaded = decode_topology_section(stored).value();
  ASSERT_TRUE(loaded.backend.heap().graph.edge(4)->properties.shared());
  EXPECT_TRUE(encode_topology_section(loaded).value() == stored);
}

// Relationships whose properties are written alike share one block after a
// load when every value is a number, a boolean, a date or a null; a text
// keeps a block of its own. Edits to a sharing relationship reach no other.
TEST(TopologyFramesTest, RelationshipsWithPropertiesWrittenAlikeShareABlockAndEditApart) {
  DirGraph g = DirGraph::create();
  constexpr std::uint32_t kNodes = 1000, kEdges = 140000;
  const InternedKey person = intern_name(g.interner, "P").value(), knows = intern_name(g.interner, "K").value();
  const InternedKey since = intern_name(g.interner, "since").value(), note = intern_name(g.interner, "note").value();
  const InternedKey day = intern_name(g.interner, "day").value();
  add_numbered_nodes(g, person, kNodes);
  for (std::uint32_t e = 0; e < kEdges; ++e) {
    storage::EdgeRecord rec{{}, knows};
    if (e % 10 != 9) rec.properties.emplace_back(since, Value(std::int64_t{1990 + e % 35}));
    if (e % 10 == 3) rec.properties.emplace_back(day, Value(Date{static_cast<std::int32_t>(e % 4)}));
    if (e % 10 == 5) rec.properties.emplace_back(note, Value("n"));
    EXPECT_TRUE(storage::backend_add_edge(g.backend, e % kNodes, (e * 7) % kNodes, std::move(rec)).ok());
  }
  const std::string stored = encode_topology_section(g).value();
  DirGraph one_pass =
      decode_topology_payload(decompress_section(encode_topology_section(g, TopologyEdgeForm::Rows).value()).value())
          .value();
  const std::string expected = describe(one_pass);
  DirGraph second = decode_topology_section(stored).value();
  EXPECT_TRUE(encode_topology_section(second).value() == stored) << "a loaded graph writes the bytes it was read from";
  EXPECT_EQ(first_difference(describe(second), expected), "");

  // No copy of the graph is held, so its slots are written in place.
  std::optional<DirGraph> held;
  held.emplace(decode_topology_section(stored).value());
  auto& heap = held->backend.heap_mut().graph;
  auto props = [&](EdgeIndex e) -> const storage::EdgeProperties& { return heap.edge(e)->properties; };
  ASSERT_TRUE(props(1).borrowed()) << "decoded part by part, into the parts' arenas";
  EXPECT_TRUE(props(0).shared());
  EXPECT_TRUE(props(0).same_block(props(70)));   // since 1990 alike
  EXPECT_TRUE(props(3).same_block(props(143)));  // since and day alike
  EXPECT_FALSE(props(0).same_block(props(1)));   // another year
  EXPECT_FALSE(props(5).shared());               // a text
  EXPECT_FALSE(props(5).same_block(props(75)));
  EXPECT_TRUE(props(9).empty());

  // Set, remove, add, clear and take away sharing relationships' properties.
  heap.edge_mut(0)->properties[0].second = Value(std::int64_t{2000});
  auto& removing = heap.edge_mut(140)->properties;
  removing.erase(std::find_if(std::as_const(removing).begin(), std::as_const(removing).end(),
                              [&](const storage::KeyValue& kv) { return kv.first == since; }));
  heap.edge_mut(210)->properties.emplace_back(note, Value("added"));
  heap.edge_mut(280)->properties.clear();
  std::optional<storage::EdgeRecord> removed = heap.remove_edge(350);
  ASSERT_TRUE(removed.has_value());
  held->backend.heap_mut().vacated_edges.push_back(350);  // as the backend's removal keeps it
  EXPECT_FALSE(removed->properties.borrowed());
  const auto year = [&](EdgeIndex e) { return show(props(e)[0].second); };
  EXPECT_EQ(year(0), show(Value(std::int64_t{2000})));
  EXPECT_EQ(year(70), show(Value(std::int64_t{1990})));
  EXPECT_TRUE(props(140).empty());
  EXPECT_EQ(props(210).size(), 2u);
  EXPECT_EQ(props(420).size(), 1u);
  EXPECT_TRUE(props(420).same_block(props(490)));

  // The edited graph saves and reads back as its edits left it; what was
  // taken away outlives the arena.
  const std::string edited_bytes = encode_topology_section(*held).value();
  DirGraph edited_copy = *held;
  const std::string edited = describe(edited_copy);
  DirGraph reloaded = decode_topology_section(edited_bytes).value();
  EXPECT_EQ(first_difference(describe(reloaded), edited), "");
  held.reset();
  EXPECT_EQ(show(removed->properties[0].second), show(Value(std::int64_t{1990})));
}

// A loaded graph is dropped without a pass over its relationship slots
// only while none holds anything to release: a text read into a block of
// the load, a relationship handed out for change or a copy of the graph has
// its slots visited.
TEST(TopologyFramesTest, ALoadedGraphPassesOverItsSlotsWhenDroppedOnlyIfOneMayHoldSomethingToRelease) {
  DirGraph numbers = DirGraph::create();
  const InternedKey person = intern_name(numbers.interner, "P").value();
  const InternedKey knows = intern_name(numbers.interner, "K").value();
  const InternedKey since = intern_name(numbers.interner, "since").value();
  const InternedKey day = intern_name(numbers.interner, "day").value();
  add_numbered_nodes(numbers, person, 1000);
  for (std::uint32_t e = 0; e < 140000; ++e) {
    storage::EdgeRecord rec{{}, knows};
    if (e % 10 != 9) rec.properties.emplace_back(since, Value(std::int64_t{e % 5000}));
    if (e % 10 == 3) rec.properties.emplace_back(day, Value(Date{static_cast<std::int32_t>(e % 4)}));
    EXPECT_TRUE(storage::backend_add_edge(numbers.backend, e % 1000, (e * 7) % 1000, std::move(rec)).ok());
  }
  const DirGraph texts = parted_graph();  // a short text on every eleventh relationship
  for (TopologyEdgeForm form :
       {TopologyEdgeForm::Rows, TopologyEdgeForm::Columns, TopologyEdgeForm::Packed, TopologyEdgeForm::Laned}) {
    SCOPED_TRACE(static_cast<int>(form));
    DirGraph loaded = decode_topology_section(encode_topology_section(numbers, form).value()).value();
    storage::HeapGraph& heap = loaded.backend.heap_mut().graph;
    EXPECT_TRUE(heap.drops_edge_slots_unvisited());
    DirGraph copy = loaded;
    EXPECT_FALSE(copy.backend.heap_mut().graph.drops_edge_slots_unvisited()) << "a copy owns its blocks";
    ASSERT_NE(heap.edge_mut(5), nullptr);
    EXPECT_FALSE(heap.drops_edge_slots_unvisited());

    DirGraph with_texts = decode_topology_section(encode_topology_section(texts, form).value()).value();
    EXPECT_FALSE(with_texts.backend.heap_mut().graph.drops_edge_slots_unvisited());
  }
}

// Where the compressed lanes frames of a section of packed columns start:
// each part of kind 5 or 6 is a data frame and a lanes frame, which is a
// zstd frame when compressed (a skippable one otherwise).
std::vector<std::size_t> compressed_lanes_frames(const std::string& stored) {
  const std::size_t map_at = 8 + 8;  // the skippable frame's head, the tag
  const std::uint32_t parts = load_le<std::uint32_t>(stored.data() + map_at);
  std::size_t at = 8 + load_le<std::uint32_t>(stored.data() + 4);
  auto next_frame = [&] {
    const std::size_t from = at;
    at += ZSTD_findFrameCompressedSize(stored.data() + at, stored.size() - at);
    return from;
  };
  std::vector<std::size_t> out;
  for (std::uint32_t p = 0; p < parts; ++p) {
    next_frame();
    const std::uint32_t kind = load_le<std::uint32_t>(stored.data() + map_at + 4 + 28 * std::size_t{p});
    if (kind != 5 && kind != 6) continue;
    const std::size_t lanes = next_frame();
    if (load_le<std::uint32_t>(stored.data() + lanes) == ZSTD_MAGICNUMBER) out.push_back(lanes);
  }
  return out;
}

// Relationships whose values the integer lane cannot hold: a shape of one
// property that turns from integers to a text within a part, integers
// spanning the whole 64-bit range, a shape whose first value is a null and
// later ones integers. Each part still reads as the rows do, and a loaded
// graph writes the bytes it was read from.
TEST(TopologyFramesTest, PackedColumnsKeepValuesTheLaneCannotHold) {
  DirGraph g = DirGraph::create();
  constexpr std::uint32_t kNodes = 1000, kEdges = 270000;
  const InternedKey person = intern_name(g.interner, "P").value();
  const InternedKey knows = intern_name(g.interner, "K").value(), likes = intern_name(g.interner, "L").value();
  const InternedKey v = intern_name(g.interner, "v").value(), n = intern_name(g.interner, "n").value();
  add_numbered_nodes(g, person, kNodes);
  for (std::uint32_t e = 0; e < kEdges; ++e) {
    storage::EdgeRecord rec{{}, e % 3 == 0 ? likes : knows};
    if (e % 3 == 0) {
      rec.properties.emplace_back(n, e == 0 || e == 131073 ? Value::null() : Value(std::int64_t{e % 9}));
    } else if (e == 100000) {
      rec.properties.emplace_back(v, Value("text"));
    } else if (e >= 2 * 131072) {
      // The third part: integers from the least to the greatest.
      rec.properties.emplace_back(v, Value(e % 2 == 0 ? std::numeric_limits<std::int64_t>::min()
                                                      : std::numeric_limits<std::int64_t>::max() - e));
    } else {
      rec.properties.emplace_back(v, Value(std::int64_t{1990 + e % 35}));
    }
    EXPECT_TRUE(storage::backend_add_edge(g.backend, e % kNodes, (e * 7) % kNodes, std::move(rec)).ok());
  }
  const std::string stored = encode_topology_section(g).value();
  EXPECT_EQ(topology_edge_form(stored), TopologyEdgeForm::Laned);
  // Targets repeating in a short cycle: the lanes are worth compressing.
  const std::vector<std::size_t> compressed = compressed_lanes_frames(stored);
  ASSERT_EQ(compressed.size(), 3u);
  DirGraph one_pass =
      decode_topology_payload(decompress_section(encode_topology_section(g, TopologyEdgeForm::Rows).value()).value())
          .value();
  DirGraph loaded = decode_topology_section(stored).value();
  EXPECT_EQ(first_difference(describe(loaded), describe(one_pass)), "");
  DirGraph again = decode_topology_section(stored).value();
  EXPECT_TRUE(encode_topology_section(again).value() == stored);
  // A compressed lanes frame damaged is refused.
  std::string damaged = stored;
  damaged[compressed.back() + 40] ^= 0x20;
  auto refused = decode_topology_section(damaged);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(frames_io_message(refused.error()).starts_with("binary deserialization failed: "))
      << frames_io_message(refused.error());
}

// A lane as a part of packed columns writes it: count, base, width, bits.
struct Lane {
  std::uint64_t count = 0, base = 0;
  unsigned width = 0;
  std::string bytes;
};

void put_varint(std::string& out, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) out += static_cast<char>(0x80 | (v & 0x7f));
  out += static_cast<char>(v);
}

// A lanes frame's content: for a laned part, its lead (the sources' form
// byte, then the first source when they are differences), then the lanes.
struct LanesContent {
  std::string lead;
  std::vector<Lane> lanes;
};

LanesContent read_lanes(const std::string& content, bool laned) {
  LanesContent out;
  std::size_t at = 0;
  if (laned) {
    const bool differences = content[at++] == 0;
    if (differences) next_varint(content, at);
    out.lead = content.substr(0, at);
  }
  while (at < content.size()) {
    Lane lane;
    lane.count = next_varint(content, at);
    lane.base = next_varint(content, at);
    lane.width = static_cast<std::uint8_t>(content[at++]);
    const std::size_t bytes = lane_bytes(lane.count, lane.width);
    lane.bytes = content.substr(at, bytes);
    at += bytes;
    out.lanes.push_back(std::move(lane));
  }
  return out;
}

std::string write_lanes(const LanesContent& content) {
  std::string out = content.lead;
  for (const Lane& lane : content.lanes) {
    put_varint(out, lane.count);
    put_varint(out, lane.base);
    out += static_cast<char>(lane.width);
    out += lane.bytes;
  }
  return out;
}

// The lane's values as differences from its base.
std::vector<std::uint64_t> lane_values(const Lane& lane) {
  BitLaneReader r(reinterpret_cast<const std::uint8_t*>(lane.bytes.data()), lane.count, 0, lane.width);
  std::vector<std::uint64_t> out;
  for (std::uint64_t v = 0; r.next(v);) out.push_back(v);
  return out;
}

// The lane holding `values` (differences from its base) at its width.
Lane with_values(Lane lane, const std::vector<std::uint64_t>& values) {
  lane.count = values.size();
  lane.bytes.assign(lane_bytes(lane.count, lane.width), '\0');
  pack_lane(std::span<const std::uint64_t>(values), 0, lane.width, reinterpret_cast<std::uint8_t*>(lane.bytes.data()));
  return lane;
}

// Where each frame of a stored section starts.
std::vector<std::size_t> frame_starts(const std::string& stored) {
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at < stored.size();
       at += ZSTD_findFrameCompressedSize(stored.data() + at, stored.size() - at))
    out.push_back(at);
  return out;
}

// Lanes that do not fit their part, a lanes frame damaged, cut or missing:
// each section is refused, however the damage reads; packed and laned parts
// alike, a laned part's sources too.
TEST(TopologyFramesTest, PackedColumnsWithLanesThatDoNotFitTheirPartAreRefused) {
  DirGraph g = parted_graph();  // node slots 3, 40000 and 65537 vacant; 70000 slots
  for (TopologyEdgeForm form : {TopologyEdgeForm::Packed, TopologyEdgeForm::Laned}) {
    const bool laned = form == TopologyEdgeForm::Laned;
    SCOPED_TRACE(laned ? "laned" : "packed");
    const std::string stored = encode_topology_section(g, form).value();
    // The last part: its data frame, then its lanes frame.
    const std::size_t lanes_at = frame_starts(stored).back();
    ASSERT_EQ(load_le<std::uint32_t>(stored.data() + lanes_at), 0x184D2A5Du);
    const std::string content = stored.substr(lanes_at + 8);
    const LanesContent lanes = read_lanes(content, laned);
    const std::size_t targets = laned ? 1 : 0, integers = targets + 1;
    ASSERT_EQ(lanes.lanes.size(), integers + 1);
    if (laned) {
      ASSERT_EQ(lanes.lead, std::string(1, '\1')) << "sources at random: the sources themselves";
      ASSERT_EQ(lanes.lanes[0].width, 17u);
    }
    ASSERT_EQ(lanes.lanes[targets].width, 17u) << "targets up to 70000";
    ASSERT_GT(lanes.lanes[integers].count, 0u) << "the weights of the one-property shapes";
    EXPECT_TRUE(compressed_lanes_frames(stored).empty()) << "endpoints at random: lanes as they are";
    auto with_frame = [&](const std::string& frame) { return stored.substr(0, lanes_at) + frame; };
    auto with_content = [&](const std::string& lanes_content) {
      std::string frame;
      put_le(frame, 0x184D2A5Du, 4);
      put_le(frame, lanes_content.size(), 4);
      return with_frame(frame + lanes_content);
    };
    ASSERT_TRUE(decode_topology_section(with_content(write_lanes(lanes))).ok());

    auto first_as = [&](std::size_t lane, std::uint64_t value) {
      std::vector<std::uint64_t> values = lane_values(lanes.lanes[lane]);
      values[0] = value - lanes.lanes[lane].base;
      LanesContent out = lanes;
      out.lanes[lane] = with_values(lanes.lanes[lane], values);
      return write_lanes(out);
    };
    auto count_off = [&](std::size_t lane, int by) {
      std::vector<std::uint64_t> values = lane_values(lanes.lanes[lane]);
      if (by > 0) values.push_back(0);
      if (by < 0) values.pop_back();
      LanesContent out = lanes;
      out.lanes[lane] = with_values(lanes.lanes[lane], values);
      return write_lanes(out);
    };
    LanesContent too_wide = lanes;
    too_wide.lanes[targets] =
        with_values(Lane{0, lanes.lanes[targets].base, 33, {}}, lane_values(lanes.lanes[targets]));
    struct Case {
      std::string what;
      std::string section;
    };
    std::vector<Case> cases{
        {"a target naming a vacant slot", with_content(first_as(targets, 40000))},
        {"a target past the last slot", with_content(first_as(targets, 70000))},
        {"a target too many", with_content(count_off(targets, 1))},
        {"a target too few", with_content(count_off(targets, -1))},
        {"an integer too many", with_content(count_off(integers, 1))},
        {"an integer too few", with_content(count_off(integers, -1))},
        {"targets wider than 32 bits", with_content(write_lanes(too_wide))},
        {"a byte after the lanes", with_content(write_lanes(lanes) + std::string(1, '\0'))},
        {"a cut lane", with_content(content.substr(0, content.size() - 1))},
        {"a lanes frame of another magic",
         with_frame(std::string("\x5e\x2a\x4d\x18", 4) + stored.substr(lanes_at + 4))},
        {"no lanes frame", stored.substr(0, lanes_at)},
    };
    if (laned) {
      LanesContent unknown_form = lanes;
      unknown_form.lead = std::string(1, '\2');
      LanesContent sources_too_wide = lanes;
      sources_too_wide.lanes[0] = with_values(Lane{0, lanes.lanes[0].base, 33, {}}, lane_values(lanes.lanes[0]));
      cases.push_back({"a source naming a vacant slot", with_content(first_as(0, 40000))});
      cases.push_back({"a source past the last slot", with_content(first_as(0, 70000))});
      cases.push_back({"a source too many", with_content(count_off(0, 1))});
      cases.push_back({"a source too few", with_content(count_off(0, -1))});
      cases.push_back({"sources wider than 32 bits", with_content(write_lanes(sources_too_wide))});
      cases.push_back({"sources of an unknown form", with_content(write_lanes(unknown_form))});
    }
    for (const Case& c : cases) {
      auto refused = decode_topology_section(c.section);
      ASSERT_FALSE(refused.ok()) << c.what;
      EXPECT_TRUE(frames_io_message(refused.error()).starts_with("binary deserialization failed: "))
          << c.what << ": " << frames_io_message(refused.error());
    }
  }
}

// `edges` relationships of one type over `nodes` numbered nodes, each with
// a year: relationship e starts at source_of(e, rng) and ends at random.
template <class SourceOf>
DirGraph years_graph(std::uint32_t nodes, std::uint32_t edges, unsigned seed, SourceOf source_of) {
  DirGraph g = DirGraph::create();
  const InternedKey person = intern_name(g.interner, "P").value(), knows = intern_name(g.interner, "K").value();
  const InternedKey since = intern_name(g.interner, "since").value();
  add_numbered_nodes(g, person, nodes);
  std::mt19937 rng(seed);
  for (std::uint32_t e = 0; e < edges; ++e) {
    storage::EdgeRecord rec{{}, knows};
    rec.properties.emplace_back(since, Value(std::int64_t{1990 + rng() % 35}));
    const std::uint32_t source = source_of(e, rng);
    EXPECT_TRUE(storage::backend_add_edge(g.backend, source, rng() % nodes, std::move(rec)).ok());
  }
  return g;
}

// Relationships added source by source, every slot live and of one shape
// (most graphs): a laned part writes no codes and its sources as
// differences of a bit each, after the part's first source. The sources
// read back from their differences, wherever they start; a difference that
// steps past the last node slot is refused.
TEST(TopologyFramesTest, LanedColumnsWriteSourcesInOrderAsTheirDifferences) {
  constexpr std::uint32_t kNodes = 50000, kEdges = 300000;
  // Six relationships a source, the part's first source far from 0.
  DirGraph g = years_graph(kNodes, kEdges, 3, [](std::uint32_t e, std::mt19937&) { return e / 6; });
  const std::string laned = encode_topology_section(g).value();
  const std::vector<std::size_t> starts = frame_starts(laned);
  const std::size_t lanes_at = starts.back(), data_at = starts[starts.size() - 2];
  ASSERT_EQ(load_le<std::uint32_t>(laned.data() + lanes_at), 0x184D2A5Du) << "endpoints at random: lanes as they are";
  const std::string content = laned.substr(lanes_at + 8);
  const LanesContent lanes = read_lanes(content, true);
  std::size_t at = 1;
  ASSERT_EQ(lanes.lead[0], '\0') << "differences";
  EXPECT_EQ(next_varint(lanes.lead, at), 2u * 131072 / 6) << "the first source of the third part";
  EXPECT_EQ(lanes.lanes[0].width, 1u);
  // The data frame: no codes stream (its one name, one shape, a lane byte,
  // the uniform byte, then only the values stream's length, 0).
  const std::string data = decompress_section(laned.substr(data_at, lanes_at - data_at)).value();
  EXPECT_EQ(data.substr(data.size() - 2), std::string("\1\0", 2));

  DirGraph from_rows = decode_topology_section(encode_topology_section(g, TopologyEdgeForm::Rows).value()).value();
  DirGraph from_lanes = decode_topology_section(laned).value();
  EXPECT_TRUE(encode_topology_section(from_lanes).value() == laned);
  EXPECT_EQ(first_difference(describe(from_lanes), describe(from_rows)), "");

  auto with_content = [&](const std::string& lanes_content) {
    std::string frame;
    put_le(frame, 0x184D2A5Du, 4);
    put_le(frame, lanes_content.size(), 4);
    return laned.substr(0, lanes_at) + frame + lanes_content;
  };
  LanesContent past_the_end = lanes;
  past_the_end.lead = std::string(1, '\0');
  put_varint(past_the_end.lead, kNodes - 1);  // the second source is then past the last slot
  for (const std::string& bad : {with_content(write_lanes(past_the_end))}) {
    auto refused = decode_topology_section(bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(frames_io_message(refused.error()).starts_with("binary deserialization failed: "));
  }
}

// Relationships at random, every slot live and of one shape in the lanes,
// no vacant node slot (a graph saved whole): the sources are written as they
// are and read back as the rows read, however many workers load them; an
// end past the last node slot is refused wherever it lies in its part.
TEST(TopologyFramesTest, LanedPartsOfOneShapeReadAsTheRowsDoAndRefuseEndsPastTheLastSlot) {
  constexpr std::uint32_t kNodes = 70000, kEdges = 140000;
  DirGraph g = years_graph(kNodes, kEdges, 5, [](std::uint32_t, std::mt19937& rng) { return rng() % kNodes; });
  const std::string stored = encode_topology_section(g).value();
  const std::size_t lanes_at = frame_starts(stored).back();
  ASSERT_EQ(load_le<std::uint32_t>(stored.data() + lanes_at), 0x184D2A5Du);
  const LanesContent lanes = read_lanes(stored.substr(lanes_at + 8), true);
  ASSERT_EQ(lanes.lead, std::string(1, '\1')) << "sources at random: the sources themselves";
  ASSERT_EQ(lanes.lanes.size(), 3u);
  ASSERT_EQ(lanes.lanes[2].count, kEdges - 131072) << "every relationship of the last part in the integer lane";

  DirGraph from_rows = decode_topology_section(encode_topology_section(g, TopologyEdgeForm::Rows).value()).value();
  DirGraph loaded = decode_topology_section(stored).value();
  EXPECT_TRUE(encode_topology_section(loaded).value() == stored);
  EXPECT_EQ(first_difference(describe(loaded), describe(from_rows)), "");  // describe() adds a node

  auto with_value = [&](std::size_t lane, std::size_t index, std::uint64_t value) {
    std::vector<std::uint64_t> values = lane_values(lanes.lanes[lane]);
    values.at(index) = value - lanes.lanes[lane].base;
    LanesContent out = lanes;
    out.lanes[lane] = with_values(lanes.lanes[lane], values);
    std::string frame;
    const std::string content = write_lanes(out);
    put_le(frame, 0x184D2A5Du, 4);
    put_le(frame, content.size(), 4);
    return stored.substr(0, lanes_at) + frame + content;
  };
  ASSERT_TRUE(decode_topology_section(with_value(0, 0, kNodes - 1)).ok());
  struct Case {
    const char* what;
    std::size_t lane, index;
  };
  for (const Case& c :
       {Case{"the first source", 0, 0}, Case{"a source further on", 0, 1500}, Case{"the first target", 1, 0},
        Case{"a target further on", 1, 5000}, Case{"the last target", 1, kEdges - 131072 - 1}}) {
    auto refused = decode_topology_section(with_value(c.lane, c.index, kNodes));
    ASSERT_FALSE(refused.ok()) << c.what;
    EXPECT_TRUE(frames_io_message(refused.error()).starts_with("binary deserialization failed: "))
        << c.what << ": " << frames_io_message(refused.error());
  }
}

}  // namespace
}  // namespace tessel::graph_file
