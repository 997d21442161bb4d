// Phase 1's input side: entity lines read in batches and parsed side by side.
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

namespace tessel::ntriples {

namespace load_detail {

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

}  // namespace load_detail

}  // namespace tessel::ntriples
