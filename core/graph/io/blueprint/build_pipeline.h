// Building a graph from a blueprint: the entry below the Python function,
// the strict wrapper (strict groups, the valid-time default, the per-thread
// duplicate-id collector, strict mode) and the pipeline that runs the
// phases in their fixed order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/dir_graph/dir_graph.h"
#include "graph/io/blueprint/blueprint_spec.h"
#include "graph/io/blueprint/build_report.h"
#include "graph/io/blueprint/input_source.h"
#include "graph/mutation/column_frame.h"

namespace tessel::blueprint {

// The caller's frames by input name.
using FramesMap = std::map<std::string, mutation::ColumnFrame>;

struct BlueprintBuildResult {
  BuildReport report;
  std::optional<std::string> output_path;
};

// "Blueprint file not found: {path}: {why}" or the parse failure.
MessageOr<Blueprint> read_blueprint_file(const std::string& path);
// The directory part of a blueprint path ("" without one).
std::string blueprint_directory(const std::string& path);

// Column -> blueprint type code, for every column whose type a declaration
// of the blueprint fixes for the input; or a conflict between two of them.
MessageOr<OrderedMap<std::uint8_t>> frame_type_hints(const Blueprint& blueprint, const std::string& input);

// Where the built graph is to be saved: `output_file` in `output_path` (as
// written, not joined to the base) or else in the base directory; an
// absolute `output_file` as it stands. None without an `output_file`.
std::optional<std::string> blueprint_output_path(const Settings& settings, const std::string& base_dir);

// Declares the input a node spec's `csv` text names: the text itself when it
// begins with "/", else joined to the base directory. The first input of a
// name stays (a `files` entry or an earlier spec's `csv`).
void register_csv_input(const std::string& base_dir, const std::string& csv, InputRegistry& inputs);

// A failure of the `settings.manifest` file: "settings.manifest: {message}".
std::string manifest_setting_error(std::string message);

MessageOr<BlueprintBuildResult> run_blueprint_build(DirGraph& g, Blueprint blueprint, const std::string& base_dir,
                                                    FramesMap frames);

// ---- declaration checks (used by the pipeline) ----

// The nearest accepted name (optimal string alignment on lower-cased names,
// at most max(1, n/3) edits), first in list order on ties.
std::optional<std::string> nearest_name(std::string_view name, const std::vector<std::string>& accepted);
void unknown_key_messages(std::vector<std::string>& out, std::string_view context, const ExtraMap& extra,
                          const std::vector<std::string>& accepted, const std::vector<std::string>& pass);
void collect_unknown_spec_keys(std::vector<std::string>& out, const NodeSpec& spec, const std::string& type);
void collect_unknown_type_words(std::vector<std::string>& out, const NodeSpec& spec, const std::string& type);
MessageOr<void> check_input_references(const Blueprint& blueprint, const std::string& type, const NodeSpec& spec);
MessageOr<void> check_temporal_declarations(std::vector<Advisory>& out, const NodeSpec& spec, const std::string& type);
void valid_time_node_types(std::vector<std::string>& out, const NodeSpec& spec, const std::string& type);
// The canonical path of `path` (relative to `base`), refused unless it lies
// inside the canonical `root`.
MessageOr<std::string> contained_path(const std::string& root, const std::string& base, const std::string& path,
                                      std::string_view context);

}  // namespace tessel::blueprint
