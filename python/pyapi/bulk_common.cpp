/*
 * Runs bulk writes on a graph so that each is kept whole or rolled back, and converts their Python
 * arguments and reports. A caller first reads and checks arguments with the readers here, then
 * passes its write as a callback to run_bulk_write, which releases the interpreter lock, snapshots
 * the graph, and commits or rolls back. Afterwards the report becomes a dict and, where asked for,
 * warnings. The readers and converters need the lock held; on failure they leave a Python error
 * set and return false, null or an empty result.
 */
#include "pyapi/bulk_common.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <new>

#include "datatypes/text_util.h"
#include "errors/error_py.h"
#include "errors/warnings.h"
#include "graph/cdc/cdc_log.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/statement_snapshot.h"
#include "graph/dir_graph/write_provenance.h"
#include "graph/mutation/column_type_words.h"
#include "pyapi/durable_state.h"

namespace tessel::py {

namespace {

// Lowers byte by byte, for comparing type words; the cast to unsigned char is needed because
// std::tolower is undefined for negative values.
std::string lower_word(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Runs write between a snapshot and its commit. A returned error or std::bad_alloc leads to a
// rollback and a returned error; any other exception is rolled back and thrown on.
Result<void> write_as_unit(DirGraph& g, const std::optional<std::string>& git_sha,
                           const std::optional<std::string>& modified_by,
                           const std::function<Result<void>(DirGraph&)>& write) {
  // Must be taken before the provenance slots and the write touch the graph, since rollback
  // returns to this point.
  StatementSnapshot snapshot = begin_statement_snapshot(g);
  Result<void> outcome = [&]() -> Result<void> {
    try {
      // Lives only inside this try block, so the slots are gone before the outcome is examined and
      // the snapshot is rolled back or committed.
      ProvenanceSlots provenance(g, git_sha, modified_by);
      return write(g);
    } catch (const std::bad_alloc&) {
      return GraphError::out_of_memory("a bulk load ran out of memory; nothing of it was kept");
    } catch (...) {
      (void)rollback_statement_snapshot(std::move(snapshot), g);
      throw;
    }
  }();
  if (!outcome.ok()) {
    // Rollback can itself fail. Its error then replaces that of the write, because the graph may
    // no longer be as it was before the load.
    try {
      TESSEL_TRY(rollback_statement_snapshot(std::move(snapshot), g));
    } catch (const std::bad_alloc&) {
      return GraphError::internal("rolling a bulk load back ran out of memory; the graph may keep part of it",
                                  TESSEL_HERE);
    }
    return outcome;
  }
  // Reached only on success. The snapshot is moved in here, and on the other paths into the
  // rollback, so it is used up exactly once.
  cdc::commit_with_capture(std::move(snapshot), g, /*rewrites_are_updates=*/true);
  return {};
}

// Leaves the "errors" key out when there are none, so readers of the dict must not expect it;
// "has_errors" is there either way.
bool set_errors(PyObject* dict, const std::vector<std::string>& errors) {
  if (errors.empty()) return true;
  return set_item(dict, "errors", new_str_list(errors));
}

// Starts with a space so that it can follow a full stop directly: errors a and b give " a; b", and
// no errors give an empty string.
std::string error_suffix(const std::vector<std::string>& errors) {
  if (errors.empty()) return {};
  std::string out = " ";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i != 0) out += "; ";
    out += errors[i];
  }
  return out;
}

int warn_one(const std::string& text) { return emit_user_warnings(std::span<const std::string>(&text, 1)); }

}  // namespace

// The callback runs without the interpreter lock, so it must not touch Python objects. On false a
// Python error is set.
bool run_bulk_write(KgHandle& h, const std::optional<std::string>& git_sha,
                    const std::optional<std::string>& modified_by,
                    const std::function<Result<void>(DirGraph&)>& write) {
  // Holds the outcome across the unlocked scope, because raise_error needs the lock back before it
  // can set the Python error.
  std::optional<Result<void>> outcome;
  {
    ReleasedLock unlocked;
    try {
      // The wrapping lambda gives TESSEL_TRY a Result to return into, so a refusal by graph_mut
      // becomes the outcome instead of leaving run_bulk_write.
      outcome.emplace([&]() -> Result<void> {
        DirGraph* g = TESSEL_TRY(graph_mut(h.graph));
        // The guard is named so that it lasts through the whole write; an unnamed temporary would
        // end at once.
        const GraphReadGuard writing = begin_graph_read(*g);
        return write_as_unit(*g, git_sha, modified_by, write);
      }());
    } catch (const std::bad_alloc&) {
      outcome.emplace(GraphError::out_of_memory("a bulk load ran out of memory; nothing of it was kept"));
    }
  }
  if (!outcome->ok()) {
    raise_error(std::move(*outcome).error());
    return false;
  }
  // Done only after a successful write, so a failed load leaves the handle's selection as it was.
  h.selection.reset();
  // Comes after the commit. A false return from here therefore does not mean that the write was
  // rolled back.
  return publish_write_to_wal(h);
}

// Returns the pairs in the dict's own order. An empty dict gives an empty list, which differs from
// nullopt, the sign of an error.
std::optional<std::vector<std::pair<std::string, std::string>>> read_column_types(PyObject* dict) {
  if (!PyDict_Check(dict)) {
    PyErr_SetString(PyExc_TypeError, fmt::format("column_types must be a dict, got {}", type_name_of(dict)).c_str());
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> out;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) {
      PyErr_SetString(PyExc_TypeError, "column_types keys and values must be str");
      return std::nullopt;
    }
    Py_ssize_t kn = 0, vn = 0;
    const char* k = PyUnicode_AsUTF8AndSize(key, &kn);
    // The value is encoded only when the key was, so one null check on v covers a failure of
    // either.
    const char* v = k ? PyUnicode_AsUTF8AndSize(value, &vn) : nullptr;
    if (v == nullptr) return std::nullopt;
    out.emplace_back(std::string(k, kn), std::string(v, vn));
  }
  return out;
}

// Each step takes out the pairs it understands and hands the rest on: embeddings first, then
// spatial words, then validity words. What remains becomes the hints. With spatial_and_embedding
// false, the first two steps are skipped and their words reach the validity parser like other
// pairs.
std::optional<ColumnTypeRouting> route_column_types(const std::vector<std::pair<std::string, std::string>>& pairs,
                                                    bool spatial_and_embedding) {
  ColumnTypeRouting out;
  mutation::ColumnTypePairs rest;
  for (const auto& [column, word] : pairs) {
    // The match ignores case, so {"vec": "Embedding"} puts vec in embedding_columns and leaves no
    // hint for it.
    if (spatial_and_embedding && lower_word(word) == "embedding") {
      out.embedding_columns.push_back(column);
    } else {
      rest.emplace_back(column, word);
    }
  }
  if (spatial_and_embedding) {
    auto spatial = mutation::parse_spatial_column_types(rest);
    if (!spatial.ok()) {
      raise_value_error(spatial.message());
      return std::nullopt;
    }
    // Only the pairs left over by the spatial parser go on; a column it took must not reach the
    // validity parser as well.
    rest = std::move(spatial->pairs);
    out.spatial = std::move(spatial->config);
  }
  auto validity = mutation::parse_validity_column_types(rest);
  if (!validity.ok()) {
    raise_value_error(validity.message());
    return std::nullopt;
  }
  out.hints = std::move(validity->pairs);
  out.validity = std::move(validity->columns);
  return out;
}

// Checks the words only and stores nothing. The convention is checked in full before empty_when,
// so with both wrong the caller hears about the convention.
bool check_validity_words(PyObject* convention, PyObject* empty_when, bool has_validity) {
  auto word_of = [](PyObject* o, const char* name, std::optional<std::string>& out) {
    if (o == nullptr || o == Py_None) return true;
    if (!PyUnicode_Check(o)) {
      PyErr_SetString(PyExc_TypeError, fmt::format("{} must be a str or None", name).c_str());
      return false;
    }
    Py_ssize_t n = 0;
    const char* t = PyUnicode_AsUTF8AndSize(o, &n);
    if (t == nullptr) return false;
    out.emplace(t, n);
    return true;
  };
  std::optional<std::string> conv, empty;
  if (!word_of(convention, "convention", conv)) return false;
  // The comparison is exact, so "Closed" is refused.
  if (conv && *conv != "closed" && *conv != "half_open") {
    raise_error(GraphError::argument(fmt::format("convention must be 'closed' or 'half_open', got '{}'", *conv)));
    return false;
  }
  if (!word_of(empty_when, "empty_when", empty)) return false;
  if (empty && *empty != "to_before_from") {
    raise_error(GraphError::argument(fmt::format("empty_when must be 'to_before_from', got '{}'", *empty)));
    return false;
  }
  // Even the valid value "closed" is refused when no validity columns are declared, so that a
  // setting without effect does not pass silently.
  if ((conv || empty) && !has_validity) {
    PyErr_SetString(PyExc_ValueError,
                    "convention and empty_when apply to the validity interval that validFrom/validTo column_types "
                    "declare, and this call's column_types name none.");
    return false;
  }
  return true;
}

// Both a missing argument and None leave out untouched and count as success; the caller tells them
// from text by the empty optional.
bool optional_str(const BoundArgs& args, std::size_t slot, std::optional<std::string>& out) {
  if (args.get_unless_none(slot) == nullptr) return true;
  std::string text;
  if (!args.to_string(slot, text)) return false;
  out = std::move(text);
  return true;
}

bool optional_str_list(const BoundArgs& args, std::size_t slot, std::optional<std::vector<std::string>>& out) {
  PyObject* o = args.get_unless_none(slot);
  if (o == nullptr) return true;
  // The slot's own parameter name is passed along for use in the list reader's error.
  auto list = read_str_list(o, args.spec().slot_name(slot));
  if (!list) return false;
  out = std::move(*list);
  return true;
}

std::vector<std::string> warning_messages(const std::vector<mutation::WarningRecord>& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(r.message);
  return out;
}

Ref node_report_dict(const mutation::NodeAddReport& r) {
  // Skipped rows count as errors even when no error text was recorded, so has_errors can be true
  // with no "errors" key.
  const bool has_errors = !r.errors.empty() || r.nodes_skipped > 0;
  return new_dict([&](PyObject* d) {
    return set_item(d, "operation", new_str(r.operation)) &&
           set_item(d, "timestamp", new_str(mutation::report_timestamp_text(r.timestamp))) &&
           set_item(d, "nodes_created", new_u64(r.nodes_created)) &&
           set_item(d, "nodes_updated", new_u64(r.nodes_updated)) &&
           set_item(d, "nodes_skipped", new_u64(r.nodes_skipped)) &&
           set_item(d, "processing_time_ms", Ref::steal(PyFloat_FromDouble(r.processing_time_ms))) &&
           set_errors(d, r.errors) && set_item(d, "has_errors", Ref::steal(PyBool_FromLong(has_errors ? 1 : 0)));
  });
}

// With history_form set, connections_updated and stubs_vivified are left out; the && chain stops
// at the first entry that cannot be set.
Ref connection_report_dict(const mutation::ConnectionAddReport& r, bool history_form) {
  const bool has_errors = !r.errors.empty() || r.connections_skipped > 0;
  return new_dict([&](PyObject* d) {
    return set_item(d, "operation", new_str(r.operation)) &&
           set_item(d, "timestamp", new_str(mutation::report_timestamp_text(r.timestamp))) &&
           set_item(d, "connections_created", new_u64(r.connections_created)) &&
           (history_form || set_item(d, "connections_updated", new_u64(r.connections_updated))) &&
           set_item(d, "connections_skipped", new_u64(r.connections_skipped)) &&
           (history_form || set_item(d, "stubs_vivified", new_u64(r.stubs_vivified))) &&
           set_item(d, "property_fields_tracked", new_u64(r.property_fields_tracked)) &&
           set_item(d, "processing_time_ms", Ref::steal(PyFloat_FromDouble(r.processing_time_ms))) &&
           set_errors(d, r.errors) && set_item(d, "has_errors", Ref::steal(PyBool_FromLong(has_errors ? 1 : 0)));
  });
}

// The report's own warnings are issued whatever on_invalid says; only the line about skipped rows
// or errors depends on OnInvalid::Warn. False means that a warning was raised as an exception.
bool warn_node_report(const mutation::NodeAddReport& r, OnInvalid on_invalid) {
  if (emit_user_warnings(warning_messages(r.warnings)) < 0) return false;
  const bool has_errors = !r.errors.empty() || r.nodes_skipped > 0;
  if (!has_errors || on_invalid != OnInvalid::Warn) return true;
  const std::string text =
      r.nodes_skipped > 0 ? fmt::format("add_nodes: {} of {} rows skipped.{}", r.nodes_skipped,
                                        r.nodes_created + r.nodes_updated + r.nodes_skipped, error_suffix(r.errors))
                          : fmt::format("add_nodes: completed with errors.{}", error_suffix(r.errors));
  return warn_one(text) == 0;
}

// Issues the skipped-rows line before the report's own warnings, the reverse of warn_node_report;
// if that line raises, the others are not issued.
bool warn_connection_report(const mutation::ConnectionAddReport& r, std::string_view connection_type,
                            OnInvalid on_invalid) {
  const bool has_errors = !r.errors.empty() || r.connections_skipped > 0;
  if (has_errors && on_invalid == OnInvalid::Warn) {
    const std::uint64_t total = r.connections_created + r.connections_updated + r.connections_skipped;
    const std::string text =
        r.connections_skipped > 0
            ? fmt::format("add_relationships('{}'): {} of {} rows skipped.{}", connection_type, r.connections_skipped,
                          total, error_suffix(r.errors))
            : fmt::format("add_relationships('{}'): completed with errors.{}", connection_type, error_suffix(r.errors));
    if (warn_one(text) < 0) return false;
  }
  return emit_user_warnings(warning_messages(r.warnings)) == 0;
}

// Picks the dict form by the type of report the entry holds; connection reports use the shorter
// history form.
Ref history_entry_dict(const ReportHistory::Entry& entry) {
  return std::visit(Overloaded{
                        [](const mutation::NodeAddReport& r) { return node_report_dict(r); },
                        [](const mutation::ConnectionAddReport& r) { return connection_report_dict(r, true); },
                    },
                    entry);
}

// Tests for the two attributes columns and reset_index rather than the pandas type, so pandas need
// not be imported here. Returns the same pointer without a new reference, so the caller must not
// release it.
PyObject* require_dataframe(PyObject* data) {
  Ref columns = Ref::steal(PyObject_GetAttrString(data, "columns"));
  Ref reset = columns ? Ref::steal(PyObject_GetAttrString(data, "reset_index")) : Ref();
  if (!reset) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError,
                    fmt::format("data must be a pandas DataFrame, got {}", type_name_of(data)).c_str());
    return nullptr;
  }
  return data;
}

// Expects the list in slot 0, git_sha in slot 1 and modified_by in slot 2, so a method using it
// must declare its parameters in that order. The items of the list are not checked here.
bool read_spec_list_args(const BoundArgs& args, const char* what, SpecListArgs& out) {
  if (!optional_str(args, 1, out.git_sha) || !optional_str(args, 2, out.modified_by)) return false;
  out.list = args.get(0);
  if (!PyList_Check(out.list)) {
    PyErr_SetString(PyExc_TypeError, fmt::format("{} must be a list, got {}", what, type_name_of(out.list)).c_str());
    return false;
  }
  return true;
}

bool spec_text(PyObject* spec, const char* noun, const char* key, std::string& out) {
  // The reference is borrowed from spec, so the text is copied into out before returning.
  PyObject* v = PyDict_GetItemString(spec, key);
  if (v == nullptr) {
    PyErr_SetString(PyExc_KeyError, fmt::format("Missing '{}' in {} spec", key, noun).c_str());
    return false;
  }
  if (!PyUnicode_Check(v)) {
    PyErr_SetString(PyExc_TypeError, fmt::format("'{}' in {} spec must be a str", key, noun).c_str());
    return false;
  }
  Py_ssize_t n = 0;
  const char* t = PyUnicode_AsUTF8AndSize(v, &n);
  if (t == nullptr) return false;
  out.assign(t, n);
  return true;
}

// Builds the dict before issuing the warnings; if one is raised as an exception, the finished dict
// is released and null returned. A name that occurs twice keeps its last count.
PyObject* counts_dict_with_warnings(const std::vector<std::pair<std::string, std::uint64_t>>& counts,
                                    const std::vector<std::string>& warnings) {
  Ref result = new_dict([&](PyObject* d) {
    for (const auto& [name, n] : counts)
      if (!set_item(d, name.c_str(), new_u64(n))) return false;
    return true;
  });
  if (!result || emit_user_warnings(warnings) < 0) return nullptr;
  return result.release();
}

}  // namespace tessel::py
