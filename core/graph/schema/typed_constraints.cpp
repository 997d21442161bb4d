/*
 * Declares type and presence constraints by scanning the stored data first and writing to the
 * constraint registries only when no element breaks the declaration. Node declarations read
 * through a NodeKeyReader. Relationship declarations share scan_relationship_values, which adds
 * deadline checks to the plain walk of for_each_relationship_value. Mismatches are gathered in a
 * TypeTally, which type_in_data turns into the finding. The parsing functions map the written type
 * words to the enum and back, all driven by kAllTypes.
 */
#include "graph/schema/typed_constraints.h"

#include <fmt/format.h>

#include <array>
#include <type_traits>

#include "graph/schema/base/graph_key_reader.h"
#include "graph/schema/base/message_value_text.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"

namespace tessel {
namespace {

// Both the parser and the list of supported types walk this array: a type left out can be neither
// parsed nor listed, and the order here is the order of the listed words.
constexpr std::array kAllTypes = {DeclaredPropertyType::Boolean,  DeclaredPropertyType::String,
                                  DeclaredPropertyType::Integer,  DeclaredPropertyType::Float,
                                  DeclaredPropertyType::Date,     DeclaredPropertyType::LocalDateTime,
                                  DeclaredPropertyType::Duration, DeclaredPropertyType::Point};

// Counts the values that break the declared type; keeps the type word of
// the first as the example.
struct TypeTally {
  std::uint64_t count = 0;
  std::string_view example;
  void see(DeclaredPropertyType declared, const Value& v) {
    if (!property_type_mismatch(declared, "", "", v.tag())) return;
    // The post-increment makes the test true for the first mismatch only, so with two mismatches
    // the example comes from the first and count ends at 2.
    if (count++ == 0) example = supplied_type_word(v.tag());
  }
};

// Called only with a tally above zero, since the example word is still empty before the first
// mismatch.
ConstraintFinding type_in_data(const std::string& type, const std::string& property, DeclaredPropertyType declared,
                               const TypeTally& tally, bool on_relationship) {
  ConstraintFinding f;
  f.node_type = type;
  f.properties = {property};
  f.detail.v = FindingDetail::TypeInData{property, std::string(declared_type_word(declared)),
                                         std::string(tally.example), tally.count};
  f.on_relationship = on_relationship;
  f.kind = ConstraintKind::PropertyType;
  return f;
}

// Every stored relationship of the type with its value for the property
// (none when absent).
// The visit answers false to stop the walk; the walk answers whether it ran
// to the end.
template <class Visit>
bool for_each_relationship_value(const DirGraph& g, const std::string& type, const std::string& property,
                                 Visit&& visit) {
  const InternedKey type_key = name_key(type);
  const InternedKey property_key = name_key(property);
  // The walk covers the edges of every type and filters by key, so its cost follows the size of
  // the whole graph, not of the one type.
  auto it = storage::iter_edge_indices(g.backend);
  while (auto e = it.next()) {
    const storage::EdgeRecord* record = storage::backend_edge_record(g.backend, *e);
    if (record == nullptr || record->connection_type != type_key) continue;
    // Lets a visitor return nothing when it never needs to stop; one that returns bool ends the
    // walk with false.
    if constexpr (std::is_same_v<decltype(visit(std::optional<Value>{})), bool>) {
      if (!visit(storage::backend_edge_property(g.backend, *e, property_key))) return false;
    } else {
      visit(storage::backend_edge_property(g.backend, *e, property_key));
    }
  }
  return true;
}

// Every stored relationship of the type with its value for the property,
// reading the clock (and the cancel flag) at its 1st, 4097th, ...
// relationship; a stop refuses with the count read so far.
template <class Visit>
Result<void> scan_relationship_values(const DirGraph& g, const std::string& type, const std::string& property,
                                      const QueryDeadline& deadline, Visit&& visit) {
  std::uint64_t calls = 0;
  const bool whole = for_each_relationship_value(g, type, property, [&](const std::optional<Value>& v) {
    // The check comes before the increment, so calls holds the relationships already visited: a
    // stop at the 4097th finds 4096 & 0xfff == 0 and reports 4096, and a deadline already expired
    // at the start reports 0.
    if ((calls & 0xfff) == 0 && (deadline.expired() || deadline.cancelled())) return false;
    ++calls;
    visit(v);
    return true;
  });
  if (whole) return {};
  return GraphError::execution(
      fmt::format("declaring a constraint on relationship type '{}' was interrupted after {} relationships: the "
                  "declaration is verified against the existing data, which is a scan of every relationship of the "
                  "type. Nothing was installed. Raise the timeout, or declare the constraint before loading the "
                  "data.",
                  type, calls));
}

}  // namespace

std::uint8_t parse_property_type_name(std::string_view text) {
  // The byte length of the Unicode white space character at `i`, else 0.
  auto space_at = [&](std::size_t i) -> std::size_t {
    // Reads past the end yield 0, which matches none of the bytes tested below, so a sequence cut
    // off at the end of the text is not taken for white space.
    const auto b = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    const unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;  // U+0085, U+00A0
    if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;    // U+1680
    if (c == 0xe2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 ||  // U+2000..200A,
         b(2) == 0xa9 || b(2) == 0xaf))                     // U+2028, 2029, 202F
      return 3;
    if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
  };
  std::string normal;
  std::size_t i = 0;
  // Each round skips white space, then takes one word, so blanks at either end vanish and inner
  // runs shrink to one: "  LOCAL \t DATETIME " becomes "LOCAL DATETIME".
  while (i < text.size()) {
    while (i < text.size()) {
      const std::size_t n = space_at(i);
      if (n == 0) break;
      i += n;
    }
    const std::size_t start = i;
    while (i < text.size() && space_at(i) == 0) ++i;
    // Reached with no word when only white space was left; leaving before the blank is added keeps
    // the result free of a trailing one.
    if (i == start) break;
    if (!normal.empty()) normal += ' ';
    normal.append(text.substr(start, i - start));
  }
  // The code returned is the enumerator's own value, not its position in kAllTypes, so no
  // enumerator may equal kNoDeclaredPropertyType.
  for (DeclaredPropertyType t : kAllTypes)
    if (declared_type_word(t) == normal) return static_cast<std::uint8_t>(t);
  return kNoDeclaredPropertyType;
}

std::optional<DeclaredPropertyType> declared_property_type_from_text(std::string_view text) {
  std::string upper(text);
  // Only ASCII letters change, so the bytes of multi-byte white space reach the parser intact and
  // still split words.
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const std::uint8_t code = parse_property_type_name(upper);
  if (code == kNoDeclaredPropertyType) return std::nullopt;
  return static_cast<DeclaredPropertyType>(code);
}

std::string supported_property_type_list() {
  std::string out;
  for (DeclaredPropertyType t : kAllTypes) {
    if (!out.empty()) out += ", ";
    out += declared_type_word(t);
  }
  return out;
}

std::optional<ConstraintFinding> declare_node_property_type(DirGraph& g, const std::string& type,
                                                            const std::string& property,
                                                            DeclaredPropertyType declared) {
  NodeKeyReader reader = key_reader_of(g);
  TypeTally tally;
  // A node without the property is passed over: a type constraint limits the values present and
  // does not demand one.
  for (std::uint32_t n : reader.nodes_of_type(type))
    if (std::optional<Value> v = reader.node_value(n, property)) tally.see(declared, *v);
  if (tally.count > 0) return type_in_data(type, property, declared, tally, false);
  // Reached only with a tally of zero. Assigning through the nested maps replaces a type declared
  // earlier for the same property.
  g.constraint_registries.ddl_property_type_constraints[type][property] = declared;
  return std::nullopt;
}

// There are three outcomes: an error when the scan was stopped, a finding when stored data breaks
// the rule, and an empty optional once the constraint is installed. Callers must test both layers.
// A type without relationships passes and is installed.
Result<std::optional<ConstraintFinding>> declare_relationship_not_null(DirGraph& g, const std::string& type,
                                                                       const std::string& property,
                                                                       const QueryDeadline& deadline) {
  std::uint64_t missing = 0;
  // A stopped scan returns its error from here, so a partial count is never read as a verdict on
  // the whole type.
  TESSEL_TRY(scan_relationship_values(g, type, property, deadline, [&](const std::optional<Value>& v) {
    // A stored null counts as missing, just like an absent property.
    if (!v || v->is_null()) ++missing;
  }));
  if (missing > 0) {
    ConstraintFinding f;
    f.node_type = type;
    f.properties = {property};
    f.detail.v = FindingDetail::MissingInData{missing};
    f.on_relationship = true;
    f.kind = ConstraintKind::NotNull;
    return std::optional<ConstraintFinding>(std::move(f));
  }
  g.constraint_registries.rel_ddl_not_null_constraints.insert({type, property});
  return std::optional<ConstraintFinding>{};
}

Result<std::optional<ConstraintFinding>> declare_relationship_property_type(DirGraph& g, const std::string& type,
                                                                            const std::string& property,
                                                                            DeclaredPropertyType declared,
                                                                            const QueryDeadline& deadline) {
  TypeTally tally;
  TESSEL_TRY(scan_relationship_values(g, type, property, deadline, [&](const std::optional<Value>& v) {
    // Absent values are skipped, so requiring the property as well takes a separate NOT NULL
    // declaration.
    if (v) tally.see(declared, *v);
  }));
  if (tally.count > 0) return std::optional<ConstraintFinding>(type_in_data(type, property, declared, tally, true));
  g.constraint_registries.rel_ddl_property_type_constraints[type][property] = declared;
  return std::optional<ConstraintFinding>{};
}

}  // namespace tessel
