// VaultReport and ExportReport: immutable objects over the engine's report
// records. Every attribute read builds a fresh Python object, so changing a
// returned list or dict never changes the report.
#include "pyapi/mdv_reports.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "bridge/bridge.h"

namespace tessel::py {
namespace {

// The value stored inside the Python object. `strict` sits beside the engine's record rather than
// in it, because it affects only how the findings are judged, not what was found.
struct VaultReportValue {
  vault::VaultReport report;
  bool strict = false;  // whether warnings count against the verdict
};
using VaultReportInstance = Instance<VaultReportValue, false>;
using ExportReportInstance = Instance<vault::ExportReport, false>;

// These two return references into the Python object, so a result is good only while `self` is
// alive. The template arguments must match those given to `new_instance` and `dealloc_instance`
// for the same class, since they fix the memory layout being read.
const VaultReportValue& vault_of(PyObject* self) { return instance_of<VaultReportValue, false>(self)->value; }
const vault::ExportReport& export_of(PyObject* self) { return instance_of<vault::ExportReport, false>(self)->value; }

// A std::map iterates in key order, so the resulting dict lists labels or edge types sorted by
// name, the same on every read. The fill stops at the first entry that cannot be stored.
Ref counts_dict(const std::map<std::string, std::uint64_t>& counts) {
  return new_dict([&](PyObject* d) {
    for (const auto& [key, count] : counts)
      if (!set_item(d, key.c_str(), new_u64(count))) return false;
    return true;
  });
}

using CountEntry = std::pair<const char*, std::uint64_t>;

// Adds the entries in the order written, which becomes the key order a Python caller sees. It
// returns false at the first failure, so the caller can give up on the whole dict.
bool set_counts(PyObject* d, std::initializer_list<CountEntry> counts) {
  for (const auto& [k, v] : counts)
    if (!set_item(d, k, new_u64(v))) return false;
  return true;
}

// PyBool_FromLong returns a new reference, which is what a getter has to hand back, so no Ref is
// needed around it.
PyObject* py_bool(bool v) { return PyBool_FromLong(v ? 1 : 0); }

// ---- VaultReport ----

bool vault_ok(const VaultReportValue& v) {
  // Errors fail the vault whatever `strict` says; warnings fail it only under `strict`. With 0
  // errors and 2 warnings the result is true when `strict` is false and false when it is true.
  return v.report.errors.empty() && !(v.strict && !v.report.warnings.empty());
}

PyObject* vault_errors(PyObject* self) { return new_str_list(vault_of(self).report.errors).release(); }
PyObject* vault_warnings(PyObject* self) { return new_str_list(vault_of(self).report.warnings).release(); }
PyObject* vault_ok_getter(PyObject* self) { return py_bool(vault_ok(vault_of(self))); }

// Builds the whole dict anew, nested dicts and tuple list included. The `||` and `return false`
// chains leave at the first failed entry, so a half-filled dict is not treated as complete.
PyObject* vault_counts(PyObject* self) {
  const vault::VaultReport& r = vault_of(self).report;
  return new_dict([&](PyObject* d) {
           // The fill is split in three because Python dicts keep insertion order: two plain
           // counts, then the two nested dicts, then the remaining counts. Merging the
           // `set_counts` calls would move keys in the printed result.
           if (!set_counts(d, {{"files_scanned", r.files_scanned}, {"concepts", r.concepts}})) return false;
           if (!set_item(d, "nodes_by_label", counts_dict(r.nodes_by_label)) ||
               !set_item(d, "edges_by_type", counts_dict(r.edges_by_type)))
             return false;
           if (!set_counts(d, {{"dangling", r.dangling},
                               {"folder_notes", r.folder_notes},
                               {"missing_attachments", r.missing_attachments},
                               {"ambiguous_attachments", r.ambiguous_attachments},
                               {"indexes_declared", r.indexes_declared},
                               {"text_indexes_built", r.text_indexes_built},
                               {"skills_imported", r.skills_imported},
                               {"recipes_imported", r.recipes_imported},
                               {"forced_splits", r.forced_splits}}))
             return false;
           // `embed_targets` becomes a list of (type, property) tuples, in the order the report
           // holds them.
           return set_item(d, "embed_targets", new_list_of(r.embed_targets, [](const auto& pair) {
                             const Ref type = new_str(pair.first);
                             const Ref property = new_str(pair.second);
                             // PyTuple_Pack must not be given a null item, so both strings are
                             // checked first. An empty Ref passes the failure on to the list
                             // builder.
                             if (!type || !property) return Ref{};
                             // PyTuple_Pack takes its own references to the two strings, so the
                             // local Refs can drop theirs on return, while `steal` takes over the
                             // one reference to the new tuple.
                             return Ref::steal(PyTuple_Pack(2, type.get(), property.get()));
                           }));
         })
      .release();
}

// The renderer is given only the engine's report, not `strict`, so the text is the same for a
// strict and a non-strict check of one vault. The verdict under `strict` shows in `ok` and in the
// repr.
PyObject* vault_str(PyObject* self) { return new_str(vault::render_vault_report(vault_of(self).report)).release(); }

// Uses the same `vault_ok` as the `ok` attribute, so the two cannot disagree. One warning under
// `strict` gives "<VaultReport ok=False errors=0 warnings=1>".
PyObject* vault_repr(PyObject* self) {
  const VaultReportValue& v = vault_of(self);
  return new_str(std::string("<VaultReport ok=") + (vault_ok(v) ? "True" : "False") + " errors=" +
                 std::to_string(v.report.errors.size()) + " warnings=" + std::to_string(v.report.warnings.size()) + ">")
      .release();
}

// The null after each getter is the setter slot, which makes the attribute read-only from Python.
// The getters are template arguments of `getter_entry`, so each must be a function known at
// compile time.
PyGetSetDef kVaultReportGetters[] = {
    {"errors", &getter_entry<&vault_errors>, nullptr,
     "Findings that make the vault fail the spec, in the order the build found them.", nullptr},
    {"warnings", &getter_entry<&vault_warnings>, nullptr,
     "Findings that are legitimate in a real vault but worth seeing.", nullptr},
    {"counts", &getter_entry<&vault_counts>, nullptr, "What the build counted, as a dict.", nullptr},
    {"ok", &getter_entry<&vault_ok_getter>, nullptr,
     "Whether the vault passed \u2014 no errors, and no warnings under `strict`.", nullptr},
};

PyType_Slot kVaultReportSlots[] = {
    {Py_tp_str, reinterpret_cast<void*>(&receiver_entry<&vault_str>)},
    {Py_tp_repr, reinterpret_cast<void*>(&receiver_entry<&vault_repr>)},
};

// ---- ExportReport ----

template <std::uint64_t vault::ExportReport::*Field>
PyObject* export_count(PyObject* self) {
  // The field is chosen by a pointer to member in the template argument, so each count gets its
  // own function without a hand-written getter. A new std::uint64_t count needs only another row
  // in the table below.
  return new_u64(export_of(self).*Field).release();
}

PyObject* export_refusals(PyObject* self) { return new_str_list(export_of(self).refusals).release(); }
PyObject* export_warnings(PyObject* self) { return new_str_list(export_of(self).warnings).release(); }
// Only refusals decide this. A report with `files_refused` 0 is ok even if it has 3 warnings or
// unresolved attachments, so callers who care about those must read them separately.
PyObject* export_ok(PyObject* self) { return py_bool(export_of(self).files_refused == 0); }

PyObject* export_str(PyObject* self) { return new_str(vault::render_export_report(export_of(self))).release(); }

// Shows the four file counts only, for example "<ExportReport written=3 unchanged=10 deleted=1
// refused=0>"; warnings and attachment counts are left to the attributes.
PyObject* export_repr(PyObject* self) {
  const vault::ExportReport& r = export_of(self);
  return new_str("<ExportReport written=" + std::to_string(r.files_written) +
                 " unchanged=" + std::to_string(r.files_unchanged) + " deleted=" + std::to_string(r.files_deleted) +
                 " refused=" + std::to_string(r.files_refused) + ">")
      .release();
}

using vault::ExportReport;
PyGetSetDef kExportReportGetters[] = {
    {"files_written", &getter_entry<&export_count<&ExportReport::files_written>>, nullptr, "Files created or replaced.",
     nullptr},
    {"files_unchanged", &getter_entry<&export_count<&ExportReport::files_unchanged>>, nullptr,
     "Files already byte-identical to what the export would write, so left alone.", nullptr},
    {"files_deleted", &getter_entry<&export_count<&ExportReport::files_deleted>>, nullptr,
     "Manifest-owned files whose node is gone from the graph, removed.", nullptr},
    {"files_refused", &getter_entry<&export_count<&ExportReport::files_refused>>, nullptr,
     "Writes and deletions declined for safety.", nullptr},
    {"refusals", &getter_entry<&export_refusals>, nullptr, "One line per refusal, in path order.", nullptr},
    {"edge_properties_dropped", &getter_entry<&export_count<&ExportReport::edge_properties_dropped>>, nullptr,
     "Edge properties dropped \u2014 frontmatter lists carry targets, not properties.", nullptr},
    {"attachments_copied", &getter_entry<&export_count<&ExportReport::attachments_copied>>, nullptr,
     "Attachment files copied in from the source root.", nullptr},
    {"attachments_unresolved", &getter_entry<&export_count<&ExportReport::attachments_unresolved>>, nullptr,
     "Attachment nodes whose bytes could not be copied.", nullptr},
    {"skills_written", &getter_entry<&export_count<&ExportReport::skills_written>>, nullptr,
     "Skill files written under `.tessel/skills/`.", nullptr},
    {"recipes_written", &getter_entry<&export_count<&ExportReport::recipes_written>>, nullptr,
     "Recipe files written under `.tessel/recipes/`.", nullptr},
    {"warnings", &getter_entry<&export_warnings>, nullptr,
     "One line per declared edge table the export could not write as asked.", nullptr},
    {"ok", &getter_entry<&export_ok>, nullptr, "Whether the export wrote everything it wanted to \u2014 no refusals.",
     nullptr},
};

PyType_Slot kExportReportSlots[] = {
    {Py_tp_str, reinterpret_cast<void*>(&receiver_entry<&export_str>)},
    {Py_tp_repr, reinterpret_cast<void*>(&receiver_entry<&export_repr>)},
};

}  // namespace

// `constinit` has the definition ready before dynamic initialisers run, so the registrar further
// down can refer to it. The instance size and the deallocator must name the same value type as
// `new_vault_report`, or memory would be laid out one way and released another.
constinit ClassDef kVaultReportClass{
    "tessel.mdv.VaultReport",
    "What a build or check saw: counts, errors, warnings, and the one verdict.\n\nThe report is frozen because it "
    "describes a build that already happened; `strict` is carried alongside because it decides `ok`.",
    sizeof(VaultReportInstance),
    &dealloc_instance<VaultReportValue, false>,
    nullptr,
    cell_of(ClassSlot::VaultReport),
};

constinit ClassDef kExportReportClass{
    "tessel.mdv.ExportReport",
    "What an export wrote, left alone, deleted and refused (VAULT.md \u00a710).\n\nFrozen for the same reason "
    "as VaultReport: it describes an export that already happened.",
    sizeof(ExportReportInstance),
    &dealloc_instance<vault::ExportReport, false>,
    nullptr,
    cell_of(ClassSlot::ExportReport),
};

namespace {
// The block is defined before its registrar because objects in one source file are initialised in
// order of definition, and the registrar is handed the block.
MethodBlock kVaultReportBlock{kVaultReportClass, {}, kVaultReportGetters, kVaultReportSlots};
const BlockRegistrar kVaultReportRegistrar(kVaultReportBlock);
MethodBlock kExportReportBlock{kExportReportClass, {}, kExportReportGetters, kExportReportSlots};
const BlockRegistrar kExportReportRegistrar(kExportReportBlock);
}  // namespace

// Takes the report by value and moves it into the object, so a caller that moves its report in
// avoids copying the maps and lists. `strict` is fixed from here on, as no setter exposes it.
Ref new_vault_report(vault::VaultReport report, bool strict) {
  return new_instance<VaultReportValue, false>(kVaultReportClass, VaultReportValue{std::move(report), strict});
}

Ref new_export_report(vault::ExportReport report) {
  return new_instance<vault::ExportReport, false>(kExportReportClass, std::move(report));
}

}  // namespace tessel::py
