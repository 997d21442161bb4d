// KnowledgeGraph.set_temporal: declares which two properties bound the
// validity interval of a node type or a relationship type.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "bridge/bridge.h"
#include "errors/error_py.h"
#include "errors/warnings.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/key_names.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/features/temporal/declare_validity.h"
#include "graph/features/temporal/validity_queries.h"
#include "pyapi/cypher_entry.h"
#include "pyapi/durable_state.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

struct SetTemporalArg {
  // The values index kSetTemporalPos, so both lists must keep the same order: kConvention is 3,
  // and "convention" is the fourth name there. A parameter added to one needs its place in the
  // other.
  enum Slot : std::size_t { kType, kFrom, kTo, kConvention, kSourceType, kEmptyWhen };
};
constexpr const char* kSetTemporalPos[] = {"type_name",  "valid_from",  "valid_to",
                                           "convention", "source_type", "empty_when"};
constexpr ArgSpec kSetTemporalSpec{"KnowledgeGraph", "set_temporal", kSetTemporalPos, 0, 3, {}};

PyObject* kg_set_temporal(PyObject* self, const BoundArgs& args) {
  using enum SetTemporalArg::Slot;
  std::string type, from, to;
  std::optional<std::string> convention, source_type, empty_when;
  // The first three are required texts, the others stay empty when not given. The `||` chain stops
  // at the first failed conversion, whose error is the one the caller sees.
  if (!args.to_string(kType, type) || !args.to_string(kFrom, from) || !args.to_string(kTo, to) ||
      !optional_text_arg(args, kConvention, convention) || !optional_text_arg(args, kSourceType, source_type) ||
      !optional_text_arg(args, kEmptyWhen, empty_when))
    return nullptr;
  // Compared exactly, so 'Closed' is refused. Both option words are checked before the borrow,
  // which leaves the graph untouched by a misspelt one.
  if (convention && *convention != "closed" && *convention != "half_open")
    return raise_error(
        GraphError::argument(fmt::format("convention must be 'closed' or 'half_open', got '{}'", *convention)));
  // With a single accepted word, whether the option was given says everything; that is why just
  // `has_value()` is passed on below.
  if (empty_when && *empty_when != "to_before_from")
    return raise_error(GraphError::argument(fmt::format("empty_when must be 'to_before_from', got '{}'", *empty_when)));

  Borrow use(instance_of<KgHandle, true>(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = instance_of<KgHandle, true>(self)->value;
  // Asked before graph_mut, so a handle that may not write does not first cause a shared graph to
  // be copied.
  if (!check_write_allowed(h)) return nullptr;
  auto writable = graph_mut(h.graph);
  if (!writable.ok()) return raise_error(std::move(writable).error());
  // Kept to the end of the method, so it covers the type lookups as well as the declaration, both
  // of which read through `g`.
  const GraphReadGuard writing = begin_graph_read(**writable);
  DirGraph& g = **writable;

  const bool is_node = has_node_type(g, type);
  const bool is_relationship = indexes::has_connection_type(g, type);
  temporal::DeclarationTarget target;
  // One name can be both a node type and a relationship type. Without `source_type` the node type
  // then wins; with it the relationship type does, as the option has a meaning only there. A name
  // that is just a relationship type lands here either way.
  if (is_relationship && (source_type || !is_node)) {
    target = temporal::DeclarationTarget{true, type, source_type};
  } else if (source_type) {
    // Reached when `source_type` was given but the name is no relationship type, whether it is a
    // node type or entirely unknown.
    return raise_error(
        GraphError::argument(fmt::format("source_type applies to a relationship type, and '{}' is not one", type)));
  } else if (is_node) {
    target = temporal::DeclarationTarget{false, type, std::nullopt};
  } else {
    return raise_error(GraphError::argument(fmt::format("'{}' is not a known node type or connection type", type)));
  }

  // Re-declaring the same bounds without options keeps the existing reading.
  std::optional<temporal::Convention> given;
  // Stays empty when the caller gave no convention, so the resolution below can tell silence from
  // an explicit 'closed'; filling in the default here would lose that difference.
  if (convention) given = *convention == "half_open" ? temporal::Convention::HalfOpen : temporal::Convention::Closed;
  temporal::TemporalConfig config =
      temporal::resolve_declaration_options(g, target, from, to, given, empty_when.has_value());
  // Built from the resolved configuration and not from the raw arguments, since resolving may have
  // kept a reading declared earlier.
  auto declared = temporal::declare_validity(
      g, target, temporal::DeclareSpec{config.valid_from, config.valid_to, config.convention, config.empty_when});
  // Returns before the log is reached, so a refused declaration is not published.
  if (!declared.ok()) return raise_error(GraphError::argument(declared.message()));
  if (!publish_write_to_wal(h)) return nullptr;
  // Warnings come after publishing. Python's filters can turn a warning into an exception; the
  // call then raises, although the declaration has already been made and logged.
  if (emit_user_warnings(declared->warnings) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef kTemporalMethods[] = {
    {"set_temporal", as_pycfunction(&vector_entry<kSetTemporalSpec, &kg_set_temporal>), METH_FASTCALL | METH_KEYWORDS,
     "set_temporal($self, type_name, valid_from, valid_to, convention=None, source_type=None, empty_when=None)\n--\n\n"
     "Declare which two properties bound the validity interval of a node type or a relationship type (with "
     "`source_type`, only the relationships from nodes of that type). `convention` 'closed' (the default) keeps the "
     "to day valid; 'half_open' makes it the first day no longer valid. `empty_when='to_before_from'` keeps, under "
     "'closed', a row whose to day is the day before its from day as an empty interval. Stored rows are checked "
     "first: one that cannot bound an interval refuses the declaration. From then on reads see the elements valid "
     "at their instant (FOR VALID_TIME AS OF, valid_at=, freeze(valid_at=...))."},
};

MethodBlock kTemporalBlock{kKnowledgeGraphClass, kTemporalMethods, {}, {}};
const BlockRegistrar kTemporalRegistrar(kTemporalBlock);

}  // namespace
}  // namespace tessel::py
