// YAML into property values, read at the event level with the core schema:
// plain scalars resolve to null, booleans, integers (decimal, "0o", "0x"),
// decimal floats or strings (".inf", "-.inf" and ".nan", which are no decimal
// numbers, keep their text); quoted and block
// scalars are strings. Aliases are not expanded (they read as Null), so the
// values are never larger than the text. Nesting deeper than 128 levels is a
// load error, and so is a text over 16 MiB.
//
// Front matter is the block between a first "---" line and the next one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "datatypes/prop_map.h"
#include "datatypes/value.h"
#include "graph/schema/expected.h"

namespace tessel::vault {

inline constexpr int kMaxYamlDepth = 128;
inline constexpr std::size_t kMaxVaultTextBytes = 16u << 20;

struct FrontMatterSplit {
  std::optional<std::string> front_matter;  // none: the text opens with no closed fence
  std::string body;                         // lines after the closing fence joined with "\n"
};

FrontMatterSplit split_frontmatter(std::string_view text);

// The front matter of a whole note as a flat map: nested mappings become
// dotted keys ("metadata.type"); entries whose key is not a string are left
// out. "invalid YAML in frontmatter: …" or "frontmatter must be a YAML
// mapping" when it cannot be read as one.
Expected<PropEntries, std::string> parse_frontmatter(std::string_view note_text);

// A standalone YAML text as one value; a blank text or empty stream is Null;
// "invalid YAML: …" on a load error.
Expected<Value, std::string> yaml_text_to_value(std::string_view yaml);

// A date text becomes a Date, an RFC 3339 date-time a Timestamp.
Value promote_temporal_text(Value value);

// The text a front-matter value stands for (ids, types, titles); Null is "".
std::string frontmatter_value_text(const Value& value);

}  // namespace tessel::vault
