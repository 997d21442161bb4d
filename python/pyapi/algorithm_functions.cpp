/*
 * Writes a synthetic graph to a directory and gives retained allocator memory back to the system,
 * as two Python functions that need no graph object. Both do their slow work with the interpreter
 * lock released and touch Python objects only while holding it. Graph generation reads its
 * arguments into plain C++ values first, runs unlocked, then turns the result into a dict or an
 * OSError.
 */
#include "pyapi/algorithm_functions.h"

#include <malloc.h>

#include <optional>
#include <string>

#include "bridge/bridge.h"
#include "graph/algorithms/graphgen.h"

namespace tessel::py {
namespace {

// The order here fixes the slot numbers that graphgen_to_dir reads, so a new name must go in with
// its slot.
constexpr const char* kGraphgenPos[] = {"out", "persons", "knows_per", "seed", "zipf", "zipf_exp"};
constexpr ArgSpec kGraphgenSpec{nullptr, "graphgen_to_dir", kGraphgenPos, 0, 2, {}};

PyObject* graphgen_to_dir(PyObject*, const BoundArgs& args) {
  std::string out;
  algo::SyntheticGraphOptions options;
  if (!args.to_string(0, out) || !args.to_u64(1, options.persons)) return nullptr;
  // A missing or None argument leaves the field of options at its initial value; a value that
  // fails to convert ends the call.
  if ((args.get_unless_none(2) != nullptr && !args.to_u64(2, options.knows_per)) ||
      (args.get_unless_none(3) != nullptr && !args.to_u64(3, options.seed)) ||
      (args.get_unless_none(4) != nullptr && !args.to_bool(4, options.zipf)) ||
      (args.get_unless_none(5) != nullptr && !args.to_f64(5, options.zipf_exp)))
    return nullptr;
  // Declared outside the block so that the result outlives the unlocked scope; the error or dict
  // is built from it after the lock is held again.
  std::optional<Result<algo::SyntheticGraphSummary>> made;
  {
    ReleasedLock unlocked;
    made.emplace(algo::generate_synthetic_graph(out, options));
  }
  if (!made->ok()) {
    PyErr_SetString(PyExc_OSError, ("graphgen: " + failure_message(made->error())).c_str());
    return nullptr;
  }
  const algo::SyntheticGraphSummary& summary = **made;
  return new_dict([&](PyObject* d) {
           return set_item(d, "nodes", Ref::steal(PyLong_FromUnsignedLongLong(summary.nodes))) &&
                  set_item(d, "edges", Ref::steal(PyLong_FromUnsignedLongLong(summary.edges))) &&
                  set_item(d, "out", new_str(summary.out));
         })
      .release();
}

}  // namespace

PyMethodDef graphgen_to_dir_def = {
    "graphgen_to_dir", as_pycfunction(&vector_entry<kGraphgenSpec, &graphgen_to_dir>), METH_FASTCALL | METH_KEYWORDS,
    "graphgen_to_dir(out, persons, knows_per=8, seed=1234, zipf=True, zipf_exp=1.6)\n--\n\nStream a "
    "deterministic synthetic organisation and social graph of people, companies, projects, skills and cities into "
    "the directory `out` (created if needed), in bounded memory: one CSV file per node and relationship type plus "
    "manifest.json with counts, id ranges and benchmark parameters. zipf skews the KNOWS targets. The same "
    "arguments give byte-identical files. Returns a dict with the keys nodes, edges and out."};

namespace {

// Hands the free memory the allocator keeps back to the system. The module
// never does this by itself (freed memory is reused by the next workload
// without system calls); a long-lived host calls it when a peak is over.
PyObject* trim_memory(PyObject*, PyObject*) {
  {
    ReleasedLock unlocked;
    ::malloc_trim(0);
  }
  Py_RETURN_NONE;
}

}  // namespace

PyMethodDef trim_memory_def = {
    "trim_memory", &trim_memory, METH_NOARGS,
    "trim_memory()\n--\n\nReturn the free memory the allocator retains to the operating system. Never called "
    "by the module itself; call it when a memory peak is over."};

}  // namespace tessel::py
