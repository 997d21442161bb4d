// A small YAML document tree read with libyaml: scalars keep their text and
// whether they were quoted, so plain "null", "true" or "" can be told from the
// string. Aliases resolve to a copy of their anchor. Nesting is bounded.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/message_or.h"

namespace tessel::rivet {

struct YamlValue {
  enum class Kind { Scalar, Sequence, Mapping } kind = Kind::Scalar;
  std::string text;               // a scalar's value
  bool plain = true;              // a scalar written without quotes or block style
  std::string tag;                // an explicit tag, looked through by the readers
  std::vector<YamlValue> items;   // sequence
  std::vector<YamlValue> keys;    // a mapping's keys, in document order
  std::vector<YamlValue> values;  // values[i] belongs to keys[i]
  std::vector<std::pair<const YamlValue*, const YamlValue*>> members() const;

  bool is_null() const;  // an empty document, "~", "null" or an empty plain value
  std::optional<bool> as_bool() const;
  bool is_string() const;  // a scalar that is neither null, a boolean nor a number
  const char* type_name() const;
};

// The first document of the text; an empty text gives a null scalar.
MessageOr<YamlValue> parse_yaml(std::string_view text, int max_depth);

}  // namespace tessel::rivet
