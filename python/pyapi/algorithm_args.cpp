/*
 * Arguments of the graph algorithm calls are turned into engine values here: type names,
 * direction, timeout and the two end nodes. Helpers report failure by an empty optional or false
 * with a Python error set. End nodes can be found in two ways: by a scan that builds a map from id
 * to node for each type, or through the graph's id index. Both resolve the source before the
 * target, so when neither exists the error names the source.
 */
#include "pyapi/algorithm_args.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "datatypes/py_in.h"
#include "datatypes/value_text.h"
#include "errors/error_py.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "pyapi/cypher_entry.h"

namespace tessel::py {
namespace {

enum class EndRole { Source, Target };

// The id as passed, then the exact numeric forms it has.
std::vector<Value> id_forms(const Value& id) {
  // The passed form stays first, so it is tried before any converted one. Integer 5 yields 5, 5.0
  // and UniqueId 5; float 5.0 yields 5.0, 5 and UniqueId 5; float 2.5 yields only itself.
  std::vector<Value> forms{id};
  std::optional<double> number;
  if (const auto* i = id.as_int()) number = static_cast<double>(*i);
  if (const auto* f = id.as_float()) number = *f;
  if (const auto* u = std::get_if<UniqueId>(&id.data())) number = static_cast<double>(u->value);
  // Strings and other non-numeric ids, infinities, NaN and fractions have no other exact form and
  // are returned alone.
  if (!number || !std::isfinite(*number) || std::trunc(*number) != *number) return forms;
  const double x = *number;
  // The upper bound is exclusive because 2^63 is a valid double but one past the largest int64,
  // and casting it would be undefined.
  if (x >= -9223372036854775808.0 && x < 9223372036854775808.0) {
    const auto i = static_cast<std::int64_t>(x);
    if (id.as_int() == nullptr && static_cast<double>(i) == x) forms.emplace_back(i);
  }
  if (id.as_float() == nullptr) {
    if (const auto* i = id.as_int(); i == nullptr || static_cast<std::int64_t>(x) == *i) forms.emplace_back(x);
  }
  // UniqueId is built from 32 bits, so negative numbers and those above 4294967295 get no such
  // form.
  if (x >= 0 && x <= 4294967295.0 && std::get_if<UniqueId>(&id.data()) == nullptr)
    forms.emplace_back(UniqueId{static_cast<std::uint32_t>(x)});
  return forms;
}

std::nullptr_t raise_not_found(const Value& id, const std::string& type, const char* who) {
  raise_error(GraphError::argument(std::string(who) + " with id " + value_debug_string(id) + " not found in type '" +
                                   type + "'"));
  return nullptr;
}

}  // namespace

bool optional_type_names(const BoundArgs& args, std::size_t slot, std::optional<std::vector<std::string>>& out) {
  PyObject* o = args.get_unless_none(slot);
  // A str is itself an iterable of one-character strings, so it is refused before the list
  // conversion can see it.
  if (o != nullptr && PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return args.fail_with_note(slot);
  }
  return optional_names_arg(args, slot, out);
}

bool direction_arg(const BoundArgs& args, std::size_t slot, algo::EdgeDirection& out) {
  // Set before anything else, so an absent or None argument means any direction. The words are
  // compared exactly, so "Out" is rejected.
  out = algo::EdgeDirection::Any;
  if (args.get_unless_none(slot) == nullptr) return true;
  std::string word;
  if (!args.to_string(slot, word)) return false;
  if (word == "any" || word == "both") return true;
  if (word == "out" || word == "outgoing") {
    out = algo::EdgeDirection::Outgoing;
    return true;
  }
  if (word == "in" || word == "incoming") {
    out = algo::EdgeDirection::Incoming;
    return true;
  }
  raise_error(GraphError::argument("Invalid direction '" + word + "'. Use 'outgoing', 'incoming', or 'any'"));
  return false;
}

bool timeout_arg(const BoundArgs& args, std::size_t slot, std::optional<std::uint64_t>& out) {
  if (args.get_unless_none(slot) == nullptr) return true;
  std::uint64_t ms = 0;
  if (!args.to_u64(slot, ms)) return false;
  // Zero is treated like None: out is left untouched, so the caller should pass in an empty
  // optional.
  if (ms > 0) out = ms;
  return true;
}

algo::AlgorithmDeadline deadline_after(std::optional<std::uint64_t> timeout_ms) {
  algo::AlgorithmDeadline d;
  if (!timeout_ms) return d;
  using Clock = algo::AlgorithmDeadline::Clock;
  const Clock::time_point now = Clock::now();
  // Far-off deadlines saturate instead of overflowing the clock.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  // A timeout at or beyond the room left on the clock returns the same default value as no
  // timeout. Testing first keeps the addition below within the clock's range.
  if (*timeout_ms >= static_cast<std::uint64_t>(room)) return d;
  d.deadline = now + std::chrono::milliseconds(*timeout_ms);
  return d;
}

namespace {

using IdLookup = absl::flat_hash_map<Value, NodeIndex, ValueHash, ValueEq>;

std::optional<IdLookup> build_id_lookup(const DirGraph& g, const std::string& type) {
  auto rows = node_rows_of_type(g, type);
  if (!rows.ok()) {
    raise_error(std::move(rows).error());
    return std::nullopt;
  }
  IdLookup lookup;
  for (const auto& [node, node_id] : rows->ids) {
    auto [it, fresh] = lookup.try_emplace(node_id, node);
    // When several nodes share an id the lowest index wins, whatever the row order: nodes 7 and 4
    // under one id give 4.
    if (!fresh && node < it->second) it->second = node;
  }
  return lookup;
}

std::optional<NodeIndex> find_in_lookup(const IdLookup& lookup, const std::string& type, PyObject* id, EndRole role) {
  std::optional<Value> value = py_to_value_fresh(id);
  if (!value) return std::nullopt;
  // The first form found wins, while the error below quotes the id as the caller passed it.
  for (const Value& form : id_forms(*value))
    if (auto it = lookup.find(form); it != lookup.end()) return it->second;
  raise_not_found(*value, type, role == EndRole::Source ? "Source node" : "Target node");
  return std::nullopt;
}

std::optional<NodeIndex> find_in_index(const DirGraph& g, const std::string& type, PyObject* id, EndRole role) {
  return find_node_by_id(g, type, id, role == EndRole::Source ? "Source node" : "Target node");
}

}  // namespace

std::optional<NodeIndex> find_node_by_id(const DirGraph& g, const std::string& type, PyObject* id, const char* who) {
  std::optional<Value> value = py_to_value_fresh(id);
  if (!value) return std::nullopt;
  // Only the id as passed goes to the index; id_forms is used by the scan path alone.
  if (auto n = indexes::lookup_node_by_id(g, type, *value)) return n;
  raise_not_found(*value, type, who);
  return std::nullopt;
}

std::optional<EndNodes> find_ends_by_scan(const DirGraph& g, const std::string& source_type, PyObject* source_id,
                                          const std::string& target_type, PyObject* target_id) {
  std::optional<IdLookup> sources = build_id_lookup(g, source_type);
  if (!sources) return std::nullopt;
  auto source = find_in_lookup(*sources, source_type, source_id, EndRole::Source);
  if (!source) return std::nullopt;
  std::optional<IdLookup> targets;
  // With equal types the source map serves both ends, which saves a second scan; an empty
  // `targets` marks that case in the lookup below.
  if (target_type != source_type) {
    targets = build_id_lookup(g, target_type);
    if (!targets) return std::nullopt;
  }
  auto target = find_in_lookup(targets ? *targets : *sources, target_type, target_id, EndRole::Target);
  if (!target) return std::nullopt;
  return EndNodes{*source, *target};
}

std::optional<EndNodes> find_ends_by_index(const DirGraph& g, const std::string& source_type, PyObject* source_id,
                                           const std::string& target_type, PyObject* target_id) {
  // No map is built here, so each end costs one index lookup instead of a pass over its type's
  // rows.
  auto source = find_in_index(g, source_type, source_id, EndRole::Source);
  if (!source) return std::nullopt;
  auto target = find_in_index(g, target_type, target_id, EndRole::Target);
  if (!target) return std::nullopt;
  return EndNodes{*source, *target};
}

}  // namespace tessel::py
