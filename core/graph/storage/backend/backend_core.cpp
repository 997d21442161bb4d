// GraphBackend: copying, looking through Recording layers, the journal slot,
// collapsing a fork.
#include "graph/storage/backend/graph_backend.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace tessel::storage {

// The clone is a temporary, so the delegation lands on the move constructor and not back here.
GraphBackend::GraphBackend(const GraphBackend& other) : GraphBackend(clone_backend(other)) {}

// The clone is complete before the move begins, so an exception while cloning leaves this backend
// as it was.
GraphBackend& GraphBackend::operator=(const GraphBackend& other) {
  if (this != &other) *this = clone_backend(other);
  return *this;
}

// Follows `inner` through any number of Recording layers; with none, the result is this backend
// itself. The methods below pick the variant on that result, which is why they have no Recording
// case.
const GraphBackend& GraphBackend::innermost() const {
  const GraphBackend* b = this;
  while (const CaptureState* r = b->recording()) b = r->inner.get();
  return *b;
}

GraphBackend& GraphBackend::innermost() {
  GraphBackend* b = this;
  while (CaptureState* r = b->recording()) b = r->inner.get();
  return *b;
}

// Reading keeps the kind of storage: a fork or disk storage answers through a heap view, whereas
// heap_mut replaces it.
const MemoryGraph& GraphBackend::heap() const {
  const GraphBackend& b = innermost();
  if (const auto* m = std::get_if<MemoryBackend>(&b.variant)) return *m->graph;
  if (const auto* f = std::get_if<ForkedStorage>(&b.variant)) return forked_heap_view(*f);
  if (const auto* d = std::get_if<DiskStorage>(&b.variant)) return disk_storage_heap_view(*d);
  return *std::get<MappedBackend>(b.variant).graph;
}

// Changes the kind of storage before handing out a writable graph: a fork becomes a MemoryBackend,
// disk storage a MappedBackend. The switch happens inside the innermost backend, so Recording
// layers above it stay. Pointers into the former fork or disk storage dangle afterwards.
MemoryGraph& GraphBackend::heap_mut() {
  GraphBackend& b = innermost();
  if (b.forked() != nullptr) {
    Result<void> collapsed = collapse_overlay(b);
    if (!collapsed.ok()) {
      // Writing on past a fork that cannot be folded would lose its changes.
      std::fprintf(stderr, "tessel: %s\n", collapsed.error().to_string().c_str());
      std::abort();
    }
  }
  if (auto* d = std::get_if<DiskStorage>(&b.variant)) {
    // The first write: the graph becomes a mapped heap graph over the whole
    // graph, keeping its journal.
    CowRef<MemoryGraph> whole = disk_storage_take_heap(*d);
    JournalSlot journal = std::move(d->journal);
    b.variant.emplace<MappedBackend>(MappedBackend{std::move(whole), std::move(journal)});
  }
  if (auto* m = std::get_if<MemoryBackend>(&b.variant)) return m->graph.make_mut();
  return std::get<MappedBackend>(b.variant).graph.make_mut();
}

namespace {
// REQUIRES: an innermost backend. On a Recording layer the last std::get would throw.
JournalSlot& journal_slot(GraphBackend& b) {
  if (auto* m = std::get_if<MemoryBackend>(&b.variant)) return m->journal;
  if (auto* f = std::get_if<ForkedStorage>(&b.variant)) return f->journal;
  if (auto* d = std::get_if<DiskStorage>(&b.variant)) return d->journal;
  return std::get<MappedBackend>(b.variant).journal;
}
}  // namespace

UndoJournal* GraphBackend::journal() const {
  const GraphBackend& b = innermost();
  if (const auto* m = std::get_if<MemoryBackend>(&b.variant)) return m->journal.get();
  if (const auto* f = std::get_if<ForkedStorage>(&b.variant)) return f->journal.get();
  if (const auto* d = std::get_if<DiskStorage>(&b.variant)) return d->journal.get();
  return std::get<MappedBackend>(b.variant).journal.get();
}

void GraphBackend::install_journal() { journal_slot(innermost()).install(); }

std::unique_ptr<UndoJournal> GraphBackend::take_journal() { return journal_slot(innermost()).take(); }

// Tries only the ways that need no second graph: the cached view, or a base nobody else holds. It
// reports nothing; a caller learns from forked() whether the fork is still there.
void collapse_overlay_in_place(GraphBackend& backend) {
  GraphBackend& b = backend.innermost();
  ForkedStorage* fork = b.forked();
  if (fork == nullptr) return;
  // A folded view built since the last write is base plus overlay already.
  CowRef<MemoryGraph> folded = fork->cache.take();
  if (!folded) {
    // Other holders still read a shared base, so it is not folded into and the fork stays.
    if (!fork->base.is_unique()) return;
    // Sole holder: fold into the base itself. A refused fold changes nothing.
    MemoryGraph& base = fork->base.make_mut();
    if (!fold_overlay(*fork, base).ok()) return;
    folded = std::move(fork->base);
  }
  JournalSlot journal = std::move(fork->journal);
  b.variant.emplace<MemoryBackend>(MemoryBackend{std::move(folded), std::move(journal)});
}

// Falls back to a full copy when the fork could not be folded in place. The journal leaves the
// fork only after the copy succeeded, so an error keeps both overlay and journal where they were.
Result<void> collapse_overlay(GraphBackend& backend) {
  collapse_overlay_in_place(backend);
  GraphBackend& b = backend.innermost();
  ForkedStorage* fork = b.forked();
  if (fork == nullptr) return ok();
  Result<MemoryGraph> copy = fork_for_snapshot(*fork);
  if (!copy.ok())
    return GraphError::internal(
        fmt::format("cannot collapse the copy-on-write overlay: {}; the overlay is left intact (see storage/forked)",
                    copy.error().to_string()),
        TESSEL_HERE);
  JournalSlot journal = std::move(fork->journal);
  b.variant.emplace<MemoryBackend>(MemoryBackend{make_cow<MemoryGraph>(std::move(copy).value()), std::move(journal)});
  return ok();
}

}  // namespace tessel::storage
