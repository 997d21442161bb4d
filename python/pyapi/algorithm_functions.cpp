#include "pyapi/algorithm_functions.h"

#include <optional>
#include <string>

#include "bridge/bridge.h"
#include "graph/algorithms/graphgen.h"

namespace tessel::py {
namespace {

constexpr const char* kGraphgenPos[] = {"out", "persons", "knows_per", "seed", "zipf", "zipf_exp"};
constexpr ArgSpec kGraphgenSpec{nullptr, "graphgen_to_dir", kGraphgenPos, 0, 2, {}};

PyObject* graphgen_to_dir(PyObject*, const BoundArgs& args) {
  std::string out;
  algo::SyntheticGraphOptions options;
  if (!args.to_string(0, out) || !args.to_u64(1, options.persons)) return nullptr;
  if ((args.get_unless_none(2) != nullptr && !args.to_u64(2, options.knows_per)) ||
      (args.get_unless_none(3) != nullptr && !args.to_u64(3, options.seed)) ||
      (args.get_unless_none(4) != nullptr && !args.to_bool(4, options.zipf)) ||
      (args.get_unless_none(5) != nullptr && !args.to_f64(5, options.zipf_exp)))
    return nullptr;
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
    "graphgen_to_dir(out, persons, knows_per=None, seed=None, zipf=None, zipf_exp=None)\n--\n\nWrite a "
    "deterministic synthetic graph of people, companies, projects, skills and cities into the directory `out`: one "
    "CSV file per node and relationship type and manifest.json with counts, id ranges and benchmark parameters. "
    "Defaults: knows_per 8, seed 1234, zipf True (skewed KNOWS targets), zipf_exp 1.6. The same arguments give "
    "byte-identical files. Returns {'nodes', 'edges', 'out'}."};

}  // namespace tessel::py
