// The parameter map of one procedure call and the checks every family
// shares: unknown keys, strings, positive integers, and the "CALL {name}: "
// form in which a lower layer's message is passed up.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/graph_error.h"
#include "datatypes/message_or.h"
#include "datatypes/value.h"

// Evaluates a MessageOr in a body that returns a Result: a failure becomes
// the statement's execution error with the message unchanged.
#define PROCEDURE_TRY(expr)                                                                                            \
  ({                                                                                                                   \
    auto tessel_procedure_try = (expr);                                                                                \
    if (!tessel_procedure_try.ok()) return ::tessel::GraphError::execution(std::move(tessel_procedure_try).message()); \
    ::tessel::detail::take_message_value(std::move(tessel_procedure_try));                                             \
  })

namespace tessel::cypher::exec {

// In written order; a later entry of the same name has replaced an earlier one.
using ProcedureParams = std::vector<std::pair<std::string, Value>>;

const Value* find_param(const ProcedureParams& params, std::string_view key);
// Absent or Null.
bool param_given(const ProcedureParams& params, std::string_view key);
void set_param(ProcedureParams& params, std::string key, Value value);

// "{label}: unknown parameter '{key}'. Accepted: {list}." for the first key
// not accepted.
MessageOr<void> check_procedure_params(std::string_view label, const ProcedureParams& params,
                                       std::span<const std::string_view> accepted);

std::string call_error_message(std::string_view procedure, std::string_view message);

// "CALL {name}: missing parameter '{key}'" / "CALL {name}: '{key}' must be a
// string, got {TypeName}".
MessageOr<std::string> require_string_param(const ProcedureParams& params, std::string_view key,
                                            std::string_view procedure);
// Absent or Null: none; any other value that is no string fails as above.
MessageOr<std::optional<std::string>> optional_string_param(const ProcedureParams& params, std::string_view key,
                                                            std::string_view procedure);
// Absent or Null: none; "CALL {name}: '{key}' must be a positive integer".
MessageOr<std::optional<std::int64_t>> positive_int_param(const ProcedureParams& params, std::string_view key,
                                                          std::string_view procedure);
// A number as a double; absent or Null: none.
MessageOr<std::optional<double>> number_param(const ProcedureParams& params, std::string_view key,
                                              std::string_view procedure);
MessageOr<std::optional<bool>> bool_param(const ProcedureParams& params, std::string_view key,
                                          std::string_view procedure);
// "CALL {name}: missing parameter '{key}'" when absent; "CALL {name}: '{key}'
// must be a non-empty string, got {TypeName}" for Null, the empty text
// (String) and any other kind.
MessageOr<std::string> required_nonempty_string_param(const ProcedureParams& params, std::string_view key,
                                                      std::string_view procedure);
// A List of Int64 and Float64 elements as 32-bit floats; anything else, an
// absent value included, fails with "CALL {name}: 'vector' must be a numeric
// list".
MessageOr<std::vector<float>> vector_param(const Value* value, std::string_view procedure);
// `type` and `types` read together: none when neither is given, else the
// names sorted by byte order without repeats. `entity` is "node" or
// "relationship"; `hint` ends the message of an empty `types` list.
MessageOr<std::optional<std::vector<std::string>>> type_list_param(const ProcedureParams& params,
                                                                   std::string_view procedure, std::string_view entity,
                                                                   std::string_view hint);

// A string gives one name, a list its string elements; none when absent.
std::optional<std::vector<std::string>> name_list_param(const ProcedureParams& params, std::string_view key);

}  // namespace tessel::cypher::exec
