/*
 * Turns the text of a case file into setup and statement blocks. parse_case_text drops comment
 * lines, groups the rest into blocks at blank lines, and hands each block to read_setup or
 * read_statement by its first word. Those readers consume their block from top to bottom, with
 * options given as one JSON object on the first line and unknown option names refused. Their
 * errors carry no position; parse_case_text adds the path and the number of the block's first
 * line, and stops at the first malformed block.
 */
#include "case_file.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tessel::cases {
namespace {

using nlohmann::json;

// One kept line with its 1-based number in the file; dropped comment and blank lines are counted
// too, so the number matches an editor's.
struct Line {
  int number = 0;
  std::string text;
};

// "<path>:<line>: <reason>", the reason without the error's own prefix.
GraphError malformed(const std::string& path, int line, const GraphError& reason) {
  // An argument error gives its bare message, which avoids a second prefix after the position;
  // other kinds fall back to their full text.
  const auto* argument = reason.as<GraphError::Argument>();
  return GraphError::argument(
      fmt::format("{}:{}: {}", path, line, argument != nullptr ? argument->message : reason.to_string()));
}

// Matches whole words only: "setup" and "setup {}" match "setup", while "setups" does not. Only a
// space ends the word, not a tab.
bool starts_with_word(std::string_view line, std::string_view word) {
  return line == word || (line.starts_with(word) && line.size() > word.size() && line[word.size()] == ' ');
}

// Cuts by length without comparing the text, so callers test the word first where it matters. With
// an empty word it just strips leading spaces.
std::string_view rest_after(std::string_view line, std::string_view word) {
  line.remove_prefix(std::min(line.size(), word.size()));
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return line;
}

// Parameters: integers are Int64, numbers with a fraction or an exponent
// Float64, arrays lists and objects maps.
Result<Value> value_of_json(const json& j) {
  // The JSON parser stores non-negative integers as unsigned and negative ones as signed, so only
  // the unsigned case needs a range check: 9223372036854775807 passes and 9223372036854775808 is
  // refused.
  switch (j.type()) {
    case json::value_t::null: return Value::null();
    case json::value_t::boolean: return Value(j.get<bool>());
    case json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return GraphError::argument(fmt::format("the integer {} is outside the 64-bit range", u));
      return Value(static_cast<std::int64_t>(u));
    }
    // An integer that fits neither 64-bit type also arrives here, because the parser falls back to
    // a double for it.
    case json::value_t::number_float: return Value(j.get<double>());
    case json::value_t::string: return Value(j.get<std::string>());
    case json::value_t::array: {
      ValueList list;
      for (const json& item : j) list.push_back(TESSEL_TRY(value_of_json(item)));
      return Value(std::move(list));
    }
    case json::value_t::object: {
      auto map = std::make_shared<PropMap>();
      for (const auto& [key, item] : j.items()) map->entries.emplace_back(key, TESSEL_TRY(value_of_json(item)));
      // Ordered by key, so the value does not depend on how the file orders the keys.
      std::sort(map->entries.begin(), map->entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      return Value(std::move(map));
    }
    default: return GraphError::argument("a parameter value must be plain JSON");
  }
}

Result<json> parse_object(std::string_view text) {
  // The last argument turns exceptions off: bad text, including anything after the object, comes
  // back as a discarded value.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return GraphError::argument("expected one JSON object on the line");
  return j;
}

// The key serves only the error messages. The first value that is not a string fails the whole
// map.
Result<std::map<std::string, std::string>> string_map(const json& j, std::string_view key) {
  if (!j.is_object()) return GraphError::argument(fmt::format("'{}' must be an object of strings", key));
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return GraphError::argument(fmt::format("'{}' must be an object of strings", key));
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

Result<void> read_setup_options(std::string_view text, Setup& setup) {
  // Setup options may be left out entirely, whereas read_statement_options needs an object and
  // relies on its caller to skip empty text.
  if (text.empty()) return {};
  json j = TESSEL_TRY(parse_object(text));
  for (const auto& [key, value] : j.items()) {
    if (key == "schema") {
      // Kept as compact JSON text rather than as parsed fields, like the ontology and each spatial
      // entry below.
      setup.schema_json = value.dump();
    } else if (key == "id_fields") {
      setup.id_fields = TESSEL_TRY(string_map(value, key));
    } else if (key == "title_fields") {
      setup.title_fields = TESSEL_TRY(string_map(value, key));
    } else if (key == "spatial") {
      if (!value.is_object()) return GraphError::argument("'spatial' must be an object of objects");
      for (const auto& [type, config] : value.items()) {
        if (!config.is_object()) return GraphError::argument("'spatial' must be an object of objects");
        setup.spatial.emplace(type, config.dump());
      }
    } else if (key == "ontology") {
      if (!value.is_object()) return GraphError::argument("'ontology' must be an object");
      setup.ontology_json = value.dump();
    } else {
      return GraphError::argument(fmt::format("unknown setup option '{}'", key));
    }
  }
  return {};
}

Result<std::uint64_t> count_of(const json& j, std::string_view key) {
  // Parsed non-negative literals are unsigned already; the second test admits a signed value that
  // is not negative. 5 passes, while -1 and 5.0 are refused.
  if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<std::int64_t>() >= 0))
    return GraphError::argument(fmt::format("'{}' must be a non-negative integer", key));
  return j.get<std::uint64_t>();
}

// Assigns only the options present in the object, so an absent one keeps the value it had in
// StatementOptions.
Result<void> read_statement_options(std::string_view text, StatementOptions& options) {
  json j = TESSEL_TRY(parse_object(text));
  for (const auto& [key, value] : j.items()) {
    if (key == "params") {
      if (!value.is_object()) return GraphError::argument("'params' must be an object");
      for (const auto& [name, v] : value.items()) options.params.emplace(name, TESSEL_TRY(value_of_json(v)));
    } else if (key == "max_work_units") {
      options.max_work_units = TESSEL_TRY(count_of(value, key));
    } else if (key == "row_limit") {
      options.row_limit = TESSEL_TRY(count_of(value, key));
    } else if (key == "parallel") {
      if (!value.is_boolean()) return GraphError::argument("'parallel' must be true or false");
      options.parallel = value.get<bool>();
    } else if (key == "streaming") {
      if (!value.is_boolean()) return GraphError::argument("'streaming' must be true or false");
      options.streaming = value.get<bool>();
    } else if (key == "write_scope") {
      if (!value.is_array()) return GraphError::argument("'write_scope' must be a list of node types");
      // Filled aside and assigned once the whole list has passed. An empty list is valid and is
      // assigned as well.
      std::vector<std::string> types;
      for (const json& t : value) {
        if (!t.is_string()) return GraphError::argument("'write_scope' must be a list of node types");
        types.push_back(t.get<std::string>());
      }
      options.write_scope = std::move(types);
    } else if (key == "git_sha") {
      if (!value.is_string()) return GraphError::argument("'git_sha' must be a string");
      options.git_sha = value.get<std::string>();
    } else {
      return GraphError::argument(fmt::format("unknown statement option '{}'", key));
    }
  }
  return {};
}

// "fails in <words>: <reason>"
Result<KnownFailure> read_known_failure(const Line& line) {
  // The error message further down spells out the same words by hand; a new mode word has to go
  // into both.
  static const std::set<std::string> kWords = {"memory",   "mapped", "disk",      "reload",   "optimizer-off",
                                               "parallel", "serial", "streaming", "collected"};
  std::string_view text = rest_after(line.text, "fails in");
  // The first colon ends the mode words, so the reason may hold colons itself: "fails in disk
  // serial: lock: timeout" gives the words disk and serial and the reason "lock: timeout".
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || rest_after(text.substr(colon + 1), "").empty())
    return GraphError::argument("a known failure reads 'fails in <modes>: <reason>'");
  KnownFailure out;
  out.line = line.number;
  out.reason = std::string(rest_after(text.substr(colon + 1), ""));
  std::istringstream words{std::string(text.substr(0, colon))};
  for (std::string w; words >> w;) {
    if (!kWords.contains(w))
      return GraphError::argument(fmt::format(
          "unknown mode word '{}' (memory, mapped, disk, reload, optimizer-off, parallel, serial, streaming, "
          "collected)",
          w));
    out.words.push_back(w);
  }
  // Reached by a line such as "fails in : reason", where nothing stands before the colon.
  if (out.words.empty()) return GraphError::argument("a known failure names at least one mode word");
  return out;
}

// Reads items such as "nodes_created=2 properties_set=3", separated by white space. Empty text
// gives an empty map.
Result<std::map<std::string, std::uint64_t>> read_counters(std::string_view text) {
  std::map<std::string, std::uint64_t> out;
  std::istringstream items{std::string(text)};
  for (std::string item; items >> item;) {
    const std::size_t eq = item.find('=');
    // Without a "=" this takes the whole item; the test of eq below then refuses it.
    const std::string name = item.substr(0, eq);
    const auto& names = counter_names();
    if (eq == std::string::npos || std::find(names.begin(), names.end(), name) == names.end())
      return GraphError::argument(fmt::format("'{}' is not <counter>=<count> with a known counter", item));
    std::uint64_t n = 0;
    const std::string_view digits = std::string_view(item).substr(eq + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole rest must be digits: from_chars stops early on "3x", finds no number in "-1", and
    // reports a value too large for 64 bits through ec.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
      return GraphError::argument(fmt::format("'{}' is not <counter>=<count> with a known counter", item));
    // When a counter is repeated, the first count stays.
    out.emplace(name, n);
  }
  return out;
}

// Splits at the exact separator " | ", so "a | b" gives "a" and "b" while "a|b" stays one column.
// The piece after the last separator is added after the loop, so there is at least one column.
std::vector<std::string> split_columns(const std::string& header) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at; (at = header.find(" | ", start)) != std::string::npos; start = at + 3)
    out.push_back(header.substr(start, at - start));
  out.push_back(header.substr(start));
  return out;
}

// Needs a known kind after the word, so a result whose single column is called "error" is still
// read as a header.
bool is_error_line(const std::string& text) {
  if (!starts_with_word(text, "error")) return false;
  const auto& kinds = error_kind_names();
  return std::find(kinds.begin(), kinds.end(), rest_after(text, "error")) != kinds.end();
}

// Reads what follows "----" in a fixed order: at most one counters line, then any number of
// warning lines, then either an error or a column header with its rows. A counters line placed
// after a warning would be taken for the header.
Result<Expectation> read_expectation(const std::vector<Line>& lines, std::size_t at) {
  Expectation out;
  if (at < lines.size() && starts_with_word(lines[at].text, "counters"))
    out.counters = TESSEL_TRY(read_counters(rest_after(lines[at++].text, "counters")));
  while (at < lines.size() && starts_with_word(lines[at].text, "warning"))
    out.warnings.emplace_back(rest_after(lines[at++].text, "warning"));
  // Nothing more is a valid expectation, with neither an error nor columns.
  if (at == lines.size()) return out;
  if (is_error_line(lines[at].text)) {
    std::string kind(rest_after(lines[at].text, "error"));
    if (++at == lines.size()) return GraphError::argument("an error line is followed by the exact message");
    std::string message;
    // The message runs to the end of the block, its lines joined by newlines. It cannot contain a
    // blank line, since that would have ended the block.
    for (; at < lines.size(); ++at) message += (message.empty() ? "" : "\n") + lines[at].text;
    out.error.emplace(std::move(kind), std::move(message));
    return out;
  }
  out.columns = split_columns(lines[at++].text);
  // Rows stay whole lines here; only the header is split into columns.
  for (; at < lines.size(); ++at) out.rows.push_back(lines[at].text);
  return out;
}

// Expects a non-empty block whose first line is the setup line; parse_case_text ensures both.
Result<Setup> read_setup(const std::vector<Line>& block) {
  Setup setup;
  setup.line = block[0].number;
  TESSEL_TRY(read_setup_options(rest_after(block[0].text, "setup"), setup));
  for (std::size_t i = 1; i < block.size(); ++i) {
    const std::string& text = block[i].text;
    // front() is valid because blank lines never get into a block. An indented line continues the
    // statement above it and keeps its indentation; a line that is not indented starts a new
    // statement.
    if (text.front() == ' ' || text.front() == '\t') {
      if (setup.statements.empty()) return GraphError::argument("a continuation line without a statement before it");
      setup.statements.back().second += "\n" + text;
    } else {
      setup.statements.emplace_back(block[i].number, text);
    }
  }
  return setup;
}

// Expects the block in this order: the statement line, known failures, the statement text, and
// optionally "----" with the expectation. Like read_setup, it relies on a non-empty block.
Result<Statement> read_statement(const std::vector<Line>& block) {
  Statement s;
  std::string_view head = rest_after(block[0].text, "statement");
  // "unordered" has to come before the JSON options, as in: statement unordered {"row_limit": 5}.
  if (starts_with_word(head, "unordered")) {
    s.unordered = true;
    head = rest_after(head, "unordered");
  }
  if (!head.empty()) TESSEL_TRY(read_statement_options(head, s.options));
  std::size_t at = 1;
  // Known failures are recognised only before the statement text; after its first line, a line
  // that begins with "fails" is part of the text.
  for (; at < block.size() && starts_with_word(block[at].text, "fails"); ++at)
    s.known_failures.push_back(TESSEL_TRY(read_known_failure(block[at])));
  // Points at the first line of the statement text, or at the block's first line when nothing
  // follows.
  s.line = at < block.size() ? block[at].number : block[0].number;
  for (; at < block.size() && block[at].text != "----"; ++at) s.text += (s.text.empty() ? "" : "\n") + block[at].text;
  if (s.text.empty()) return GraphError::argument("a statement block holds a statement");
  // Without "----" the expectation is left unassigned, which differs from "----" with nothing
  // after it: there at + 1 equals the block size and an empty expectation is stored.
  if (at < block.size()) s.expected = TESSEL_TRY(read_expectation(block, at + 1));
  return s;
}

}  // namespace

// The vocabulary read_counters checks against; a counter missing here makes its case file
// malformed.
const std::vector<std::string>& counter_names() {
  static const std::vector<std::string> names = {
      "nodes_created",      "relationships_created", "properties_set",  "nodes_deleted",     "relationships_deleted",
      "properties_removed", "indexes_added",         "indexes_removed", "constraints_added", "constraints_removed"};
  return names;
}

// is_error_line depends on this list: a kind missing here does not fail, its "error" line is read
// as a column header and the message as rows.
const std::vector<std::string>& error_kind_names() {
  static const std::vector<std::string> names = {"CypherSyntax",
                                                 "CypherTimeout",
                                                 "CypherExecution",
                                                 "CypherTypeMismatch",
                                                 "Cancelled",
                                                 "Schema",
                                                 "Validation",
                                                 "ConstraintViolation",
                                                 "ConstraintCreationFailed",
                                                 "OntologyViolation",
                                                 "TransactionConflict",
                                                 "DurabilityFailed",
                                                 "WriterLeaseHeld",
                                                 "ReadOnly",
                                                 "NotDurable",
                                                 "Expr",
                                                 "NodeNotFound",
                                                 "ConnectionNotFound",
                                                 "PropertyNotFound",
                                                 "FileNotFound",
                                                 "FileFormat",
                                                 "FileIo",
                                                 "LoadMemoryLimit",
                                                 "InvalidArgument",
                                                 "Argument",
                                                 "MissingArgument",
                                                 "InternerCollision",
                                                 "Internal"};
  return names;
}

// Works in two passes: the first sorts lines into blocks, the second parses them in file order, so
// a malformed block is reported only after the whole text has been split.
Result<CaseFile> parse_case_text(const std::string& path, const std::string& text) {
  CaseFile file;
  file.path = path;
  // Starts with one empty block so that back() is valid for the first line.
  std::vector<std::vector<Line>> blocks(1);
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    // getline removes only the newline, so files with CRLF endings leave a carriage return to
    // drop.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only a "#" in the first column makes a comment. The line vanishes before the blank test, so
    // a comment inside a block does not split it.
    if (line.starts_with("#")) continue;
    if (line.find_first_not_of(" \t") == std::string::npos) {
      // A run of blank lines opens just one new block. Blank lines at the end leave an empty one,
      // which the second pass skips.
      if (!blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    blocks.back().push_back(Line{number, std::move(line)});
  }
  for (const auto& block : blocks) {
    if (block.empty()) continue;
    const std::string& first = block[0].text;
    if (starts_with_word(first, "setup")) {
      auto setup = read_setup(block);
      // The position is that of the block's first line, even when a later line of the block is at
      // fault.
      if (!setup.ok()) return malformed(path, block[0].number, setup.error());
      file.blocks.emplace_back(std::move(*setup));
    } else if (starts_with_word(first, "statement")) {
      auto statement = read_statement(block);
      if (!statement.ok()) return malformed(path, block[0].number, statement.error());
      file.blocks.emplace_back(std::move(*statement));
    } else {
      return malformed(path, block[0].number, GraphError::argument("a block begins with 'setup' or 'statement'"));
    }
  }
  return file;
}

Result<CaseFile> read_case_file(const std::string& path) {
  // Binary mode passes the bytes on unchanged; parse_case_text deals with carriage returns itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) return GraphError::argument(fmt::format("cannot read the case file '{}'", path));
  std::ostringstream text;
  // An empty file inserts nothing here and gives a case file without blocks, not an error.
  text << in.rdbuf();
  return parse_case_text(path, text.str());
}

}  // namespace tessel::cases
