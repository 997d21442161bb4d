// KnowledgeGraph ontology upkeep: ontology_diff(), clear_ontology(),
// materialize_ontology() and dematerialize_ontology(). Declaring and reading
// the ontology live with the schema methods.
#include <string>
#include <variant>
#include <vector>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/features/ontology_labels.h"
#include "pyapi/kg_core_write.h"

namespace tessel::py::ontology_methods {
namespace {

// Compares a graph's managed labels with its declared ontology, and removes the declaration or
// applies and withdraws its labels. The diff reads under a shared borrow and a read guard, while
// the three changing methods hand kg_graph_write a callback that works on the DirGraph it
// receives. A callback signals failure by setting a Python error and returning an empty Ref.
// Refusals that the engine gives as plain text become ValueError.
Ref mode_name(ManagedLabelMode m) { return new_str(m == ManagedLabelMode::Open ? "open" : "closed"); }
Ref label_count(std::uint64_t n) { return Ref::steal(PyLong_FromUnsignedLongLong(n)); }

PyObject* kg_ontology_diff(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const std::vector<LabelDrift> drift = ontology_label_drift(*kg(self)->value.graph);
  // Conversion still runs under the borrow and the guard, as neither ends before the function
  // returns. No drift entries give an empty list, not None.
  return new_list_of(drift,
                     [](const LabelDrift& d) {
                       return new_dict([&](PyObject* o) {
                         return set_item(o, "label", new_str(d.label)) && set_item(o, "state", mode_name(d.state)) &&
                                set_item(o, "extra", label_count(d.extra)) &&
                                set_item(o, "missing", label_count(d.missing));
                       });
                     })
      .release();
}

PyObject* kg_clear_ontology(PyObject* self) {
  return kg_graph_write(self, true, [](DirGraph& g) -> Ref {
    // There are three outcomes: an error result goes through raise_error, a held string is a
    // refusal raised as ValueError, and an empty optional is success and returns None. ok() is
    // tested first because *cleared reads the value.
    auto cleared = clear_ontology_declaration(g);
    if (!cleared.ok()) {
      raise_error(std::move(cleared).error());
      return {};
    }
    if (*cleared) {
      PyErr_SetString(PyExc_ValueError, (*cleared)->c_str());
      return {};
    }
    return Ref::none();
  });
}

constexpr const char* kMaterializePos[] = {"adopt"};
constexpr ArgSpec kMaterializeSpec{"KnowledgeGraph", "materialize_ontology", kMaterializePos, 0, 0, {}};

PyObject* kg_materialize_ontology(PyObject* self, const BoundArgs& args) {
  bool adopt = false;
  // An omitted adopt stays false. The flag is converted before kg_graph_write is called, so a
  // value that fails conversion returns without starting a write.
  if (args.given(0) && !args.to_bool(0, adopt)) return nullptr;
  return kg_graph_write(self, true, [adopt](DirGraph& g) -> Ref {
    auto applied = apply_ontology(g, adopt);
    // apply_ontology answers with either a refusal text or the list of labels. The text case must
    // return here, since std::get<0> below throws std::bad_variant_access if the list is not the
    // one held.
    if (auto* refusal = std::get_if<std::string>(&applied)) {
      PyErr_SetString(PyExc_ValueError, refusal->c_str());
      return {};
    }
    return new_list_of(std::get<0>(applied), [](const MaterializedLabel& m) {
      return new_dict([&](PyObject* o) {
        return set_item(o, "label", new_str(m.label)) && set_item(o, "stamped", label_count(m.stamped)) &&
               set_item(o, "state", mode_name(m.state)) && set_item(o, "warnings", new_str_list(m.warnings));
      });
    });
  });
}

// There is no refusal branch here: the engine's count is the result, and 0 is a normal answer.
PyObject* kg_dematerialize_ontology(PyObject* self) {
  return kg_graph_write(self, true, [](DirGraph& g) { return label_count(dematerialize_ontology_labels(g)); });
}

PyMethodDef kOntologyUpkeepMethods[] = {
    {"ontology_diff", as_pycfunction(&receiver_entry<&kg_ontology_diff>), METH_NOARGS,
     "ontology_diff($self)\n--\n\nDrift report per managed label (extra/missing vs the declared closure)."},
    {"clear_ontology", as_pycfunction(&receiver_entry<&kg_clear_ontology>), METH_NOARGS,
     "clear_ontology($self)\n--\n\nRemove the declared semantic layer entirely."},
    {"materialize_ontology", as_pycfunction(&vector_entry<kMaterializeSpec, &kg_materialize_ontology>),
     METH_FASTCALL | METH_KEYWORDS,
     "materialize_ontology($self, adopt=False)\n--\n\nMaterialize declared supertypes as real secondary labels."},
    {"dematerialize_ontology", as_pycfunction(&receiver_entry<&kg_dematerialize_ontology>), METH_NOARGS,
     "dematerialize_ontology($self)\n--\n\nWithdraw every materialized label; returns how many were removed."},
};

MethodBlock kOntologyUpkeepBlock{kKnowledgeGraphClass, kOntologyUpkeepMethods, {}, {}};
const BlockRegistrar kOntologyUpkeepRegistrar(kOntologyUpkeepBlock);

}  // namespace
}  // namespace tessel::py::ontology_methods
