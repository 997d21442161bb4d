/*
 * Turns the metadata enumerations into their stored names, and builds and compares property
 * shapes. Each name function uses the enumerator's numeric value as an index into its table, so a
 * table must list its names in the order of the enum. The three factories set the kind and the one
 * member that kind uses, and equality then reads only that member.
 */
#include "graph/io/file/metadata/metadata_records.h"

#include <algorithm>

#include "graph/io/file/metadata/record_names.h"

namespace tessel::metadata {

std::string_view diagnostic_group_name(DiagnosticGroup g) { return kDiagnosticGroupNames[static_cast<std::size_t>(g)]; }
std::string_view constraint_kind_name(ConstraintKind k) { return kConstraintKindNames[static_cast<std::size_t>(k)]; }
std::string_view constraint_entity_name(ConstraintEntity e) {
  return kConstraintEntityNames[static_cast<std::size_t>(e)];
}
std::string_view declared_property_type_name(DeclaredPropertyType t) {
  return kDeclaredPropertyTypeNames[static_cast<std::size_t>(t)];
}
std::string_view enforcement_level_name(EnforcementLevel l) {
  return kEnforcementLevelNames[static_cast<std::size_t>(l)];
}
std::string_view managed_label_mode_name(ManagedLabelMode m) {
  return kManagedLabelModeNames[static_cast<std::size_t>(m)];
}
std::string_view shape_scalar_name(ShapeScalar s) { return kShapeScalarNames[static_cast<std::size_t>(s)]; }

PropertyShape PropertyShape::of_scalar(ShapeScalar s) {
  PropertyShape p;
  p.kind = Kind::Scalar;
  p.scalar = s;
  return p;
}

PropertyShape PropertyShape::list_of(PropertyShape element) {
  PropertyShape p;
  p.kind = Kind::List;
  // A shape cannot contain another shape by value, so the element sits in a vector that must hold
  // exactly one entry.
  p.element.push_back(std::move(element));
  return p;
}

PropertyShape PropertyShape::map_of(std::vector<ShapeField> fields) {
  // Kept sorted by name; of two fields with one name the later stays.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const ShapeField& a, const ShapeField& b) { return a.name < b.name; });
  std::vector<ShapeField> unique;
  unique.reserve(fields.size());
  // The stable sort leaves equal names next to each other in the order given, so overwriting the
  // last kept field lets the later one win: b, a(1), a(2) ends as a(2), b.
  for (auto& f : fields) {
    if (!unique.empty() && unique.back().name == f.name) {
      unique.back() = std::move(f);
    } else {
      unique.push_back(std::move(f));
    }
  }
  PropertyShape p;
  p.kind = Kind::Map;
  p.fields = std::move(unique);
  return p;
}

bool operator==(const PropertyShape& a, const PropertyShape& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case PropertyShape::Kind::Scalar: return a.scalar == b.scalar;
    case PropertyShape::Kind::List: return a.element == b.element;
    // Fields are compared position by position, which ignores the order they were supplied in only
    // because map_of has sorted them.
    case PropertyShape::Kind::Map: return a.fields == b.fields;
  }
  return false;
}

bool operator==(const ShapeField& a, const ShapeField& b) {
  return a.name == b.name && a.flag == b.flag && a.shape == b.shape;
}

}  // namespace tessel::metadata
