// Reading the schema, ontology, constraint containers and property shapes of
// the graph metadata record.
#include <fmt/format.h>

#include "graph/io/file/metadata/metadata_read.h"
#include "graph/io/file/metadata/record_names.h"

namespace tessel::metadata {

// --- declared schema ------------------------------------------------------------

namespace {

// Members are written directly into `n` as they are decoded. The caller creates a new definition
// for each name and stores it only when this returns true.
bool read_node_schema(JsonReader& r, NodeSchemaDefinition& n) {
  const RecordField fields[] = {
      {"required_fields", [&](JsonReader& x) { return read_string_list(x, n.required_fields); }, true},
      {"optional_fields", [&](JsonReader& x) { return read_string_list(x, n.optional_fields); }, true},
      {"field_types", [&](JsonReader& x) { return read_string_map(x, n.field_types); }, true},
      {"primary_key", [&](JsonReader& x) { return read_optional_string(x, n.primary_key); }, false, true},
      {"unique", [&](JsonReader& x) { return read_optional_list_of_string_lists(x, n.unique); }, false, true},
      {"layer", [&](JsonReader& x) { return read_optional_string(x, n.layer); }, false, true},
      {"auto_timestamp", [&](JsonReader& x) { return read_optional_bool(x, n.auto_timestamp); }},
  };
  // The seven in this text is the number of entries in the table and has to be kept in step with
  // it by hand.
  return read_record(r, "struct NodeSchemaDefinition", "struct NodeSchemaDefinition with 7 elements", fields);
}

// A connection schema names one source and one target type as plain strings, unlike the connection
// type metadata below, which holds sets of them.
bool read_connection_schema(JsonReader& r, ConnectionSchemaDefinition& c) {
  const RecordField fields[] = {
      {"source_type", [&](JsonReader& x) { return read_string(x, c.source_type); }, true},
      {"target_type", [&](JsonReader& x) { return read_string(x, c.target_type); }, true},
      {"cardinality", [&](JsonReader& x) { return read_optional_string(x, c.cardinality); }, false, true},
      {"required_properties", [&](JsonReader& x) { return read_string_list(x, c.required_properties); }, true},
      {"property_types", [&](JsonReader& x) { return read_string_map(x, c.property_types); }, true},
      {"auto_timestamp", [&](JsonReader& x) { return read_optional_bool(x, c.auto_timestamp); }},
  };
  return read_record(r, "struct ConnectionSchemaDefinition", "struct ConnectionSchemaDefinition with 6 elements",
                     fields);
}

}  // namespace

bool read_schema_definition(JsonReader& r, std::optional<SchemaDefinition>& out) {
  // Three outcomes meet in this line. A null ends the read with true, a failure ends it with
  // false, and only when a real value is waiting does the record read below go ahead.
  if (NullTake t = take_null_as_absent(r, out); t != NullTake::Value) return t == NullTake::Null;
  // Both maps are collected in `s` and moved to `out` at the end, so an error in a late schema
  // does not hand the caller the earlier ones as if they were the full definition.
  SchemaDefinition s;
  const RecordField fields[] = {
      {"node_schemas",
       [&](JsonReader& x) {
         return read_map(x, [&](JsonReader& y, std::string&& name) {
           NodeSchemaDefinition n;
           if (!read_node_schema(y, n)) return false;
           // A schema name given twice ends up with its later definition as a whole; the two are
           // not merged member by member.
           s.node_schemas.insert_or_assign(std::move(name), std::move(n));
           return true;
         });
       },
       true},
      {"connection_schemas",
       [&](JsonReader& x) {
         return read_map(x, [&](JsonReader& y, std::string&& name) {
           ConnectionSchemaDefinition c;
           if (!read_connection_schema(y, c)) return false;
           s.connection_schemas.insert_or_assign(std::move(name), std::move(c));
           return true;
         });
       },
       true},
  };
  if (!read_record(r, "struct SchemaDefinition", "struct SchemaDefinition with 2 elements", fields)) return false;
  out = std::move(s);
  return true;
}

MessageOr<std::optional<SchemaDefinition>> read_schema_definition_text(std::string_view text) {
  JsonReader r(text);
  std::optional<SchemaDefinition> out;
  // The text "null" succeeds too and yields an empty optional inside a successful result. Callers
  // must keep that apart from a failure, which carries a message instead.
  if (read_schema_definition(r, out)) {
    r.skip_ws();
    if (!r.at_end()) r.fail_peek("trailing characters after the schema");
  }
  // Trailing text is noted only in the reader, not in a return value, so this test must come after
  // both steps.
  if (r.failed()) return fail_text(r.error().to_string());
  return out;
}

bool read_connection_type_metadata(JsonReader& r, std::unordered_map<std::string, ConnectionTypeMetadata>& out) {
  out.clear();
  return read_map(r, [&](JsonReader& rr, std::string&& name) {
    // Older documents named one source and one target type; both spellings
    // are folded into the sets.
    std::optional<std::string> source_type, target_type;
    // The sets are read into optionals of their own, so an absent or null member can be told from
    // a set that was given, and the metadata is touched only in the second case.
    std::optional<std::unordered_set<std::string>> source_types, target_types;
    ConnectionTypeMetadata meta;
    const RecordField fields[] = {
        {"source_type", [&](JsonReader& x) { return read_optional_string(x, source_type); }},
        {"target_type", [&](JsonReader& x) { return read_optional_string(x, target_type); }},
        {"property_types", [&](JsonReader& x) { return read_string_map(x, meta.property_types); }, true},
        {"source_types", [&](JsonReader& x) { return read_optional_string_set(x, source_types); }},
        {"target_types", [&](JsonReader& x) { return read_optional_string_set(x, target_types); }},
    };
    // The type name in these texts is what a reader of the error message sees, whichever of the
    // two spellings the document used.
    if (!read_record(rr, "struct Legacy", "struct Legacy with 5 elements", fields)) return false;
    // The sets must be moved in before the single names are inserted, since the assignment
    // replaces the whole set. With source_type "A" and source_types ["B"] the result holds A and
    // B; in the opposite order A would be lost. A name given both ways is stored once.
    if (source_types) meta.source_types = std::move(*source_types);
    if (target_types) meta.target_types = std::move(*target_types);
    if (source_type) meta.source_types.insert(std::move(*source_type));
    if (target_type) meta.target_types.insert(std::move(*target_type));
    out.insert_or_assign(std::move(name), std::move(meta));
    return true;
  });
}

// --- ontology ---------------------------------------------------------------------

namespace {

// Keys are taken as they come, without checking that they name anything in the class or
// relationship that holds the overrides.
bool read_level_map(JsonReader& r, std::map<std::string, EnforcementLevel>& out) {
  out.clear();
  return read_map(r, [&](JsonReader& rr, std::string&& key) {
    // The starting level is only there to give the variable a value. It is not a fallback for bad
    // input, because a failed read returns before anything is stored.
    EnforcementLevel level = EnforcementLevel::Advisory;
    if (!read_enforcement_level(rr, level)) return false;
    out.insert_or_assign(std::move(key), level);
    return true;
  });
}

// A null means that no cardinality is declared, which differs from a declaration whose two bounds
// are both empty. Each bound is an optional count of its own, so one can be given without the
// other.
bool read_cardinality(JsonReader& r, std::optional<CardinalityDecl>& out) {
  if (NullTake t = take_null_as_absent(r, out); t != NullTake::Value) return t == NullTake::Null;
  CardinalityDecl c;
  const RecordField fields[] = {
      {"min", [&](JsonReader& x) { return read_optional_count(x, c.min); }},
      {"max", [&](JsonReader& x) { return read_optional_count(x, c.max); }},
  };
  if (!read_record(r, "struct CardinalityDecl", "struct CardinalityDecl with 2 elements", fields)) return false;
  out = c;
  return true;
}

// The class has one general enforcement level and a map of levels by key. Both go through
// read_enforcement_level, so a change to the accepted spellings applies to the two alike.
bool read_class_decl(JsonReader& r, ClassDecl& c) {
  const RecordField fields[] = {
      {"is_a", [&](JsonReader& x) { return read_optional_string(x, c.is_a); }},
      {"abstract", [&](JsonReader& x) { return read_bool(x, c.abstract); }},
      {"description", [&](JsonReader& x) { return read_optional_string(x, c.description); }},
      {"required_properties", [&](JsonReader& x) { return read_string_list(x, c.required_properties); }},
      {"property_types", [&](JsonReader& x) { return read_ordered_string_map(x, c.property_types); }},
      {"enforcement", [&](JsonReader& x) { return read_enforcement_level(x, c.enforcement); }},
      {"enforcement_overrides", [&](JsonReader& x) { return read_level_map(x, c.enforcement_overrides); }},
      {"by", [&](JsonReader& x) { return read_optional_string(x, c.by); }},
  };
  // Eight entries, eight in the text; the reader of relationships below has the same pairing with
  // fifteen.
  return read_record(r, "struct ClassDecl", "struct ClassDecl with 8 elements", fields);
}

// Nested values have their own readers: cardinality may be null, the overrides share
// read_level_map with classes, and `exempt` maps each key to a list of strings. The decoders refer
// to `d`, which must stay in place until read_record returns.
bool read_relationship_decl(JsonReader& r, RelationshipDecl& d) {
  const RecordField fields[] = {
      {"domain", [&](JsonReader& x) { return read_optional_string(x, d.domain); }},
      {"range", [&](JsonReader& x) { return read_optional_string(x, d.range); }},
      {"required_properties", [&](JsonReader& x) { return read_string_list(x, d.required_properties); }},
      {"property_types", [&](JsonReader& x) { return read_ordered_string_map(x, d.property_types); }},
      {"inverse_name", [&](JsonReader& x) { return read_optional_string(x, d.inverse_name); }},
      {"inverse_enforced", [&](JsonReader& x) { return read_bool(x, d.inverse_enforced); }},
      {"cardinality", [&](JsonReader& x) { return read_cardinality(x, d.cardinality); }},
      {"required", [&](JsonReader& x) { return read_bool(x, d.required); }},
      {"transitive", [&](JsonReader& x) { return read_bool(x, d.transitive); }},
      {"ancestry", [&](JsonReader& x) { return read_bool(x, d.ancestry); }},
      {"symmetric", [&](JsonReader& x) { return read_bool(x, d.symmetric); }},
      {"enforcement", [&](JsonReader& x) { return read_enforcement_level(x, d.enforcement); }},
      {"enforcement_overrides", [&](JsonReader& x) { return read_level_map(x, d.enforcement_overrides); }},
      {"exempt", [&](JsonReader& x) { return read_string_list_map(x, d.exempt); }},
      {"description", [&](JsonReader& x) { return read_optional_string(x, d.description); }},
  };
  return read_record(r, "struct RelationshipDecl", "struct RelationshipDecl with 15 elements", fields);
}

}  // namespace

bool read_ontology(JsonReader& r, std::optional<OntologyStore>& out) {
  // Unlike read_schema_definition, this has no null branch, so success always leaves `out` holding
  // a store. On failure the partly read store is dropped and `out` keeps what it had.
  OntologyStore o;
  const RecordField fields[] = {
      {"version", [&](JsonReader& x) { return read_u32(x, o.version); }},
      {"closed_labels", [&](JsonReader& x) { return read_bool(x, o.closed_labels); }},
      {"enforcement", [&](JsonReader& x) { return read_enforcement_level(x, o.enforcement); }},
      {"classes",
       [&](JsonReader& x) {
         // Names used by one class to refer to another, as in `is_a`, are stored as text and not
         // looked up here. Classes can therefore appear in any order in the document.
         return read_map(x, [&](JsonReader& y, std::string&& name) {
           ClassDecl c;
           if (!read_class_decl(y, c)) return false;
           o.classes.insert_or_assign(std::move(name), std::move(c));
           return true;
         });
       }},
      {"relationships",
       [&](JsonReader& x) {
         return read_map(x, [&](JsonReader& y, std::string&& name) {
           RelationshipDecl d;
           if (!read_relationship_decl(y, d)) return false;
           // Relationships are kept in a container separate from classes, so the same name may
           // occur in both without one replacing the other.
           o.relationships.insert_or_assign(std::move(name), std::move(d));
           return true;
         });
       }},
  };
  if (!read_record(r, "struct OntologyStore", "struct OntologyStore with 5 elements", fields)) return false;
  out = std::move(o);
  return true;
}

bool read_managed_labels(JsonReader& r, std::map<std::string, ManagedLabelMode>& out) {
  out.clear();
  return read_map(r, [&](JsonReader& rr, std::string&& label) {
    // The initial mode is overwritten by a successful read. An unknown name makes the read fail
    // and does not fall back to this value.
    ManagedLabelMode mode = ManagedLabelMode::Closed;
    if (!read_named_enum(rr, "enum ManagedLabelMode", kManagedLabelModeNames, mode)) return false;
    out.insert_or_assign(std::move(label), mode);
    return true;
  });
}

// --- constraint containers and digests -------------------------------------------

MessageOr<DeclaredPropertyType> declared_property_type_from_name(std::string_view name) {
  // The position of the name becomes the enumerator, so the table and the enumeration must change
  // together. read_property_type_constraints below uses the same table.
  for (std::size_t i = 0; i < kDeclaredPropertyTypeNames.size(); ++i) {
    if (kDeclaredPropertyTypeNames[i] == name) return static_cast<DeclaredPropertyType>(i);
  }
  return fail_text(unknown_variant_message(name, kDeclaredPropertyTypeNames));
}

bool read_property_type_constraints(JsonReader& r, PropertyTypeConstraints& out) {
  out.clear();
  return read_map(r, [&](JsonReader& rr, std::string&& type) {
    // The inner map is filled first and stored under its type only when complete. A type with an
    // empty object is still stored, with no properties, and a type repeated later replaces the
    // earlier property map entirely.
    std::map<std::string, DeclaredPropertyType> props;
    if (!read_map(rr, [&](JsonReader& x, std::string&& prop) {
          DeclaredPropertyType t = DeclaredPropertyType::String;
          if (!read_named_enum(x, "enum DeclaredPropertyType", kDeclaredPropertyTypeNames, t)) return false;
          props.insert_or_assign(std::move(prop), t);
          return true;
        })) {
      return false;
    }
    out.insert_or_assign(std::move(type), std::move(props));
    return true;
  });
}

bool read_not_null_constraints(JsonReader& r, std::set<StringPair>& out) {
  out.clear();
  return read_seq(r, [&](JsonReader& rr) {
    StringPair p;
    if (!read_string_pair(rr, p)) return false;
    // The array goes into an ordered set, so repeated pairs collapse into one and the order in the
    // document is not kept.
    out.insert(std::move(p));
    return true;
  });
}

bool read_unique_constraints(JsonReader& r, std::set<CompositeKey>& out) {
  out.clear();
  return read_seq(r, [&](JsonReader& rr) {
    // The name and its list are read together as one key, and the set compares the key as a whole,
    // so one name can have several entries with different lists.
    CompositeKey k;
    if (!read_string_and_list(rr, k)) return false;
    out.insert(std::move(k));
    return true;
  });
}

bool read_section_digests(JsonReader& r, std::map<std::string, std::uint32_t>& out) {
  out.clear();
  return read_map(r, [&](JsonReader& rr, std::string&& name) {
    // The value is only read here as a 32-bit number; nothing in this function compares it with
    // the contents of the section it belongs to.
    std::uint32_t digest = 0;
    if (!read_u32(rr, digest)) return false;
    out.insert_or_assign(std::move(name), digest);
    return true;
  });
}

// The relationship reader above uses this for `exempt`. A key with an empty array is stored with
// an empty list, so it remains distinct from a key that is absent.
bool read_string_list_map(JsonReader& r, std::map<std::string, std::vector<std::string>>& out) {
  out.clear();
  return read_map(r, [&](JsonReader& rr, std::string&& key) {
    std::vector<std::string> list;
    if (!read_string_list(rr, list)) return false;
    out.insert_or_assign(std::move(key), std::move(list));
    return true;
  });
}

// --- property shapes ------------------------------------------------------------------

bool read_property_shape(JsonReader& r, PropertyShape& out) {
  // A shape is an object with exactly one member, whose name picks the variant and whose value is
  // the payload. A list of scalars is thus one object inside another, and this function calls
  // itself once for the inner one.
  int c = r.peek_token();
  std::string name;
  if (c == '"') {
    // A variant named without its payload.
    if (!r.parse_string(name)) return false;
    // A bare string can never be a shape, so both paths fail. The loop only chooses the message: a
    // known variant lacks its payload, any other name is unknown.
    for (auto v : kShapeVariantNames) {
      if (v == name) return r.fail("invalid type: unit variant, expected newtype variant");
    }
    return r.fail(unknown_variant_message(name, kShapeVariantNames));
  }
  if (c != '{') return r.invalid_type("enum PropertyShape");
  r.advance();
  // Lists and maps of shapes recurse through here, so the nesting limit has to be applied at each
  // level before the payload is read.
  if (!r.enter()) return false;
  bool first = true;
  int k = r.object_next(first, name);
  if (k < 0) return false;
  if (k == 0) return r.fail("invalid length 0, expected enum PropertyShape");
  // The table's size serves as the mark for no match, as valid indexes stop one below it. The name
  // is judged before the colon and payload are read, so an unknown variant is reported as such
  // even if what follows is malformed.
  std::size_t variant = kShapeVariantNames.size();
  for (std::size_t i = 0; i < kShapeVariantNames.size(); ++i) {
    if (kShapeVariantNames[i] == name) variant = i;
  }
  if (variant == kShapeVariantNames.size()) return r.fail(unknown_variant_message(name, kShapeVariantNames));
  if (!r.object_colon()) return false;
  PropertyShape shape;
  // The cases depend on the order of kShapeVariantNames. A variant added to that table would fall
  // into the default branch and be read as a scalar until it gets a case of its own.
  switch (variant) {
    case 0: {  // List
      PropertyShape element;
      if (!read_property_shape(r, element)) return false;
      shape = PropertyShape::list_of(std::move(element));
      break;
    }
    case 1: {  // Map
      // Each field's value is a pair of shape and flag. Collecting the fields in a map keyed by
      // name keeps just the last of any repeated name and puts them in order.
      std::map<std::string, ShapeField> fields;
      if (!read_map(r, [&](JsonReader& x, std::string&& field) {
            ShapeField f;
            // The name is copied because `field` is moved away as the map key afterwards, and the
            // field must still carry its own name in the final vector.
            f.name = field;
            if (!read_tuple2(
                    x, [&](JsonReader& y) { return read_property_shape(y, f.shape); },
                    [&](JsonReader& y) { return read_bool(y, f.flag); })) {
              return false;
            }
            fields.insert_or_assign(std::move(field), std::move(f));
            return true;
          })) {
        return false;
      }
      // Walking the map gives the fields in ascending name order, so a document listing "b" before
      // "a" yields the same vector as one listing "a" first.
      std::vector<ShapeField> sorted;
      sorted.reserve(fields.size());
      for (auto& [n, f] : fields) sorted.push_back(std::move(f));
      shape = PropertyShape::map_of(std::move(sorted));
      break;
    }
    default: {  // Scalar
      ShapeScalar s = ShapeScalar::String;
      if (!read_named_enum(r, "enum ShapeScalar", kShapeScalarNames, s)) return false;
      shape = PropertyShape::of_scalar(s);
      break;
    }
  }
  c = r.peek_token();
  // Only the closing brace may follow the payload. A second member would begin with a comma and is
  // refused here, which enforces the single variant per shape.
  if (c != '}') {
    if (c == -1) return r.fail("EOF while parsing an object");
    return r.fail_peek("expected `}`");
  }
  r.advance();
  r.leave();
  // `out` is assigned as the very last step, so a failure anywhere in the payload or at the
  // closing brace leaves the caller's shape unchanged.
  out = std::move(shape);
  return true;
}

bool read_property_shapes(JsonReader& r, std::map<std::string, PropertyShape>& out) {
  out.clear();
  return read_map(r, [&](JsonReader& rr, std::string&& name) {
    // A fresh shape is used for every property, and one that fails to read is never stored; shapes
    // stored earlier in the same call remain in `out`.
    PropertyShape shape;
    if (!read_property_shape(rr, shape)) return false;
    out.insert_or_assign(std::move(name), std::move(shape));
    return true;
  });
}

}  // namespace tessel::metadata
