/*
 * Parses declared container types such as `list<map{a: int!}>` into nested PropertyShape values
 * and compares such values by structure. The entry point trims the text, lets through only text
 * that opens a list or map, and runs a recursive-descent parser with one function call per nesting
 * level. A failing step stores its message in the parser and returns nothing, and each caller
 * passes that up unchanged. Text left over after a complete shape is an error too.
 */
#include "graph/schema/base/property_shape.h"

#include <optional>

#include <fmt/format.h>

#include "datatypes/unicode_text.h"

namespace tessel {
namespace {

// Shapes nested deeper than this are refused rather than risking the stack.
constexpr int kMaxShapeDepth = 64;

// `pos` is a byte offset that stays on a character boundary. `text` is a view, so its storage must
// outlive the parser.
struct Parser {
  std::string_view text;
  std::size_t pos = 0;
  std::string error;

  void skip_ws() {
    while (pos < text.size()) {
      std::size_t next = pos;
      char32_t c = decode_utf8(text, next);
      if (!is_unicode_whitespace(c)) break;
      pos = next;
    }
  }

  // Moves `pos` past whitespace but not past the character it returns. Callers rely on this when
  // they consume that character with a plain increment.
  std::optional<char32_t> peek() {
    skip_ws();
    if (pos >= text.size()) return std::nullopt;
    std::size_t next = pos;
    return decode_utf8(text, next);
  }

  // Returns an empty string when the next character cannot be part of a word; the callers turn
  // that into their own error.
  std::string word() {
    skip_ws();
    std::size_t start = pos;
    while (pos < text.size()) {
      std::size_t next = pos;
      char32_t c = decode_utf8(text, next);
      if (c != U'_' && !is_unicode_alphanumeric(c)) break;
      pos = next;
    }
    return std::string(text.substr(start, pos - start));
  }

  bool expect(char c) {
    std::optional<char32_t> found = peek();
    if (found && *found == static_cast<char32_t>(c)) {
      // One byte is enough because the expected delimiters are all ASCII.
      ++pos;
      return true;
    }
    std::string shown = "None";
    if (found) {
      // Decodes again only to learn how many bytes the character takes, so that it can be quoted
      // whole.
      std::size_t next = pos;
      decode_utf8(text, next);
      shown = fmt::format("Some({})", char_literal(text.substr(pos, next - pos), *found));
    }
    error = fmt::format("property shape: expected '{}', found {}", c, shown);
    return false;
  }

  // A character written as a character literal: 'x', '\'', '\\', '\n', ...
  static std::string char_literal(std::string_view utf8, char32_t c) {
    switch (c) {
      case U'\'': return "'\\''";
      case U'\\': return "'\\\\'";
      case U'\n': return "'\\n'";
      case U'\r': return "'\\r'";
      case U'\t': return "'\\t'";
      case U'\0': return "'\\0'";
      default: break;
    }
    if (c < 0x20 || c == 0x7f) return fmt::format("'\\u{{{:x}}}'", static_cast<std::uint32_t>(c));
    return fmt::format("'{}'", utf8);
  }

  std::optional<PropertyShape> shape(int depth) {
    // The outermost shape has depth 0, so 64 lists around a string pass, with the string at depth
    // 64, and a 65th list is refused.
    if (depth > kMaxShapeDepth) {
      error = fmt::format("property shape: nested deeper than {} levels", kMaxShapeDepth);
      return std::nullopt;
    }
    std::string w = word();
    if (w == "string" || w == "str") return PropertyShape{ShapeScalar::String};
    if (w == "int" || w == "integer") return PropertyShape{ShapeScalar::Int};
    if (w == "float") return PropertyShape{ShapeScalar::Float};
    if (w == "bool" || w == "boolean") return PropertyShape{ShapeScalar::Bool};
    if (w == "date" || w == "datetime") return PropertyShape{ShapeScalar::Date};
    if (w == "list") {
      if (!expect('<')) return std::nullopt;
      std::optional<PropertyShape> element = shape(depth + 1);
      if (!element) return std::nullopt;
      if (!expect('>')) return std::nullopt;
      return PropertyShape{PropertyShape::List{std::make_shared<const PropertyShape>(std::move(*element))}};
    }
    if (w == "map") {
      if (!expect('{')) return std::nullopt;
      PropertyShape::Map map;
      while (true) {
        std::optional<char32_t> next = peek();
        if (next && *next == U'}') {
          ++pos;
          break;
        }
        // At the end of the text this is empty, so an unclosed `map{` is reported as a missing key
        // name.
        std::string name = word();
        if (name.empty()) {
          error = "property shape: expected a key name in map{...}";
          return std::nullopt;
        }
        if (!expect(':')) return std::nullopt;
        std::optional<PropertyShape> field = shape(depth + 1);
        if (!field) return std::nullopt;
        bool required = false;
        if (std::optional<char32_t> c = peek(); c && *c == U'!') {
          ++pos;
          required = true;
        }
        // Must come before the emplace, which would keep the first field and silently ignore the
        // second.
        if (map.fields.contains(name)) {
          error = fmt::format("property shape: duplicate key '{}'", name);
          return std::nullopt;
        }
        map.fields.emplace(std::move(name), ShapeField{std::move(*field), required});
        // The comma is optional: `map{a: int b: str}` and a trailing comma both parse.
        if (std::optional<char32_t> c = peek(); c && *c == U',') ++pos;
      }
      return PropertyShape{std::move(map)};
    }
    // An empty word also ends here, so `list<>` reports the unknown type ''.
    error = fmt::format(
        "property shape: unknown type '{}' (accepted: string, int, float, bool, date, list<...>, "
        "map{{...}})",
        w);
    return std::nullopt;
  }
};

}  // namespace

bool operator==(const PropertyShape& a, const PropertyShape& b) {
  if (a.v.index() != b.v.index()) return false;
  if (const auto* s = std::get_if<ShapeScalar>(&a.v)) return *s == std::get<ShapeScalar>(b.v);
  if (const auto* l = std::get_if<PropertyShape::List>(&a.v)) {
    // Compares the element shapes themselves, not the pointers, so separately parsed lists can be
    // equal.
    return *l->element == *std::get<PropertyShape::List>(b.v).element;
  }
  const auto& fa = std::get<PropertyShape::Map>(a.v).fields;
  const auto& fb = std::get<PropertyShape::Map>(b.v).fields;
  if (fa.size() != fb.size()) return false;
  // Walks both maps in step; the size check above keeps `ib` from running past its end.
  for (auto ia = fa.begin(), ib = fb.begin(); ia != fa.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.required != ib->second.required || !(ia->second.shape == ib->second.shape))
      return false;
  }
  return true;
}

ShapeParse parse_property_shape(std::string_view text) {
  std::string_view trimmed = trim_unicode_whitespace(text);
  // Plain names such as `string` get the default result and no error. The opening must match
  // exactly, so `list <int>` is not treated as a shape, although spaces after the bracket are
  // accepted.
  if (!trimmed.starts_with("list<") && !trimmed.starts_with("map{")) return ShapeParse{};
  Parser p{trimmed};
  std::optional<PropertyShape> shape = p.shape(0);
  if (!shape) return ShapeParse{ShapeParse::Kind::Error, {}, std::move(p.error)};
  p.skip_ws();
  // For `list<int>>` the shape ends at the first '>' and the second is reported as trailing input.
  if (p.pos < trimmed.size()) {
    return ShapeParse{ShapeParse::Kind::Error,
                      {},
                      fmt::format("property shape: unexpected trailing input at '{}'", trimmed.substr(p.pos))};
  }
  return ShapeParse{ShapeParse::Kind::Shape, std::move(*shape), {}};
}

}  // namespace tessel
