// CypherQuery: a parsed statement, and after optimization its plan.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "graph/languages/cypher/parser/clause.h"
#include "graph/languages/cypher/parser/expression.h"

namespace tessel::cypher {

enum class OutputFormat : std::uint8_t { Default = 0, Csv = 1 };

// Where a statement's valid-time context came from.
struct ContextOrigin {
  struct Explicit {};
  struct Default {};
  struct Skipped {
    std::string reason;
  };
  std::variant<Explicit, Default, Skipped> data;
};

// The valid-time guard the planner attaches; opaque to the parser, which
// always leaves CypherQuery::guard absent.
struct GuardTemplate;
// The union of the guards of a query and its nested queries, which the
// valid-time context check computes; opaque to the parser.
struct MergedGuard;

// The FOR <axis> AS OF <instant> / FOR <axis> ALL prefix of a statement.
struct StatementContext {
  std::string axis;                   // as written
  std::optional<Expression> instant;  // absent for FOR ... ALL
  ContextOrigin origin;
  std::optional<std::string> refusal;
  std::shared_ptr<const MergedGuard> merged;
  std::uint64_t body_start = 0;  // character position of the first token after the prefixes
};

struct CypherQuery {
  std::vector<Clause> clauses;
  bool explain = false;
  bool profile = false;
  OutputFormat output_format = OutputFormat::Default;
  std::vector<std::string> optimizer_tags;
  std::optional<StatementContext> context;
  std::shared_ptr<const GuardTemplate> guard;
  bool suppress_default = false;
  std::vector<std::pair<std::string, std::string>> column_display;  // (column name, display text)
};

std::string debug_string(const CypherQuery& q);

}  // namespace tessel::cypher
