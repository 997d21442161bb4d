// A query case file read into blocks: setups (a fresh graph and the
// statements that fill it) and statements with what they must give. The
// format is described in README.md beside this file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "datatypes/result.h"
#include "graph/languages/cypher/planner/params.h"

namespace tessel::cases {

// A set of runs named by words that must all hold: the storage modes
// "memory", "mapped", "disk", "reload", "optimizer-off", and the routes
// "parallel" or "serial", "streaming" or "collected" (aggregation folded as
// rows are matched, or over the collected rows); the statement is known to
// give another answer there, for `reason`.
struct KnownFailure {
  std::vector<std::string> words;
  std::string reason;
  int line = 0;
};

struct StatementOptions {
  cypher::ParamMap params;
  std::optional<std::uint64_t> max_work_units;
  std::optional<std::uint64_t> row_limit;
  bool parallel = false;
  bool streaming = true;
  std::optional<std::vector<std::string>> write_scope;
  std::optional<std::string> git_sha;
};

struct Expectation {
  // Counters named with their values; every other counter must be zero.
  std::optional<std::map<std::string, std::uint64_t>> counters;
  std::vector<std::string> warnings;
  // (error kind, exact message) of a statement that must fail.
  std::optional<std::pair<std::string, std::string>> error;
  std::vector<std::string> columns;
  std::vector<std::string> rows;  // each in the canonical row text
};

struct Statement {
  int line = 0;
  std::string text;
  StatementOptions options;
  bool unordered = false;
  std::vector<KnownFailure> known_failures;
  std::optional<Expectation> expected;  // none: must succeed, result unchecked
};

struct Setup {
  int line = 0;
  std::optional<std::string> schema_json;  // a declared schema, in its stored form
  std::map<std::string, std::string> id_fields, title_fields;
  // Node type -> its spatial configuration in its stored JSON form
  // ({"location": [lat, lon], "geometry": wkt property}).
  std::map<std::string, std::string> spatial;
  // An ontology in its stored JSON form, declared and materialised after
  // the setup statements.
  std::optional<std::string> ontology_json;
  std::vector<std::pair<int, std::string>> statements;  // (line, text)
};

using Block = std::variant<Setup, Statement>;

struct CaseFile {
  std::string path;
  std::vector<Block> blocks;
};

// The names of the write counters, in the order a counters line lists them.
const std::vector<std::string>& counter_names();
// The error kind names a case may expect, indexed by GraphErrorKind.
const std::vector<std::string>& error_kind_names();

// Reads a case file; a malformed one fails with "<path>:<line>: <reason>".
Result<CaseFile> read_case_file(const std::string& path);
Result<CaseFile> parse_case_text(const std::string& path, const std::string& text);

}  // namespace tessel::cases
