// The KnowledgeGraph handle: a shared copy-on-write pointer to one graph plus
// the state that belongs to this handle only. The handle is single-owner:
// each call takes a shared or exclusive use of it without waiting, and a
// conflicting use fails at once with RuntimeError.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "bridge/type_object.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/io/disk_workspace/path_lease.h"
#include "graph/languages/cypher/executor/pipeline/query_result.h"
#include "graph/mutation/bulk_connection_write.h"
#include "graph/mutation/bulk_node_write.h"
#include "graph/mutation/date_context.h"
#include "module/python.h"
#include "platform/process_probe.h"
#include "platform/spill_dirs.h"
#include "pyapi/durable_state.h"
#include "pyapi/embedder.h"

namespace tessel::fluent {
struct Selection;
}
namespace tessel::graph_file {
struct DiskBinding;
}
namespace tessel::algo {
class BatchAdjacencyCache;
}

namespace tessel::py {

// The reports of the bulk operations run through one handle: the 10 most
// recent, oldest first, and how many were ever recorded.
struct ReportHistory {
  using Entry = std::variant<mutation::NodeAddReport, mutation::ConnectionAddReport>;
  static constexpr std::size_t kKept = 10;
  std::deque<Entry> reports;
  std::uint64_t operations = 0;

  void record(Entry report) {
    reports.push_back(std::move(report));
    if (reports.size() > kKept) reports.pop_front();
    ++operations;
  }
};

struct KgHandle {
  SharedDirGraph graph;
  std::optional<std::uint64_t> default_timeout_ms;
  std::optional<std::uint64_t> default_max_work_units;
  std::optional<std::uint64_t> default_row_limit;
  std::optional<std::string> save_target;  // where a bare save() writes
  // The counters of the last Cypher statement with writing clauses.
  std::optional<cypher::exec::MutationStats> last_mutation_stats;
  std::shared_ptr<disk_workspace::PathLock> lease;  // the save target's writer lease, when held
  // Scratch directories the loaded graph's mapped columns live in.
  std::shared_ptr<disk_workspace::ScratchDirRegistry> scratch;
  // The directory of a disk-mode graph, its generation and writer lock.
  std::shared_ptr<graph_file::DiskBinding> disk;
  std::shared_ptr<std::atomic<std::uint64_t>> ownership = std::make_shared<std::atomic<std::uint64_t>>(0);
  // A handle that shares a durable graph's data without its log, or shares a
  // graph's change stream: writes through it are refused.
  bool derived_from_durable = false;
  bool shares_change_capture = false;
  // The process the handle was made in. After os.fork() the child holds a
  // copy of the handle whose log, lease and save target still belong to the
  // parent: there a handle that owns persistence refuses writes and saves.
  std::uint32_t opener_pid = disk_workspace::own_pid();
  // The bound embedding model, handed to every query (text_score with a text)
  // and copied into snapshots, sessions and transactions.
  EmbedderBinding embedder;
  // The fluent chain's selection, shared copy-on-write between the handles
  // derived from one another; null stands for a fresh selection.
  std::shared_ptr<const fluent::Selection> selection;
  // The date the fluent reads of this handle read as of (date()); handed on
  // to the handles made from it.
  fluent::DateContext dates;
  // Reports of this handle's bulk operations (a copy of the handle starts
  // with none).
  ReportHistory reports;
  // The neighbour lists of the last shortest_path_lengths_batch, made on its
  // first call and reused while the graph is unchanged.
  std::shared_ptr<algo::BatchAdjacencyCache> batch_adjacency;
  // The log of a graph opened durable. Declared last, so it is closed (and
  // its checkpoint thread joined) before the lease above is released.
  std::unique_ptr<DurableState> durable;
};

using KgInstance = Instance<KgHandle, true>;

// The graph instance behind a KnowledgeGraph object.
inline KgInstance* kg(PyObject* self) { return instance_of<KgHandle, true>(self); }

extern ClassDef kKnowledgeGraphClass;
// Immutable snapshots made by KnowledgeGraph.freeze() (frozen_graph.cpp).
extern ClassDef kFrozenGraphClass;

inline constexpr const char* kSingleOwnerMessage =
    "KnowledgeGraph accessed concurrently from another thread while it was being used elsewhere. A "
    "KnowledgeGraph is single-owner: it is not safe to share one instance across threads while any thread "
    "mutates it (add_nodes, add_connections, embed_texts, a CREATE/SET/DELETE query, or save). For concurrent "
    "access, reach for a Session instead of sharing the KnowledgeGraph: `g.session()` returns a thread-safe "
    "handle whose `cypher()` reads run lock-free and `execute()` writes serialize; `g.freeze()` gives a "
    "lock-free read-only snapshot; `g.session().cursor()` hands each thread its own fluent handle. (Or give "
    "each worker its own `copy()`.) See docs/concepts/concurrency.md.";

// A handle over a new empty graph of the storage mode ("default", "memory",
// "mapped", or "disk" at `path`); the refusal otherwise. Releases the
// interpreter lock around creating a disk directory.
Result<KgHandle> make_handle(const std::optional<std::string>& storage, const std::optional<std::string>& path);

// RuntimeError with the single-owner text; returns nullptr.
std::nullptr_t raise_single_owner();

// "1,234,567".
std::string format_thousands(std::uint64_t n);

// The module function `cypher_pass_names`.
extern PyMethodDef cypher_pass_names_def;
// The test hook `_backend_is_forked`.
extern PyMethodDef backend_is_forked_def;

}  // namespace tessel::py
