// KnowledgeGraph schema and ontology declarations: define_schema(),
// clear_schema(), define_ontology() and ontology().
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "datatypes/py_in.h"
#include "datatypes/py_out.h"
#include "errors/error_py.h"
#include "errors/warnings.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/io/file/graph_file_io.h"
#include "graph/mutation/ontology_declaration.h"
#include "graph/ontology/installed_ontology.h"
#include "graph/ontology/ontology_parse.h"
#include "graph/schema/base/schema_definition.h"
#include "graph/schema/graph_schema.h"
#include "graph/schema/schema_dict.h"
#include "pyapi/durable_state.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {
namespace {

// Gives a borrowed reference to a built-in exception class. ValueError leaves the switch to reach
// the final return, which therefore also covers a value outside the listed cases.
PyObject* refusal_class(SchemaRefusalClass cls) {
  switch (cls) {
    case SchemaRefusalClass::TypeError: return PyExc_TypeError;
    case SchemaRefusalClass::KeyError: return PyExc_KeyError;
    case SchemaRefusalClass::ValueError: break;
  }
  return PyExc_ValueError;
}

constexpr const char* kDefinePos[] = {"schema_dict"};
constexpr KeywordParam kDefineKw[] = {{"replace", false}};
constexpr ArgSpec kDefineSpec{"KnowledgeGraph", "define_schema", kDefinePos, 0, 1, kDefineKw};

// Parses the document first, so a malformed one is refused before the handle is borrowed or the
// graph touched. The rest runs under one exclusive borrow: write check, replacement warning,
// install, log, publish. Each failing step returns with an exception set and skips those after it.
PyObject* kg_define_schema(PyObject* self, const BoundArgs& args) {
  bool replace = false;
  // Index 1 is `replace`, counted after the positional schema_dict at 0. When it is left out the
  // default of false stands.
  if (args.given(1) && !args.to_bool(1, replace)) return nullptr;
  std::optional<Value> document = py_to_value_fresh(args.get(0));
  if (!document) return nullptr;
  auto parsed = parse_schema_dict(*document);
  if (!parsed) {
    PyErr_SetString(refusal_class(parsed.error().cls), parsed.error().message.c_str());
    return nullptr;
  }

  // `use` lives until the function returns, so the borrow also covers the Python code a warning
  // filter may run and the publishing at the end.
  Borrow use(instance_of<KgHandle, true>(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = instance_of<KgHandle, true>(self)->value;
  if (!check_write_allowed(h)) return nullptr;
  if (replace) {
    // The warning comes before anything is installed; a filter that turns
    // it into an error leaves the schema as it was.
    std::vector<std::string> dropped = replaced_constraint_descriptors(declared_schema(*h.graph), *parsed);
    // For example, if type A and type B each declare a unique key and the new document names only
    // A, replacing drops B's key and the warning is about that constraint. With nothing dropped,
    // no warning is raised.
    if (!dropped.empty()) {
      std::string text = replaced_constraints_warning(dropped);
      // A C string ends at its first zero byte, so such a text could not be passed on whole that
      // way. It is refused here, while the declared schema is still unchanged.
      if (text.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "constraint descriptor contained an interior NUL");
        return nullptr;
      }
      // One string goes in, so all dropped constraints share a single warning. A negative result
      // means a Python exception is already set.
      if (emit_user_warnings(std::span<const std::string>(&text, 1)) < 0) return nullptr;
    }
  }
  auto writable = graph_mut(h.graph);
  if (!writable.ok()) return raise_error(std::move(writable).error());
  // Held to the end of the function, so it spans the install, the log entry and the publishing.
  // The clear and ontology writes below take it at the same point.
  const GraphReadGuard writing = begin_graph_read(**writable);
  DirGraph& g = **writable;
  std::uint64_t installs = 0;
  // The parsed schema is moved away here and must not be read afterwards, which is one reason the
  // comparison with the declared schema comes earlier.
  auto installed = install_graph_schema(g, std::move(*parsed), replace, installs);
  if (!installed.ok()) return raise_error(std::move(installed).error());
  // Logs from the graph itself and not from the parsed document, so it has to follow the install:
  // a merge can leave types in the schema that this call did not name. Publishing comes after the
  // log entry.
  graph_file::log_schema_declaration(g);
  if (!publish_write_to_wal(h)) return nullptr;
  return return_self(self);
}

// Follows the same borrow, check, write, log and publish order as define_schema, with no document
// to parse and no warning about the constraints that stop. The clearing step reports no failure,
// so there is no result to test between it and the log call.
PyObject* kg_clear_schema(PyObject* self) {
  Borrow use(instance_of<KgHandle, true>(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = instance_of<KgHandle, true>(self)->value;
  if (!check_write_allowed(h)) return nullptr;
  auto writable = graph_mut(h.graph);
  if (!writable.ok()) return raise_error(std::move(writable).error());
  const GraphReadGuard writing = begin_graph_read(**writable);
  DirGraph& g = **writable;
  std::uint64_t installs = 0;
  clear_graph_schema(g, installs);
  graph_file::log_schema_declaration(g);
  if (!publish_write_to_wal(h)) return nullptr;
  return return_self(self);
}

constexpr const char* kOntologyPos[] = {"ontology_dict"};
constexpr ArgSpec kOntologySpec{"KnowledgeGraph", "define_ontology", kOntologyPos, 1, 1, {}};

// Parses before borrowing, as define_schema does, and reports a malformed dict as ValueError. The
// parsed ontology is moved into the declaration, and the findings that come back become the
// returned list.
PyObject* kg_define_ontology(PyObject* self, const BoundArgs& args) {
  std::optional<Value> document = py_to_value_fresh(args.get(0));
  if (!document) return nullptr;
  auto parsed = ontology_from_dict(*document);
  if (!parsed.ok()) {
    PyErr_SetString(PyExc_ValueError, parsed.error().c_str());
    return nullptr;
  }

  Borrow use(instance_of<KgHandle, true>(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  KgHandle& h = instance_of<KgHandle, true>(self)->value;
  if (!check_write_allowed(h)) return nullptr;
  auto writable = graph_mut(h.graph);
  if (!writable.ok()) return raise_error(std::move(writable).error());
  const GraphReadGuard writing = begin_graph_read(**writable);
  auto declared = declare_ontology(**writable, std::move(parsed).value());
  // Failure arrives in two forms. An error result goes through raise_error, which picks the
  // exception; a successful result can still carry a refusal text, raised as ValueError. Both must
  // be tested before publishing, or a declaration that was turned down would go on to the publish
  // step.
  if (!declared.ok()) return raise_error(std::move(declared).error());
  if (declared->refusal) {
    PyErr_SetString(PyExc_ValueError, declared->refusal->c_str());
    return nullptr;
  }
  // Publishing comes before the list is built, so the caller receives warnings only for a
  // declaration whose publishing succeeded.
  if (!publish_write_to_wal(h)) return nullptr;
  return new_str_list(declared->warnings).release();
}

// Reads under a shared borrow and takes the graph as it is, without the write check or the mutable
// graph the other methods ask for.
PyObject* kg_ontology(PyObject* self) {
  Borrow use(instance_of<KgHandle, true>(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  const KgHandle& h = instance_of<KgHandle, true>(self)->value;
  const OntologyStore* store = installed_ontology(*h.graph);
  // A missing store and an empty one both give None, so a caller cannot tell them apart.
  if (!store || store->empty()) Py_RETURN_NONE;
  return value_to_py(ontology_to_dict(*store)).release();
}

// In each doc string the part before the "--" line is the signature Python's introspection shows,
// so it has to match the names and defaults in the ArgSpec above.
PyMethodDef kSchemaMethods[] = {
    {"define_schema", as_pycfunction(&vector_entry<kDefineSpec, &kg_define_schema>), METH_FASTCALL | METH_KEYWORDS,
     "define_schema($self, schema_dict, *, replace=False)\n--\n\nDefine the expected schema for the graph.\n\n"
     "`schema_dict` holds `nodes` (per node type `required` fields, `optional` fields (for documentation) and "
     "`types`, with `primary_key` and `unique` tuples) and `connections` (per connection type `source`, `target`, "
     "an optional `cardinality` such as \"one-to-many\", optional `required_properties` and `property_types`). Merges "
     "with the schema already "
     "declared (types this call names are replaced, others kept) unless `replace=True`, which drops the "
     "declarations of types this call does not name and warns about the constraints that stop. Stored nodes that "
     "break a declared key refuse the declaration.\n\nThis same graph (not a copy), so the call can be chained."},
    {"clear_schema", as_pycfunction(&receiver_entry<&kg_clear_schema>), METH_NOARGS,
     "clear_schema($self)\n--\n\nClear the schema definition from the graph.\n\nNOT NULL constraints declared by "
     "statements stay. This same graph (not a copy), so the call can be chained."},
    {"define_ontology", as_pycfunction(&vector_entry<kOntologySpec, &kg_define_ontology>),
     METH_FASTCALL | METH_KEYWORDS,
     "define_ontology($self, ontology_dict)\n--\n\nInstall the declared semantic layer (classes + relationship "
     "semantics). Replaces the whole declaration. Stored data is checked first: a rule at 'error' it already breaks "
     "refuses the declaration with OntologyViolationError and nothing changes. Returns the findings of rules at "
     "'warn' as a list of str."},
    {"ontology", as_pycfunction(&receiver_entry<&kg_ontology>), METH_NOARGS,
     "ontology($self)\n--\n\nThe declared semantic layer as a dict, or None when none is declared."},
};

MethodBlock kSchemaBlock{kKnowledgeGraphClass, kSchemaMethods, {}, {}};
// Must stay below kSchemaBlock: objects at namespace scope in one source file are initialised in
// the order they are defined, so the block is ready when the registrar's constructor receives it.
const BlockRegistrar kSchemaRegistrar(kSchemaBlock);

}  // namespace
}  // namespace tessel::py
