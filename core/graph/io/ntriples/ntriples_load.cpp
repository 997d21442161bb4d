/*
 * Loads an N-Triples dump into a graph under one LoadRun, which carries the graph, the options,
 * the statistics and the cause of a failure. bulk_load_ntriples opens the input and picks the way
 * by the storage backend: mapped and disk graphs go to run_columnar_load, others through
 * run_phase1 and then run_phase2. Phase 1 draws lines through stream_phase1, gathers them into
 * records in memory, writes these as nodes and returns the edges as text. Phase 2 resolves that
 * text, so it has to follow the node writes. Failures travel as plain text until load_error turns
 * them into a GraphError.
 */
#include "graph/io/ntriples/ntriples_load.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "graph/cdc/cdc_log.h"
#include "graph/dir_graph/index_layers/index_upkeep.h"
#include "graph/dir_graph/index_maintenance.h"
#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/statement_snapshot.h"
#include "graph/io/file/column_metadata.h"
#include "graph/io/ntriples/bounded_channel.h"
#include "graph/io/ntriples/build_directory.h"
#include "graph/io/ntriples/column_builder.h"
#include "graph/io/ntriples/columnar_state.h"
#include "graph/io/ntriples/entity_lines.h"
#include "graph/io/ntriples/label_journal.h"
#include "graph/io/ntriples/load_phases.h"
#include "graph/io/ntriples/load_stream.h"
#include "graph/io/ntriples/ntriples_input.h"
#include "graph/io/ntriples/property_log.h"
#include "graph/ontology/base/gate_graph.h"
#include "graph/ontology/edge_gate.h"
#include "graph/ontology/node_gate.h"
#include "graph/parallel/query_pool.h"
#include "graph/parallel/usable_processors.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/column_store/column_store.h"
#include "graph/storage/disk/disk_error.h"
#include "graph/storage/disk/disk_pending_edges.h"
#include "graph/storage/disk/disk_storage_files.h"
#include "graph/storage/interner/string_interner.h"
#include "graph/storage/mapped/mmap_vec.h"
#include "platform/thread_storage.h"

namespace tessel::ntriples {

using namespace load_detail;

// Bytes go from the reader thread over the channel to the parse stage, and the parsed batches come
// back to the calling thread, which alone feeds the EntityLineReader. edges_buffered is a
// reference because the reader's sink raises it while lines are being admitted, and the progress
// events read its current value.
MessageOr<void> stream_phase1(LoadRun& run, const std::string& path, NTriplesInput input, EntityLineReader& reader,
                              const std::uint64_t& edges_buffered) {
  const NTriplesLoadOptions& options = run.options;
  ProgressEvent start;
  start.phase = "phase1";
  const std::size_t slash = path.find_last_of('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  start.label = fmt::format("Phase 1: Streaming N-triples ({})", last.empty() ? path : last);
  start.unit = "tri";
  start.total = options.max_triples;
  // A stop asked for here returns before a thread exists, so there is nothing to join yet.
  if (run.report(std::move(start))) return fail_text(std::string(kLoadCancelled));
  BatchChannel channel(kChannelSlots, 1);
  std::thread reader_thread;
  // What ended the reader (memory that could not be had, its own or its
  // decoders'): raised again here once the reader is joined.
  std::exception_ptr reader_escaped;
  // The thread owns the input by move but uses the channel and reader_escaped by reference, so
  // both must outlive it. They are declared before join_reader, whose destructor therefore runs
  // while they still exist.
  const bool reader_started =
      platform::start_thread(reader_thread, [&channel, &reader_escaped, input = std::move(input)]() mutable {
        try {
          read_entity_lines(input, channel);
        } catch (...) {
          // An exception leaving a thread's function would end the process, so it is parked here
          // and raised again on the calling thread.
          reader_escaped = std::current_exception();
        }
        // Said after a failure as well as after a normal end, so that the receiving side learns no
        // more batches will come.
        channel.sender_done();
      });
  if (!reader_started) return run.fail(GraphError::internal("failed to spawn thread", "the N-Triples reader thread"));
  // However this function is left, the reader is told nobody receives any
  // more and is joined (the parse stage, made later, goes first).
  struct JoinReader {
    std::thread& thread;
    BatchChannel& channel;
    ~JoinReader() {
      // After the explicit join further down this does nothing. On an early exit the channel is
      // told first, because a reader waiting for a free slot would otherwise keep the join waiting
      // too.
      if (!thread.joinable()) return;
      channel.receiver_done();
      thread.join();
    }
  } join_reader{reader_thread, channel};
  std::optional<std::string> failure;
  std::uint64_t countdown = kPhase1Every;
  auto last_line = LoadClock::now();
  // Every 5,000,000 admitted lines: an update event, and a verbose line at
  // most once a minute.
  const std::function<MessageOr<void>()> point = [&]() -> MessageOr<void> {
    ProgressEvent e;
    e.kind = ProgressEvent::Kind::Update;
    e.phase = "phase1";
    e.current = reader.triples_scanned();
    e.counters = {{"entities", reader.entities_written()}, {"edges_buffered", edges_buffered}};
    // The text itself is the signal: load_error compares it with kLoadCancelled to answer
    // Cancelled, so it must be passed up unchanged.
    if (run.report(std::move(e))) return fail_text(std::string(kLoadCancelled));
    // last_line starts at the beginning of the phase, so the first verbose line comes after a
    // minute at the earliest. The rate it prints is the average since the load began, not since
    // the previous line.
    if (options.verbose && seconds_since(last_line) >= 60) {
      last_line = LoadClock::now();
      load_line(fmt::format("[Phase 1] {} triples, {} entities, {} edges buffered — {:.0f}k triples/s",
                            format_count(reader.triples_scanned()), format_count(reader.entities_written()),
                            format_count(edges_buffered),
                            static_cast<double>(reader.triples_scanned()) / seconds_since(run.start) / 1000));
    }
    return {};
  };
  // The third argument asks only whether a limit is set, not how large it is: a max_triples of 0
  // counts as a limit.
  ParseStage stage(channel, reader.options(), options.max_triples || options.max_entities, parse_worker_count());
  if (!stage.started())
    failure = run.fail(GraphError::internal("failed to spawn thread", "the N-Triples parse threads")).text;
  bool ended = false;
  while (!ended && !failure) {
    auto batch = stage.next();
    if (!batch) break;
    if (batch->lines.error) {
      // Malformed input goes through fail_input with the path, to be told apart from an I/O
      // failure; other texts pass as they are and become FileIo in load_error unless the run has
      // kept a cause.
      failure = batch->lines.malformed ? run.fail_input(path, std::move(*batch->lines.error)).text
                                       : std::move(*batch->lines.error);
      break;
    }
    // A batch the reader can take whole is admitted from its parsed form. Otherwise its lines are
    // admitted singly below, where the read can stop in the middle of a batch.
    if (reader.takes_whole(batch->parsed)) {
      if (auto done = reader.admit_parsed(std::move(batch->parsed), countdown, kPhase1Every, point); !done.ok())
        failure = done.message();
      continue;
    }
    const std::string_view bytes = batch->lines.bytes;
    const std::vector<std::uint32_t>& starts = batch->lines.starts;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::size_t from = starts[i];
      // A line runs up to the start of the next one, and the last line to the end of the bytes:
      // starts {0, 40, 95} in 130 bytes give 0-40, 40-95 and 95-130.
      const std::size_t to = i + 1 < starts.size() ? starts[i + 1] : bytes.size();
      auto admitted = reader.admit(bytes.substr(from, to - from));
      if (!admitted.ok()) {
        failure = admitted.message();
        break;
      }
      // End is no failure: the loop is left with failure unset, so the reader is still finished
      // below and the phase succeeds.
      if (*admitted == EntityLineReader::Admit::End) {
        ended = true;
        break;
      }
      if (--countdown > 0) continue;
      countdown = kPhase1Every;
      if (auto done = point(); !done.ok()) {
        failure = done.message();
        break;
      }
    }
  }
  // The parse threads stop before the reader is joined, and the parked exceptions are looked at
  // only after the join, when the reader thread can no longer be writing its own.
  stage.stop();
  reader_thread.join();
  if (std::exception_ptr escaped = stage.escaped()) std::rethrow_exception(escaped);
  if (reader_escaped) std::rethrow_exception(reader_escaped);
  run.stats.triples_scanned = reader.triples_scanned();
  run.stats.lines_skipped = reader.lines_skipped();
  run.stats.lines_repaired = reader.lines_repaired();
  // A line the reader itself found malformed becomes a FileFormat cause. A cause that is already
  // kept stays, as it is the earlier one.
  if (failure && reader.input_malformed() && !run.cause) run.cause = GraphError::file_format(path, *failure);
  if (failure) {
    run.stats.entities = reader.entities_written();
    return fail_text(std::move(*failure));
  }
  // Reached both at the end of the input and when a limit ended the read early, but not after a
  // failure or a cancellation.
  if (auto done = reader.finish(); !done.ok()) return std::move(done).failure();
  return {};
}

namespace load_detail {

namespace {

// The ends stay text because a target may appear later in the dump than the edge naming it, or may
// already be in the graph. They are resolved in run_phase2, after the nodes are written.
struct TextEdge {
  std::string source, target, predicate;
};

// Phase 1: reads the entities and writes them as nodes, Q-code types named
// after the labels of the entities they refer to.
MessageOr<std::vector<TextEdge>> run_phase1(LoadRun& run, const std::string& path, NTriplesInput input,
                                            const BuildDirectory& dir) {
  const NTriplesLoadOptions& options = run.options;
  if (options.verbose) load_line(fmt::format("[Phase 1] Streaming and parsing N-triples ({})", path));
  auto journal = LabelJournalWriter::create(dir.file("labels.bin"));
  if (!journal.ok()) return std::move(journal).failure();

  // A subject met again after other subjects adds to its first record, so
  // that one entity stays one node. (A deque grows without moving the
  // records it holds.)
  std::deque<EntityRecord> records;
  // Maps an entity id to its position in records. Positions stay valid because records are only
  // appended while the map is in use.
  absl::flat_hash_map<std::string, std::size_t> record_of;
  EntityReadOptions read_options{options.predicates, options.languages, options.predicate_labels, options.max_entities,
                                 options.max_triples};
  std::uint64_t edges_buffered = 0;
  EntityLineReader reader(read_options, [&](EntityRecord&& record) -> MessageOr<void> {
    // Only item ids become nodes, in this build as in the columnar one: the
    // outcome of a file does not depend on the graph's storage.
    if (!q_number_of(record.id)) {
      run.stats.entities_skipped += 1;
      return {};
    }
    // Counted before the record is moved away. Merging keeps all edges of both records, so the sum
    // is also the exact number to reserve for the edge list later.
    edges_buffered += record.edges.size();
    // The position offered is the one push_back is about to fill; for a known id try_emplace
    // changes nothing and answers the old position.
    auto [at, fresh] = record_of.try_emplace(record.id, records.size());
    if (fresh) {
      records.push_back(std::move(record));
    } else {
      EntityRecord& kept = records[at->second];
      // Later values win for properties, label and description, while the first type stays: {a: 1}
      // followed by {a: 2, b: 3} ends as {a: 2, b: 3}. Edges are appended without looking for
      // repeats.
      for (auto& [name, value] : record.properties) kept.properties.insert_or_assign(name, std::move(value));
      for (auto& edge : record.edges) kept.edges.push_back(std::move(edge));
      if (record.label) kept.label = std::move(record.label);
      if (record.description) kept.description = std::move(record.description);
      if (!kept.type) kept.type = std::move(record.type);
    }
    // Read back from records, since the incoming record may have been moved from by now. The
    // journal gets an entry at each appearance of an entity, with the label merged so far, or the
    // id itself when there is none, as in "Q42".
    const EntityRecord& kept = records[at->second];
    if (auto q = q_number_of(kept.id)) return journal->append(*q, kept.label ? *kept.label : kept.id);
    return {};
  });

  TESSEL_TRY_MSG(stream_phase1(run, path, std::move(input), reader, edges_buffered));
  run.stats.entities = records.size();
  record_of.clear();

  // Q-code types take the label their entity carried in the dump.
  if (auto done = journal->finish(); !done.ok()) return std::move(done).failure();
  if (journal->truncated() > 0)
    load_line(fmt::format(
        "label journal: truncated {} label(s) longer than {} bytes (kept the leading bytes, cut at a char boundary)",
        journal->truncated(), kMaxJournalLabel));
  // Collects just the numbers that are still in use as type names, so that labels are read back
  // for the types and not for all entities of the dump.
  absl::flat_hash_set<std::uint32_t> wanted;
  for (const auto& r : records)
    if (auto q = q_number_of(type_name_of(r, options))) wanted.insert(*q);
  JournalLabels labels = read_label_journal(dir.file("labels.bin"), wanted);
  for (const auto& note : labels.notes) load_line(note);

  // The nodes are made ready (type, properties, id, title) side by side a
  // piece at a time and then written in order; the records go as they are
  // written.
  struct ReadyNode {
    std::string type;
    NodeProperties properties;
    Value id, title;
  };
  // Bounds how many nodes exist in ready form at once: 150000 records are written as pieces of
  // 65536, 65536 and 18928.
  constexpr std::size_t kWritePiece = 65536;
  // The number of ranges is fixed, whatever the number of threads, and each range has its own slot
  // in seen, so the ranges record names without a lock.
  constexpr std::size_t kReadyRanges = 16;
  // Per range of a piece, the property names seen per type.
  std::vector<std::map<std::string, std::set<std::string>>> seen(kReadyRanges);
  std::vector<ReadyNode> ready;
  std::vector<TextEdge> edges;
  edges.reserve(edges_buffered);
  for (std::size_t piece = 0; piece < records.size(); piece += kWritePiece) {
    const std::size_t count = std::min(kWritePiece, records.size() - piece);
    ready.resize(count);
    auto make_ready = [&](std::size_t range) {
      // Neighbouring ranges share a bound, so nothing is left out or done twice. With a count of
      // 100, range 0 covers 0 to 6, range 1 covers 6 to 12 and range 15 covers 93 to 100; with
      // fewer than 16 records some ranges are empty.
      const std::size_t begin = count * range / kReadyRanges, end = count * (range + 1) / kReadyRanges;
      for (std::size_t i = begin; i < end; ++i) {
        EntityRecord& r = records[piece + i];
        ReadyNode& node = ready[i];
        node.type = type_name_of(r, options);
        // A type that is a Q-number takes its label if the journal had one; without a label the
        // Q-code stays as the type name.
        if (auto q = q_number_of(node.type)) {
          auto label = labels.labels.find(*q);
          if (label != labels.labels.end()) node.type = label->second;
        }
        node.properties = std::move(r.properties);
        // These three are set after the dump's own properties and replace any of the same name.
        // P31 keeps the type as the entity recorded it, even where the node type above was
        // renamed. The id is copied, not moved, because the edges still need it as their source.
        node.properties.insert_or_assign("nid", Value(r.id));
        if (r.description) node.properties.insert_or_assign("description", Value(*r.description));
        if (r.type) node.properties.insert_or_assign("P31", Value(*r.type));
        // Gathered after the added properties, so nid, description and P31 count as columns too.
        auto& names = seen[range][node.type];
        for (const auto& [name, value] : node.properties) names.insert(name);
        const auto q = q_number_of(r.id);
        node.id = q ? Value(UniqueId{*q}) : Value(r.id);
        node.title = Value(r.label ? *r.label : r.id);
      }
    };
    // A small piece is prepared on this thread, where starting the pool would not pay. Both ways
    // give the same result, since a range writes only its own nodes and its own slot in seen.
    if (count >= 4096) {
      run_in_query_pool([&] {
        parallel_detail::for_each_range(kReadyRanges, 1, [&](std::size_t begin, std::size_t end) {
          for (std::size_t range = begin; range < end; ++range) make_ready(range);
        });
      });
    } else {
      for (std::size_t range = 0; range < kReadyRanges; ++range) make_ready(range);
    }
    // The graph is written by this thread alone and in record order, so nodes are created in the
    // order in which their entities first appeared.
    for (std::size_t i = 0; i < count; ++i) {
      ReadyNode& node = ready[i];
      auto written =
          write_node_row(run.g, std::move(node.id), std::move(node.title), node.type, std::move(node.properties));
      if (!written.ok()) return run.fail(written.error());
      EntityRecord& r = records[piece + i];
      for (auto& [predicate, target] : r.edges) edges.push_back({r.id, std::move(target), std::move(predicate)});
      // Record and ready node are emptied as soon as they are written, so memory shrinks while the
      // graph grows. The edges above must have taken their texts first.
      r = EntityRecord{};
      node = ReadyNode{};
    }
    give_back_free_memory();
  }
  records.clear();
  std::map<std::string, std::set<std::string>> columns;
  // Joins the per-range sets into one per type: {a, b} and {b, c} become {a, b, c}, so a name seen
  // in several ranges counts once.
  for (auto& by_type : seen)
    for (auto& [type, names] : by_type) columns[type].merge(names);

  std::uint64_t column_count = 0;
  for (const auto& [type, names] : columns) column_count += names.size();
  const double elapsed = seconds_since(run.start);
  if (options.verbose)
    load_line(fmt::format("[Phase 1] Complete: {} entities, {} types ({} columns), {} edges buffered in {}",
                          format_count(run.stats.entities), format_count(columns.size()), format_count(column_count),
                          format_count(edges.size()), format_elapsed(elapsed)));
  if (run.complete("phase1", elapsed,
                   {{"entities", run.stats.entities},
                    {"edges_buffered", edges.size()},
                    {"types", columns.size()},
                    {"columns", column_count},
                    {"triples_scanned", run.stats.triples_scanned}}))
    return fail_text(std::string(kLoadCancelled));
  return edges;
}

// Phase 2: the buffered edges whose two ends name nodes of the graph.
MessageOr<void> run_phase2(LoadRun& run, const std::vector<TextEdge>& edges) {
  DirGraph& g = run.g;
  const auto phase_start = LoadClock::now();
  ProgressEvent start;
  start.phase = "phase2";
  start.label = "Phase 2: Creating edges";
  start.unit = "edge";
  start.total = edges.size();
  if (run.report(std::move(start))) return fail_text(std::string(kLoadCancelled));
  if (run.options.verbose) load_line("[Phase 2] Creating edges");

  // Both ends are found by item number, as the columnar build finds them:
  // nodes whose id is that number, or a text naming it.
  absl::flat_hash_map<std::uint32_t, NodeIndex> by_number;
  {
    // Walks the whole graph, not just the new nodes, so edges can also end at nodes that were
    // there before the load.
    auto it = storage::iter_node_indices(g.backend);
    while (auto n = it.next()) {
      auto id = storage::backend_node_id(g.backend, *n);
      if (!id) continue;
      // A numeric id wins over a text naming the same number, whichever is met first: with "Q42"
      // on node 3 and the number 42 on node 7, the entry is 7. Among equal numeric ids the last
      // node stands, among equal texts the first.
      if (const auto* u = std::get_if<UniqueId>(&id->data())) {
        by_number.insert_or_assign(u->value, *n);
      } else if (const auto* s = std::get_if<std::string>(&id->data())) {
        if (auto q = q_number_of(*s)) by_number.try_emplace(*q, *n);
      }
    }
  }
  auto resolve = [&](const std::string& text) -> std::optional<NodeIndex> {
    // A text that is no item number resolves to nothing, even if some node carries that very text
    // as its id.
    if (auto q = q_number_of(text)) {
      if (auto it = by_number.find(*q); it != by_number.end()) return it->second;
    }
    return std::nullopt;
  };
  // Each connection type's source and target node types, by type key
  // (none for a node without one) while the edges are added, by name once
  // they are.
  using TypeKey = std::optional<std::uint64_t>;
  struct Ends {
    absl::flat_hash_set<TypeKey> sources, targets;
  };
  absl::flat_hash_map<std::string, Ends> endpoints;
  auto type_key = [&](NodeIndex n) -> TypeKey {
    auto key = storage::backend_node_type(g.backend, n);
    return key ? TypeKey(key->value) : std::nullopt;
  };
  // The two ends of a piece of the edges are looked up side by side (node
  // index + 1, 0 for an end the graph does not hold), then the edges are
  // added in order.
  constexpr std::size_t kResolvePiece = std::size_t{1} << 20;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ends;
  std::uint64_t processed = 0;
  for (std::size_t piece = 0; piece < edges.size(); piece += kResolvePiece) {
    const std::size_t count = std::min(kResolvePiece, edges.size() - piece);
    ends.resize(count);
    auto look_up = [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const TextEdge& e = edges[piece + i];
        auto s = resolve(e.source);
        auto t = resolve(e.target);
        // One missing end clears both, so testing the first is enough below. The shift by one
        // keeps node 0 apart from a missing end: nodes 0 and 5 are stored as 1 and 6.
        ends[i] = s && t ? std::pair{*s + 1, *t + 1} : std::pair{0u, 0u};
      }
    };
    if (count >= 65536) {
      // The lookups only read by_number and edges, and each range fills its own slots of ends.
      // Edges added between pieces do not change by_number, so it stays right for the next piece.
      run_in_query_pool([&] { parallel_detail::for_each_range(count, 16384, look_up); });
    } else {
      look_up(0, count);
    }
    Ends* last_ends = nullptr;
    const std::string* last_predicate = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
      const TextEdge& e = edges[piece + i];
      const auto [s1, t1] = ends[i];
      if (s1 == 0) {
        run.stats.edges_skipped += 1;
      } else {
        const NodeIndex s = s1 - 1, t = t1 - 1;
        auto key = intern_name(g.interner, e.predicate);
        if (!key.ok()) return run.fail(key.error());
        // Runs of edges with the same predicate reuse the last entry. Inserting a new predicate
        // can move the map's entries, but that happens only in this branch, which renews the
        // pointer at once.
        if (last_predicate == nullptr || *last_predicate != e.predicate) {
          last_ends = &endpoints[e.predicate];
          last_predicate = &e.predicate;
        }
        last_ends->sources.insert(type_key(s));
        last_ends->targets.insert(type_key(t));
        auto added = add_graph_edge(g, s, t, storage::EdgeRecord{{}, *key});
        if (!added.ok()) return run.fail(added.error());
        run.stats.edges += 1;
      }
      processed += 1;
      // Skipped edges count here too, so current can reach the total announced at the start even
      // when some ends are missing.
      if (run.options.progress && processed % kPhase2Every == 0) {
        ProgressEvent u;
        u.kind = ProgressEvent::Kind::Update;
        u.phase = "phase2";
        u.current = processed;
        u.counters = {{"edges_created", run.stats.edges}, {"edges_skipped", run.stats.edges_skipped}};
        if (run.report(std::move(u))) return fail_text(std::string(kLoadCancelled));
      }
    }
  }
  // A node without a type, or a key the interner does not know, is filed under the empty name.
  auto type_name = [&](const TypeKey& key) {
    const std::string* name = key ? g.interner->find(InternedKey{*key}) : nullptr;
    return name ? *name : std::string();
  };
  // Sorted containers make the metadata go in by name order; the hash containers above have no
  // fixed order.
  std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> named;
  for (const auto& [predicate, e] : endpoints) {
    auto& into = named[predicate];
    for (const TypeKey& k : e.sources) into.first.insert(type_name(k));
    for (const TypeKey& k : e.targets) into.second.insert(type_name(k));
  }
  // Each source type is paired with each target type of the predicate, whether or not an edge
  // joins that pair: two sources and three targets give six calls.
  for (const auto& [predicate, ends_of] : named)
    for (const auto& source : ends_of.first)
      for (const auto& target : ends_of.second)
        if (auto r = upsert_connection_type_metadata(g, predicate, source, target, {}); !r.ok())
          return run.fail(r.error());
  // Done once, after the edges and their metadata are in, rather than edge by edge.
  g.connection_type_keys.clear();
  invalidate_edge_caches(g);
  const double elapsed = seconds_since(phase_start);
  if (run.options.verbose)
    load_line(fmt::format("[Phase 2] Complete: {} edges created ({} skipped) in {}", format_count(run.stats.edges),
                          format_count(run.stats.edges_skipped), format_elapsed(elapsed)));
  if (run.complete("phase2", elapsed, {{"edges_created", run.stats.edges}, {"edges_skipped", run.stats.edges_skipped}}))
    return fail_text(std::string(kLoadCancelled));
  return {};
}

}  // namespace

}  // namespace load_detail

// Millions are the largest unit, so 2500000000 gives "2500.0M".
std::string format_count(std::uint64_t n) {
  if (n < 1000) return std::to_string(n);
  if (n < 1000000) return fmt::format("{:.1f}K", static_cast<double>(n) / 1000);
  return fmt::format("{:.1f}M", static_cast<double>(n) / 1000000);
}

std::string format_elapsed(double seconds) {
  if (seconds < 60) return fmt::format("{:.1f}s", seconds);
  // From a minute on, fractions are cut off, not rounded: 7384.6 becomes 7384, which gives 2
  // hours, 3 minutes and 4 seconds, printed as "2h03m04s".
  const auto s = static_cast<std::uint64_t>(seconds);
  const std::uint64_t h = s / 3600, m = (s % 3600) / 60, r = s % 60;
  if (s < 3600) return fmt::format("{}m{:02}s", m, r);
  return fmt::format("{}h{:02}m{:02}s", h, m, r);
}

namespace load_detail {

namespace {

// The error a failed load ends with: cancellation, the cause the run kept,
// else a failure of the input's or the build files' I/O.
GraphError load_error(LoadRun& run, std::string text) {
  // Cancellation is tested first and so wins over a kept cause. The cause is moved out of the run,
  // so this is to be called once, at the end of the load.
  if (text == kLoadCancelled) return GraphError::cancelled();
  if (run.cause) return std::move(*run.cause);
  return GraphError::file_io(IoError::with_kind(IoErrorKind::Other, std::move(text)));
}

}  // namespace

}  // namespace load_detail

Result<NTriplesLoadStats> bulk_load_ntriples(DirGraph& g, const std::string& path, const NTriplesLoadOptions& options) {
  NTriplesLoadStats stats;
  LoadRun run{g, options, stats};
  if (const auto& ontology = g.ontology.ontology) {
    // Settled before the input is opened or the graph is touched. Active gates and presence rules
    // only add a warning, and the load goes on.
    if (ontology_refuses(*ontology)) return GraphError::argument(std::string(kOntologyRefusal));
    if (g.ontology.node_predicates_active || g.ontology.edge_gate_active || g.ontology.presence_rules_active)
      stats.warnings.emplace_back(kOntologyWarning);
  }
  auto input = NTriplesInput::open(path);
  if (!input.ok()) {
    // The file is looked up only after the open has failed, to tell a missing file from one that
    // cannot be read.
    if (auto st = platform::file_system().stat(path); !st.ok() && disk::has_io_kind(st.error(), IoErrorKind::NotFound))
      return GraphError(GraphError::FileNotFound{path});
    return load_error(run, std::move(input).message());
  }
  // With change capture on, the load reaches the change feed as one write,
  // as the other bulk loads do. A load that fails or is cancelled keeps what
  // it wrote, and the feed tells of it.
  std::optional<StatementSnapshot> capture;
  if (g.cdc_log) capture.emplace(begin_statement_snapshot(g));
  auto loaded = [&]() -> MessageOr<void> {
    // Asks the innermost backend, so that a wrapper around it does not hide a mapped or disk
    // graph. The input is moved in just one of the two ways.
    const storage::BackendKind kind = g.backend.innermost().kind();
    if (kind == storage::BackendKind::Mapped || kind == storage::BackendKind::Disk)
      return run_columnar_load(run, path, std::move(*input));
    auto dir = BuildDirectory::create(build_directory_base(g.spill_dir), "Failed to create label spill directory");
    if (!dir.ok()) return std::move(dir).failure();
    auto edges = run_phase1(run, path, std::move(*input), *dir);
    if (!edges.ok()) return std::move(edges).failure();
    return run_phase2(run, *edges);
  }();
  // Stands after the lambda, whose early returns all end up here, and before the test for failure,
  // so that a load which returned an error is captured as well.
  if (capture) cdc::commit_with_capture(std::move(*capture), g);
  if (!loaded.ok()) return load_error(run, std::move(loaded).message());
  stats.seconds = seconds_since(run.start);
  if (options.verbose) load_line(fmt::format("[Build] Total elapsed: {}", format_elapsed(stats.seconds)));
  return stats;
}

}  // namespace tessel::ntriples
