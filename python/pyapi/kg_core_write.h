// The shape every declaring and upkeep method of KnowledgeGraph shares:
// exclusive use of the handle, the durable write check, write access to the
// graph (copied when shared, deferred index work built, version raised), the
// change, and the log append of what it captured.
#pragma once

#include "datatypes/result.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "pyapi/durable_state.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {

// `change(DirGraph&)` returns the result object, or an empty Ref with the
// Python error set. With `logged` false the write check and the log append
// are skipped (changes the log does not carry).
template <class Change>
PyObject* kg_graph_write(PyObject* self, bool logged, Change&& change) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = kg(self)->value;
  if (logged && !check_write_allowed(h)) return nullptr;
  auto writable = graph_mut(h.graph);
  if (!writable.ok()) return raise_error(std::move(writable).error());
  const GraphReadGuard writing = begin_graph_read(**writable);
  Ref result = change(**writable);
  if (!result) return nullptr;
  if (logged && !publish_write_to_wal(h)) return nullptr;
  return result.release();
}

// An engine answer as the result object, or its error raised (empty Ref).
inline Ref ref_or_raise(Result<Ref> outcome) {
  if (!outcome.ok()) {
    raise_error(std::move(outcome).error());
    return {};
  }
  return std::move(outcome).value();
}

// kg_graph_write, logged, for a change that answers with a Result.
template <class Change>
PyObject* kg_logged_engine_write(PyObject* self, Change&& change) {
  return kg_graph_write(self, true, [&](DirGraph& g) { return ref_or_raise(change(g)); });
}

}  // namespace tessel::py
