/*
 * Turns a subset of JSON Schema into a tree of ParameterSchema nodes and checks values against
 * that tree. Parsing recurses through properties and items and stops at the first problem,
 * returned as a message that begins with the path of the node concerned; validation instead
 * appends what it finds to a list and carries on. The two meet inside the parser, which runs the
 * validator over a node's own enum values and default once its constraints are known. The root
 * rules then match the parsed tree with the query's parameter names. No state is kept between
 * calls.
 */
#include "graph/recipes/parameter_schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <set>

namespace tessel::recipes {
namespace {

using json = nlohmann::json;

// The position of a word is the numeric value of its JsonSchemaType: the parser casts position to
// type and the validator indexes by type. Reordering either list without the other would silently
// swap types.
constexpr std::string_view kTypeWords[] = {"null", "boolean", "object", "array", "number", "integer", "string"};

// Dumping each name as JSON adds the quotes and escapes whatever is inside it, so a, b gives ["a",
// "b"] and an empty list gives [].
std::string quoted_list(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const std::string& n : names) quoted.push_back(json(n).dump());
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

bool has_type(const ParameterSchema& s, JsonSchemaType t) {
  return std::find(s.types.begin(), s.types.end(), t) != s.types.end();
}

// Exact order of two JSON numbers across their three forms; none with NaN.
std::optional<std::partial_ordering> compare_json_numbers(const json& a, const json& b) {
  // The unsigned test must come first, because nlohmann's is_number_integer is true for unsigned
  // values as well.
  auto kind = [](const json& v) { return v.is_number_unsigned() ? 0 : v.is_number_integer() ? 1 : 2; };
  const int ka = kind(a), kb = kind(b);
  if (ka != 2 && kb != 2) {
    // Signs are settled before any conversion, since a negative number read as unsigned would
    // become a huge one. Once neither side is negative both fit in 64 unsigned bits, so a signed 5
    // and an unsigned 5 compare as equal.
    const bool a_negative = ka == 1 && a.get<std::int64_t>() < 0;
    const bool b_negative = kb == 1 && b.get<std::int64_t>() < 0;
    if (a_negative && b_negative) return a.get<std::int64_t>() <=> b.get<std::int64_t>();
    if (a_negative != b_negative) return a_negative ? std::partial_ordering::less : std::partial_ordering::greater;
    return a.get<std::uint64_t>() <=> b.get<std::uint64_t>();
  }
  if (ka == 2 && kb == 2) {
    const auto o = a.get<double>() <=> b.get<double>();
    if (o == std::partial_ordering::unordered) return std::nullopt;
    return o;
  }
  // One integer, one float: compare without rounding the integer.
  const bool flip = ka == 2;
  // Converting the integer to double could round it: 9007199254740993 would become
  // 9007199254740992.0 and seem equal to that float. Instead the float is split into its floor and
  // a fraction flag, and the floor is compared as an integer, which here gives greater.
  const json& i = flip ? b : a;
  const double f = flip ? a.get<double>() : b.get<double>();
  if (std::isnan(f)) return std::nullopt;
  std::partial_ordering o = std::partial_ordering::equivalent;
  // 2^64 lies above what either integer form can hold, so the integer is the smaller one; positive
  // infinity also ends here.
  if (f >= 18446744073709551616.0) {
    o = std::partial_ordering::less;
  } else if (f < -9223372036854775808.0) {
    // Below -2^63 no integer form reaches, so the integer is the greater one; negative infinity
    // also ends here.
    o = std::partial_ordering::greater;
  } else {
    // Floor rounds down for negative values too, so a fraction always means the float lies just
    // above whole. Comparing 3 with 3.5 gives equal floors and a fraction, hence less; comparing
    // -3 with -3.5 gives -3 against -4, hence greater.
    const double whole = std::floor(f);
    const bool fraction = whole != f;
    if (i.is_number_unsigned()) {
      const std::uint64_t iv = i.get<std::uint64_t>();
      // A negative float is below any unsigned value, and casting it to unsigned would not be
      // defined.
      if (whole < 0) {
        o = std::partial_ordering::greater;
      } else {
        const auto w = static_cast<std::uint64_t>(whole);
        o = iv < w     ? std::partial_ordering::less
            : iv > w   ? std::partial_ordering::greater
            : fraction ? std::partial_ordering::less
                       : std::partial_ordering::equivalent;
      }
    } else {
      const std::int64_t iv = i.get<std::int64_t>();
      const auto w = static_cast<std::int64_t>(whole);
      o = iv < w     ? std::partial_ordering::less
          : iv > w   ? std::partial_ordering::greater
          : fraction ? std::partial_ordering::less
                     : std::partial_ordering::equivalent;
    }
  }
  // So far the order is that of the integer against the float. When the integer was the second
  // argument the answer is mirrored to make it the order of a against b.
  if (flip)
    o = o == std::partial_ordering::less      ? std::partial_ordering::greater
        : o == std::partial_ordering::greater ? std::partial_ordering::less
                                              : o;
  return o;
}

// Deep equality in which numbers compare by value, so 1 and 1.0 are equal, also inside arrays and
// objects. Numbers have to be handled before the type test, because nlohmann gives signed,
// unsigned and float values different types. NaN equals nothing, itself included.
bool json_values_equal(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    auto o = compare_json_numbers(a, b);
    return o && *o == std::partial_ordering::equivalent;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_values_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes and unique keys, finding each key of a in b is enough; b cannot then hold
    // an extra one.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_values_equal(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// 2^63, the first unsigned value that a signed 64-bit integer cannot hold.
constexpr std::uint64_t kSignedLimit = 9223372036854775808ULL;

// Walks the whole value and reports each unsigned integer of 2^63 or more, with a path such as
// $.ids[2]. Floats pass whatever their size, and no schema is consulted, so properties the schema
// does not know are covered too.
void check_integer_range(const json& v, const std::string& path, std::vector<SchemaViolation>& out) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() >= kSignedLimit) {
    out.push_back({path, fmt::format("{} integer is outside Tessel's exact signed 64-bit range", path),
                   ViolationKind::IntegerRange});
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) check_integer_range(v[i], fmt::format("{}[{}]", path, i), out);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) check_integer_range(*it, fmt::format("{}.{}", path, it.key()), out);
  }
}

// Looks at the keys of this one mapping only; nested schemas are checked when the parser recurses
// into them. All the unknown keys go into one message.
std::optional<std::string> unsupported_keywords(const json& map, std::initializer_list<std::string_view> accepted,
                                                const std::string& path) {
  std::vector<std::string> bad;
  for (auto it = map.begin(); it != map.end(); ++it)
    if (std::find(accepted.begin(), accepted.end(), it.key()) == accepted.end()) bad.push_back(it.key());
  if (bad.empty()) return std::nullopt;
  return fmt::format("{} uses unsupported JSON Schema keywords {}", path, quoted_list(bad));
}

// Range problems are collected before schema problems, so an integer that is too large is named as
// such and not as a type mismatch. The caller turns check_enum off when the value is itself a
// member of the enum.
std::optional<std::string> first_violation(const ParameterSchema& s, const json& v, const std::string& path,
                                           bool check_enum) {
  std::vector<SchemaViolation> found;
  check_integer_range(v, path, found);
  validate_schema_value(s, v, path, check_enum, found);
  if (found.empty()) return std::nullopt;
  return found.front().message;
}

// Looks for a default anywhere below s, but not on s itself. This lets the caller start at a
// top-level property, whose own default is permitted. A child is tested before its descendants,
// and properties before items.
std::optional<std::string> nested_default(const ParameterSchema& s, const std::string& path) {
  for (const auto& [name, child] : s.properties) {
    const std::string p = fmt::format("{}.properties.{}", path, name);
    if (child.default_value) return fmt::format("{}.default is only supported on top-level parameter properties", p);
    if (auto m = nested_default(child, p)) return m;
  }
  if (s.items) {
    const std::string p = path + ".items";
    if (s.items->default_value) return fmt::format("{}.default is only supported on top-level parameter properties", p);
    return nested_default(*s.items, p);
  }
  return std::nullopt;
}

// Decides by value and not by how the number is held: 5.0 is an integer, 5.5 is not. The value
// must also fit in signed 64 bits.
bool integer_valued(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() < kSignedLimit;
  if (v.is_number_integer()) return true;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The upper bound is exclusive because 2^63 has an exact double while 2^63 - 1 does not.
    // Infinity equals its own floor, so it has to be excluded separately.
    return std::isfinite(d) && std::floor(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
  }
  return false;
}

bool matches(JsonSchemaType t, const json& v) {
  switch (t) {
    case JsonSchemaType::Null: return v.is_null();
    case JsonSchemaType::Boolean: return v.is_boolean();
    case JsonSchemaType::Object: return v.is_object();
    case JsonSchemaType::Array: return v.is_array();
    // Integers are numbers too, so type number accepts them in any form.
    case JsonSchemaType::Number: return v.is_number();
    case JsonSchemaType::Integer: return integer_valued(v);
    case JsonSchemaType::String: return v.is_string();
  }
  return false;
}

}  // namespace

// Reads the constraints first, then checks that they fit the types and each other, and only then
// tests the enum values and the default against the finished node. The first problem ends the
// parse, and a child's message is passed up unchanged because it already holds its full path.
std::variant<ParameterSchema, std::string> parse_parameter_schema(const json& value, const std::string& path) {
  if (!value.is_object()) return fmt::format("{} must be a schema mapping", path);
  if (auto m = unsupported_keywords(value,
                                    {"type", "properties", "required", "items", "enum", "minimum", "maximum",
                                     "minItems", "maxItems", "additionalProperties", "description", "default"},
                                    path))
    return *m;
  // The description is only checked, not kept in the node; the raw JSON in CheckedParameters still
  // has it.
  if (auto d = value.find("description"); d != value.end() && !d->is_string())
    return fmt::format("{}.description must be a string", path);
  ParameterSchema s;
  auto type = value.find("type");
  if (type == value.end()) return fmt::format("{}.type is required", path);
  std::vector<std::string> words;
  if (type->is_string()) {
    words.push_back(type->get<std::string>());
  } else if (type->is_array()) {
    if (type->empty()) return fmt::format("{}.type array must not be empty", path);
    for (const json& w : *type) {
      if (!w.is_string()) return fmt::format("{}.type array must contain strings", path);
      words.push_back(w.get<std::string>());
    }
  } else {
    return fmt::format("{}.type must be a string or non-empty string array", path);
  }
  for (const std::string& w : words) {
    auto it = std::find(std::begin(kTypeWords), std::end(kTypeWords), w);
    if (it == std::end(kTypeWords))
      return fmt::format("{}.type: unsupported JSON Schema type {}", path, json(w).dump());
    // The index in kTypeWords is the enum value.
    const auto t = static_cast<JsonSchemaType>(it - std::begin(kTypeWords));
    if (has_type(s, t)) return fmt::format("{}.type contains duplicate type {}", path, json(w).dump());
    s.types.push_back(t);
  }
  // Sorting makes the order written in the schema irrelevant: ["string", "null"] is held as Null,
  // String and shows in messages as "null | string".
  std::sort(s.types.begin(), s.types.end());
  if (auto p = value.find("properties"); p != value.end()) {
    if (!p->is_object()) return fmt::format("{}.properties must be a mapping", path);
    for (auto it = p->begin(); it != p->end(); ++it) {
      auto child = parse_parameter_schema(*it, fmt::format("{}.properties.{}", path, it.key()));
      if (auto* m = std::get_if<std::string>(&child)) return *m;
      s.properties.emplace(it.key(), std::get<ParameterSchema>(std::move(child)));
    }
  }
  if (auto r = value.find("required"); r != value.end()) {
    if (!r->is_array()) return fmt::format("{}.required must be an array of strings", path);
    for (const json& name : *r) {
      if (!name.is_string() || name.get<std::string>().empty())
        return fmt::format("{}.required must contain non-empty strings", path);
      const std::string n = name.get<std::string>();
      // The list is still in written order here, so the search is linear.
      if (std::find(s.required.begin(), s.required.end(), n) != s.required.end())
        return fmt::format("{}.required contains duplicate property {}", path, json(n).dump());
      s.required.push_back(n);
    }
    // check_parameters_schema does a binary search on this list and relies on the order.
    std::sort(s.required.begin(), s.required.end());
  }
  // Absent stays distinct from true and false: the validator refuses extra properties only on an
  // explicit false, and the root rules demand one.
  if (auto a = value.find("additionalProperties"); a != value.end()) {
    if (!a->is_boolean()) return fmt::format("{}.{} must be a boolean", path, "additionalProperties");
    s.additional_properties = a->get<bool>();
  }
  if (auto i = value.find("items"); i != value.end()) {
    auto child = parse_parameter_schema(*i, path + ".items");
    if (auto* m = std::get_if<std::string>(&child)) return *m;
    s.items = std::make_shared<const ParameterSchema>(std::get<ParameterSchema>(std::move(child)));
  }
  if (auto e = value.find("enum"); e != value.end()) {
    if (!e->is_array() || e->empty()) return fmt::format("{}.enum must be a non-empty array", path);
    std::vector<json> values;
    for (const json& v : *e) {
      // Duplicates are found by numeric value, so [1, 1.0] is refused.
      for (const json& earlier : values)
        if (json_values_equal(earlier, v)) return fmt::format("{}.enum contains duplicate value {}", path, v.dump());
      values.push_back(v);
    }
    s.enum_values = std::move(values);
  }
  // Type ["integer", "number"] does not count as integer only, so it may have fractional bounds.
  const bool integer_only = has_type(s, JsonSchemaType::Integer) && !has_type(s, JsonSchemaType::Number);
  for (const char* keyword : {"minimum", "maximum"}) {
    auto b = value.find(keyword);
    if (b == value.end()) continue;
    if (!b->is_number()) return fmt::format("{}.{} must be a number", path, keyword);
    const bool big = b->is_number_unsigned() && b->get<std::uint64_t>() >= kSignedLimit;
    // For an integer-only type the form of the bound matters and not just its value: a minimum of
    // 5.0 is refused although an argument of 5.0 would be accepted as an integer.
    if (integer_only && (b->is_number_float() || big))
      return fmt::format("{}.{} must be an exact signed 64-bit integer for type integer", path, keyword);
    if (big) return fmt::format("{}.{} integer is outside Tessel's exact signed 64-bit range", path, keyword);
    (std::string_view(keyword) == "minimum" ? s.minimum : s.maximum) = *b;
  }
  for (const char* keyword : {"minItems", "maxItems"}) {
    auto c = value.find(keyword);
    if (c == value.end()) continue;
    // Any integer at or above zero counts, however the reader held it: a
    // schema read back from its stored form holds signed integers.
    const bool count = c->is_number_unsigned() || (c->is_number_integer() && c->get<std::int64_t>() >= 0);
    if (!count) return fmt::format("{}.{} must be a non-negative integer", path, keyword);
    (std::string_view(keyword) == "minItems" ? s.min_items : s.max_items) = c->get<std::uint64_t>();
  }
  // The source mapping is asked and not s, because an empty "properties" or "required" leaves no
  // trace in s.
  const bool object_keywords =
      value.contains("properties") || value.contains("required") || value.contains("additionalProperties");
  if (object_keywords && !has_type(s, JsonSchemaType::Object))
    return fmt::format("{} uses object keywords without type object", path);
  if (s.items && !has_type(s, JsonSchemaType::Array)) return fmt::format("{}.items requires type array", path);
  if ((s.min_items || s.max_items) && !has_type(s, JsonSchemaType::Array))
    return fmt::format("{} uses minItems/maxItems without type array", path);
  if ((s.minimum || s.maximum) && !has_type(s, JsonSchemaType::Number) && !has_type(s, JsonSchemaType::Integer))
    return fmt::format("{} uses minimum/maximum without type number or integer", path);
  // Names in required must be declared in properties even where additional properties are allowed.
  std::vector<std::string> unknown;
  for (const std::string& r : s.required)
    if (!s.properties.contains(r)) unknown.push_back(r);
  if (!unknown.empty()) return fmt::format("{}.required names unknown properties {}", path, quoted_list(unknown));
  if (s.minimum && s.maximum) {
    auto o = compare_json_numbers(*s.minimum, *s.maximum);
    if (o && *o == std::partial_ordering::greater) return fmt::format("{}.minimum must not exceed maximum", path);
  }
  if (s.min_items && s.max_items && *s.min_items > *s.max_items)
    return fmt::format("{}.minItems must not exceed maxItems", path);
  if (auto d = value.find("default"); d != value.end()) s.default_value = *d;
  if (s.enum_values) {
    // Enum members must satisfy the other constraints of the node: type integer with maximum 3 and
    // enum [1, 5] fails with "enum[1] exceeds maximum" after the path. The enum test is off, as
    // each member would trivially pass it.
    for (std::size_t i = 0; i < s.enum_values->size(); ++i)
      if (auto m = first_violation(s, (*s.enum_values)[i], fmt::format("{}.enum[{}]", path, i), false)) return *m;
  }
  // A default must also be one of the enum values, if there are any. Checking it here means that
  // apply_parameter_defaults can insert it later without a new check.
  if (s.default_value)
    if (auto m = first_violation(s, *s.default_value, path + ".default", true)) return *m;
  return s;
}

// Runs the general parser over the root and then adds rules that hold only there. Messages from
// those extra rules mostly carry no path, since they concern the root as a whole.
std::variant<CheckedParameters, std::string> check_parameters_schema(const json& parameters,
                                                                     const std::vector<std::string>& names) {
  if (!parameters.is_object()) return std::string("must be a mapping");
  if (auto m = unsupported_keywords(
          parameters, {"type", "properties", "required", "additionalProperties", "description"}, "parameters"))
    return *m;
  // The general parser treats both keys as optional, so their presence is demanded here.
  for (const char* key : {"properties", "additionalProperties"})
    if (!parameters.contains(key)) return fmt::format("root {} is required", key);
  auto parsed = parse_parameter_schema(parameters, "parameters");
  if (auto* m = std::get_if<std::string>(&parsed)) return *m;
  ParameterSchema root = std::get<ParameterSchema>(std::move(parsed));
  // A union such as ["object", "null"] is refused, because call arguments must be an object.
  if (root.types != std::vector<JsonSchemaType>{JsonSchemaType::Object})
    return std::string("root type must be exactly \"object\"");
  if (root.additional_properties.value_or(true))
    return std::string("root additionalProperties must be explicitly false");
  // A set drops repeated names and puts the message in name order. With $a and $b in the query and
  // properties a and c, the message says missing=["b"], unused=["c"].
  std::set<std::string> wanted(names.begin(), names.end());
  std::vector<std::string> missing, unused;
  for (const std::string& n : wanted)
    if (!root.properties.contains(n)) missing.push_back(n);
  for (const auto& [name, _] : root.properties)
    if (!wanted.contains(name)) unused.push_back(name);
  if (!missing.empty() || !unused.empty())
    return fmt::format("parameter properties must exactly match Cypher $parameters; missing={}, unused={}",
                       quoted_list(missing), quoted_list(unused));
  // The search begins below each top-level property, which leaves that property's own default
  // alone.
  for (const auto& [name, child] : root.properties)
    if (auto m = nested_default(child, fmt::format("parameters.properties.{}", name))) return *m;
  // Each parameter must either be listed in required or have a default, never both. If a has no
  // default and is not listed, it appears under optional; if b has a default but is listed, it
  // appears under unknown.
  std::vector<std::string> optional, unknown;
  for (const auto& [name, child] : root.properties)
    if (!child.default_value && !std::binary_search(root.required.begin(), root.required.end(), name))
      optional.push_back(name);
  for (const std::string& r : root.required) {
    auto it = root.properties.find(r);
    if (it == root.properties.end() || it->second.default_value) unknown.push_back(r);
  }
  if (!optional.empty() || !unknown.empty())
    return fmt::format("required must list every parameter property without a default exactly; optional={}, unknown={}",
                       quoted_list(optional), quoted_list(unknown));
  // The graph stores the schema as a property value, whose integers are
  // signed 64-bit: a count beyond that range could only be kept as a float,
  // which the schema no longer accepts once read back.
  std::vector<SchemaViolation> unstorable;
  check_integer_range(parameters, "parameters", unstorable);
  if (!unstorable.empty()) return unstorable.front().message;
  return CheckedParameters{std::move(root), parameters};
}

// Appends to out and never clears it, so callers can gather several checks in one list. check_enum
// affects this value alone; nested items and properties are always tested against their own enum.
void validate_schema_value(const ParameterSchema& s, const json& v, const std::string& path, bool check_enum,
                           std::vector<SchemaViolation>& out) {
  if (std::none_of(s.types.begin(), s.types.end(), [&](JsonSchemaType t) { return matches(t, v); })) {
    std::vector<std::string_view> words;
    for (JsonSchemaType t : s.types) words.push_back(kTypeWords[static_cast<int>(t)]);
    out.push_back({path, fmt::format("{} must have type {}", path, fmt::join(words, " | ")), ViolationKind::Type});
    // With the wrong type the remaining constraints have no meaning, so only this one violation is
    // added for the value.
    return;
  }
  if (check_enum && s.enum_values && std::none_of(s.enum_values->begin(), s.enum_values->end(), [&](const json& e) {
        return json_values_equal(e, v);
      }))
    out.push_back({path, fmt::format("{} is not one of the allowed enum values", path), ViolationKind::Enum});
  if (v.is_number()) {
    if (s.minimum)
      if (auto o = compare_json_numbers(v, *s.minimum); o && *o == std::partial_ordering::less)
        out.push_back({path, fmt::format("{} is below minimum", path), ViolationKind::BelowMinimum});
    if (s.maximum)
      if (auto o = compare_json_numbers(v, *s.maximum); o && *o == std::partial_ordering::greater)
        out.push_back({path, fmt::format("{} exceeds maximum", path), ViolationKind::AboveMaximum});
    return;
  }
  if (v.is_array()) {
    // A wrong item count does not end the check; the items themselves are still validated.
    if (s.min_items && v.size() < *s.min_items)
      out.push_back({path, fmt::format("{} has fewer than {} items", path, *s.min_items), ViolationKind::TooFewItems});
    if (s.max_items && v.size() > *s.max_items)
      out.push_back({path, fmt::format("{} has more than {} items", path, *s.max_items), ViolationKind::TooManyItems});
    if (s.items)
      for (std::size_t i = 0; i < v.size(); ++i)
        validate_schema_value(*s.items, v[i], fmt::format("{}[{}]", path, i), true, out);
    return;
  }
  if (v.is_object()) {
    for (const std::string& r : s.required) {
      if (v.contains(r)) continue;
      // The path names the absent member, for example $.limit, and not the object that lacks it.
      const std::string p = fmt::format("{}.{}", path, r);
      out.push_back({p, fmt::format("{} is required", p), ViolationKind::Required});
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string p = fmt::format("{}.{}", path, it.key());
      if (auto child = s.properties.find(it.key()); child != s.properties.end()) {
        validate_schema_value(child->second, *it, p, true, out);
      } else if (s.additional_properties == false) {
        // The optional equals false only when it holds an explicit false. If it is absent or true,
        // unknown properties pass without being validated.
        out.push_back({p, fmt::format("{} is not an allowed property", p), ViolationKind::NotAllowed});
      }
    }
  }
}

// Arguments that are no object are left as they are, for validation to report. Nested defaults
// need no handling, since check_parameters_schema refuses them.
void apply_parameter_defaults(const ParameterSchema& root, json& arguments) {
  if (!arguments.is_object()) return;
  // Only a missing name is filled in: an argument sent as null keeps its null and is validated as
  // such.
  for (const auto& [name, child] : root.properties)
    if (child.default_value && !arguments.contains(name)) arguments[name] = *child.default_value;
}

// Paths start at "$", so a bad argument is reported as $.name. One value can give two violations:
// 9223372036854775808 under type integer is both out of range and of the wrong type.
std::optional<std::vector<SchemaViolation>> validate_recipe_arguments(const ParameterSchema& root,
                                                                      const json& arguments) {
  std::vector<SchemaViolation> out;
  check_integer_range(arguments, "$", out);
  validate_schema_value(root, arguments, "$", true, out);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace tessel::recipes
