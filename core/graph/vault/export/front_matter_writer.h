// The YAML front matter of exported notes and skill files: block mappings,
// block lists, plain and double-quoted scalars, and compact JSON for lists
// and maps nested in a list. A text a YAML reader could take for anything but
// a string (a number, a boolean, null, a date, an indicator) is quoted, and so
// is a text holding a control character or a line separator, which is
// escaped, so every value reads back as written.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "datatypes/value.h"

namespace tessel::vault {

struct FrontMatterValue;
// Ordered by the bytes of the key.
using FrontMatter = std::map<std::string, FrontMatterValue, std::less<>>;

// Wiki-link targets, each written as a quoted "[[target]]" item.
struct FrontMatterLinks {
  std::vector<std::string> targets;
};

struct FrontMatterValue {
  std::variant<Value, FrontMatterLinks, Box<FrontMatter>> data;
};

// Appends the entries in key order, indented two spaces per depth level. An
// empty map appends nothing.
void write_front_matter(const FrontMatter& map, unsigned depth, std::string& out);

// Inserts under a dotted key: "meta.kind" goes into a nested mapping
// "meta". A key that opens or ends with a dot is one key; splitting stops at
// an existing entry that is not a nested mapping; a nested mapping is never
// replaced by a later plain value.
void insert_front_matter_path(FrontMatter& map, std::string_view key, FrontMatterValue value);

bool needs_quoting(std::string_view text);
std::string render_scalar(const Value& value);
// A double quote, the text with JSON's shortest escapes, and a double quote;
// DEL, C1 controls, U+2028, U+2029, U+FFFE and U+FFFF as \uXXXX.
std::string write_quoted_string(std::string_view text);

}  // namespace tessel::vault
