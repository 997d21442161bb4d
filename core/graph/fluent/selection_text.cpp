/*
 * Renders the last level of a selection, or the chains across several levels, as text.
 * format_show_node writes one node on one line and selection_show joins such pieces, while
 * selection_to_str builds its own multi-line blocks. Property values in both forms pass through
 * cut_long_value; the title and id in a block's header do not.
 */
#include "graph/fluent/selection_text.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "datatypes/value_text.h"
#include "graph/fluent/node_reads.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::fluent {
namespace {

constexpr std::size_t kLongValue = 80;
// Two ends of 37 bytes and the 5 bytes of " ... " make 79, so a cut text never exceeds kLongValue.
constexpr std::size_t kKeptEnd = 37;

// In UTF-8 the bytes after the first of a character have the form 10xxxxxx, which the mask 0xC0
// picks out.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string cut_long_value(std::string_view text) {
  if (text.size() <= kLongValue) return std::string(text);
  // `head` is the first byte dropped. If it lies inside a character it moves back to that
  // character's first byte, so the whole character goes: with a two-byte character at bytes 36 and
  // 37, `head` becomes 36. `tail` is the first byte kept and so moves the other way.
  std::size_t head = kKeptEnd;
  while (head > 0 && is_continuation(text[head])) --head;
  std::size_t tail = text.size() - kKeptEnd;
  while (tail < text.size() && is_continuation(text[tail])) ++tail;
  return fmt::format("{} ... {}", text.substr(0, head), text.substr(tail));
}

Result<std::string> format_show_node(const DirGraph& g, const std::vector<std::string>& columns, NodeIndex n) {
  auto node = resolve_fluent_node(g, n);
  if (!node) return std::string("?");
  const std::string_view type = TESSEL_TRY(resolve_key(*g.interner, node->type));
  std::string out(type);
  out += '(';
  bool first = true;
  for (const std::string& column : columns) {
    const Value v = read_property_value(*node, resolve_field_alias(g, type, column));
    if (v.is_null()) continue;
    if (!first) out += ", ";
    first = false;
    out += cut_long_value(value_display_string(v));
  }
  out += ')';
  return out;
}

Result<std::string> selection_to_str(const DirGraph& g, const Selection& selection, std::uint64_t limit) {
  const std::vector<NodeIndex> nodes = last_level_nodes(selection);
  if (nodes.empty()) return std::string("(empty selection)");
  std::string out;
  const std::size_t shown = std::min<std::uint64_t>(limit, nodes.size());
  out.reserve(shown * 200);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i != 0) out += '\n';
    auto node = resolve_fluent_node(g, nodes[i]);
    if (!node) continue;
    const std::string_view type = TESSEL_TRY(resolve_key(*g.interner, node->type));
    out += fmt::format("[{}] {} (id: {})\n", type, format_value(node_title_value(*node), kDisplayTimestampPattern),
                       format_value(node_id_value(*node), kDisplayTimestampPattern));
    auto pairs = storage::node_property_pairs(node->view, *g.interner);
    // Sorted by name so that the block does not depend on the order in which the properties are
    // stored.
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, value] : pairs) {
      if (name == "title" || name == "id") continue;  // shown in the header
      out += fmt::format("  {}: {}\n", name, cut_long_value(format_value(value, kDisplayTimestampPattern)));
    }
  }
  if (nodes.size() > limit) out += fmt::format("\n... and {} more nodes\n", nodes.size() - limit);
  return out;
}

Result<std::string> selection_show(const DirGraph& g, const Selection& selection,
                                   const std::vector<std::string>& columns, std::uint64_t limit) {
  std::string out;
  if (selection.levels.size() <= 1) {
    const std::vector<NodeIndex> nodes = last_level_nodes(selection);
    if (nodes.empty()) return std::string("(empty selection)");
    const std::size_t shown = std::min<std::uint64_t>(limit, nodes.size());
    for (std::size_t i = 0; i < shown; ++i) out += TESSEL_TRY(format_show_node(g, columns, nodes[i])) + "\n";
    if (nodes.size() > limit) out += fmt::format("... and {} more\n", nodes.size() - limit);
    return out;
  }
  // Chains, one node per level, walked depth first from each root.
  std::vector<std::vector<NodeIndex>> complete;
  const std::size_t depth = selection.levels.size();
  bool stop = false;
  for (const SelectionGroup& group : selection.levels.front().groups.entries()) {
    for (NodeIndex root : group.nodes) {
      std::vector<std::vector<NodeIndex>> stack{{root}};
      while (!stack.empty()) {
        // Checked before each pop, so no further chain is completed once the limit is reached;
        // `stop` then ends the two outer loops as well.
        if (complete.size() >= limit) {
          stop = true;
          break;
        }
        std::vector<NodeIndex> chain = std::move(stack.back());
        stack.pop_back();
        if (chain.size() == depth) {
          complete.push_back(std::move(chain));
          continue;
        }
        // A chain of k nodes fills levels 0 to k-1, so its size is the index of the next level,
        // whose groups are looked up by parent node. With three levels, {a} looks up a in
        // levels[1] and {a, b} looks up b in levels[2]. A chain whose last node has no group there
        // is dropped.
        const std::vector<NodeIndex>* children = selection.levels[chain.size()].groups.find(chain.back());
        if (children == nullptr) continue;
        // The stack is last in, first out, so for children x and y the chains through y are
        // completed before those through x.
        for (NodeIndex child : *children) {
          std::vector<NodeIndex> longer = chain;
          longer.push_back(child);
          stack.push_back(std::move(longer));
        }
      }
      if (stop) break;
    }
    if (stop) break;
  }
  if (complete.empty()) return std::string("(no traversal results)");
  for (const std::vector<NodeIndex>& chain : complete) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (i != 0) out += " -> ";
      out += TESSEL_TRY(format_show_node(g, columns, chain[i]));
    }
    out += '\n';
  }
  return out;
}

}  // namespace tessel::fluent
