/*
 * Puts one visibility test, is_hidden_type, behind both the count of node types and the search
 * entries, so the total and the listing leave out the same types.
 */
#include "graph/dir_graph/type_filters.h"

#include "datatypes/unicode_chars.h"
#include "graph/dir_graph/bookkeeping_types.h"

namespace tessel::introspection {

bool is_bookkeeping_type(std::string_view name) { return name == recipes::kRecipeType || name == recipes::kSkillType; }

bool is_hidden_type(const DirGraph& g, std::string_view name) {
  // Having an entry in parent_types is enough to hide a type; whether that parent exists is not
  // checked.
  return is_bookkeeping_type(name) || g.parent_types.contains(std::string(name));
}

std::uint64_t visible_node_type_count(const DirGraph& g, std::uint64_t count, std::string_view name) {
  return is_hidden_type(g, name) ? count : count + 1;
}

std::uint64_t count_visible_node_types(const DirGraph& g) {
  std::uint64_t n = 0;
  for (std::string_view name : g.type_index.type_names()) n = visible_node_type_count(g, n, name);
  return n;
}

std::string unicode_lowered_chars(std::string_view text) {
  std::string out;
  // Only a starting size: a lower-case form can need more bytes, as Ⱥ (2 bytes in UTF-8) becomes ⱥ
  // (3).
  out.reserve(text.size());
  for (char32_t c : cypher::exec::utf8_chars(text)) cypher::exec::append_lower_char(out, c);
  return out;
}

bool type_name_matches(std::string_view type_name, std::string_view search) {
  if (search.empty()) return true;
  // Only the name is lowered here: "per" finds "Person", but "Per" finds nothing.
  return unicode_lowered_chars(type_name).find(search) != std::string::npos;
}

std::optional<std::pair<std::string, std::uint64_t>> type_search_entry(const DirGraph& g, std::string_view search,
                                                                       std::string_view name, std::uint64_t count) {
  // The hidden test stands apart from the match, so even an empty search, which matches every
  // name, yields no hidden type.
  if (is_hidden_type(g, name) || !type_name_matches(name, search)) return std::nullopt;
  return std::pair<std::string, std::uint64_t>(std::string(name), count);
}

}  // namespace tessel::introspection
