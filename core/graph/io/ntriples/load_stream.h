// What a bulk load's phases share of its input side: the batch sizes and
// progress intervals, the ontology messages, the line batches and their
// channel, the parse stage (entity_stream.cpp reads and parses; the phases
// in ntriples_load.cpp and columnar_load.cpp consume).
#pragma once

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

namespace tessel::ntriples::load_detail {

inline constexpr std::size_t kReadBuffer = 8 * 1024 * 1024;

inline constexpr std::size_t kBatchLines = 200000;

inline constexpr std::size_t kBatchBytes = 16777215;

inline constexpr std::size_t kChannelSlots = 32;

inline constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;

inline constexpr std::uint64_t kPhase1Every = 5000000;

inline constexpr std::uint64_t kPhase2Every = 1000000;

inline constexpr std::string_view kOntologyRefusal =
    "load_ntriples cannot run while the declared ontology enforces rules at error: it bulk-writes entities and "
    "relationships without per-row validation. Load the triples first, then declare the ontology, which verifies "
    "the stored data.";

inline constexpr std::string_view kOntologyWarning =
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

void read_entity_lines(NTriplesInput& input, BatchChannel& channel);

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
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      std::thread worker;
      if (!platform::start_thread(worker, [this] { work(); })) {
        started_ = false;
        stop();
        return;
      }
      threads_.push_back(std::move(worker));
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

std::size_t parse_worker_count();

void give_back_free_memory();

bool ontology_refuses(const OntologyStore& o);

}  // namespace tessel::ntriples::load_detail
