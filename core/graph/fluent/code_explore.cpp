#include "graph/fluent/code_explore.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "datatypes/utf8.h"
#include "datatypes/value_text.h"
#include "graph/fluent/code_entities.h"
#include "graph/fluent/node_reads.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::fluent {
namespace {

// The entity types explore scans, in scan order, and the relationships it
// walks.
constexpr std::string_view kExploreTypes[] = {"Function",  "Class", "Struct",   "Mixin",
                                              "Interface", "Trait", "Protocol", "Enum"};
constexpr std::string_view kExploreConnections[] = {"CALLS", "USES_TYPE", "HAS_METHOD", "DEFINES", "REFERENCES_FN"};
constexpr std::size_t kSignatureCut = 200;

struct ExploreHit {
  NodeIndex node = 0;
  std::string type_name;
  std::string id;
  std::string title;
  std::optional<std::string> file_path;
  std::optional<std::int64_t> line_number;
  std::optional<std::int64_t> end_line;
  std::optional<std::string> signature;
  std::uint64_t score = 0;
};

std::optional<std::string> text_property(const FluentNode& node, std::string_view name) {
  const Value v = read_property_value(node, name);
  if (v.is_null()) return std::nullopt;
  return value_to_text(v);
}

std::optional<std::int64_t> int_property(const FluentNode& node, std::string_view name) {
  const Value v = read_property_value(node, name);
  if (const std::int64_t* i = v.as_int()) return *i;
  return std::nullopt;
}

ExploreHit hit_of(NodeIndex n, const FluentNode& node, std::string type_name) {
  ExploreHit hit;
  hit.node = n;
  hit.type_name = std::move(type_name);
  hit.id = value_to_text(node_id_value(node));
  hit.title = value_to_text(node_title_value(node));
  hit.file_path = text_property(node, "file_path");
  hit.line_number = int_property(node, "line_number");
  hit.end_line = int_property(node, "end_line");
  return hit;
}

std::uint64_t title_score(const std::string& title, const std::string& needle) {
  const std::string lowered = unicode_lower(title);
  if (lowered == needle) return 100;
  if (lowered.find(needle) == std::string::npos) return 0;
  return 30 + 40 / std::max<std::uint64_t>(lowered.size(), 1);
}

bool property_mentions(const FluentNode& node, std::string_view name, const std::string& needle) {
  auto text = text_property(node, name);
  return text && unicode_lower(*text).find(needle) != std::string::npos;
}

std::vector<ExploreHit> ranked_entry_points(const DirGraph& g, const std::string& needle, std::uint64_t keep) {
  std::vector<ExploreHit> hits;
  for (std::string_view type : kExploreTypes) {
    auto slice = g.type_index.nodes_of_type(type);
    if (!slice) continue;
    for (NodeIndex n : slice->to_vector()) {
      auto node = resolve_fluent_node(g, n);
      if (!node) continue;
      std::uint64_t score = title_score(value_to_text(node_title_value(*node)), needle);
      if (property_mentions(*node, "signature", needle)) score += 10;
      if (property_mentions(*node, "docstring", needle)) score += 5;
      if (score == 0) continue;
      ExploreHit hit = hit_of(n, *node, std::string(type));
      hit.signature = text_property(*node, "signature");
      hit.score = score;
      hits.push_back(std::move(hit));
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [](const ExploreHit& a, const ExploreHit& b) {
    return a.score != b.score ? a.score > b.score : a.id < b.id;
  });
  if (hits.size() > keep) hits.resize(keep);
  return hits;
}

// The code entities within `depth` rounds of the entry points along the
// code relationships (any node type is walked through), by id.
std::vector<ExploreHit> related_entities(const DirGraph& g, const std::vector<ExploreHit>& entries,
                                         std::uint64_t depth) {
  absl::flat_hash_set<InternedKey, InternedKeyHash> walked;
  for (std::string_view name : kExploreConnections) walked.insert(name_key(name));
  absl::flat_hash_set<NodeIndex> visited, entry_nodes;
  std::vector<NodeIndex> frontier;
  for (const ExploreHit& e : entries) {
    entry_nodes.insert(e.node);
    if (visited.insert(e.node).second) frontier.push_back(e.node);
  }
  std::vector<NodeIndex> found;
  for (std::uint64_t round = 0; round < depth && !frontier.empty(); ++round) {
    std::vector<NodeIndex> next;
    for (NodeIndex n : frontier) {
      for (storage::Direction dir : {storage::Direction::Outgoing, storage::Direction::Incoming}) {
        auto it = storage::backend_edges_directed(g.backend, n, dir);
        while (auto e = it.next()) {
          if (e->record == nullptr || !walked.contains(e->record->connection_type)) continue;
          const NodeIndex other = dir == storage::Direction::Outgoing ? e->target : e->source;
          if (visited.insert(other).second) {
            next.push_back(other);
            found.push_back(other);
          }
        }
      }
    }
    frontier = std::move(next);
  }
  std::vector<ExploreHit> related;
  for (NodeIndex n : found) {
    if (entry_nodes.contains(n)) continue;
    auto node = resolve_fluent_node(g, n);
    if (!node) continue;
    auto type = resolve_key(*g.interner, node->type);
    if (!type.ok()) continue;
    const bool code = std::find(std::begin(kExploreTypes), std::end(kExploreTypes), *type) != std::end(kExploreTypes);
    if (code) related.push_back(hit_of(n, *node, std::string(*type)));
  }
  std::stable_sort(related.begin(), related.end(),
                   [](const ExploreHit& a, const ExploreHit& b) { return a.id < b.id; });
  return related;
}

// Cut at the last character boundary at or below `limit` bytes.
std::string cut_utf8(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string location_of(const ExploreHit& h) {
  return fmt::format("`{}:{}-{}`", h.file_path.value_or("(unknown)"), h.line_number.value_or(0),
                     h.end_line.value_or(0));
}

// The file's text, read from inside the first root where the stored path
// resolves and opens; none when it is refused or unreadable everywhere.
std::optional<std::string> read_source_file(const std::string& stored,
                                            const std::vector<std::filesystem::path>& roots) {
  for (const std::filesystem::path& root : roots) {
    auto resolved = source_path_within_roots(stored, {root});
    if (!resolved.ok()) continue;
    std::ifstream in(*resolved, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) continue;
    std::string bytes = text.str();
    if (!storage::utf8_valid(bytes)) continue;  // not text: as unreadable as a failed read
    return bytes;
  }
  return std::nullopt;
}

struct SourceBlock {
  std::int64_t first = 0, last = 0;
  std::vector<std::string> ids;
};

void write_source_section(std::string& out, const std::vector<ExploreHit>& entries, const ExploreOptions& options,
                          const std::vector<std::filesystem::path>& roots) {
  out += "## Source\n\n";
  std::map<std::string, std::vector<SourceBlock>> spans;
  for (const ExploreHit& e : entries) {
    if (!e.file_path || !e.line_number || !e.end_line || *e.line_number <= 0 || *e.end_line < *e.line_number) continue;
    spans[*e.file_path].push_back(SourceBlock{*e.line_number, *e.end_line, {e.id}});
  }
  std::uint64_t written = 0;
  for (auto& [path, file_spans] : spans) {
    std::stable_sort(file_spans.begin(), file_spans.end(),
                     [](const SourceBlock& a, const SourceBlock& b) { return a.first < b.first; });
    std::vector<SourceBlock> blocks;
    for (SourceBlock& span : file_spans) {
      if (!blocks.empty() && span.first <= blocks.back().last + 1) {
        blocks.back().last = std::max(blocks.back().last, span.last);
        blocks.back().ids.push_back(std::move(span.ids.front()));
      } else {
        blocks.push_back(std::move(span));
      }
    }
    const std::optional<std::string> text = read_source_file(path, roots);
    if (!text) {
      out += fmt::format("### `{}`\n_could not read source_\n\n", path);
      continue;
    }
    std::vector<std::string_view> lines;
    std::string_view rest = *text;
    for (std::size_t at; (at = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(at + 1))
      lines.push_back(rest.substr(0, at));
    lines.push_back(rest);
    out += fmt::format("### `{}`\n\n", path);
    for (const SourceBlock& block : blocks) {
      if (written >= options.source_budget) {
        out += "_\xE2\x80\xA6 truncated (source budget reached) \xE2\x80\xA6_\n\n";
        return;
      }
      if (static_cast<std::uint64_t>(block.first) > lines.size()) continue;
      out += fmt::format("<!-- {} -->\n```\n", fmt::join(block.ids, ", "));
      const std::int64_t last = std::min<std::int64_t>(block.last, static_cast<std::int64_t>(lines.size()));
      for (std::int64_t line = block.first; line <= last; ++line) {
        const std::string rendered = fmt::format("{:>5}  {}\n", line, lines[static_cast<std::size_t>(line - 1)]);
        out += rendered;
        written += rendered.size();
        if (written >= options.source_budget) {
          out += "```\n_\xE2\x80\xA6 truncated \xE2\x80\xA6_\n\n";
          return;
        }
      }
      out += "```\n\n";
    }
  }
}

// Unicode white space at both ends removed.
std::string_view trim_query(std::string_view q) {
  const auto space_at_front = [](std::string_view s) -> std::size_t {
    const unsigned char c = static_cast<unsigned char>(s.front());
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (s.starts_with("\xC2\x85") || s.starts_with("\xC2\xA0")) return 2;
    if (s.starts_with("\xE1\x9A\x80") || s.starts_with("\xE3\x80\x80")) return 3;
    if (s.size() >= 3 && s[0] == '\xE2' && s[1] == '\x80') {
      const unsigned char t = static_cast<unsigned char>(s[2]);
      if (t <= 0x8A || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
    }
    if (s.starts_with("\xE2\x81\x9F")) return 3;
    return 0;
  };
  while (!q.empty()) {
    const std::size_t n = space_at_front(q);
    if (n == 0) break;
    q.remove_prefix(n);
  }
  // From the back: step to each character's start and test it.
  while (!q.empty()) {
    std::size_t start = q.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(q[start]) & 0xC0) == 0x80) --start;
    if (space_at_front(q.substr(start)) != q.size() - start) break;
    q.remove_suffix(q.size() - start);
  }
  return q;
}

}  // namespace

std::string explore_code(const DirGraph& g, std::string_view query, const ExploreOptions& options,
                         const std::vector<std::filesystem::path>& source_roots) {
  const std::string_view trimmed = trim_query(query);
  if (trimmed.empty()) return "## Query\n\n_empty query_\n";
  const std::string needle = unicode_lower(trimmed);
  const std::vector<ExploreHit> entries = ranked_entry_points(g, needle, options.max_entities);
  std::string out = fmt::format("## Query\n\n`{}`\n\n", trimmed);
  if (entries.empty()) return out + "_No matching Function/Class/Interface nodes in this graph._\n";
  out += fmt::format("## Entry points ({})\n\n", entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ExploreHit& e = entries[i];
    out += fmt::format("{}. **{} `{}`** \xE2\x80\x94 {}\n", i + 1, e.type_name, e.id, location_of(e));
    if (e.signature && !e.signature->empty()) {
      const std::string cut = cut_utf8(*e.signature, kSignatureCut);
      out += fmt::format("   signature: `{}{}`\n", cut, cut.size() < e.signature->size() ? "\xE2\x80\xA6" : "");
    }
  }
  out += "\n";
  if (options.max_depth > 0) {
    const std::vector<ExploreHit> related = related_entities(g, entries, options.max_depth);
    if (!related.empty()) {
      out += fmt::format("## Related ({})\n\n", related.size());
      for (const ExploreHit& r : related)
        out += fmt::format("- {} `{}` \xE2\x80\x94 {}\n", r.type_name, r.id, location_of(r));
      out += "\n";
    }
  }
  if (options.include_source) write_source_section(out, entries, options, source_roots);
  return out;
}

}  // namespace tessel::fluent
