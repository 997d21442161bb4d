#include "graph/io/ntriples/ntriples_load.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "graph/dir_graph/node_write.h"
#include "graph/io/ntriples/bounded_channel.h"
#include "graph/io/ntriples/entity_lines.h"
#include "graph/io/ntriples/label_journal.h"
#include "graph/io/ntriples/ntriples_input.h"
#include "graph/ontology/edge_gate.h"
#include "graph/ontology/node_gate.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::ntriples {

namespace {

using LoadClock = std::chrono::steady_clock;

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

double seconds_since(LoadClock::time_point start) {
  return std::chrono::duration<double>(LoadClock::now() - start).count();
}

// One line on standard error, after the local time in brackets.
void load_line(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  std::fputs(fmt::format("[{}] {}\n", stamp, text).c_str(), stderr);
}

// The lines of entity subjects, back to back, with their start offsets; or
// the reader's error.
struct LineBatch {
  std::string bytes;
  std::vector<std::uint32_t> starts;
  std::optional<std::string> error;
};

using BatchChannel = BoundedChannel<LineBatch>;

// The reader thread: splits the decoded input at line feeds and passes on
// the entity lines. Ends quietly when nobody receives any more.
void read_entity_lines(NTriplesInput& input, BatchChannel& channel) {
  std::vector<char> buffer(kReadBuffer);
  std::string partial;
  std::uint64_t line_number = 0;
  LineBatch batch;
  auto send_batch = [&] {
    if (batch.starts.empty()) return true;
    const bool sent = channel.send(std::move(batch));
    batch = LineBatch{};
    return sent;
  };
  auto fail = [&](std::string text) {
    if (send_batch()) channel.send(LineBatch{{}, {}, "N-Triples reader error: " + text});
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
          return fail(fmt::format("line {} is longer than 64 MiB", line_number + 1));
        partial.append(data);
        break;
      }
      bool going = true;
      if (partial.empty()) {
        going = take(data.substr(0, end + 1));
      } else {
        if (partial.size() + end + 1 > kMaxLineBytes)
          return fail(fmt::format("line {} is longer than 64 MiB", line_number + 1));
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

// A private directory for the load's files (mode 0700, a fresh name), under
// $TESSEL_TMPDIR, else $TMPDIR, else /tmp; removed with what it holds when
// the load ends.
class BuildDirectory {
 public:
  static MessageOr<BuildDirectory> create() {
    const char* base = std::getenv("TESSEL_TMPDIR");
    if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
    if (base == nullptr || *base == '\0') base = "/tmp";
    std::string pattern = std::string(base) + "/tessel_build_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      return fail_text(fmt::format("Failed to create label spill directory: {}", std::strerror(errno)));
    BuildDirectory d;
    d.path_ = std::move(pattern);
    return d;
  }
  BuildDirectory(BuildDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  BuildDirectory& operator=(BuildDirectory&&) = delete;
  ~BuildDirectory() {
    if (path_.empty()) return;
    ::unlink(file("labels.bin").c_str());
    ::rmdir(path_.c_str());
  }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  BuildDirectory() = default;
  std::string path_;
};

struct TextEdge {
  std::string source, target, predicate;
};

struct LoadRun {
  DirGraph& g;
  const NTriplesLoadOptions& options;
  NTriplesLoadStats& stats;
  LoadClock::time_point start = LoadClock::now();

  bool report(ProgressEvent event) const { return options.progress && options.progress(event); }
  bool complete(std::string phase, double elapsed, std::vector<std::pair<std::string, std::uint64_t>> counters) {
    ProgressEvent e;
    e.kind = ProgressEvent::Kind::Complete;
    e.phase = std::move(phase);
    e.elapsed_s = elapsed;
    e.counters = std::move(counters);
    return report(std::move(e));
  }
};

std::string type_name_of(const EntityRecord& r, const NTriplesLoadOptions& options) {
  if (!r.type) return "Entity";
  auto mapped = options.node_types.find(*r.type);
  return mapped == options.node_types.end() ? *r.type : mapped->second;
}

// Phase 1: reads the entities and writes them as nodes, Q-code types named
// after the labels of the entities they refer to.
MessageOr<std::vector<TextEdge>> run_phase1(LoadRun& run, const std::string& path, NTriplesInput input,
                                            const BuildDirectory& dir) {
  const NTriplesLoadOptions& options = run.options;
  if (options.verbose) load_line(fmt::format("[Phase 1] Streaming and parsing N-triples ({})", path));
  ProgressEvent start;
  start.phase = "phase1";
  const std::size_t slash = path.find_last_of('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  start.label = fmt::format("Phase 1: Streaming N-triples ({})", last.empty() ? path : last);
  start.unit = "tri";
  start.total = options.max_triples;
  if (run.report(std::move(start))) return fail_text(std::string(kLoadCancelled));
  auto journal = LabelJournalWriter::create(dir.file("labels.bin"));
  if (!journal.ok()) return std::move(journal).failure();

  // A subject met again after other subjects adds to its first record, so
  // that one entity stays one node.
  std::vector<EntityRecord> records;
  absl::flat_hash_map<std::string, std::size_t> record_of;
  EntityReadOptions read_options{options.predicates, options.languages, options.predicate_labels, options.max_entities,
                                 options.max_triples};
  std::uint64_t edges_buffered = 0;
  EntityLineReader reader(read_options, [&](EntityRecord&& record) -> MessageOr<void> {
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

  BatchChannel channel(kChannelSlots, 1);
  std::thread reader_thread;
  try {
    reader_thread = std::thread([&channel, input = std::move(input)]() mutable {
      read_entity_lines(input, channel);
      channel.sender_done();
    });
  } catch (const std::system_error&) {
    return fail_text("failed to spawn thread");
  }
  std::optional<std::string> failure;
  std::uint64_t countdown = kPhase1Every;
  auto last_line = LoadClock::now();
  bool ended = false;
  while (!ended && !failure) {
    auto batch = channel.receive();
    if (!batch) break;
    if (batch->error) {
      failure = std::move(*batch->error);
      break;
    }
    const std::string_view bytes = batch->bytes;
    for (std::size_t i = 0; i < batch->starts.size(); ++i) {
      const std::size_t from = batch->starts[i];
      const std::size_t to = i + 1 < batch->starts.size() ? batch->starts[i + 1] : bytes.size();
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
      ProgressEvent e;
      e.kind = ProgressEvent::Kind::Update;
      e.phase = "phase1";
      e.current = reader.triples_scanned();
      e.counters = {{"entities", reader.entities_written()}, {"edges_buffered", edges_buffered}};
      if (run.report(std::move(e))) {
        failure = std::string(kLoadCancelled);
        break;
      }
      if (options.verbose && seconds_since(last_line) >= 60) {
        last_line = LoadClock::now();
        load_line(fmt::format("[Phase 1] {} triples, {} entities, {} edges buffered — {:.0f}k triples/s",
                              format_count(reader.triples_scanned()), format_count(reader.entities_written()),
                              format_count(edges_buffered),
                              static_cast<double>(reader.triples_scanned()) / seconds_since(run.start) / 1000));
      }
    }
  }
  channel.receiver_done();
  reader_thread.join();
  run.stats.triples_scanned = reader.triples_scanned();
  if (failure) {
    run.stats.entities = reader.entities_written();
    return fail_text(std::move(*failure));
  }
  if (auto done = reader.finish(); !done.ok()) return std::move(done).failure();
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

  std::map<std::string, std::set<std::string>> columns;
  std::vector<TextEdge> edges;
  edges.reserve(edges_buffered);
  for (auto& r : records) {
    std::string type = type_name_of(r, options);
    if (auto q = q_number_of(type)) {
      auto label = labels.labels.find(*q);
      if (label != labels.labels.end()) type = label->second;
    }
    NodeProperties properties(std::make_move_iterator(r.properties.begin()),
                              std::make_move_iterator(r.properties.end()));
    properties.insert_or_assign("nid", Value(r.id));
    if (r.description) properties.insert_or_assign("description", Value(*r.description));
    if (r.type) properties.insert_or_assign("P31", Value(*r.type));
    auto& seen = columns[type];
    for (const auto& [name, value] : properties) seen.insert(name);
    const auto q = q_number_of(r.id);
    Value id = q ? Value(UniqueId{*q}) : Value(r.id);
    Value title(r.label ? *r.label : r.id);
    auto written = write_node_row(run.g, std::move(id), std::move(title), type, std::move(properties));
    if (!written.ok()) return fail_text(written.error().to_string());
    for (auto& [predicate, target] : r.edges) edges.push_back({r.id, std::move(target), std::move(predicate)});
    r = EntityRecord{};
  }
  records.clear();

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

  absl::flat_hash_map<std::uint32_t, NodeIndex> by_number;
  absl::flat_hash_map<std::string, NodeIndex> by_text;
  {
    auto it = storage::iter_node_indices(g.backend);
    while (auto n = it.next()) {
      auto id = storage::backend_node_id(g.backend, *n);
      if (!id) continue;
      if (const auto* u = std::get_if<UniqueId>(&id->data())) {
        by_number.insert_or_assign(u->value, *n);
      } else if (const auto* s = std::get_if<std::string>(&id->data())) {
        by_text.insert_or_assign(*s, *n);
      }
    }
  }
  auto resolve = [&](const std::string& text) -> std::optional<NodeIndex> {
    if (auto q = q_number_of(text)) {
      if (auto it = by_number.find(*q); it != by_number.end()) return it->second;
    }
    if (auto it = by_text.find(text); it != by_text.end()) return it->second;
    return std::nullopt;
  };
  auto type_of = [&](NodeIndex n) {
    auto key = storage::backend_node_type(g.backend, n);
    const std::string* name = key ? g.interner->find(*key) : nullptr;
    return name ? *name : std::string();
  };
  std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> endpoints;
  std::uint64_t processed = 0;
  for (const auto& e : edges) {
    auto s = resolve(e.source);
    auto t = resolve(e.target);
    if (!s || !t) {
      run.stats.edges_skipped += 1;
    } else {
      auto key = intern_name(g.interner, e.predicate);
      if (!key.ok()) return fail_text(key.error().to_string());
      auto& ends = endpoints[e.predicate];
      ends.first.insert(type_of(*s));
      ends.second.insert(type_of(*t));
      auto added = add_graph_edge(g, *s, *t, storage::EdgeRecord{{}, *key});
      if (!added.ok()) return fail_text(added.error().to_string());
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
  for (const auto& [predicate, ends] : endpoints)
    for (const auto& source : ends.first)
      for (const auto& target : ends.second)
        if (auto r = upsert_connection_type_metadata(g, predicate, source, target, {}); !r.ok())
          return fail_text(r.error().to_string());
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

MessageOr<NTriplesLoadStats> bulk_load_ntriples(DirGraph& g, const std::string& path,
                                                const NTriplesLoadOptions& options) {
  NTriplesLoadStats stats;
  LoadRun run{g, options, stats};
  if (const auto& ontology = g.ontology.ontology) {
    if (ontology_refuses(*ontology)) return fail_text(std::string(kOntologyRefusal));
    if (g.ontology.node_predicates_active || g.ontology.edge_gate_active || g.ontology.presence_rules_active)
      stats.warnings.emplace_back(kOntologyWarning);
  }
  auto input = NTriplesInput::open(path);
  if (!input.ok()) return std::move(input).failure();
  auto dir = BuildDirectory::create();
  if (!dir.ok()) return std::move(dir).failure();
  auto edges = run_phase1(run, path, std::move(*input), *dir);
  if (!edges.ok()) return std::move(edges).failure();
  if (auto done = run_phase2(run, *edges); !done.ok()) return std::move(done).failure();
  stats.seconds = seconds_since(run.start);
  if (options.verbose) load_line(fmt::format("[Build] Total elapsed: {}", format_elapsed(stats.seconds)));
  return stats;
}

}  // namespace tessel::ntriples
