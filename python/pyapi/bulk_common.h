// What the DataFrame loaders of KnowledgeGraph share: the write unit (run
// with the interpreter lock released, provenance set for its length, rolled
// back whole when it fails), the report dicts and their warnings, and the
// argument readers for column types, conventions and labels.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/ref.h"
#include "datatypes/frame_reader.h"
#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/dir_graph/spatial_config.h"
#include "graph/mutation/bulk_connection_write.h"
#include "graph/mutation/bulk_node_write.h"
#include "module/python.h"
#include "pyapi/knowledge_graph.h"

namespace tessel::py {

// The keyword-only provenance arguments of the spec-list loads.
inline constexpr KeywordParam kProvenanceKeywords[] = {{"git_sha", false}, {"modified_by", false}};

// `data` when it is a pandas DataFrame; else TypeError and nullptr.
PyObject* require_dataframe(PyObject* data);

// The arguments of a spec-list load: the list (TypeError naming it
// otherwise) and the provenance keywords. False with the error set.
struct SpecListArgs {
  PyObject* list = nullptr;
  std::optional<std::string> git_sha, modified_by;
};
bool read_spec_list_args(const BoundArgs& args, const char* what, SpecListArgs& out);

// A spec dict's str value; KeyError "Missing '<key>' in <noun> spec" or a
// TypeError. False with the error set.
bool spec_text(PyObject* spec, const char* noun, const char* key, std::string& out);
// {name: count} in order (a later equal name replaces the earlier count),
// after the warnings are issued as UserWarnings; nullptr with the error set.
PyObject* counts_dict_with_warnings(const std::vector<std::pair<std::string, std::uint64_t>>& counts,
                                    const std::vector<std::string>& warnings);

// Runs `write` on the handle's graph as one unit: the interpreter lock is
// released, the graph's provenance holds git_sha and modified_by for the
// call's length, and a failure (a failed allocation too) puts the graph back
// as it was. On success the selection is reset and the changes are
// published to the log of a durable graph. The engine's writers take a
// disk-mode graph's mutation lease themselves, once their own checks passed.
// False with the error set.
// REQUIRES: the interpreter lock and the handle's exclusive use are held.
bool run_bulk_write(KgHandle& h, const std::optional<std::string>& git_sha,
                    const std::optional<std::string>& modified_by, const std::function<Result<void>(DirGraph&)>& write);

// The column_types dict as (column, word) pairs; TypeError unless every key
// and word is a str. None with the error set.
std::optional<std::vector<std::pair<std::string, std::string>>> read_column_types(PyObject* dict);

// What the column type words declare beyond plain types: the validity
// bounds (each column read as a date), the embedding columns and, with
// `spatial_and_embedding`, the spatial roles (columns read as floats, or
// text for a geometry or shape) with the node type's spatial configuration
// they make. Refuses incomplete or malformed role words with ValueError.
struct ColumnTypeRouting {
  std::vector<std::pair<std::string, std::string>> hints;       // what the frame reader takes
  std::optional<std::pair<std::string, std::string>> validity;  // (from column, to column)
  std::vector<std::string> embedding_columns;
  std::optional<SpatialConfig> spatial;
};
std::optional<ColumnTypeRouting> route_column_types(const std::vector<std::pair<std::string, std::string>>& pairs,
                                                    bool spatial_and_embedding);

// Parses convention ("closed", "half_open") and empty_when ("to_before_from")
// and refuses either without a validity interval. False with the error set.
bool check_validity_words(PyObject* convention, PyObject* empty_when, bool has_validity);

// An optional str argument (None: absent). False with the error set.
bool optional_str(const BoundArgs& args, std::size_t slot, std::optional<std::string>& out);
// An optional list of str (None: absent). False with the error set.
bool optional_str_list(const BoundArgs& args, std::size_t slot, std::optional<std::vector<std::string>>& out);

// The report dicts with their keys in order (a relationship report kept in
// the history leaves out the updated and stub counts).
Ref node_report_dict(const mutation::NodeAddReport& report);
Ref connection_report_dict(const mutation::ConnectionAddReport& report, bool history_form);
Ref history_entry_dict(const ReportHistory::Entry& entry);

// The warnings of a finished load, as UserWarnings: a node load's own
// warnings, then its skip warning (under "warn"); a relationship load's skip
// warning first, then the warnings its writer collected. False with the
// error set when a warnings filter made one an error.
bool warn_node_report(const mutation::NodeAddReport& report, OnInvalid on_invalid);
bool warn_connection_report(const mutation::ConnectionAddReport& report, std::string_view connection_type,
                            OnInvalid on_invalid);

// The report's warning messages, in order.
std::vector<std::string> warning_messages(const std::vector<mutation::WarningRecord>& records);

}  // namespace tessel::py
