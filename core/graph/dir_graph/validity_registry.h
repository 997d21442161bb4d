// Validity declarations: which two properties of a node label or of a
// relationship type bound each element's validity interval, and how the to
// bound is read. The registry is part of the graph value: a snapshot keeps
// the declarations it was taken with, and a writer changes only its copy.
//
// Kept light (standard headers only): the graph container holds a registry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessel::temporal {

enum class Convention : std::uint8_t { Closed = 0, HalfOpen = 1 };
enum class EmptyWhen : std::uint8_t { ToBeforeFrom = 0 };

std::string_view convention_name(Convention c);

struct TemporalConfig {
  std::string valid_from;
  std::string valid_to;
  Convention convention = Convention::Closed;
  std::optional<std::string> source_type;  // keyed relationship declarations only
  std::optional<EmptyWhen> empty_when;
  friend bool operator==(const TemporalConfig&, const TemporalConfig&) = default;
};

struct DeclarationTarget {
  bool relationship = false;
  std::string name;                        // label or relationship type
  std::optional<std::string> source_type;  // relationship targets only
  friend bool operator==(const DeclarationTarget&, const DeclarationTarget&) = default;
  friend auto operator<=>(const DeclarationTarget&, const DeclarationTarget&) = default;
};

// One declaration as listed.
struct DeclarationRow {
  std::optional<std::uint64_t> abutting_rows;
  TemporalConfig config;
  DeclarationTarget target;
  bool ambiguous = false;
};

struct ValidityRegistry {
  std::map<std::string, TemporalConfig> node_configs;
  // In registration order per type; an entry exists only while non-empty.
  std::map<std::string, std::vector<TemporalConfig>> edge_configs;
  std::map<DeclarationTarget, std::uint64_t> abutting_counts;

  bool empty() const { return node_configs.empty() && edge_configs.empty(); }
  friend bool operator==(const ValidityRegistry&, const ValidityRegistry&) = default;
};

// The outcome of checking a candidate declaration against the registry.
struct ExistingDeclaration {
  enum class Kind : std::uint8_t { NotDeclared, Identical, Conflict };
  Kind kind = Kind::NotDeclared;
  std::string message;  // for Conflict
};

ExistingDeclaration check_existing_declaration(const ValidityRegistry& r, const DeclarationTarget& target,
                                               const TemporalConfig& candidate);
void insert_validity_declaration(ValidityRegistry& r, const DeclarationTarget& target, TemporalConfig config,
                                 std::optional<std::uint64_t> abutting);
bool remove_validity_declaration(ValidityRegistry& r, const DeclarationTarget& target);
// Node rows first, then relationship rows; by name; keyed before unkeyed.
std::vector<DeclarationRow> list_validity_declarations(const ValidityRegistry& r);

// The declaration that governs a relationship of `type` whose source node has
// type `source_type`: the keyed one, else the unkeyed one; nullptr when none.
const TemporalConfig* governing_edge_config(const ValidityRegistry& r, const std::string& type,
                                            std::string_view source_type);
bool is_bound_property(const ValidityRegistry& r, const std::string& label, std::string_view property);
// The type's declarations in registry order; empty when it has none.
std::span<const TemporalConfig> find_validity_declarations(const ValidityRegistry& r, const std::string& type);
// The source types of the type's keyed declarations, in registry order.
std::vector<std::string> keyed_source_types(const ValidityRegistry& r, const std::string& type);

// Where a declaration's bounds sit among some named slots (the columns of
// incoming rows): the from slot, the declaration, the to slot.
struct BoundSlots {
  std::optional<std::uint64_t> from;
  const TemporalConfig* config = nullptr;
  std::optional<std::uint64_t> to;
};
// One entry per declaration, in order, whose from or to property is a slot
// name; declarations with neither are left out.
std::vector<BoundSlots> declaration_bound_slots(std::span<const TemporalConfig> configs,
                                                const std::unordered_map<std::string, std::uint64_t>& slots);

// "node label 'L'", "relationship type 'R'" or "relationship type 'R' from
// source type 'S'".
std::string describe_target(const DeclarationTarget& target);

// The refusal of a relationship type that holds several declarations without
// a source type, read under `context` (the statement's valid-time context or
// the fluent date context, as the caller words it).
std::string ambiguous_declarations_message(std::string_view type, std::string_view context);
inline constexpr std::string_view kAsOfContext = "FOR VALID_TIME AS OF";
inline constexpr std::string_view kDefaultContext =
    "the default valid-time context (or prefix the statement with FOR VALID_TIME ALL)";
inline constexpr std::string_view kFluentDateContext = "a fluent date context (date(), traverse(at=/during=))";

}  // namespace tessel::temporal
