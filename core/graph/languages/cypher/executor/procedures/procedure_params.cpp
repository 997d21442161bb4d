/*
 * Looks up and type-checks the arguments of one procedure call, held as an ordered vector of key
 * and value. Lookups by key go through find_param, whose null result separates an absent key from
 * one that holds Null; a reader then tests the kind of the value and copies it out or returns a
 * failure text. A reader looks only at its own keys and does not notice a misspelt one, so
 * check_procedure_params has to be run as a separate step. Nothing is remembered between calls.
 */
#include "graph/languages/cypher/executor/procedures/procedure_params.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace tessel::cypher::exec {
namespace {

std::string param_type_name(const Value& v) { return std::string(builtin_value_type_name(v)); }

}  // namespace

// Scans in written order and returns a pointer into `params`, so a later set_param that appends
// may reallocate the vector and leave it dangling. A key holding Null still gives a non-null
// pointer.
const Value* find_param(const ProcedureParams& params, std::string_view key) {
  for (const auto& [k, v] : params)
    if (k == key) return &v;
  return nullptr;
}

// True only for a key present with a non-Null value: `type: null` counts as not given.
bool param_given(const ProcedureParams& params, std::string_view key) {
  const Value* v = find_param(params, key);
  return v != nullptr && !v->is_null();
}

// Overwrites in place, so a repeated key keeps its first position and appears once: setting a=3 on
// [a=1, b=2] gives [a=3, b=2].
void set_param(ProcedureParams& params, std::string key, Value value) {
  for (auto& [k, v] : params)
    if (k == key) {
      v = std::move(value);
      return;
    }
  params.emplace_back(std::move(key), std::move(value));
}

// Stops at the first unknown key in written order. Values are not examined, so an unknown key is
// refused even when it holds Null.
MessageOr<void> check_procedure_params(std::string_view label, const ProcedureParams& params,
                                       std::span<const std::string_view> accepted) {
  for (const auto& [key, value] : params) {
    if (std::find(accepted.begin(), accepted.end(), key) != accepted.end()) continue;
    const std::string list = accepted.empty() ? std::string("(none \u2014 this procedure takes no parameters)")
                                              : fmt::format("{}", fmt::join(accepted, ", "));
    return fail_text(fmt::format("{}: unknown parameter '{}'. Accepted: {}.", label, key, list));
  }
  return {};
}

std::string call_error_message(std::string_view procedure, std::string_view message) {
  return fmt::format("CALL {}: {}", procedure, message);
}

// Null is not treated as absent here: the key is found, the string test fails, and the caller gets
// the wrong-type message, not the missing one.
MessageOr<std::string> require_string_param(const ProcedureParams& params, std::string_view key,
                                            std::string_view procedure) {
  const Value* v = find_param(params, key);
  if (v == nullptr) return fail_text(fmt::format("CALL {}: missing parameter '{}'", procedure, key));
  if (const std::string* s = v->as_string()) return *s;
  return fail_text(fmt::format("CALL {}: '{}' must be a string, got {}", procedure, key, param_type_name(*v)));
}

MessageOr<std::optional<std::string>> optional_string_param(const ProcedureParams& params, std::string_view key,
                                                            std::string_view procedure) {
  const Value* v = find_param(params, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (const std::string* s = v->as_string()) return std::optional<std::string>(*s);
  return fail_text(fmt::format("CALL {}: '{}' must be a string, got {}", procedure, key, param_type_name(*v)));
}

// 0 and -5 fail with the same message as a value that is no integer, while Null quietly gives
// none.
MessageOr<std::optional<std::int64_t>> positive_int_param(const ProcedureParams& params, std::string_view key,
                                                          std::string_view procedure) {
  const Value* v = find_param(params, key);
  if (v == nullptr || v->is_null()) return std::optional<std::int64_t>();
  if (const std::int64_t* i = v->as_int(); i && *i > 0) return std::optional<std::int64_t>(*i);
  return fail_text(fmt::format("CALL {}: '{}' must be a positive integer", procedure, key));
}

// Integers are widened, so 3 is read as 3.0; beyond 2^53 a double can no longer hold each integer
// exactly.
MessageOr<std::optional<double>> number_param(const ProcedureParams& params, std::string_view key,
                                              std::string_view procedure) {
  const Value* v = find_param(params, key);
  if (v == nullptr || v->is_null()) return std::optional<double>();
  if (const std::int64_t* i = v->as_int()) return std::optional<double>(static_cast<double>(*i));
  if (const double* d = v->as_float()) return std::optional<double>(*d);
  return fail_text(fmt::format("CALL {}: '{}' must be a number, got {}", procedure, key, param_type_name(*v)));
}

MessageOr<std::optional<bool>> bool_param(const ProcedureParams& params, std::string_view key,
                                          std::string_view procedure) {
  const Value* v = find_param(params, key);
  if (v == nullptr || v->is_null()) return std::optional<bool>();
  if (const bool* b = v->as_bool()) return std::optional<bool>(*b);
  return fail_text(fmt::format("CALL {}: '{}' must be a boolean, got {}", procedure, key, param_type_name(*v)));
}

// Null, the empty string and other kinds share one message; only an absent key is called missing.
MessageOr<std::string> required_nonempty_string_param(const ProcedureParams& params, std::string_view key,
                                                      std::string_view procedure) {
  const Value* v = find_param(params, key);
  if (v == nullptr) return fail_text(fmt::format("CALL {}: missing parameter '{}'", procedure, key));
  if (const std::string* s = v->as_string(); s != nullptr && !s->empty()) return *s;
  return fail_text(
      fmt::format("CALL {}: '{}' must be a non-empty string, got {}", procedure, key, param_type_name(*v)));
}

// Takes the value itself, so a find_param result can be passed on unchecked: null fails like a
// non-list. An empty list succeeds and gives an empty vector.
MessageOr<std::vector<float>> vector_param(const Value* value, std::string_view procedure) {
  const ValueList* list = value != nullptr ? value->as_list() : nullptr;
  if (list == nullptr) return fail_text(fmt::format("CALL {}: 'vector' must be a numeric list", procedure));
  std::vector<float> out;
  out.reserve(list->size());
  for (const Value& item : *list) {
    // Narrowing to 32 bits rounds: the integer 16777217 becomes 16777216. One element that is no
    // number fails the whole list.
    if (const std::int64_t* i = item.as_int())
      out.push_back(static_cast<float>(*i));
    else if (const double* d = item.as_float())
      out.push_back(static_cast<float>(*d));
    else
      return fail_text(fmt::format("CALL {}: 'vector' must be a numeric list", procedure));
  }
  return out;
}

// The kind of `types` is checked before `type` is read, and `type` is validated before the two are
// found to clash, which settles the message when several things are wrong. A Null counts as not
// given, so `type` beside `types: null` is accepted.
MessageOr<std::optional<std::vector<std::string>>> type_list_param(const ProcedureParams& params,
                                                                   std::string_view procedure, std::string_view entity,
                                                                   std::string_view hint) {
  using Names = std::optional<std::vector<std::string>>;
  const Value* many = find_param(params, "types");
  const bool many_given = many != nullptr && !many->is_null();
  if (many_given && many->as_list() == nullptr)
    return fail_text(
        fmt::format("CALL {}: 'types' must be a list of {} types, got {}", procedure, entity, param_type_name(*many)));
  if (param_given(params, "type")) {
    std::string one = TESSEL_TRY_MSG(required_nonempty_string_param(params, "type", procedure));
    if (many_given)
      return fail_text(
          fmt::format("CALL {}: 'type' and 'types' are mutually exclusive; name one {} type, or a list of "
                      "them",
                      procedure, entity));
    return Names(std::vector<std::string>{std::move(one)});
  }
  if (!many_given) return Names();
  std::vector<std::string> names;
  for (const Value& item : *many->as_list()) {
    const std::string* name = item.as_string();
    if (name == nullptr || name->empty())
      return fail_text(
          fmt::format("CALL {}: 'types' must hold non-empty strings, got {}", procedure, param_type_name(item)));
    names.push_back(*name);
  }
  // An empty list is refused because returning it would blur into "not given", which is the
  // separate none result above.
  if (names.empty())
    return fail_text(fmt::format("CALL {}: 'types' is empty; name at least one {} type, {}", procedure, entity, hint));
  // std::unique drops only adjacent repeats, so the sort has to come first: [B, A, B] becomes [A,
  // B, B], then [A, B].
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return Names(std::move(names));
}

// Never fails: list elements that are no strings are skipped, and a value that is neither string
// nor list gives an empty vector, which differs from the none of an absent or Null key.
std::optional<std::vector<std::string>> name_list_param(const ProcedureParams& params, std::string_view key) {
  const Value* v = find_param(params, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  std::vector<std::string> out;
  if (const std::string* s = v->as_string()) {
    out.push_back(*s);
  } else if (const ValueList* list = v->as_list()) {
    for (const Value& e : *list)
      if (const std::string* s = e.as_string()) out.push_back(*s);
  }
  return out;
}

}  // namespace tessel::cypher::exec
