// PropertyShape: the structural type of a declared property, list<...> or
// map{...} over the scalars string, int, float, bool and date.
//
//   list<map{name: string!, born: date}>   a list of maps; name required
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace tessel {

struct PropertyShape;

enum class ShapeScalar : std::uint8_t { String, Int, Float, Bool, Date };

struct ShapeField;

struct PropertyShape {
  struct List {
    std::shared_ptr<const PropertyShape> element;  // never null
  };
  struct Map {
    std::map<std::string, ShapeField> fields;  // ordered by field name
  };
  std::variant<ShapeScalar, List, Map> v;
};

struct ShapeField {
  PropertyShape shape;
  bool required = false;
};

bool operator==(const PropertyShape& a, const PropertyShape& b);

// What a declared type text is: a plain type word, a shape, or a broken shape.
struct ShapeParse {
  enum class Kind : std::uint8_t { NotAShape, Shape, Error };
  Kind kind = Kind::NotAShape;
  PropertyShape shape;
  std::string error;
};

// Only texts beginning "list<" or "map{" (after trimming) are shapes.
ShapeParse parse_property_shape(std::string_view text);

}  // namespace tessel
