// Reading the spatial, timeseries, table and validity members of the graph
// metadata record, and the journal record of a validity declaration change.
#include <nlohmann/json.hpp>

#include "graph/io/file/metadata/metadata_read.h"
#include "graph/io/file/metadata/record_names.h"

namespace tessel::metadata {

// --- spatial and timeseries ----------------------------------------------------

namespace {

// The entries decode straight into `c`, so a failed read can leave it half filled. Both callers
// hand in a fresh local object and pass it on only after success; a new caller should do the same.
bool read_spatial_config(JsonReader& r, SpatialConfig& c) {
  const RecordField fields[] = {
      {"location", [&](JsonReader& x) { return read_field_pair(x, c.location); }},
      {"geometry", [&](JsonReader& x) { return read_optional_string(x, c.geometry); }},
      {"points", [&](JsonReader& x) { return read_field_pair_map(x, c.points); }},
      {"shapes", [&](JsonReader& x) { return read_string_map(x, c.shapes); }},
  };
  // The element count in the second text is written by hand and matches the four entries of the
  // table above. Adding or removing a member means changing both.
  return read_record(r, "struct SpatialConfig", "struct SpatialConfig with 4 elements", fields);
}

bool read_timeseries_config(JsonReader& r, TimeseriesConfig& c) {
  const RecordField fields[] = {
      {"resolution", [&](JsonReader& x) { return read_string(x, c.resolution); }},
      {"channels", [&](JsonReader& x) { return read_string_list(x, c.channels); }},
      {"units", [&](JsonReader& x) { return read_string_map(x, c.units); }},
      {"bin_type", [&](JsonReader& x) { return read_optional_string(x, c.bin_type); }},
  };
  return read_record(r, "struct TimeseriesConfig", "struct TimeseriesConfig with 4 elements", fields);
}

}  // namespace

bool read_spatial_configs(JsonReader& r, std::unordered_map<std::string, SpatialConfig>& out) {
  // Earlier contents go first, so the result reflects this value alone. Entries are stored one at
  // a time as they are read, which means that after a failure `out` may hold the types read before
  // it.
  out.clear();
  return read_map(r, [&](JsonReader& rr, std::string&& type) {
    SpatialConfig c;
    if (!read_spatial_config(rr, c)) return false;
    // If a type name is repeated, its later configuration replaces the earlier one instead of
    // being ignored, as plain insert would do.
    out.insert_or_assign(std::move(type), std::move(c));
    return true;
  });
}

MessageOr<SpatialConfig> read_spatial_config_text(std::string_view text) {
  JsonReader r(text);
  SpatialConfig out;
  if (read_spatial_config(r, out)) {
    // The record reader stops right after its value, so the rest of the text has to be checked
    // here. White space may follow; anything else is recorded as an error in the reader.
    r.skip_ws();
    if (!r.at_end()) r.fail_peek("trailing characters after the spatial configuration");
  }
  // The return value of the record read is not kept, so the reader's error state decides. It
  // covers both a failed record and the trailing text reported just above.
  if (r.failed()) return fail_text(r.error().to_string());
  return out;
}

bool read_timeseries_configs(JsonReader& r, std::unordered_map<std::string, TimeseriesConfig>& out) {
  out.clear();
  return read_map(r, [&](JsonReader& rr, std::string&& type) {
    TimeseriesConfig c;
    if (!read_timeseries_config(rr, c)) return false;
    out.insert_or_assign(std::move(type), std::move(c));
    return true;
  });
}

// --- validity configurations -----------------------------------------------------

bool read_temporal_config(JsonReader& r, TemporalConfig& c) {
  // This one table serves node configurations and each element of an edge type's list, so a member
  // added here appears in both. Unlike the journal record's table further down, the entry for
  // `convention` carries no trailing `true`.
  const RecordField fields[] = {
      {"valid_from", [&](JsonReader& x) { return read_string(x, c.valid_from); }, true},
      {"valid_to", [&](JsonReader& x) { return read_string(x, c.valid_to); }, true},
      {"convention",
       [&](JsonReader& x) { return read_named_enum(x, "enum ValidityConvention", kConventionNames, c.convention); }},
      {"source_type", [&](JsonReader& x) { return read_optional_string(x, c.source_type); }},
      {"empty_when", [&](JsonReader& x) { return read_optional_empty_when(x, c.empty_when); }},
  };
  return read_record(r, "struct TemporalConfig", "struct TemporalConfig with 5 elements", fields);
}

bool read_temporal_node_configs(JsonReader& r, std::unordered_map<std::string, TemporalConfig>& out) {
  out.clear();
  return read_map(r, [&](JsonReader& rr, std::string&& type) {
    TemporalConfig c;
    if (!read_temporal_config(rr, c)) return false;
    out.insert_or_assign(std::move(type), std::move(c));
    return true;
  });
}

bool read_temporal_edge_configs(JsonReader& r, std::unordered_map<std::string, std::vector<TemporalConfig>>& out) {
  out.clear();
  return read_map(r, [&](JsonReader& rr, std::string&& type) {
    // An edge type may have several configurations, kept in array order. The list is built aside
    // and stored only when the whole array has been read, so a bad element never leaves a
    // shortened list under the type. An empty array still stores the type, with an empty list.
    std::vector<TemporalConfig> list;
    if (!read_seq(rr, [&](JsonReader& x) {
          TemporalConfig c;
          if (!read_temporal_config(x, c)) return false;
          list.push_back(std::move(c));
          return true;
        })) {
      return false;
    }
    out.insert_or_assign(std::move(type), std::move(list));
    return true;
  });
}

// --- table properties ------------------------------------------------------------------

bool read_table_property_meta(JsonReader& r, std::map<std::string, TablePropertyMeta>& out) {
  out.clear();
  return read_map(r, [&](JsonReader& rr, std::string&& key) {
    TablePropertyMeta t;
    // The table is built anew for each member because its decoders capture `t`, which is local to
    // this call. Moving the table out of the lambda would leave it without a target to fill.
    const RecordField fields[] = {
        {"columns", [&](JsonReader& x) { return read_string_list(x, t.columns); }, true},
        {"dtypes", [&](JsonReader& x) { return read_ordered_string_map(x, t.dtypes); }, true},
        {"nullable", [&](JsonReader& x) { return read_string_list(x, t.nullable); }},
    };
    if (!read_record(rr, "struct TablePropertyMeta", "struct TablePropertyMeta with 3 elements", fields)) {
      return false;
    }
    out.insert_or_assign(std::move(key), std::move(t));
    return true;
  });
}

// --- validity declarations, read leniently -----------------------------------------

namespace {

using nlohmann::json;

// One JSON value of any kind, kept whole (later members of a repeated key
// replace earlier ones).
bool read_generic_value(JsonReader& r, json& out) {
  // The result is an int because -1 stands for the end of the input. Peeking leaves the token in
  // place, so the container branches must step over the opening bracket themselves, while the
  // string, number and word parsers read from their first character.
  int c = r.peek_token();
  switch (c) {
    case -1: return r.fail("EOF while parsing a value");
    case '{': {
      r.advance();
      // This function calls itself for every nested value, so the reader's nesting limit is what
      // bounds the stack depth. Each successful enter is matched by a leave on the normal exit;
      // the error exits skip it, since a false return ends the whole read.
      if (!r.enter()) return false;
      out = json::object();
      bool first = true;
      std::string key;
      while (true) {
        // A negative result is an error already recorded, zero is the end of the object, and any
        // other value means `key` holds the next member's name.
        int k = r.object_next(first, key);
        if (k < 0) return false;
        if (k == 0) break;
        if (!r.object_colon()) return false;
        json v;
        if (!read_generic_value(r, v)) return false;
        out[key] = std::move(v);
      }
      r.leave();
      return true;
    }
    case '[': {
      r.advance();
      if (!r.enter()) return false;
      out = json::array();
      bool first = true;
      while (true) {
        int k = r.array_next(first);
        if (k < 0) return false;
        if (k == 0) break;
        json v;
        if (!read_generic_value(r, v)) return false;
        out.push_back(std::move(v));
      }
      r.leave();
      return true;
    }
    case '"': {
      std::string s;
      if (!r.parse_string(s)) return false;
      out = std::move(s);
      return true;
    }
    // For the three words the value is set before the spelling has been checked. A misspelt word
    // still returns false, and callers discard the value then.
    case 't': out = true; return r.parse_ident("true");
    case 'f': out = false; return r.parse_ident("false");
    case 'n': out = nullptr; return r.parse_ident("null");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        JsonNumber n;
        if (!r.parse_number(n)) return false;
        // The number's kind is carried over into the JSON value, because optional_count_from_value
        // later accepts unsigned numbers only. Storing them all as one type would lose that
        // distinction.
        switch (n.kind) {
          case JsonNumber::Kind::Unsigned: out = n.u; break;
          case JsonNumber::Kind::Negative: out = n.i; break;
          case JsonNumber::Kind::Float: out = n.f; break;
        }
        return true;
      }
      return r.fail_peek("expected value");
  }
}

// The conversions below report failure as an empty optional: a declaration
// that does not convert is dropped, and why does not matter.
template <std::size_t N>
std::optional<std::size_t> enum_from_value(const json& v, const std::array<std::string_view, N>& names) {
  // A variant may be written as a plain string or as an object with one member whose value is
  // null, so "X" and {"X": null} give the same result. `name` points into `v` and copies nothing.
  // The size test comes before begin() is dereferenced, which keeps an empty object out.
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = v.get_ptr<const std::string*>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = &v.begin().key();
  } else {
    return std::nullopt;
  }
  // The result is the position in `names`, which callers cast to the enumeration. The name tables
  // must therefore list the variants in enumerator order, counting from zero.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == *name) return i;
  }
  return std::nullopt;
}

// Only a JSON string converts. A number or boolean is not turned into text, and the declaration
// holding it is dropped.
std::optional<std::string> string_from_value(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return *v.get_ptr<const std::string*>();
}

// Fills `out` from an optional-text value; false when it is neither.
bool optional_string_from_value(const json* v, std::optional<std::string>& out) {
  // A missing member and an explicit null are equal here: both succeed and leave `out` as it was,
  // which is empty in the fresh declaration the caller passes.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = *v->get_ptr<const std::string*>();
  return true;
}

bool empty_when_from_value(const json* v, std::optional<EmptyWhen>& out) {
  if (v == nullptr || v->is_null()) return true;
  auto e = enum_from_value(*v, kEmptyWhenNames);
  if (!e) return false;
  out = static_cast<EmptyWhen>(*e);
  return true;
}

// Negative numbers, fractions and numbers in quotes are refused, so -1, 2.5 or "3" drops the whole
// declaration and not just its count.
bool optional_count_from_value(const json* v, std::optional<std::uint64_t>& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_number_unsigned()) return false;
  out = v->get<std::uint64_t>();
  return true;
}

std::optional<PersistedDeclaration> persisted_declaration_from_value(const json& v) {
  // Both written forms are brought to one layout: slot i belongs to kKeys[i], and a null pointer
  // means the member is absent. The pointers refer into `v`, so `v` must outlive them. The fixed
  // indexes used below depend on the order of kKeys.
  const json* fields[8] = {};
  static constexpr const char* kKeys[8] = {"kind", "name",       "source_type", "from",
                                           "to",   "convention", "empty_when",  "abutting_rows"};
  if (v.is_object()) {
    for (int i = 0; i < 8; ++i) {
      auto it = v.find(kKeys[i]);
      if (it != v.end()) fields[i] = &*it;
    }
  } else if (v.is_array()) {
    // In the array form position decides the member, and only the last two, empty_when and
    // abutting_rows, may be left off. A missing source_type still needs its place: [kind, name,
    // null, from, to, convention] has six elements and is accepted, while the same list without
    // the null has five and is not.
    if (v.size() < 6 || v.size() > 8) return std::nullopt;
    for (std::size_t i = 0; i < v.size(); ++i) fields[i] = &v[i];
  } else {
    return std::nullopt;
  }
  // These are kind, name, from, to and convention, whose slots are dereferenced without a further
  // test below. An array of six or more has them all filled, so the check matters for objects. An
  // explicit null passes here and is refused by the conversions instead.
  for (int required : {0, 1, 3, 4, 5}) {
    if (fields[required] == nullptr) return std::nullopt;
  }
  PersistedDeclaration d;
  auto kind = enum_from_value(*fields[0], kDeclarationKindNames);
  auto name = string_from_value(*fields[1]);
  auto from = string_from_value(*fields[3]);
  auto to = string_from_value(*fields[4]);
  auto convention = enum_from_value(*fields[5], kConventionNames);
  if (!kind || !name || !from || !to || !convention) return std::nullopt;
  d.kind = static_cast<DeclarationKind>(*kind);
  d.name = std::move(*name);
  d.from = std::move(*from);
  d.to = std::move(*to);
  d.convention = static_cast<ValidityConvention>(*convention);
  if (!optional_string_from_value(fields[2], d.source_type)) return std::nullopt;
  if (!empty_when_from_value(fields[6], d.empty_when)) return std::nullopt;
  if (!optional_count_from_value(fields[7], d.abutting_rows)) return std::nullopt;
  return d;
}

}  // namespace

bool read_temporal_declarations_lenient(JsonReader& r, std::vector<PersistedDeclaration>& out) {
  out.clear();
  // The whole array is parsed before any element is converted. A syntax error late in the array
  // thus fails the read with `out` still empty, while an element that is sound JSON but no
  // declaration costs only itself.
  std::vector<json> values;
  if (!read_seq(r, [&](JsonReader& rr) {
        json v;
        if (!read_generic_value(rr, v)) return false;
        values.push_back(std::move(v));
        return true;
      })) {
    return false;
  }
  // Accepted declarations keep their order but close up over dropped ones: if the second of three
  // does not convert, the third ends up at index 1.
  for (auto& v : values) {
    if (auto d = persisted_declaration_from_value(v)) out.push_back(std::move(*d));
    v = json();  // release each value once converted
  }
  return true;
}

namespace {
// Names are compared exactly, including case, and the matching index is cast to E, so `names` has
// to follow the enumerator order. This differs from enum_from_value in taking plain text and
// giving a message for a mismatch.
template <class E, std::size_t N>
MessageOr<E> enum_from_name(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return fail_text(unknown_variant_message(name, names));
}
}  // namespace

MessageOr<DeclarationKind> declaration_kind_from_name(std::string_view name) {
  return enum_from_name<DeclarationKind>(name, kDeclarationKindNames);
}
MessageOr<ValidityConvention> convention_from_name(std::string_view name) {
  return enum_from_name<ValidityConvention>(name, kConventionNames);
}
MessageOr<EmptyWhen> empty_when_from_name(std::string_view name) {
  return enum_from_name<EmptyWhen>(name, kEmptyWhenNames);
}

// --- journal records -------------------------------------------------------------------

MessageOr<JournaledDeclaration> read_journaled_declaration(std::string_view text) {
  JsonReader r(text);
  JournaledDeclaration d;
  // Null is a valid configuration and clears `d.config`. The return value of take_null reports
  // only whether the read went well; `was_null` tells which case applies.
  auto read_config = [&](JsonReader& x) {
    bool was_null = false;
    if (!take_null(x, was_null)) return false;
    if (was_null) {
      d.config.reset();
      return true;
    }
    // The configuration is filled aside and moved into `d` once complete, so `d.config` never
    // holds a partly read one.
    JournaledConfig c;
    const RecordField fields[] = {
        {"from", [&](JsonReader& y) { return read_string(y, c.from); }, true},
        {"to", [&](JsonReader& y) { return read_string(y, c.to); }, true},
        {"convention",
         [&](JsonReader& y) { return read_named_enum(y, "enum ValidityConvention", kConventionNames, c.convention); },
         true},
        {"empty_when", [&](JsonReader& y) { return read_optional_empty_when(y, c.empty_when); }},
        {"abutting_rows", [&](JsonReader& y) { return read_optional_count(y, c.abutting_rows); }},
    };
    if (!read_record(x, "struct JournaledConfig", "struct JournaledConfig with 5 elements", fields)) return false;
    d.config = std::move(c);
    return true;
  };
  const RecordField fields[] = {
      {"kind", [&](JsonReader& x) { return read_named_enum(x, "enum DeclarationKind", kDeclarationKindNames, d.kind); },
       true},
      {"name", [&](JsonReader& x) { return read_string(x, d.name); }, true},
      {"source_type", [&](JsonReader& x) { return read_optional_string(x, d.source_type); }, false, true},
      {"config", read_config, false, true},
  };
  bool ok = read_record(r, "struct JournaledDeclaration", "struct JournaledDeclaration with 4 elements", fields);
  // The trailing check runs only after a good record, so the record's own error is the one
  // reported. A result of -1 means that the text is used up.
  if (ok && r.peek_token() != -1) ok = r.fail_peek("trailing characters");
  if (!ok) return fail_text(r.error().to_string());
  return d;
}

}  // namespace tessel::metadata
