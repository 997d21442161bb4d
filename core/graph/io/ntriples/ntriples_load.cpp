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
#include "graph/io/ntriples/entity_lines.h"
#include "graph/io/ntriples/label_journal.h"
#include "graph/io/ntriples/load_phases.h"
#include "graph/io/ntriples/ntriples_input.h"
#include "graph/io/ntriples/property_log.h"
#include "graph/ontology/edge_gate.h"
#include "graph/ontology/gate_graph.h"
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

namespace tessel::ntriples {

namespace {

constexpr std::size_t kReadBuffer = 8 * 1024 * 1024;
constexpr std::size_t kBatchLines = 200000;
constexpr std::size_t kBatchBytes = 16777215;
constexpr std::size_t kChannelSlots = 32;
constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;
constexpr std::uint64_t kPhase1Every = 5000000;
constexpr std::uint64_t kPhase2Every = 1000000;

constexpr std::string_view kOntologyRefusal =
    "load_ntriples cannot run while the declared ontology enforces rules at error: it bulk-writes entities and "
    "relationships without per-row validation. Load the triples first, then declare the ontology, which verifies "
    "the stored data.";
constexpr std::string_view kOntologyWarning =
    "ontology warning: load_ntriples bulk-writes without per-row validation, so the declared warn-level ontology "
    "rules were not judged on the loaded entities; declare the ontology again to verify the stored data.";

// The lines of entity subjects, back to back, with their start offsets; or
// the reader's error.
struct LineBatch {
  std::string bytes;
  std::vector<std::uint32_t> starts;
  std::optional<std::string> error;
  std::uint64_t sequence = 0;  // place in the input, from 0
  bool malformed = false;      // the error is the input's fault, not a read's
};

using BatchChannel = BoundedChannel<LineBatch>;

// The reader thread: splits the decoded input at line feeds and passes on
// the entity lines. Ends quietly when nobody receives any more.
void read_entity_lines(NTriplesInput& input, BatchChannel& channel) {
  std::vector<char> buffer(kReadBuffer);
  std::string partial;
  std::uint64_t line_number = 0;
  LineBatch batch;
  std::uint64_t sequence = 0;
  auto send_batch = [&] {
    if (batch.starts.empty()) return true;
    batch.sequence = sequence++;
    const bool sent = channel.send(std::move(batch));
    batch = LineBatch{};
    return sent;
  };
  auto fail = [&](std::string text, bool malformed = false) {
    if (send_batch()) channel.send(LineBatch{{}, {}, "N-Triples reader error: " + text, sequence++, malformed});
  };
  auto take = [&](std::string_view line) {
    line_number += 1;
    if (line.size() <= 32 || !line.starts_with(kEntityLinePrefix)) return true;
    batch.starts.push_back(static_cast<std::uint32_t>(batch.bytes.size()));
    batch.bytes.append(line);
    if (batch.starts.size() >= kBatchLines || batch.bytes.size() > kBatchBytes) return send_batch();
    return true;
  };
  for (;;) {
    auto n = input.read(buffer.data(), buffer.size());
    if (!n.ok()) return fail(n.message());
    if (*n == 0) break;
    std::string_view data(buffer.data(), *n);
    while (!data.empty()) {
      const std::size_t end = data.find('\n');
      if (end == std::string_view::npos) {
        if (partial.size() + data.size() > kMaxLineBytes)
          return fail(fmt::format("line {} is longer than 64 MiB", line_number + 1), true);
        partial.append(data);
        break;
      }
      bool going = true;
      if (partial.empty()) {
        going = take(data.substr(0, end + 1));
      } else {
        if (partial.size() + end + 1 > kMaxLineBytes)
          return fail(fmt::format("line {} is longer than 64 MiB", line_number + 1), true);
        partial.append(data.substr(0, end + 1));
        going = take(partial);
        partial.clear();
      }
      if (!going) return;
      data.remove_prefix(end + 1);
    }
  }
  if (!partial.empty() && !take(partial)) return;
  send_batch();
}

// A batch of lines with its lines grouped by subject.
struct ParsedBatch {
  LineBatch lines;
  ParsedLines parsed;
};

// Threads that group the lines of the reader's batches into records, side
// by side, and hand the batches on in input order. At most `window`
// finished batches wait for the taker. A batch keeps its lines only when
// the taker may have to read them one by one (a limit set, or a line that
// is not valid UTF-8).
class ParseStage {
 public:
  ParseStage(BatchChannel& in, const EntityReadOptions& options, bool keep_lines, std::size_t workers)
      : in_(in), options_(options), keep_lines_(keep_lines), window_(workers + 2), active_(workers) {
    try {
      for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      started_ = false;
      stop();
    }
  }
  ParseStage(const ParseStage&) = delete;
  ParseStage& operator=(const ParseStage&) = delete;
  ~ParseStage() { stop(); }

  bool started() const { return started_; }
  // What ended a worker (memory that could not be had), once stop() has
  // returned; the caller raises it again.
  std::exception_ptr escaped() const { return escaped_; }

  // The next batch in input order; none once the input has ended or a
  // worker failed.
  std::optional<ParsedBatch> next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return done_.contains(next_) || active_ == 0 || escaped_; });
    if (escaped_) return std::nullopt;
    auto it = done_.find(next_);
    if (it == done_.end()) return std::nullopt;
    ParsedBatch out = std::move(it->second);
    done_.erase(it);
    next_ += 1;
    room_.notify_all();
    return out;
  }

  // Ends the workers: batches still queued are dropped and the reader's
  // next send fails.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      room_.notify_all();
    }
    in_.receiver_done();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  void work() {
    try {
      parse_batches();
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!escaped_) escaped_ = std::current_exception();
      stopped_ = true;
      room_.notify_all();
    }
    std::lock_guard lock(mutex_);
    active_ -= 1;
    ready_.notify_all();
  }

  void parse_batches() {
    for (;;) {
      auto batch = in_.receive();
      if (!batch) break;
      ParsedBatch out;
      if (!batch->error) {
        out.parsed = parse_entity_lines(options_, batch->bytes, batch->starts);
        if (!keep_lines_ && !out.parsed.read_again) {
          batch->bytes = std::string();
          batch->starts = std::vector<std::uint32_t>();
        }
      }
      out.lines = std::move(*batch);
      const std::uint64_t sequence = out.lines.sequence;
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return stopped_ || sequence < next_ + window_; });
      if (stopped_) break;
      done_.emplace(sequence, std::move(out));
      ready_.notify_all();
    }
  }

  BatchChannel& in_;
  const EntityReadOptions& options_;
  const bool keep_lines_;
  const std::uint64_t window_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  absl::flat_hash_map<std::uint64_t, ParsedBatch> done_;
  std::uint64_t next_ = 0;
  std::size_t active_;
  bool stopped_ = false;
  bool started_ = true;
  std::exception_ptr escaped_;
  std::vector<std::thread> threads_;
};

// Threads that group lines: about a third of the processors the load may
// run on (the bzip2 decoders take most of the rest), from one to four.
std::size_t parse_worker_count() { return std::clamp<std::size_t>(usable_processor_count() / 3, 1, 4); }

// The records were made on the parsing threads, so the memory they free goes
// back to those threads' heaps, where the node columns the calling thread
// grows cannot reuse it: it is handed back to the system as it is freed, so
// that the load holds no more than when one thread made and freed it all.
void give_back_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// Refuses a load the declared ontology would have judged at error.
bool ontology_refuses(const OntologyStore& o) {
  constexpr auto kError = EnforcementLevel::Error;
  auto level = [](const auto& decl, const std::string& facet) {
    auto it = decl.enforcement_overrides.find(facet);
    return it == decl.enforcement_overrides.end() ? decl.enforcement : it->second;
  };
  if (o.closed_labels && o.enforcement == kError) return true;
  for (const auto& [name, c] : o.classes) {
    if (level(c, "required_properties") == kError && !class_facet_names(c, "required_properties").empty()) return true;
    if (level(c, "property_types") == kError && !class_facet_names(c, "property_types").empty()) return true;
  }
  for (const auto& [name, r] : o.relationships) {
    if (level(r, "domain") == kError && r.domain) return true;
    if (level(r, "range") == kError && r.range) return true;
    if (level(r, "cardinality") == kError && r.domain && r.cardinality && r.cardinality->max) return true;
    if (level(r, "required_properties") == kError && !r.required_properties.empty()) return true;
    if (level(r, "property_types") == kError && !r.property_types.empty()) return true;
  }
  const std::uint8_t error = judged_level(kError);
  for (const auto& [name, r] : o.relationships) {
    auto rules = relationship_facet_enforcement(r);
    if (!rules) continue;
    if (rules->required_level == error || rules->min_cardinality_level == error || rules->transitive_level == error ||
        rules->symmetric_level == error || (rules->inverse_name && rules->inverse_level == error))
      return true;
  }
  return false;
}

}  // namespace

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
  if (run.report(std::move(start))) return fail_text(std::string(kLoadCancelled));
  BatchChannel channel(kChannelSlots, 1);
  std::thread reader_thread;
  // What ended the reader (memory that could not be had, its own or its
  // decoders'): raised again here once the reader is joined.
  std::exception_ptr reader_escaped;
  try {
    reader_thread = std::thread([&channel, &reader_escaped, input = std::move(input)]() mutable {
      try {
        read_entity_lines(input, channel);
      } catch (...) {
        reader_escaped = std::current_exception();
      }
      channel.sender_done();
    });
  } catch (const std::system_error&) {
    return run.fail(GraphError::internal("failed to spawn thread", "the N-Triples reader thread"));
  }
  // However this function is left, the reader is told nobody receives any
  // more and is joined (the parse stage, made later, goes first).
  struct JoinReader {
    std::thread& thread;
    BatchChannel& channel;
    ~JoinReader() {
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
    if (run.report(std::move(e))) return fail_text(std::string(kLoadCancelled));
    if (options.verbose && seconds_since(last_line) >= 60) {
      last_line = LoadClock::now();
      load_line(fmt::format("[Phase 1] {} triples, {} entities, {} edges buffered — {:.0f}k triples/s",
                            format_count(reader.triples_scanned()), format_count(reader.entities_written()),
                            format_count(edges_buffered),
                            static_cast<double>(reader.triples_scanned()) / seconds_since(run.start) / 1000));
    }
    return {};
  };
  ParseStage stage(channel, reader.options(), options.max_triples || options.max_entities, parse_worker_count());
  if (!stage.started())
    failure = run.fail(GraphError::internal("failed to spawn thread", "the N-Triples parse threads")).text;
  bool ended = false;
  while (!ended && !failure) {
    auto batch = stage.next();
    if (!batch) break;
    if (batch->lines.error) {
      failure = batch->lines.malformed ? run.fail_input(path, std::move(*batch->lines.error)).text
                                       : std::move(*batch->lines.error);
      break;
    }
    if (reader.takes_whole(batch->parsed)) {
      if (auto done = reader.admit_parsed(std::move(batch->parsed), countdown, kPhase1Every, point); !done.ok())
        failure = done.message();
      continue;
    }
    const std::string_view bytes = batch->lines.bytes;
    const std::vector<std::uint32_t>& starts = batch->lines.starts;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::size_t from = starts[i];
      const std::size_t to = i + 1 < starts.size() ? starts[i + 1] : bytes.size();
      auto admitted = reader.admit(bytes.substr(from, to - from));
      if (!admitted.ok()) {
        failure = admitted.message();
        break;
      }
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
  stage.stop();
  reader_thread.join();
  if (std::exception_ptr escaped = stage.escaped()) std::rethrow_exception(escaped);
  if (reader_escaped) std::rethrow_exception(reader_escaped);
  run.stats.triples_scanned = reader.triples_scanned();
  run.stats.lines_skipped = reader.lines_skipped();
  run.stats.lines_repaired = reader.lines_repaired();
  if (failure && reader.input_malformed() && !run.cause) run.cause = GraphError::file_format(path, *failure);
  if (failure) {
    run.stats.entities = reader.entities_written();
    return fail_text(std::move(*failure));
  }
  if (auto done = reader.finish(); !done.ok()) return std::move(done).failure();
  return {};
}

namespace {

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
    edges_buffered += record.edges.size();
    auto [at, fresh] = record_of.try_emplace(record.id, records.size());
    if (fresh) {
      records.push_back(std::move(record));
    } else {
      EntityRecord& kept = records[at->second];
      for (auto& [name, value] : record.properties) kept.properties.insert_or_assign(name, std::move(value));
      for (auto& edge : record.edges) kept.edges.push_back(std::move(edge));
      if (record.label) kept.label = std::move(record.label);
      if (record.description) kept.description = std::move(record.description);
      if (!kept.type) kept.type = std::move(record.type);
    }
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
  constexpr std::size_t kWritePiece = 65536;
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
      const std::size_t begin = count * range / kReadyRanges, end = count * (range + 1) / kReadyRanges;
      for (std::size_t i = begin; i < end; ++i) {
        EntityRecord& r = records[piece + i];
        ReadyNode& node = ready[i];
        node.type = type_name_of(r, options);
        if (auto q = q_number_of(node.type)) {
          auto label = labels.labels.find(*q);
          if (label != labels.labels.end()) node.type = label->second;
        }
        node.properties = std::move(r.properties);
        node.properties.insert_or_assign("nid", Value(r.id));
        if (r.description) node.properties.insert_or_assign("description", Value(*r.description));
        if (r.type) node.properties.insert_or_assign("P31", Value(*r.type));
        auto& names = seen[range][node.type];
        for (const auto& [name, value] : node.properties) names.insert(name);
        const auto q = q_number_of(r.id);
        node.id = q ? Value(UniqueId{*q}) : Value(r.id);
        node.title = Value(r.label ? *r.label : r.id);
      }
    };
    if (count >= 4096) {
      run_in_query_pool([&] {
        parallel_detail::for_each_range(kReadyRanges, 1, [&](std::size_t begin, std::size_t end) {
          for (std::size_t range = begin; range < end; ++range) make_ready(range);
        });
      });
    } else {
      for (std::size_t range = 0; range < kReadyRanges; ++range) make_ready(range);
    }
    for (std::size_t i = 0; i < count; ++i) {
      ReadyNode& node = ready[i];
      auto written =
          write_node_row(run.g, std::move(node.id), std::move(node.title), node.type, std::move(node.properties));
      if (!written.ok()) return run.fail(written.error());
      EntityRecord& r = records[piece + i];
      for (auto& [predicate, target] : r.edges) edges.push_back({r.id, std::move(target), std::move(predicate)});
      r = EntityRecord{};
      node = ReadyNode{};
    }
    give_back_free_memory();
  }
  records.clear();
  std::map<std::string, std::set<std::string>> columns;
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
    auto it = storage::iter_node_indices(g.backend);
    while (auto n = it.next()) {
      auto id = storage::backend_node_id(g.backend, *n);
      if (!id) continue;
      if (const auto* u = std::get_if<UniqueId>(&id->data())) {
        by_number.insert_or_assign(u->value, *n);
      } else if (const auto* s = std::get_if<std::string>(&id->data())) {
        if (auto q = q_number_of(*s)) by_number.try_emplace(*q, *n);
      }
    }
  }
  auto resolve = [&](const std::string& text) -> std::optional<NodeIndex> {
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
        ends[i] = s && t ? std::pair{*s + 1, *t + 1} : std::pair{0u, 0u};
      }
    };
    if (count >= 65536) {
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
  auto type_name = [&](const TypeKey& key) {
    const std::string* name = key ? g.interner->find(InternedKey{*key}) : nullptr;
    return name ? *name : std::string();
  };
  std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> named;
  for (const auto& [predicate, e] : endpoints) {
    auto& into = named[predicate];
    for (const TypeKey& k : e.sources) into.first.insert(type_name(k));
    for (const TypeKey& k : e.targets) into.second.insert(type_name(k));
  }
  for (const auto& [predicate, ends_of] : named)
    for (const auto& source : ends_of.first)
      for (const auto& target : ends_of.second)
        if (auto r = upsert_connection_type_metadata(g, predicate, source, target, {}); !r.ok())
          return run.fail(r.error());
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

std::string format_count(std::uint64_t n) {
  if (n < 1000) return std::to_string(n);
  if (n < 1000000) return fmt::format("{:.1f}K", static_cast<double>(n) / 1000);
  return fmt::format("{:.1f}M", static_cast<double>(n) / 1000000);
}

std::string format_elapsed(double seconds) {
  if (seconds < 60) return fmt::format("{:.1f}s", seconds);
  const auto s = static_cast<std::uint64_t>(seconds);
  const std::uint64_t h = s / 3600, m = (s % 3600) / 60, r = s % 60;
  if (s < 3600) return fmt::format("{}m{:02}s", m, r);
  return fmt::format("{}h{:02}m{:02}s", h, m, r);
}

namespace {

// The error a failed load ends with: cancellation, the cause the run kept,
// else a failure of the input's or the build files' I/O.
GraphError load_error(LoadRun& run, std::string text) {
  if (text == kLoadCancelled) return GraphError::cancelled();
  if (run.cause) return std::move(*run.cause);
  return GraphError::file_io(IoError::with_kind(IoErrorKind::Other, std::move(text)));
}

}  // namespace

Result<NTriplesLoadStats> bulk_load_ntriples(DirGraph& g, const std::string& path, const NTriplesLoadOptions& options) {
  NTriplesLoadStats stats;
  LoadRun run{g, options, stats};
  if (const auto& ontology = g.ontology.ontology) {
    if (ontology_refuses(*ontology)) return GraphError::argument(std::string(kOntologyRefusal));
    if (g.ontology.node_predicates_active || g.ontology.edge_gate_active || g.ontology.presence_rules_active)
      stats.warnings.emplace_back(kOntologyWarning);
  }
  auto input = NTriplesInput::open(path);
  if (!input.ok()) {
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
    const storage::BackendKind kind = g.backend.innermost().kind();
    if (kind == storage::BackendKind::Mapped || kind == storage::BackendKind::Disk)
      return run_columnar_load(run, path, std::move(*input));
    auto dir = BuildDirectory::create(build_directory_base(g.spill_dir), "Failed to create label spill directory");
    if (!dir.ok()) return std::move(dir).failure();
    auto edges = run_phase1(run, path, std::move(*input), *dir);
    if (!edges.ok()) return std::move(edges).failure();
    return run_phase2(run, *edges);
  }();
  if (capture) cdc::commit_with_capture(std::move(*capture), g);
  if (!loaded.ok()) return load_error(run, std::move(loaded).message());
  stats.seconds = seconds_since(run.start);
  if (options.verbose) load_line(fmt::format("[Build] Total elapsed: {}", format_elapsed(stats.seconds)));
  return stats;
}

}  // namespace tessel::ntriples

// The columnar build of a bulk load into a mapped or disk graph.
//
// Phase 1 gives every entity with an item id a node whose id, title and
// properties go to the property log (on a disk graph the node itself is a
// bare slot of the build directory, not a record), counts per
// node type what its columns will need, journals its label and buffers its
// entity-valued statements as 16-byte edge records keyed by item numbers.
// Entities of a node type the graph held before the load are written as
// ordinary nodes, so that the type keeps one column store. After the label
// journal has named Q-code types, phase 1b builds the column file, installs
// one mapped column store per type and points every node at its row;
// phase 2 resolves the edge records through the item table (the load's
// nodes, then the graph's earlier nodes with item ids) and adds the edges;
// the column file is read back through its metadata, so that a file that
// cannot serve the graph fails the load before anything is published; on a
// disk graph, phase 3 builds the CSR arrays into the build directory and
// finalising fills the edge caches, lists the load's nodes in the type
// index again and publishes the build as a new generation, which takes the
// arrays over.

namespace tessel::ntriples {

namespace {

constexpr std::uint64_t kColumnarEdgesPerUpdate = 1000000;

// One entity-valued statement between two items.
struct EdgeRecord16 {
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  std::uint64_t predicate = 0;
};
static_assert(sizeof(EdgeRecord16) == 16);

bool columnar_debug_enabled() { return std::getenv("TESSEL_BUILD_DEBUG") != nullptr; }

void columnar_debug(std::string_view text) {
  if (columnar_debug_enabled()) load_line(fmt::format("  {}", text));
}

FailureText columnar_cancelled() { return fail_text(std::string(kLoadCancelled)); }

std::string graph_error_text(const GraphError& e) { return e.to_string(); }

// A node record of the storage under any recording wrapper, for writing in
// place.
storage::NodeRecord* columnar_node_mut(DirGraph& g, NodeIndex n) {
  return storage::backend_node_record_mut(g.backend.innermost(), n);
}

// Gives a node of this load its type, and its column row when given: in its
// slot when a disk storage holds it as a bare slot, else in its record.
void place_loaded_node(DirGraph& g, NodeIndex n, InternedKey type, std::optional<std::uint32_t> row) {
  if (storage::DiskStorage* disk = g.backend.innermost().disk_mut()) {
    (void)storage::disk_storage_place_node(*disk, n, type, row);
    return;
  }
  if (storage::NodeRecord* rec = columnar_node_mut(g, n)) {
    rec->node_type = type;
    if (row) rec->properties = storage::ColumnarRow{*row};
  }
}

// The file a disk build keeps its nodes' slots in while it runs.
constexpr std::string_view kBuildNodeSlotsFile = "_node_slots.bin";

// The item table: entry N is node index + 1 of the node with item number N,
// 0 for none. Item numbers are looked up by position in an array (a file in
// the build directory, or memory when the file cannot be made) that grows
// with the numbers met while they stay within a few times the entries held;
// a number far beyond that goes to a hash map instead, so a few large
// numbers never make the array their size.
class ItemNumberTable {
 public:
  ItemNumberTable(const ItemNumberTable&) = delete;
  ItemNumberTable& operator=(const ItemNumberTable&) = delete;
  explicit ItemNumberTable(const std::string& path) {
    auto made = storage::MmapOrVec<std::uint32_t>::with_capacity(0);
    if (made.ok()) {
      table_ = std::move(made).value();
      if (table_.spill_to_new_file(path).ok()) path_ = path;
    }
  }
  ~ItemNumberTable() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  std::uint32_t get(std::uint32_t q) const {
    if (q < table_.len()) return table_.at(q);
    auto it = far_.find(q);
    return it == far_.end() ? 0 : it->second;
  }
  MessageOr<void> set(std::uint32_t q, std::uint32_t node) {
    entries_ += 1;
    if (q >= table_.len()) {
      const std::uint64_t bound = std::max<std::uint64_t>(std::uint64_t{1} << 22, 4 * entries_);
      if (q >= bound) {
        far_.insert_or_assign(q, node + 1);
        return {};
      }
      const std::uint64_t want = std::min(std::max<std::uint64_t>(std::uint64_t{q} + 1, table_.len() * 2), bound);
      std::vector<std::uint32_t> zeros(static_cast<std::size_t>(std::min<std::uint64_t>(want - table_.len(), 1 << 20)));
      while (table_.len() < want) {
        const std::uint64_t n = std::min<std::uint64_t>(zeros.size(), want - table_.len());
        if (auto grown = table_.extend(std::span<const std::uint32_t>(zeros.data(), static_cast<std::size_t>(n)));
            !grown.ok())
          return fail_text("Failed to grow the item table: " + graph_error_text(grown.error()));
      }
      // Numbers the array now covers move out of the map.
      for (auto it = far_.begin(); it != far_.end();) {
        if (it->first < table_.len()) {
          (void)table_.set(it->first, it->second);
          far_.erase(it++);
        } else {
          ++it;
        }
      }
    }
    if (auto done = table_.set(q, node + 1); !done.ok()) return fail_text(graph_error_text(done.error()));
    return {};
  }

 private:
  storage::MmapOrVec<std::uint32_t> table_;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> far_;
  std::uint64_t entries_ = 0;
  std::string path_;
};

// Relationships counted by connection type key and by (source type key,
// connection type key, target type key).
struct EdgeTally {
  absl::flat_hash_map<std::uint64_t, std::uint64_t> by_type;
  std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>, std::uint64_t> by_triple;
};

// The tally of the relationships a graph holds, from its edge caches when
// they are filled (a disk graph this load built earlier keeps them in its
// generation), else counted once over its relationships.
MessageOr<EdgeTally> tally_existing_edges(const DirGraph& g) {
  EdgeTally tally;
  if (storage::backend_edge_count(g.backend) == 0) return tally;
  auto counts = connection_type_counts(g);
  if (!counts.ok()) return fail_text(graph_error_text(counts.error()));
  for (const auto& [name, n] : **counts) tally.by_type[name_key(name).value] += n;
  std::optional<std::vector<ConnectivityTriple>> triples = g.type_connectivity.get();
  if (!triples) {
    auto computed = compute_type_connectivity(g);
    if (!computed.ok()) return fail_text(graph_error_text(computed.error()));
    triples = std::move(computed).value();
  }
  for (const ConnectivityTriple& t : *triples)
    tally.by_triple[{name_key(t.src).value, name_key(t.conn).value, name_key(t.tgt).value}] += t.count;
  return tally;
}

struct ColumnarState {
  BuildDirectory dir;
  PropertyLogWriter log;
  LabelJournalWriter journal;
  storage::MmapOrVec<EdgeRecord16> edges;
  ItemNumberTable items;
  TypeStatsMap stats;
  // Per node type name: written as ordinary nodes (the graph held the type
  // before the load), or logged.
  absl::flat_hash_map<std::string, bool> ordinary;
  absl::flat_hash_set<std::uint32_t> logged_nodes_seen_again;
  // One bit per node index: made by this load.
  std::vector<bool> loaded_nodes;
  bool loaded(std::uint32_t node) const { return node < loaded_nodes.size() && loaded_nodes[node]; }
  void mark_loaded(std::uint32_t node) {
    if (node >= loaded_nodes.size()) loaded_nodes.resize(std::max<std::size_t>(node + 1, loaded_nodes.size() * 2));
    loaded_nodes[node] = true;
  }
  std::uint64_t entities = 0;
  // Disk builds: the graph's relationships per connection type and per
  // (source type, connection type, target type) once phase 2 has run, the
  // graph's earlier relationships included; finalising hands them to the
  // graph's edge caches so that no reader counts them again.
  std::optional<EdgeTally> tally;
};

bool type_held_before_load(const DirGraph& g, const std::string& type) {
  if (storage::column_store_for_type(g.backend, name_key(type)) != nullptr) return true;
  if (g.type_index.has_node_type(type)) return true;
  if (g.schema.schema && g.schema.schema->node_schemas.contains(type)) return true;
  return false;
}

// Commits one entity: a node, its journal record, its property-log record
// (or an ordinary node write) and its edge records.
MessageOr<void> commit_columnar_entity(LoadRun& run, ColumnarState& st, EntityRecord&& r) {
  DirGraph& g = run.g;
  const auto q = q_number_of(r.id);
  if (!q) {  // only item ids become nodes (in every build)
    run.stats.entities_skipped += 1;
    return {};
  }
  const std::string title = r.label ? *r.label : r.id;
  TESSEL_TRY_MSG(st.journal.append(*q, title));

  std::vector<std::pair<std::string, Value>> properties;
  properties.reserve(r.properties.size() + 3);
  for (auto& [name, value] : r.properties)
    if (name != "nid" && name != "description" && name != "P31") properties.emplace_back(name, std::move(value));
  properties.emplace_back("nid", Value(r.id));
  if (r.description) properties.emplace_back("description", Value(*r.description));
  if (r.type) properties.emplace_back("P31", Value(*r.type));

  auto edge_key = [&](const std::string& predicate) -> MessageOr<InternedKey> {
    auto key = intern_name(g.interner, predicate);
    if (!key.ok()) return run.fail(key.error());
    return *key;
  };
  auto buffer_edges = [&]() -> MessageOr<void> {
    for (const auto& [predicate, target] : r.edges) {
      const auto tq = q_number_of(target);
      if (!tq) {  // names no node of any build: skipped, as the in-memory build skips it
        run.stats.edges_skipped += 1;
        continue;
      }
      const InternedKey key = TESSEL_TRY_MSG(edge_key(predicate));
      if (auto pushed = st.edges.push(EdgeRecord16{*q, *tq, key.value}); !pushed.ok())
        return fail_text("append compact N-Triples edge: " + graph_error_text(pushed.error()));
    }
    return {};
  };

  // A subject met again after other subjects: its statements join the node
  // it already has.
  if (const std::uint32_t known = st.items.get(*q); known != 0 && st.loaded(known - 1)) {
    const std::uint32_t node = known - 1;
    const std::optional<InternedKey> node_type = storage::backend_node_type(g.backend, node);
    if (!node_type) return {};
    const std::string* type = g.interner->find(*node_type);
    if (type != nullptr && !st.ordinary[*type]) {
      TypeStats& ts = st.stats[*type];
      PropertyLogRecord log{*node_type, node, Value::null(), r.label ? Value(*r.label) : Value::null(), {}};
      for (auto& [name, value] : properties) {
        if (name == "nid") continue;
        const InternedKey key = TESSEL_TRY_MSG(edge_key(name));
        count_property(ts, key, value);
        ts.first_words.emplace(name, std::string(builtin_value_type_name(value)));
        log.properties.emplace_back(key, std::move(value));
      }
      if (r.label) ts.title_bytes += r.label->size();
      TESSEL_TRY_MSG(st.log.append(log));
      st.logged_nodes_seen_again.insert(node);
    }
    return buffer_edges();
  }

  const std::string type = type_name_of(r, run.options);
  auto route = st.ordinary.find(type);
  if (route == st.ordinary.end()) route = st.ordinary.emplace(type, type_held_before_load(g, type)).first;
  std::uint32_t node = 0;
  if (route->second) {
    NodeProperties props(std::make_move_iterator(properties.begin()), std::make_move_iterator(properties.end()));
    auto written = write_node_row(g, Value(UniqueId{*q}), Value(title), type, std::move(props));
    if (!written.ok()) return run.fail(written.error());
    node = *written;
  } else {
    auto type_key = intern_name(g.interner, type);
    if (!type_key.ok()) return run.fail(type_key.error());
    // A disk storage (not under a recording wrapper, which records every
    // node it is handed) keeps the node as a bare slot in the build
    // directory instead of a record: the build's memory does not grow with
    // its nodes.
    storage::DiskStorage* disk = g.backend.kind() == storage::BackendKind::Disk ? g.backend.disk_mut() : nullptr;
    auto added = disk != nullptr
                     ? storage::disk_storage_add_slot_node(*disk, *type_key, st.dir.file(kBuildNodeSlotsFile))
                     : storage::backend_add_node(g.backend, storage::NodeRecord{Value::null(), Value::null(), *type_key,
                                                                                std::vector<storage::KeyValue>{}});
    if (!added.ok()) return run.fail(added.error());
    node = *added;
    TypeStats& ts = st.stats[type];
    ts.node_count += 1;
    ts.title_bytes += title.size();
    ts.nodes.push_back(node);
    PropertyLogRecord log{*type_key, node, Value(UniqueId{*q}), Value(title), {}};
    log.properties.reserve(properties.size());
    for (auto& [name, value] : properties) {
      const InternedKey key = TESSEL_TRY_MSG(edge_key(name));
      ts.first_words.emplace(name, std::string(builtin_value_type_name(value)));
      log.properties.emplace_back(key, std::move(value));
    }
    // Keys are counted in the order an ordinary write registers them.
    std::vector<std::size_t> order(log.properties.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return log.properties[a].first < log.properties[b].first; });
    for (std::size_t i : order) count_property(ts, log.properties[i].first, log.properties[i].second);
    TESSEL_TRY_MSG(st.log.append(log));
  }
  st.mark_loaded(node);
  TESSEL_TRY_MSG(st.items.set(*q, node));
  st.entities += 1;
  return buffer_edges();
}

// Names Q-code node types after the labels their items carry in the dump;
// a type the graph held before the load keeps its name, as does one whose
// label is a type the graph already held.
MessageOr<std::map<std::string, std::string>> name_q_code_types(LoadRun& run, ColumnarState& st) {
  TESSEL_TRY_MSG(st.journal.finish());
  if (st.journal.truncated() > 0)
    load_line(fmt::format(
        "label journal: truncated {} label(s) longer than {} bytes (kept the leading bytes, cut at a char boundary)",
        st.journal.truncated(), kMaxJournalLabel));
  absl::flat_hash_set<std::uint32_t> wanted;
  for (const auto& [name, ts] : st.stats)
    if (auto q = q_number_of(name)) wanted.insert(*q);
  std::map<std::string, std::string> renames;
  if (wanted.empty()) return renames;
  JournalLabels labels = read_label_journal(st.journal.path(), wanted);
  for (const auto& note : labels.notes) load_line(note);
  std::vector<std::pair<std::string, std::string>> list;
  for (const auto& [name, ts] : st.stats) {
    auto q = q_number_of(name);
    if (!q) continue;
    auto label = labels.labels.find(*q);
    if (label == labels.labels.end() || label->second.empty() || label->second == name) continue;
    if (type_held_before_load(run.g, label->second)) continue;
    list.emplace_back(name, label->second);
  }
  if (!list.empty()) columnar_debug(fmt::format("Resolving {} Q-code type names to labels...", list.size()));
  for (const auto& [from, to] : list) {
    auto key = intern_name(run.g.interner, to);
    if (!key.ok()) return run.fail(key.error());
    auto node = st.stats.extract(from);
    TypeStats moved = std::move(node.mapped());
    for (std::uint32_t n : moved.nodes) place_loaded_node(run.g, n, *key, std::nullopt);
    TypeStats& into = st.stats[to];
    merge_type_stats(into, std::move(moved));
    // Rows follow the log, which follows node creation.
    std::sort(into.nodes.begin(), into.nodes.end());
    renames.emplace(from, to);
  }
  columnar_debug(fmt::format("Resolved {} Q-code types", renames.size()));
  return renames;
}

// Installs one mapped column store per type of the column file and points
// every logged node at its row.
MessageOr<void> install_mapped_column_stores(DirGraph& g, const std::vector<ColumnTypeMeta>& types,
                                             const CowRef<storage::MappedFile>& file) {
  std::vector<std::pair<InternedKey, storage::SharedColumnStore>> stores;
  for (const ColumnTypeMeta& meta : types) {
    auto mapped = column_store_from_meta(meta, file);
    if (!mapped.ok()) return fail_text(fmt::format("{} (type '{}')", mapped.message(), meta.type_name));
    stores.emplace_back(name_key(meta.type_name), make_cow<storage::ColumnStore>(storage::column_store_over_mapped(
                                                      make_cow<storage::MappedColumnStore>(std::move(*mapped)))));
  }
  if (const storage::TextWatch* watch = storage::find_text_watch(g.backend)) storage::watch_all_changed(*watch);
  storage::ColumnStoreMap& held = storage::backend_column_stores_mut(g.backend.innermost());
  for (auto& [key, store] : stores) held.insert_or_assign(key, std::move(store));
  return {};
}

// Phase 1b: the column file from the property log, its stores installed,
// the types and their keys recorded, the nodes indexed.
MessageOr<ColumnBuild> build_columns_phase(LoadRun& run, ColumnarState& st,
                                           const std::map<std::string, std::string>& renames) {
  DirGraph& g = run.g;
  const std::uint64_t n = st.log.records();
  const std::string label = fmt::format("Phase 1b: Building columnar storage ({} entities, {} types)",
                                        format_count(st.entities), st.stats.size());
  if (run.options.verbose) load_line(fmt::format("[Phase 1b] {}", label));
  if (run.started("phase1b", label, "ent", n)) return columnar_cancelled();
  const auto phase_start = LoadClock::now();
  TESSEL_TRY_MSG(st.log.finish());
  ColumnBuildOptions options;
  options.debug = columnar_debug_enabled();
  options.relogged = &st.logged_nodes_seen_again;
  if (run.options.progress) {
    options.progress = [&run](std::uint64_t kept) {
      ProgressEvent e;
      e.kind = ProgressEvent::Kind::Update;
      e.phase = "phase1b";
      e.current = kept;
      return run.report(std::move(e));
    };
  }
  auto built = build_ntriples_columns(*g.interner, st.dir.path(), st.log.path(), st.stats, renames, options);
  ::unlink(st.log.path().c_str());
  if (!built.ok()) {
    if (built.message() == kLoadCancelled) return columnar_cancelled();
    return fail_text("Failed to build columns: " + built.message());
  }
  if (auto installed = install_mapped_column_stores(g, built->types, built->file); !installed.ok())
    return fail_text("Failed to build columns: " + installed.message());
  for (const auto& [node, row] : built->rows)
    if (auto type = storage::backend_node_type(g.backend, node)) place_loaded_node(g, node, *type, row);
  built->rows = {};
  // The records a disk storage makes of its slot nodes for the reads below
  // go a piece at a time: none is held past its node.
  const storage::DiskStorage* disk = g.backend.innermost().disk();
  std::uint64_t indexed = 0;
  for (auto& [type, ts] : st.stats) {
    if (auto done = intern_type_name(g, type); !done.ok()) return run.fail(done.error());
    PropertyTypeMap words(ts.first_words.begin(), ts.first_words.end());
    update_node_type_metadata(g, type, words);
    if (auto done = register_property_keys(g, type, ts.key_order); !done.ok()) return run.fail(done.error());
    for (std::uint32_t node : ts.nodes) {
      const Value id = storage::backend_node_id(g.backend, node).value_or(Value::null());
      if (auto done = indexes::index_node_added(g, type, node, id); !done.ok()) return run.fail(done.error());
      if (auto done = index_new_node(g, type, node); !done.ok()) return run.fail(done.error());
      if (disk != nullptr && ++indexed % 65536 == 0) storage::disk_storage_drop_slot_records(*disk);
    }
    ts.nodes = {};
  }
  if (disk != nullptr) storage::disk_storage_drop_slot_records(*disk);
  const double elapsed = seconds_since(phase_start);
  if (run.options.verbose) load_line(fmt::format("[Phase 1b] Complete in {}", format_elapsed(elapsed)));
  if (run.complete("phase1b", elapsed, {{"entities", n}})) return columnar_cancelled();
  return std::move(built).value();
}

// Phase 2: the buffered edges whose two ends name nodes.
MessageOr<void> create_buffered_edges(LoadRun& run, ColumnarState& st) {
  DirGraph& g = run.g;
  const auto phase_start = LoadClock::now();
  if (run.options.verbose) load_line("[Phase 2] Creating edges");
  if (run.started("phase2", "Phase 2: Creating edges", "edge", st.edges.len())) return columnar_cancelled();
  // The graph's earlier nodes with item ids resolve too; a node of this
  // load keeps its entry.
  {
    auto it = storage::iter_node_indices(g.backend);
    while (auto n = it.next()) {
      if (st.loaded(*n)) continue;
      auto id = storage::backend_node_id(g.backend, *n);
      if (!id) continue;
      std::optional<std::uint32_t> q;
      if (const auto* u = std::get_if<UniqueId>(&id->data())) {
        q = u->value;
      } else if (const auto* s = id->as_string()) {
        q = q_number_of(*s);
      }
      if (q && st.items.get(*q) == 0) TESSEL_TRY_MSG(st.items.set(*q, *n));
    }
  }
  // A disk build counts what it adds onto what the graph held.
  const bool disk = g.backend.innermost().kind() == storage::BackendKind::Disk;
  if (disk) st.tally = TESSEL_TRY_MSG(tally_existing_edges(g));
  struct Triple {
    std::uint64_t predicate, source, target;
    bool operator<(const Triple& o) const {
      return std::tie(predicate, source, target) < std::tie(o.predicate, o.source, o.target);
    }
  };
  // A disk storage takes the edges as a block of plain records in the build
  // directory instead of one overlay entry each (not under a recording
  // wrapper, which records every edge it is handed).
  storage::DiskStorage* pending_disk = g.backend.kind() == storage::BackendKind::Disk ? g.backend.disk_mut() : nullptr;
  const std::string pending_path = st.dir.file(storage::kPendingEdgesFile);
  std::set<Triple> triples;
  std::optional<Triple> last;
  std::uint64_t* last_count = nullptr;
  const std::uint64_t total = st.edges.len();
  for (std::uint64_t i = 0; i < total; ++i) {
    const EdgeRecord16 e = st.edges.at(i);
    const std::uint32_t s = st.items.get(e.source), t = st.items.get(e.target);
    if (s == 0 || t == 0) {
      run.stats.edges_skipped += 1;
    } else {
      auto sk = storage::backend_node_type(g.backend, s - 1);
      auto tk = storage::backend_node_type(g.backend, t - 1);
      if (sk && tk) {
        const Triple triple{e.predicate, sk->value, tk->value};
        if (!last || last->predicate != triple.predicate || last->source != triple.source ||
            last->target != triple.target) {
          triples.insert(triple);
          last = triple;
          if (st.tally) last_count = &st.tally->by_triple[{triple.source, triple.predicate, triple.target}];
        }
        if (last_count != nullptr) *last_count += 1;
      }
      auto added = pending_disk != nullptr
                       ? storage::disk_storage_add_plain_edge(*pending_disk, s - 1, t - 1, InternedKey{e.predicate},
                                                              pending_path)
                       : add_graph_edge(g, s - 1, t - 1, storage::EdgeRecord{{}, InternedKey{e.predicate}});
      if (!added.ok()) return fail_text("append pending N-Triples edge: " + graph_error_text(added.error()));
      if (pending_disk != nullptr) queue_relationship_for_gate(g.ontology, *added);
      if (st.tally) st.tally->by_type[e.predicate] += 1;
      run.stats.edges += 1;
    }
    if (run.options.progress && (i + 1) % kColumnarEdgesPerUpdate == 0) {
      ProgressEvent u;
      u.kind = ProgressEvent::Kind::Update;
      u.phase = "phase2";
      u.current = i + 1;
      u.counters = {{"edges_created", run.stats.edges}, {"edges_skipped", run.stats.edges_skipped}};
      if (run.report(std::move(u))) return columnar_cancelled();
    }
  }
  for (const Triple& t : triples) {
    auto name = [&](std::uint64_t key) -> MessageOr<std::string> {
      auto found = interned_name_owned(*g.interner, InternedKey{key});
      if (!found.ok()) return run.fail(found.error());
      return std::move(found).value();
    };
    const std::string p = TESSEL_TRY_MSG(name(t.predicate));
    const std::string s = TESSEL_TRY_MSG(name(t.source));
    const std::string o = TESSEL_TRY_MSG(name(t.target));
    if (auto r = upsert_connection_type_metadata(g, p, s, o, {}); !r.ok()) return run.fail(r.error());
  }
  g.connection_type_keys.clear();
  invalidate_edge_caches(g);
  st.edges = storage::MmapOrVec<EdgeRecord16>();
  ::unlink(st.dir.file("edges.bin").c_str());
  const double elapsed = seconds_since(phase_start);
  if (run.options.verbose)
    load_line(fmt::format("[Phase 2] Complete: {} edges created ({} skipped) in {}", format_count(run.stats.edges),
                          format_count(run.stats.edges_skipped), format_elapsed(elapsed)));
  if (run.complete("phase2", elapsed, {{"edges_created", run.stats.edges}, {"edges_skipped", run.stats.edges_skipped}}))
    return columnar_cancelled();
  return {};
}

// The column file and its metadata read back from disk; the stores they
// describe replace the ones phase 1b installed. A file that cannot serve
// them fails the load here, before anything is published.
MessageOr<void> reload_column_file(LoadRun& run, const ColumnBuild& built) {
  if (built.types.empty()) return {};
  auto reload = [&]() -> MessageOr<void> {
    // The binary twin first, as every reader of a directory finds it.
    const std::string dir = built.meta_path.substr(0, built.meta_path.find_last_of('/'));
    const std::optional<std::string> found = graph_file::find_column_metadata_file(dir);
    if (!found) return fail_text(fmt::format("read {}: no column metadata", built.meta_path));
    auto envelope = graph_file::load_column_metadata(*found);
    if (!envelope.ok()) return fail_text(fmt::format("read {}: {}", *found, graph_error_text(envelope.error())));
    const std::vector<ColumnTypeMeta>& types = envelope->types;
    auto file = storage::MappedFile::open(built.columns_path);
    if (!file.ok()) return fail_text("mmap columns.bin: " + graph_error_text(file.error()));
    return install_mapped_column_stores(run.g, types, *file);
  };
  if (auto done = reload(); !done.ok()) {
    load_line("  Warning: failed to reload column stores: " + done.message());
    return fail_text("Failed to reload column stores: " + done.message());
  }
  columnar_debug(fmt::format("Reloaded {} column stores from mmap", built.types.size()));
  return {};
}

// Phase 3 (disk graphs): the column file read back, then the CSR arrays
// built from the node slots and the relationship records into the build
// directory, memory bounded by the CSR build's chunk; the publication takes
// them over instead of building them again. A mapped graph only has its
// column file read back, without a line or an event.
MessageOr<void> run_csr_phase(LoadRun& run, ColumnarState& st, const ColumnBuild& built) {
  DirGraph& g = run.g;
  if (g.backend.innermost().kind() != storage::BackendKind::Disk) return reload_column_file(run, built);
  const auto phase_start = LoadClock::now();
  if (run.options.verbose) load_line("[Phase 3] Building CSR edge index");
  if (run.started("phase3", "Phase 3: Building CSR edge index", "step", std::nullopt)) return columnar_cancelled();
  TESSEL_TRY_MSG(reload_column_file(run, built));
  // Only a build published now (the arrays go with the build directory)
  // whose relationships are held as plain records: without any, the save
  // patches the arrays of the generation read instead of building them all.
  if (storage::DiskStorage* disk = g.backend.kind() == storage::BackendKind::Disk ? g.backend.disk_mut() : nullptr;
      disk != nullptr && run.options.publish && disk->edits && disk->edits->pending_count != 0) {
    if (auto built_csr = storage::build_disk_arrays_ahead(*disk, st.dir.file("csr")); !built_csr.ok())
      return fail_text("Failed to build disk CSR: " + graph_error_text(built_csr.error()));
  }
  const double elapsed = seconds_since(phase_start);
  if (run.options.verbose) load_line(fmt::format("[Phase 3] Complete in {}", format_elapsed(elapsed)));
  if (run.complete("phase3", elapsed, {})) return columnar_cancelled();
  return {};
}

// Disk builds, before the relationships are created: the type index lists
// of the load's own node types (none held before the load) go, each type
// staying known with no node; finalising lists the nodes again from their
// slots. Not under a statement journal, which recorded every entry.
std::vector<std::string> release_type_lists(LoadRun& run, const ColumnarState& st) {
  DirGraph& g = run.g;
  std::vector<std::string> released;
  if (g.backend.innermost().kind() != storage::BackendKind::Disk || g.backend.journal() != nullptr) return released;
  for (const auto& [type, ts] : st.stats) {
    auto route = st.ordinary.find(type);
    if ((route != st.ordinary.end() && route->second) || !g.type_index.remove_type(type)) continue;
    (void)g.type_index.bucket_mut(type);
    released.push_back(type);
  }
  // The column stores are views over the mapped column file: they stay.
  columnar_debug(fmt::format("Freed {} column stores + {} type indices before Phase 2", 0, released.size()));
  return released;
}

// The nodes of the released types listed again in their type index lists,
// in node order, from the types their slots name.
MessageOr<void> rebuild_type_lists(LoadRun& run, const ColumnarState& st, const std::vector<std::string>& released) {
  DirGraph& g = run.g;
  if (released.empty()) return {};
  absl::flat_hash_map<std::uint64_t, const std::string*> wanted;
  for (const std::string& type : released) wanted.emplace(name_key(type).value, &type);
  const std::uint32_t bound = storage::backend_node_bound(g.backend);
  for (NodeIndex n = 0; n < bound; ++n) {
    if (!st.loaded(n)) continue;
    const std::optional<InternedKey> type = storage::backend_node_type(g.backend, n);
    if (!type) continue;
    auto it = wanted.find(type->value);
    if (it == wanted.end()) continue;
    if (auto done = g.type_index.append(*it->second, n); !done.ok()) return run.fail(done.error());
  }
  return {};
}

// Finalising (disk graphs): the relationship counts of phase 2 become the
// graph's edge-type counts and type connectivity, so that neither is
// counted again over the relationships, and the generation the build is
// published as carries both; then the build is published as a new
// generation, whose save writes the CSR arrays, node slots, columns and
// indexes.
MessageOr<void> finalise_disk_build(LoadRun& run, ColumnarState& st, std::vector<std::string>& released) {
  DirGraph& g = run.g;
  if (g.backend.innermost().kind() != storage::BackendKind::Disk) return {};
  const auto phase_start = LoadClock::now();
  if (run.options.verbose) load_line("[Finalising] Building auxiliary indexes + saving metadata");
  if (run.started("finalising", "Finalising: Auxiliary indexes + metadata", "step", std::nullopt))
    return columnar_cancelled();
  if (!released.empty()) {
    const auto rebuild_start = LoadClock::now();
    TESSEL_TRY_MSG(rebuild_type_lists(run, st, released));
    released.clear();
    columnar_debug(fmt::format("Rebuilt {} type indices ({})", g.type_index.type_count(),
                               format_elapsed(seconds_since(rebuild_start))));
  }
  auto name = [&](std::uint64_t key) -> MessageOr<std::string> {
    auto found = interned_name_owned(*g.interner, InternedKey{key});
    if (!found.ok()) return run.fail(found.error());
    return std::move(found).value();
  };
  if (st.tally && !st.tally->by_type.empty()) {
    auto counts = std::make_shared<ConnectionTypeCounts>();
    for (const auto& [key, n] : st.tally->by_type) counts->emplace(TESSEL_TRY_MSG(name(key)), n);
    const std::size_t types = counts->size();
    g.connection_type_count_cache.set(std::shared_ptr<const ConnectionTypeCounts>(std::move(counts)));
    columnar_debug(fmt::format("Cached {} edge type counts from CSR build", types));
  }
  if (st.tally && !st.tally->by_triple.empty()) {
    std::vector<ConnectivityTriple> triples;
    triples.reserve(st.tally->by_triple.size());
    for (const auto& [key, n] : st.tally->by_triple) {
      const auto& [source, connection, target] = key;
      triples.push_back(
          {TESSEL_TRY_MSG(name(source)), TESSEL_TRY_MSG(name(connection)), TESSEL_TRY_MSG(name(target)), n});
    }
    const std::size_t count = triples.size();
    g.type_connectivity.set(std::move(triples));
    columnar_debug(fmt::format("Built type connectivity cache ({} triples)", count));
  }
  st.tally.reset();
  const std::uint32_t slots = storage::backend_node_bound(g.backend);
  const storage::DiskStorage* disk = g.backend.innermost().disk();
  const std::uint64_t built_slots = disk != nullptr ? storage::disk_storage_slot_node_count(*disk) : 0;
  if (run.options.publish) {
    const std::string generation = TESSEL_TRY_MSG(run.options.publish(g));
    columnar_debug(
        fmt::format("node_slots.bin flush: {} slots ({} from the build's slot file) in {}/seg_000/node_slots.bin",
                    slots, built_slots, generation));
    columnar_debug(fmt::format("published build as a new generation: {}", generation));
  } else {
    columnar_debug(
        fmt::format("node_slots.bin flush: {} slots ({} in the build's slot file) held until the graph is saved", slots,
                    built_slots));
  }
  const double elapsed = seconds_since(phase_start);
  if (run.options.verbose) load_line(fmt::format("[Finalising] Complete in {}", format_elapsed(elapsed)));
  if (run.complete("finalising", elapsed, {})) return columnar_cancelled();
  return {};
}

}  // namespace

MessageOr<void> run_columnar_load(LoadRun& run, const std::string& path, NTriplesInput input) {
  const std::string base = build_directory_base(run.g.spill_dir);
  sweep_dead_build_directories(base);
  auto dir = BuildDirectory::create(base, "Failed to create spill dir");
  if (!dir.ok()) return std::move(dir).failure();
  auto log = PropertyLogWriter::create(dir->file(kPropertyLogFile));
  if (!log.ok()) return std::move(log).failure();
  columnar_debug(fmt::format("Property log: {}", log->path()));
  auto edges = storage::MmapOrVec<EdgeRecord16>::with_capacity(0);
  if (edges.ok()) {
    if (auto spilled = edges->spill_to_new_file(dir->file("edges.bin")); !spilled.ok())
      return fail_text("Failed to create edge buffer file: " + graph_error_text(spilled.error()));
  } else {
    return fail_text("Failed to create edge buffer file: " + graph_error_text(edges.error()));
  }
  auto journal = LabelJournalWriter::create(dir->file("labels.bin"));
  if (!journal.ok()) return std::move(journal).failure();
  const std::string items_path = dir->file("qnum_to_idx.bin");
  ColumnarState st{std::move(*dir),
                   std::move(*log),
                   std::move(*journal),
                   std::move(*edges),
                   ItemNumberTable(items_path),
                   {},
                   {},
                   {},
                   {},
                   0};

  EntityReadOptions read_options{run.options.predicates, run.options.languages, run.options.predicate_labels,
                                 run.options.max_entities, run.options.max_triples};
  std::uint64_t edges_buffered = 0;
  EntityLineReader reader(read_options, [&](EntityRecord&& record) -> MessageOr<void> {
    auto done = commit_columnar_entity(run, st, std::move(record));
    edges_buffered = st.edges.len();
    return done;
  });
  auto streamed = stream_phase1(run, path, std::move(input), reader, edges_buffered);
  run.stats.entities = st.entities;
  // The batches of lines and the records made of them are gone with the
  // reader and parsing threads: their memory goes back to the system.
  give_back_free_memory();
  if (!streamed.ok()) return streamed;
  const auto renames = TESSEL_TRY_MSG(name_q_code_types(run, st));

  std::uint64_t columns = 0;
  for (const auto& [name, ts] : st.stats) columns += ts.key_order.size();
  const double elapsed = seconds_since(run.start);
  if (run.options.verbose)
    load_line(fmt::format("[Phase 1] Complete: {} entities, {} types ({} columns), {} edges buffered in {}",
                          format_count(st.entities), format_count(st.stats.size()), format_count(columns),
                          format_count(st.edges.len()), format_elapsed(elapsed)));
  if (run.complete("phase1", elapsed,
                   {{"entities", st.entities},
                    {"edges_buffered", st.edges.len()},
                    {"types", st.stats.size()},
                    {"columns", columns},
                    {"triples_scanned", run.stats.triples_scanned}}))
    return columnar_cancelled();

  const ColumnBuild built = TESSEL_TRY_MSG(build_columns_phase(run, st, renames));
  give_back_free_memory();
  std::vector<std::string> released = release_type_lists(run, st);
  auto finished = [&]() -> MessageOr<void> {
    TESSEL_TRY_MSG(create_buffered_edges(run, st));
    TESSEL_TRY_MSG(run_csr_phase(run, st, built));
    return finalise_disk_build(run, st, released);
  }();
  // Arrays built ahead and not published go with the build directory.
  if (storage::DiskStorage* disk = run.g.backend.innermost().disk_mut()) disk->ahead.reset();
  // A load that ends before finalising listed them keeps its nodes in their types.
  if (!finished.ok() && !released.empty()) (void)rebuild_type_lists(run, st, released);
  return finished;
}

}  // namespace tessel::ntriples

// The build directory (build_directory.h).
namespace tessel::ntriples {

std::string build_directory_base(const std::optional<std::string>& spill_dir) {
  if (spill_dir && !spill_dir->empty()) return *spill_dir;
  const char* base = std::getenv("TESSEL_TMPDIR");
  if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
  if (base == nullptr || *base == '\0') base = "/tmp";
  return base;
}

MessageOr<BuildDirectory> BuildDirectory::create(const std::string& base, std::string_view what) {
  std::string pattern = base + "/" + std::string(kBuildDirPrefix) + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return fail_text(fmt::format("{}: {}", what, std::strerror(errno)));
  BuildDirectory d;
  d.path_ = std::move(pattern);
  d.lock_fd_ = ::open(d.file(kOwnerLockFile).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (d.lock_fd_ < 0 || ::flock(d.lock_fd_, LOCK_EX | LOCK_NB) != 0)
    return fail_text(fmt::format("{}: {}", what, std::strerror(errno)));
  return d;
}

BuildDirectory::BuildDirectory(BuildDirectory&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

BuildDirectory::~BuildDirectory() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void sweep_dead_build_directories(const std::string& base) {
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return;
  const uid_t me = ::getuid();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(kBuildDirPrefix)) continue;
    const std::string path = base + "/" + std::string(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) continue;
    const std::string lock = path + "/" + std::string(kOwnerLockFile);
    const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace tessel::ntriples
