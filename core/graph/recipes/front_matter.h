// Markdown files that open with a YAML front matter: the lines between a
// first "---" line and the next "---" line. The front matter is read as a
// mapping of scalars and lists of scalars; nested mappings read as absent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/schema/expected.h"

namespace tessel::recipes {

using FrontMatterValue = std::variant<std::string, std::vector<std::string>>;
using FrontMatter = std::map<std::string, FrontMatterValue, std::less<>>;

struct SplitMarkdown {
  std::optional<std::string> front_matter;  // none: the file has none
  std::string body;                         // leading newlines removed
};

SplitMarkdown split_front_matter(std::string_view text);

// The mapping, or the message "invalid YAML in frontmatter: …" or
// "frontmatter must be a YAML mapping". A blank or null document is empty.
Expected<FrontMatter, std::string> parse_front_matter(std::string_view yaml);

// The whole document as JSON: mappings as objects, sequences as arrays,
// plain scalars typed (null, booleans, integers, floats), other scalars as
// strings; a blank document is null. Integers keep their kind as a JSON
// reader keeps them (unsigned when not negative, up to 2^64 - 1), so a
// schema read here compares with one read from JSON text. The message is
// "invalid YAML: …".
Expected<nlohmann::json, std::string> parse_front_matter_json(std::string_view yaml);

// A key as text: a scalar unchanged, a list or a missing key as "".
std::string front_matter_text(const FrontMatter& map, std::string_view key);
// A key as a list: a list unchanged, a scalar as one item, missing as none.
std::vector<std::string> front_matter_list(const FrontMatter& map, std::string_view key);

// The text as a JSON/YAML double-quoted string with the shortest escapes.
std::string quoted_string(std::string_view text);

}  // namespace tessel::recipes
