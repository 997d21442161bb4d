// The computed tables of a blueprint: the checks over its `compute`
// operations, the output names in the "computed" directory under the input
// root, and the operations themselves (derive, filter, chain, aggregate,
// calendar with its links). Each operation reads the CSV input of a node
// type, writes its tables into "computed" and changes the blueprint so that
// the later phases load them like declared inputs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/message_or.h"
#include "graph/io/blueprint/blueprint_spec.h"
#include "graph/io/blueprint/compute_expr.h"

namespace tessel::blueprint {

// Every operation checked in array order; the first failure as
// "blueprint compute[i]: <message>".
MessageOr<void> check_compute_ops(const Blueprint& blueprint);

// Creates the computed directory under `root`, names every output and runs
// the operations in order ("compute[i] (op): <message>" on a failure). The
// blueprint's compute list is emptied.
MessageOr<void> run_computed_tables(Blueprint& blueprint, const std::string& root, const std::string& base,
                                    const std::optional<std::string>& output_path);

namespace compute {

enum class OutputKind : std::uint8_t {
  Derived,
  Filtered,
  Aggregated,
  Chained,
  CalendarTable,
  CalendarNext,
  CalendarHierarchy,
  CalendarLinkTable
};

struct OutputKey {
  OutputKind kind = OutputKind::Derived;
  std::vector<std::string> names;
  auto operator<=>(const OutputKey&) const = default;
};

struct ComputePaths {
  std::map<OutputKey, std::string> paths;  // relative to the input root
  // Level type -> (key column, keys written so far).
  std::map<std::string, std::pair<std::string, std::set<std::string>>> hierarchy;
};

// Each character that is not an ASCII letter or digit becomes "_".
std::string sanitise_file_name(std::string_view name);
std::string default_file_name(const OutputKey& key);
// The output keys of all operations, each once, in key order.
std::vector<OutputKey> collect_output_keys(const std::vector<ComputeOp>& ops);
// The complete allocation: natural names where free, else "compute_<n>.csv".
MessageOr<ComputePaths> allocate_outputs(const std::vector<OutputKey>& keys, std::set<std::string> taken,
                                         const std::string& computed_dir);
MessageOr<std::string> output_path_for(const ComputePaths& paths, const OutputKey& key);

NodeSpec* find_node_spec(Blueprint& blueprint, std::string_view type);
ExprValue typed_cell_value(std::string_view cell, const std::string* hint);
std::string cell_text(const ExprValue& value);

enum class ColumnKind : std::uint8_t { None, Int, Float, Bool, Text };
ColumnKind fold_column_kind(ColumnKind so_far, const ExprValue& value);
std::string_view column_kind_word(ColumnKind kind);

// A CSV file written through a buffer: comma separated, quoted where needed,
// records ending with a line feed. Staged files are written under an
// exclusive temporary name beside the target and renamed into place on
// publish; an unpublished one is removed.
class CsvOut {
 public:
  static MessageOr<std::unique_ptr<CsvOut>> stage(const std::string& path, std::string_view label);
  ~CsvOut();
  CsvOut(const CsvOut&) = delete;
  CsvOut& operator=(const CsvOut&) = delete;
  MessageOr<void> record(const std::vector<std::string>& fields);
  MessageOr<void> publish();
  const std::string& path() const { return path_; }

 private:
  CsvOut() = default;
  MessageOr<void> flush();
  int fd_ = -1;
  std::string temp_;
  std::string path_;
  std::string label_;
  std::string buffer_;
};

// A CSV file read strictly: every record as long as the header.
class CsvIn {
 public:
  // Fails with "<label>: open <path>: ..." or "<label>: <header word>: ...".
  static MessageOr<std::unique_ptr<CsvIn>> open(const std::string& path, std::string_view open_prefix,
                                                std::string_view header_prefix);
  const std::vector<std::string>& header() const { return header_; }
  // Fails with "<row_prefix>: ..." on a bad record.
  MessageOr<bool> next(std::vector<std::string>& fields, std::string_view row_prefix);
  ~CsvIn();
  CsvIn(const CsvIn&) = delete;
  CsvIn& operator=(const CsvIn&) = delete;

 private:
  CsvIn() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> header_;
  std::uint64_t record_ = 0;
};

// The input path of a spec's `csv` (absolute kept, else under `root`).
std::string spec_input_path(const std::string& root, const std::string& csv);
bool path_exists(const std::string& path);
JunctionEdge junction_edge_spec(const std::string& csv, const std::string& source_fk, const std::string& target,
                                const std::string& target_fk);

MessageOr<void> aggregate_step(const AggregateOp& op, Blueprint& blueprint, const std::string& root,
                               ComputePaths& paths);
MessageOr<void> calendar_step(const CalendarOp& op, Blueprint& blueprint, const std::string& root, ComputePaths& paths);

}  // namespace compute
}  // namespace tessel::blueprint
