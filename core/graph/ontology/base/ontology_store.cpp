/*
 * Validates an ontology store, resolves the enforcement level of a check, and renders the store as
 * nested map values or short text. validate_ontology reports the first problem it meets as a
 * message. The value functions build from the inside out: store_value calls class_value and
 * relationship_value, which collect their entries in a MapBuilder. Fields at their default are
 * left out, so an empty store renders as its version alone. The level words written here are the
 * ones parse_enforcement_word reads back.
 */
#include "graph/ontology/base/ontology_store.h"

#include <algorithm>
#include <limits>
#include <memory>

#include <fmt/format.h>

namespace tessel {
namespace {

// A map value from entries already in ascending key order.
class MapBuilder {
 public:
  void add(std::string key, Value v) { entries_.emplace_back(std::move(key), std::move(v)); }
  // Sorting here lets callers add keys in any order, as class_value does with "is_a" before
  // "abstract". The entries are moved out, so a builder is good for one build.
  Value build() {
    std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto m = std::make_shared<PropMap>();
    m->entries = std::move(entries_);
    return Value(std::move(m));
  }

 private:
  std::vector<std::pair<std::string, Value>> entries_;
};

// Counts up to the signed 64-bit maximum stay integers. A larger one, such as 9223372036854775808,
// becomes a double, which may round it, rather than wrapping to a negative number.
Value count_value(std::uint64_t n) {
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Value(static_cast<double>(n));
  return Value(static_cast<std::int64_t>(n));
}

Value name_list_value(const std::vector<std::string>& names) {
  ValueList out;
  out.reserve(names.size());
  for (const std::string& n : names) out.emplace_back(n);
  return Value(std::move(out));
}

Value string_map(const std::map<std::string, std::string>& m) {
  MapBuilder b;
  for (const auto& [k, v] : m) b.add(k, Value(v));
  return b.build();
}

Value level_map(const std::map<std::string, EnforcementLevel>& m) {
  MapBuilder b;
  for (const auto& [k, v] : m) b.add(k, Value(std::string(enforcement_word(v))));
  return b.build();
}

// An advisory level is normally omitted as the default; force_level writes it out anyway. The
// overrides are written whenever there are any, whatever force_level says.
Value class_value(const ClassDecl& c, bool force_level) {
  MapBuilder b;
  if (c.is_a) b.add("is_a", Value(*c.is_a));
  if (c.abstract) b.add("abstract", Value(true));
  if (c.description) b.add("description", Value(*c.description));
  if (!c.required_properties.empty()) b.add("required_properties", name_list_value(c.required_properties));
  if (!c.property_types.empty()) b.add("property_types", string_map(c.property_types));
  if (force_level || c.enforcement != EnforcementLevel::Advisory) {
    b.add("enforcement", Value(std::string(enforcement_word(c.enforcement))));
  }
  if (!c.enforcement_overrides.empty()) b.add("enforcement_overrides", level_map(c.enforcement_overrides));
  if (c.by) b.add("by", Value(*c.by));
  return b.build();
}

Value relationship_value(const RelationshipDecl& r, bool force_level) {
  MapBuilder b;
  if (r.domain) b.add("domain", Value(*r.domain));
  if (r.range) b.add("range", Value(*r.range));
  if (!r.required_properties.empty()) b.add("required_properties", name_list_value(r.required_properties));
  if (!r.property_types.empty()) b.add("property_types", string_map(r.property_types));
  if (r.inverse_name) b.add("inverse_name", Value(*r.inverse_name));
  if (r.inverse_enforced) b.add("inverse_enforced", Value(true));
  // Each bound is written only if set, so a cardinality with neither still yields an empty map,
  // distinct from no cardinality at all.
  if (r.cardinality) {
    MapBuilder c;
    if (r.cardinality->min) c.add("min", count_value(*r.cardinality->min));
    if (r.cardinality->max) c.add("max", count_value(*r.cardinality->max));
    b.add("cardinality", c.build());
  }
  if (r.required) b.add("required", Value(true));
  if (r.transitive) b.add("transitive", Value(true));
  if (r.ancestry) b.add("ancestry", Value(true));
  if (r.symmetric) b.add("symmetric", Value(true));
  if (force_level || r.enforcement != EnforcementLevel::Advisory) {
    b.add("enforcement", Value(std::string(enforcement_word(r.enforcement))));
  }
  if (!r.enforcement_overrides.empty()) b.add("enforcement_overrides", level_map(r.enforcement_overrides));
  if (!r.exempt.empty()) {
    MapBuilder e;
    for (const auto& [check, classes] : r.exempt) e.add(check, name_list_value(classes));
    b.add("exempt", e.build());
  }
  if (r.description) b.add("description", Value(*r.description));
  return b.build();
}

// force_levels reaches only the classes and relationships; the store's own level is still left out
// when advisory.
Value store_value(const OntologyStore& s, bool force_levels) {
  MapBuilder b;
  b.add("version", Value(static_cast<std::int64_t>(s.version)));
  if (s.closed_labels) b.add("closed_labels", Value(true));
  if (s.enforcement != EnforcementLevel::Advisory)
    b.add("enforcement", Value(std::string(enforcement_word(s.enforcement))));
  if (!s.classes.empty()) {
    MapBuilder c;
    for (const auto& [name, decl] : s.classes) c.add(name, class_value(decl, force_levels));
    b.add("classes", c.build());
  }
  if (!s.relationships.empty()) {
    MapBuilder r;
    for (const auto& [name, decl] : s.relationships) r.add(name, relationship_value(decl, force_levels));
    b.add("relationships", r.build());
  }
  return b.build();
}

// An override for the check wins, otherwise the declaration's own level applies; the store's level
// is not consulted. With enforcement warn and an override of error for one check, that check gets
// error and the others warn.
template <class Decl>
EnforcementLevel level_of(const Decl& decl, std::string_view check) {
  auto it = decl.enforcement_overrides.find(std::string(check));
  return it != decl.enforcement_overrides.end() ? it->second : decl.enforcement;
}

}  // namespace

std::string_view enforcement_word(EnforcementLevel level) {
  switch (level) {
    case EnforcementLevel::Advisory: return "advisory";
    case EnforcementLevel::Warn: return "warn";
    case EnforcementLevel::Error: return "error";
  }
  return "advisory";
}

// Takes the level byte used by the finding functions; a byte other than 1 or 2 reads as advisory.
std::string_view enforcement_word(std::uint8_t level) {
  switch (level) {
    case 1: return "warn";
    case 2: return "error";
    default: return "advisory";
  }
}

// The match is exact and case-sensitive, so "Warn" gives nothing, and the caller must handle that.
std::optional<EnforcementLevel> parse_enforcement_word(std::string_view word) {
  if (word == "advisory") return EnforcementLevel::Advisory;
  if (word == "warn") return EnforcementLevel::Warn;
  if (word == "error") return EnforcementLevel::Error;
  return std::nullopt;
}

EnforcementLevel effective_level(const ClassDecl& decl, std::string_view check) { return level_of(decl, check); }
EnforcementLevel effective_level(const RelationshipDecl& decl, std::string_view check) { return level_of(decl, check); }

// Returns the first problem found, or nothing when the store is valid. The order matters: parents
// are known to exist before the chains are walked.
std::optional<std::string> validate_ontology(const OntologyStore& store) {
  if (store.closed_labels && store.classes.empty()) {
    return "ontology 'closed_labels' needs at least one declared class: with none, every node label would be refused";
  }
  // Exactly the maximum is still accepted. Checking the size first also bounds the chain walk
  // below, whose work can grow with the square of the class count.
  if (store.classes.size() > kMaxOntologyClasses) {
    return fmt::format(
        "ontology declares {} classes; the layer is for schema-level vocabularies (max {}). Large taxonomies are data "
        "— model them as edges walked with `*1..` paths, declaring that relationship `ancestry: true`. Do not reach "
        "for `transitive: true` there: it audits a *stored* closure, so a parent-pointer taxonomy reports 100% "
        "violations.",
        store.classes.size(), kMaxOntologyClasses);
  }
  for (const auto& [name, decl] : store.classes) {
    if (!decl.is_a) continue;
    if (!store.classes.contains(*decl.is_a)) {
      return fmt::format("class '{}': is_a target '{}' is not a declared class", name, *decl.is_a);
    }
    // The walk below would catch this too, as a cycle; testing it here gives the plainer message.
    if (*decl.is_a == name) return fmt::format("class '{}': is_a itself", name);
  }
  for (const auto& [name, decl] : store.classes) {
    const ClassDecl* current = &decl;
    std::size_t steps = 0;
    while (current->is_a) {
      // A chain without a cycle has fewer links than there are classes, so more steps than classes
      // proves a repeat. With A under B and B under A, the third step exceeds 2 and is reported. A
      // class that merely leads into a cycle is reported as well.
      if (++steps > store.classes.size()) return fmt::format("class '{}': is_a chain contains a cycle", name);
      auto parent = store.classes.find(*current->is_a);
      if (parent == store.classes.end()) break;
      current = &parent->second;
    }
  }
  for (const auto& [name, r] : store.relationships) {
    // An absent endpoint is allowed and means none was declared; a present but empty name is
    // refused.
    if ((r.domain && r.domain->empty()) || (r.range && r.range->empty())) {
      return fmt::format("relationship '{}': empty endpoint name", name);
    }
    if (r.transitive && r.ancestry) {
      return fmt::format(
          "relationship '{}': 'transitive' and 'ancestry' are mutually exclusive. 'transitive' audits a stored closure "
          "— transitivity_violation flags every a→b→c with no stored a→c edge. 'ancestry' annotates a parent-pointer "
          "taxonomy walked with `*1..` and enrolls no check. Declare one.",
          name);
    }
    for (const auto& [check, classes] : r.exempt) {
      for (const std::string& cls : classes) {
        if (!store.classes.contains(cls)) {
          return fmt::format(
              "relationship '{}': exempt['{}'] names '{}', which is not a declared class. An exemption widens over the "
              "declared is_a forest, so a name outside it would silently exempt nothing — declare the class (abstract "
              "or concrete) first.",
              name, check, cls);
        }
      }
    }
    // The bounds are compared only when both are set, and equal ones pass: min 1 with max 1 is
    // valid, min 2 with max 1 is not.
    if (r.cardinality && r.cardinality->min && r.cardinality->max && *r.cardinality->max < *r.cardinality->min) {
      return fmt::format("relationship '{}': cardinality min {} > max {}", name, *r.cardinality->min,
                         *r.cardinality->max);
    }
  }
  return std::nullopt;
}

Value ontology_to_value(const OntologyStore& store) { return store_value(store, false); }

// Once the store's level is above advisory, every class and relationship states its level, even an
// advisory one. In a store at warn, an advisory class shows "advisory" here, while
// ontology_to_value leaves it out.
Value ontology_to_dict(const OntologyStore& store) {
  return store_value(store, store.enforcement != EnforcementLevel::Advisory);
}

// Puts the base level first, then the overrides in key order: warn with a=error and b=advisory
// gives "warn; a=error, b=advisory".
std::string format_ontology_entry(EnforcementLevel level, const std::map<std::string, EnforcementLevel>& overrides) {
  if (overrides.empty()) return std::string(enforcement_word(level));
  std::string parts;
  for (const auto& [check, l] : overrides) {
    if (!parts.empty()) parts += ", ";
    parts += fmt::format("{}={}", check, enforcement_word(l));
  }
  return fmt::format("{}; {}", enforcement_word(level), parts);
}

// Only settings that differ from the default are shown, and nothing is returned when both are
// default. Closed labels with warn gives "closed_labels=true; enforcement=warn".
std::optional<std::string> ontology_settings_lines(EnforcementLevel enforcement, bool closed_labels) {
  std::string out;
  if (closed_labels) out = "closed_labels=true";
  if (enforcement != EnforcementLevel::Advisory) {
    if (!out.empty()) out += "; ";
    out += fmt::format("enforcement={}", enforcement_word(enforcement));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace tessel
