// GraphBackend: copying, looking through Recording layers, the journal slot.
#include "graph/storage/backend/graph_backend.h"

namespace tessel::storage {

GraphBackend::GraphBackend(const GraphBackend& other) : GraphBackend(clone_backend(other)) {}

GraphBackend& GraphBackend::operator=(const GraphBackend& other) {
  if (this != &other) *this = clone_backend(other);
  return *this;
}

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

const MemoryGraph& GraphBackend::heap() const {
  const GraphBackend& b = innermost();
  switch (b.variant.index()) {
    case 0: return *std::get<0>(b.variant).graph;
    default: return *std::get<1>(b.variant).graph;
  }
}

MemoryGraph& GraphBackend::heap_mut() {
  GraphBackend& b = innermost();
  switch (b.variant.index()) {
    case 0: return std::get<0>(b.variant).graph.make_mut();
    default: return std::get<1>(b.variant).graph.make_mut();
  }
}

UndoJournal* GraphBackend::journal() const {
  const GraphBackend& b = innermost();
  switch (b.variant.index()) {
    case 0: return std::get<0>(b.variant).journal.get();
    default: return std::get<1>(b.variant).journal.get();
  }
}

void GraphBackend::install_journal() {
  GraphBackend& b = innermost();
  switch (b.variant.index()) {
    case 0: std::get<0>(b.variant).journal.install(); break;
    default: std::get<1>(b.variant).journal.install(); break;
  }
}

std::unique_ptr<UndoJournal> GraphBackend::take_journal() {
  GraphBackend& b = innermost();
  switch (b.variant.index()) {
    case 0: return std::get<0>(b.variant).journal.take();
    default: return std::get<1>(b.variant).journal.take();
  }
}

}  // namespace tessel::storage
