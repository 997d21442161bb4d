// KnowledgeGraph schema reading and checking: has_schema(),
// schema_definition(), validate_schema() and verify_unique_constraints().
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "datatypes/py_out.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/schema/graph_schema.h"
#include "graph/schema/schema_validation.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py::schema_methods {
namespace {

// Turns a graph's declared schema, and the results of checking data against it, into plain Python
// dicts and lists. Each entry point borrows the handle first, opens a read guard on the graph
// next, and only then calls the engine, so both outlive the conversion of the answer. Dicts are
// built in callbacks that stop with false at the first failed `set_item`, and an entry point then
// hands back whatever `release()` yields. Looking up and validating the schema take a shared
// borrow, while the constraint scan takes an exclusive one because it goes through `graph_mut`.
Ref str_map(const std::map<std::string, std::string>& m) {
  return new_dict([&](PyObject* d) {
    for (const auto& [k, v] : m)
      if (!set_item(d, k.c_str(), new_str(v))) return false;
    return true;
  });
}

// The keys `required`, `optional` and `types` are present even when empty, whereas the other three
// appear only if declared. A reader of the dict therefore has to test for `primary_key`, `layer`
// and `auto_timestamp` before using them.
Ref node_declaration(const NodeSchemaDefinition& n) {
  return new_dict([&](PyObject* d) {
    if (!set_item(d, "required", new_str_list(n.required_fields)) ||
        !set_item(d, "optional", new_str_list(n.optional_fields)) || !set_item(d, "types", str_map(n.field_types)))
      return false;
    if (n.primary_key && !set_item(d, "primary_key", new_str(*n.primary_key))) return false;
    if (n.layer && !set_item(d, "layer", new_str(*n.layer))) return false;
    // Three states are kept apart: undeclared leaves the key out, declared false stores False,
    // declared true stores True. The first test asks whether a value is present, and the
    // dereference reads it.
    if (n.auto_timestamp && !set_item(d, "auto_timestamp", Ref::borrow(*n.auto_timestamp ? Py_True : Py_False)))
      return false;
    return true;
  });
}

// Unlike a node declaration, empty `required_properties` and `property_types` are left out here. A
// connection with just its two endpoint types comes out as a dict of `source` and `target` alone.
Ref connection_declaration(const ConnectionSchemaDefinition& c) {
  return new_dict([&](PyObject* d) {
    if (!set_item(d, "source", new_str(c.source_type)) || !set_item(d, "target", new_str(c.target_type))) return false;
    if (c.cardinality && !set_item(d, "cardinality", new_str(*c.cardinality))) return false;
    if (c.auto_timestamp && !set_item(d, "auto_timestamp", Ref::borrow(*c.auto_timestamp ? Py_True : Py_False)))
      return false;
    if (!c.required_properties.empty() && !set_item(d, "required_properties", new_str_list(c.required_properties)))
      return false;
    if (!c.property_types.empty() && !set_item(d, "property_types", str_map(c.property_types))) return false;
    return true;
  });
}

PyObject* kg_has_schema(PyObject* self) {
  // `use` stays in scope to the end of the function, so the handle remains borrowed for the whole
  // read. A refused borrow returns before the graph is touched.
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  return PyBool_FromLong(declared_schema(*kg(self)->value.graph).has_value() ? 1 : 0);
}

PyObject* kg_schema_definition(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  // The callbacks below read the declarations through this reference, which is why the borrow and
  // the read guard have to stay in scope until the dict is finished.
  const std::optional<SchemaDefinition>& schema = declared_schema(*kg(self)->value.graph);
  // A graph without a schema answers None here, while `kg_validate_schema` treats the same state
  // as an error.
  if (!schema) Py_RETURN_NONE;
  return new_dict([&](PyObject* d) {
           // Both inner dicts are built before the outer one takes them, so `nodes` and
           // `connections` are both present in a finished result. A schema that declares node
           // types only gives an empty dict under `connections`.
           Ref nodes = new_dict([&](PyObject* m) {
             for (const auto& [type, decl] : schema->node_schemas)
               if (!set_item(m, type.c_str(), node_declaration(decl))) return false;
             return true;
           });
           Ref connections = new_dict([&](PyObject* m) {
             for (const auto& [type, decl] : schema->connection_schemas)
               if (!set_item(m, type.c_str(), connection_declaration(decl))) return false;
             return true;
           });
           return set_item(d, "nodes", nodes) && set_item(d, "connections", connections);
         })
      .release();
}

constexpr const char* kValidatePos[] = {"strict"};
constexpr ArgSpec kValidateSpec{"KnowledgeGraph", "validate_schema", kValidatePos, 0, 0, {}};

PyObject* kg_validate_schema(PyObject* self, const BoundArgs& args) {
  bool strict = false;
  // A missing argument and an explicit None both leave `strict` false. Conversion comes before the
  // borrow, so a bad argument returns without touching the handle.
  if (args.get_unless_none(0) != nullptr && !args.to_bool(0, strict)) return nullptr;
  Borrow use(kg(self)->borrow, Borrow::Mode::Shared);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Shared);
  // The records the lookups below read from a disk graph's maps live until it returns.
  const GraphReadGuard reading = begin_graph_read(*kg(self)->value.graph);
  const DirGraph& g = *kg(self)->value.graph;
  const std::optional<SchemaDefinition>& schema = declared_schema(g);
  // An empty list means that validation passed, so a missing schema has to be raised instead of
  // being answered with one.
  if (!schema) {
    PyErr_SetString(PyExc_RuntimeError, "No schema defined. Call define_schema() first.");
    return nullptr;
  }
  const std::vector<SchemaFinding> findings = validate_against_schema(g, *schema, strict);
  return new_list_of(findings,
                     [](const SchemaFinding& f) {
                       return new_dict([&](PyObject* d) {
                         if (!set_item(d, "error_type", new_str(f.error_type))) return false;
                         // The extra fields differ by kind of finding. Since `message` is written
                         // after them, it wins over a field of the same name, whereas a field
                         // called `error_type` would replace the entry set just before.
                         for (const auto& [key, value] : f.fields)
                           if (!set_item(d, key.c_str(), value_to_py(value))) return false;
                         return set_item(d, "message", new_str(f.message));
                       });
                     })
      .release();
}

// Although it only reports, this method asks `graph_mut` for write access, which copies a shared
// graph and builds deferred index work before the scan. That is why the borrow is exclusive.
// Nothing is appended to the log.
PyObject* kg_verify_unique_constraints(PyObject* self) {
  Borrow use(kg(self)->borrow, Borrow::Mode::Exclusive);
  if (!use.ok()) return Borrow::raise_refusal(Borrow::Mode::Exclusive);
  auto writable = graph_mut(kg(self)->value.graph);
  if (!writable.ok()) return raise_error(std::move(writable).error());
  // The guard is opened after `graph_mut` because that call may put a different graph object in
  // the handle, and the guard must cover the one being scanned.
  const GraphReadGuard writing = begin_graph_read(**writable);
  const std::vector<UniqueViolation> found = find_unique_violations(**writable);
  return new_list_of(found,
                     [](const UniqueViolation& v) {
                       return new_dict([&](PyObject* d) {
                         // The `&&` chain stops at the first entry that fails. `Ref::steal` takes
                         // over the new reference that `PyLong_FromUnsignedLongLong` returns.
                         return set_item(d, "constraint", new_str(v.constraint)) &&
                                set_item(d, "node_type", new_str(v.node_type)) &&
                                set_item(d, "properties", new_str_list(v.properties)) &&
                                set_item(d, "sample", new_list_of(v.sample, value_to_py)) &&
                                set_item(d, "duplicate_tuples",
                                         Ref::steal(PyLong_FromUnsignedLongLong(v.duplicate_tuples))) &&
                                set_item(d, "message", new_str(v.message));
                       });
                     })
      .release();
}

// The wrapper and the flags of an entry belong together: `receiver_entry` goes with METH_NOARGS,
// `vector_entry` with the fastcall flags. The text before `--` is what Python shows as the
// signature, so it has to be kept in step with the names in `kValidatePos`.
PyMethodDef kSchemaCheckMethods[] = {
    {"has_schema", as_pycfunction(&receiver_entry<&kg_has_schema>), METH_NOARGS,
     "has_schema($self)\n--\n\nCheck if a schema has been defined for this graph"},
    {"schema_definition", as_pycfunction(&receiver_entry<&kg_schema_definition>), METH_NOARGS,
     "schema_definition($self)\n--\n\nGet the current schema definition as a dictionary"},
    {"validate_schema", as_pycfunction(&vector_entry<kValidateSpec, &kg_validate_schema>),
     METH_FASTCALL | METH_KEYWORDS,
     "validate_schema($self, strict=None)\n--\n\nValidate the graph against the defined schema. With `strict` true, "
     "node and connection types that exist in the graph but are not defined in the schema are reported too "
     "(default false). Returns a list of validation error dictionaries, empty when validation passed; each has "
     "`error_type` (such as 'missing_required_field' or 'type_mismatch'), `message` and further fields by kind."},
    {"verify_unique_constraints", as_pycfunction(&receiver_entry<&kg_verify_unique_constraints>), METH_NOARGS,
     "verify_unique_constraints($self)\n--\n\nRe-scans stored data and reports every unique-constraint violation "
     "currently present: the on-demand counterpart of the rebuild that load() runs. Enforcement covers the Cypher "
     "write path and the bulk loaders but not the N-Triples loader or the embedding-carry path, so a graph filled "
     "through those can hold duplicates that a declared UNIQUE (or primary_key) constraint forbids; this call is "
     "the audit for that case. Returns one dict per violated constraint (not per duplicate node), empty when the "
     "data is clean, each with `constraint`, `node_type`, `properties`, `sample`, `duplicate_tuples` (distinct "
     "colliding value tuples; `sample` is one of them, positional against `properties`) and `message`."},
};

MethodBlock kSchemaCheckBlock{kKnowledgeGraphClass, kSchemaCheckMethods, {}, {}};
// Objects in one source file are initialised in the order they are defined, so the block has to
// stand above the registrar that receives it.
const BlockRegistrar kSchemaCheckRegistrar(kSchemaCheckBlock);

}  // namespace
}  // namespace tessel::py::schema_methods
