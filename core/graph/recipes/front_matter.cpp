/*
 * Splits markdown text into a YAML front matter and a body, and reads the YAML in one of two
 * forms. Both readers load a libyaml document, whose nodes refer to each other by index, and copy
 * what they need out of it before guards free it. One reader builds a flat map of texts and lists
 * of texts, with scalars left as written; the other builds a full JSON tree with typed scalars.
 * Blank input is no error in either: it gives an empty map or null.
 */
#include "graph/recipes/front_matter.h"

#include <yaml.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "datatypes/text_util.h"
#include "datatypes/value_json.h"

namespace tessel::recipes {
namespace {

std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string scalar_text(const yaml_node_t* node) {
  return std::string(reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length);
}

// Only unquoted scalars can be null: a quoted "null" or "" is a string. A key with nothing after
// its colon has an empty plain scalar and counts as null.
bool is_null_scalar(const yaml_node_t* node) {
  if (node->type != YAML_SCALAR_NODE || node->data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
  const std::string text = scalar_text(node);
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Tries null, boolean, integer and float in that order and falls back to the text. "12" becomes
// unsigned 12, "-3" signed, "1.5" a float since the integer parse stops at the dot, and "1e400"
// stays a string because it overflows a double.
nlohmann::json typed_scalar(const yaml_node_t* node) {
  std::string text = scalar_text(node);
  if (node->data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return std::move(text);
  if (is_null_scalar(node)) return nullptr;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  // A number counts only if the parse used up the entire text, so "12 apples" stays a string.
  const auto whole = [&](const char* end) { return !text.empty() && end == text.c_str() + text.size(); };
  errno = 0;
  char* end = nullptr;
  const long long i = std::strtoll(text.c_str(), &end, 10);
  if (whole(end) && errno == 0) {
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return static_cast<std::int64_t>(i);
  }
  // Past the signed range: an unsigned integer while it fits.
  if (whole(end) && errno == ERANGE && text.find('-') == std::string::npos) {
    errno = 0;
    // strtoull accepts a minus sign and wraps the value, hence the test for "-" above.
    // 9223372036854775808 is read here; 18446744073709551616 does not fit either and goes on to
    // become a float.
    const unsigned long long u = std::strtoull(text.c_str(), &end, 10);
    if (whole(end) && errno == 0) return static_cast<std::uint64_t>(u);
  }
  errno = 0;
  const double d = std::strtod(text.c_str(), &end);
  if (whole(end) && errno == 0) return d;
  return std::move(text);
}

// Bounded: past 64 levels, or once 100,000 nodes were visited (aliases can
// make a small text name a huge tree), what is left reads as null.
nlohmann::json node_value(yaml_document_t* document, const yaml_node_t* node, int depth, std::size_t& budget) {
  // The budget is shared by reference across the whole tree, while depth counts along one path
  // from 0 at the root. Together they also end the walk when an alias leads back to a node that
  // contains it.
  if (node == nullptr || depth > 64 || budget == 0) return nullptr;
  --budget;
  switch (node->type) {
    case YAML_SCALAR_NODE: return typed_scalar(node);
    case YAML_SEQUENCE_NODE: {
      nlohmann::json items = nlohmann::json::array();
      // The used items run from start to top; each is a node index that the document resolves.
      for (const yaml_node_item_t* item = node->data.sequence.items.start; item < node->data.sequence.items.top; ++item)
        items.push_back(node_value(document, yaml_document_get_node(document, *item), depth + 1, budget));
      return items;
    }
    case YAML_MAPPING_NODE: {
      // A key given twice keeps its last value.
      nlohmann::json entries = nlohmann::json::object();
      for (const yaml_node_pair_t* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top; ++pair) {
        const yaml_node_t* key = yaml_document_get_node(document, pair->key);
        // JSON keys are strings, so pairs with a list or mapping as key are left out. A scalar key
        // keeps its text, so the key 1 becomes "1".
        if (key == nullptr || key->type != YAML_SCALAR_NODE) continue;
        entries[scalar_text(key)] =
            node_value(document, yaml_document_get_node(document, pair->value), depth + 1, budget);
      }
      return entries;
    }
    default: return nullptr;
  }
}

}  // namespace

Expected<nlohmann::json, std::string> parse_front_matter_json(std::string_view yaml) {
  if (trimmed(yaml).empty()) return nlohmann::json(nullptr);
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return unexpected(std::string("invalid YAML: out of memory"));
  // Frees the parser on every return below, including the failed load.
  std::unique_ptr<yaml_parser_t, decltype(&yaml_parser_delete)> parser_guard(&parser, &yaml_parser_delete);
  // libyaml keeps a pointer to the text and does not copy it, so the view must stay valid until
  // the load is done.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(yaml.data()), yaml.size());
  yaml_document_t document;
  if (!yaml_parser_load(&parser, &document)) {
    std::string why = parser.problem ? parser.problem : "unreadable document";
    return unexpected("invalid YAML: " + why);
  }
  // Set up only after a successful load, when there is a document to free.
  std::unique_ptr<yaml_document_t, decltype(&yaml_document_delete)> document_guard(&document, &yaml_document_delete);
  std::size_t budget = 100000;
  // The root is null for a document with no content, such as one of comments only, and then reads
  // as JSON null. The result holds copies, so it outlives the document.
  return node_value(&document, yaml_document_get_root_node(&document), 0, budget);
}

// "---", "a: 1", "---", "", "Text" on five lines gives the front matter "a: 1" and the body
// "Text". Marker lines may have blanks around them.
SplitMarkdown split_front_matter(std::string_view text) {
  SplitMarkdown out;
  std::vector<std::string_view> lines = split_lines(text);
  std::size_t body_from = 0;
  if (!lines.empty() && trimmed(lines[0]) == "---") {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (trimmed(lines[i]) != "---") continue;
      std::string front;
      for (std::size_t j = 1; j < i; ++j) {
        if (j > 1) front += '\n';
        front += lines[j];
      }
      // Set even when no line lies between the markers: an empty front matter differs from none.
      out.front_matter = std::move(front);
      body_from = i + 1;
      break;
    }
  }
  // Without a closing marker the text is all body, its opening "---" line included.
  if (!out.front_matter) {
    out.body = std::string(text);
  } else {
    for (std::size_t j = body_from; j < lines.size(); ++j) {
      if (j > body_from) out.body += '\n';
      out.body += lines[j];
    }
  }
  const std::size_t first = out.body.find_first_not_of('\n');
  // A body that is empty or made of newlines alone ends up empty; blanks other than newlines are
  // kept.
  out.body.erase(0, first == std::string::npos ? out.body.size() : first);
  return out;
}

Expected<FrontMatter, std::string> parse_front_matter(std::string_view yaml) {
  FrontMatter out;
  if (trimmed(yaml).empty()) return out;
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return unexpected(std::string("invalid YAML in frontmatter: out of memory"));
  std::unique_ptr<yaml_parser_t, decltype(&yaml_parser_delete)> parser_guard(&parser, &yaml_parser_delete);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(yaml.data()), yaml.size());
  yaml_document_t document;
  if (!yaml_parser_load(&parser, &document)) {
    std::string why = parser.problem ? parser.problem : "unreadable document";
    if (parser.problem)
      why += " at line " + std::to_string(parser.problem_mark.line + 1) + " column " +
             std::to_string(parser.problem_mark.column + 1);
    return unexpected("invalid YAML in frontmatter: " + why);
  }
  std::unique_ptr<yaml_document_t, decltype(&yaml_document_delete)> document_guard(&document, &yaml_document_delete);
  const yaml_node_t* root = yaml_document_get_root_node(&document);
  if (root == nullptr || is_null_scalar(root)) return out;
  if (root->type != YAML_MAPPING_NODE) return unexpected(std::string("frontmatter must be a YAML mapping"));
  for (const yaml_node_pair_t* pair = root->data.mapping.pairs.start; pair < root->data.mapping.pairs.top; ++pair) {
    const yaml_node_t* key = yaml_document_get_node(&document, pair->key);
    const yaml_node_t* value = yaml_document_get_node(&document, pair->value);
    if (key == nullptr || value == nullptr || key->type != YAML_SCALAR_NODE) continue;
    const std::string name = scalar_text(key);
    if (value->type == YAML_SCALAR_NODE) {
      if (is_null_scalar(value)) {
        // For a repeated key a later null takes the earlier value away: "a: 1" and then "a: ~"
        // leaves no entry for a.
        out.erase(name);
        continue;
      }
      // The scalar keeps its spelling, so 007 stays "007" and true stays "true". A repeated key
      // takes the later value.
      out.insert_or_assign(name, scalar_text(value));
    } else if (value->type == YAML_SEQUENCE_NODE) {
      std::vector<std::string> items;
      for (const yaml_node_item_t* item = value->data.sequence.items.start; item < value->data.sequence.items.top;
           ++item) {
        const yaml_node_t* element = yaml_document_get_node(&document, *item);
        // Nested lists and mappings are dropped from a list, but a null item stays as its text:
        // [a, ~, [b]] gives "a" and "~".
        if (element != nullptr && element->type == YAML_SCALAR_NODE) items.push_back(scalar_text(element));
      }
      out.insert_or_assign(name, std::move(items));
    }
  }
  return out;
}

std::string front_matter_text(const FrontMatter& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return {};
  if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
  return {};
}

std::vector<std::string> front_matter_list(const FrontMatter& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return {};
  if (const auto* text = std::get_if<std::string>(&it->second)) return {*text};
  // The variant has two alternatives and the text was ruled out above, so this get cannot throw.
  return std::get<std::vector<std::string>>(it->second);
}

std::string quoted_string(std::string_view text) { return json_quote_string(text); }

}  // namespace tessel::recipes
