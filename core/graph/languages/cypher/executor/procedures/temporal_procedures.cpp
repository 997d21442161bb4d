// db.temporal.declare, db.temporal.undeclare and db.temporal.declarations.
#include <fmt/format.h>

#include <array>

#include "graph/features/temporal/declare_validity.h"
#include "graph/features/temporal/endpoint_index.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/procedures/procedure_families.h"

namespace tessel::cypher::exec {
namespace {

using temporal::DeclarationTarget;

// The three target keys come first because temporal_undeclare accepts just that prefix of the
// array. A key inserted among them would change what undeclare allows.
constexpr std::array<std::string_view, 7> kDeclareKeys = {"node", "relationship", "source_type", "from",
                                                          "to",   "convention",   "empty_when"};

// Turns the parameters into one target, requiring exactly one of node and relationship.
// source_type narrows a relationship only, so it is refused beside a node.
Result<DeclarationTarget> read_target(const ProcedureParams& params, std::string_view name) {
  auto node = PROCEDURE_TRY(optional_string_param(params, "node", name));
  auto rel = PROCEDURE_TRY(optional_string_param(params, "relationship", name));
  auto source = PROCEDURE_TRY(optional_string_param(params, "source_type", name));
  if (!node && !rel)
    return GraphError::execution(fmt::format(
        "CALL {}: name the target kind: {{node: 'Label'}} or {{relationship: 'TYPE'[, source_type: 'Label']}}", name));
  if (node && rel)
    return GraphError::execution(fmt::format("CALL {}: give either 'node' or 'relationship', not both", name));
  if (node && source)
    return GraphError::execution(
        fmt::format("CALL {}: 'source_type' applies to a relationship target, not a node label", name));
  // The leading flag says whether the target is a relationship; temporal_declarations reads it
  // back to fill the kind column.
  if (node) return DeclarationTarget{false, std::move(*node), std::nullopt};
  return DeclarationTarget{true, std::move(*rel), std::move(source)};
}

// The empty_when parameter: absent or Null is none; "to_before_from", byte
// for byte, is the option; any other text is refused.
MessageOr<std::optional<temporal::EmptyWhen>> read_empty_when_param(const ProcedureParams& params,
                                                                    std::string_view procedure) {
  // Two layers: the outer result fails when the parameter could not be read, while the inner
  // optional is empty when no text was given. The outer one must be tested first.
  MessageOr<std::optional<std::string>> text = optional_string_param(params, "empty_when", procedure);
  if (!text.ok()) return std::move(text).failure();
  if (!*text) return std::optional<temporal::EmptyWhen>();
  if (**text == "to_before_from") return std::optional<temporal::EmptyWhen>(temporal::EmptyWhen::ToBeforeFrom);
  return fail_text(fmt::format(
      "CALL {}: empty_when '{}' is not 'to_before_from' (under 'closed', a to day exactly one day before the from "
      "day is an empty interval instead of a refusal)",
      procedure, **text));
}

// An unknown count becomes a null value, which keeps it distinct from a real count of 0.
Value optional_count(std::optional<std::uint64_t> n) { return n ? Value(static_cast<std::int64_t>(*n)) : Value(); }

}  // namespace

// Reads and checks every parameter before declare_validity is called, so a bad argument is
// reported before any declaration is attempted.
Result<ProcedureRows> temporal_declare(WriteCall& call) {
  const std::string label = fmt::format("CALL {}", call.name);
  PROCEDURE_TRY(check_procedure_params(label, call.params, kDeclareKeys));
  const DeclarationTarget target = TESSEL_TRY(read_target(call.params, call.name));
  temporal::DeclareSpec config;
  config.from = PROCEDURE_TRY(require_string_param(call.params, "from", call.name));
  config.to = PROCEDURE_TRY(require_string_param(call.params, "to", call.name));
  const std::string convention = PROCEDURE_TRY(require_string_param(call.params, "convention", call.name));
  // The convention has no default and is compared exactly, since it decides whether the to day
  // counts: for an interval from day 1 to day 5, closed covers five days and half_open covers
  // four.
  if (convention == "closed") {
    config.convention = temporal::Convention::Closed;
  } else if (convention == "half_open") {
    config.convention = temporal::Convention::HalfOpen;
  } else {
    return GraphError::execution(fmt::format(
        "CALL {}: convention '{}' is not one of 'closed' (the to day is still valid) or 'half_open' (the to day is "
        "the first day no longer valid)",
        call.name, convention));
  }
  config.empty_when = PROCEDURE_TRY(read_empty_when_param(call.params, call.name));
  auto outcome = temporal::declare_validity(call.g, target, config);
  if (!outcome.ok()) return GraphError::execution(call_error_message(call.name, outcome.message()));
  // Warnings are passed on only after success; a failed declaration returns its message alone.
  for (const std::string& w : outcome->warnings) push_query_warning_quiet(call.ctx, w);
  BindingRow row;
  // This is the outcome's changed flag, not a sign of success: failures have already returned
  // above.
  row_set_value(row, "declared", Value(outcome->changed));
  row_set_value(row, "rows", Value(static_cast<std::int64_t>(outcome->rows)));
  row_set_value(row, "abutting_rows", optional_count(outcome->abutting_rows));
  return ProcedureRows{std::move(row)};
}

// Accepts only the target keys, so passing from, to, convention or empty_when is refused. The
// target goes through the same read_target checks as in temporal_declare.
Result<ProcedureRows> temporal_undeclare(WriteCall& call) {
  PROCEDURE_TRY(
      check_procedure_params(fmt::format("CALL {}", call.name), call.params, std::span(kDeclareKeys.data(), 3)));
  const DeclarationTarget target = TESSEL_TRY(read_target(call.params, call.name));
  BindingRow row;
  // The flag from undeclare_validity goes straight into the row, so a false result is an answer
  // and not an error.
  row_set_value(row, "undeclared", Value(temporal::undeclare_validity(call.g, target)));
  return ProcedureRows{std::move(row)};
}

// Takes no parameters: the empty key list makes check_procedure_params refuse whatever is given.
// Yields one row per declaration, and no rows when there are none.
Result<ProcedureRows> temporal_declarations(ReadCall& call) {
  PROCEDURE_TRY(check_procedure_params(fmt::format("CALL {}", call.name), call.params, {}));
  ProcedureRows rows;
  // The empty and unreadable rows are counted now, by the scan that builds
  // each declaration's endpoint index (kept for the graph's state).
  for (const temporal::CountedDeclaration& counted : temporal::count_declaration_rows(call.g)) {
    const temporal::DeclarationRow& d = counted.row;
    BindingRow row;
    row_set_value(row, "kind", Value(std::string(d.target.relationship ? "relationship" : "node")));
    row_set_value(row, "name", Value(d.target.name));
    // Null here means the declaration names no source type, which read_target allows for a
    // relationship and requires for a node.
    row_set_value(row, "source_type", d.target.source_type ? Value(*d.target.source_type) : Value());
    row_set_value(row, "from", Value(d.config.valid_from));
    row_set_value(row, "to", Value(d.config.valid_to));
    row_set_value(row, "convention", Value(std::string(temporal::convention_name(d.config.convention))));
    // Written out as the same text read_empty_when_param accepts. That works while the option has
    // a single value; a second one would need its own text here.
    row_set_value(row, "empty_when", d.config.empty_when ? Value(std::string("to_before_from")) : Value());
    row_set_value(row, "abutting_rows", optional_count(d.abutting_rows));
    row_set_value(row, "ambiguous", Value(d.ambiguous));
    row_set_value(row, "empty_rows", Value(static_cast<std::int64_t>(counted.stats.empty_rows)));
    row_set_value(row, "unreadable_rows", Value(static_cast<std::int64_t>(counted.stats.unreadable_rows)));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tessel::cypher::exec
