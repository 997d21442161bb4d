#include "graph/fluent/code_entities.h"

#include <algorithm>
#include <system_error>

#include <absl/container/flat_hash_set.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "graph/fluent/node_reads.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/interner/string_interner.h"

namespace tessel::fluent {
namespace {

using storage::Direction;

std::vector<std::string_view> searched_types(const std::optional<std::string>& node_type) {
  if (node_type) return {*node_type};
  return {std::begin(kCodeEntityTypes), std::end(kCodeEntityTypes)};
}

// Calls visit(index, node) for every live node of the searched types, in
// type order then type index order, until it returns false.
template <class Visit>
void for_each_searched_node(const DirGraph& g, const std::optional<std::string>& node_type, Visit&& visit) {
  for (std::string_view type : searched_types(node_type)) {
    auto slice = g.type_index.nodes_of_type(type);
    if (!slice) continue;
    for (NodeIndex n : *slice) {
      auto node = resolve_fluent_node(g, n);
      if (node && !visit(n, *node)) return;
    }
  }
}

bool name_or_title_equals(const FluentNode& node, const Value& wanted) {
  return read_property_value(node, "name") == wanted || node_title_value(node) == wanted;
}

bool lowered_text_matches(const Value& v, const std::string& lowered_query, NameMatch match) {
  const std::string* text = v.as_string();
  if (text == nullptr) return false;
  const std::string lowered = unicode_lower(*text);
  return match == NameMatch::Contains ? lowered.find(lowered_query) != std::string::npos
                                      : lowered.starts_with(lowered_query);
}

// Groups keyed by relationship type in order of first use; a node joins a
// group once.
class GroupBuilder {
 public:
  explicit GroupBuilder(const DirGraph& g) : g_(g) {}
  Result<void> add(InternedKey type, NodeIndex n) {
    std::size_t at = 0;
    while (at < keys_.size() && keys_[at] != type) ++at;
    if (at == keys_.size()) {
      const std::string_view name = TESSEL_TRY(resolve_key(*g_.interner, type));
      keys_.push_back(type);
      groups_.push_back({std::string(name), {}});
      seen_.emplace_back();
    }
    if (seen_[at].insert(n).second) groups_[at].nodes.push_back(n);
    return {};
  }
  std::vector<RelatedGroup> take() { return std::move(groups_); }

 private:
  const DirGraph& g_;
  std::vector<InternedKey> keys_;
  std::vector<RelatedGroup> groups_;
  std::vector<absl::flat_hash_set<NodeIndex>> seen_;
};

// The nodes within `hops` steps of `start` in either direction, without
// `start` itself.
absl::flat_hash_set<NodeIndex> reachable_within(const DirGraph& g, NodeIndex start, std::uint64_t hops) {
  absl::flat_hash_set<NodeIndex> visited{start};
  std::vector<NodeIndex> frontier{start};
  for (std::uint64_t level = 0; level < hops && !frontier.empty(); ++level) {
    std::vector<NodeIndex> next;
    for (NodeIndex n : frontier) {
      for (Direction dir : {Direction::Outgoing, Direction::Incoming}) {
        auto it = storage::backend_edges_directed(g.backend, n, dir);
        while (auto e = it.next()) {
          const NodeIndex other = dir == Direction::Outgoing ? e->target : e->source;
          if (visited.insert(other).second) next.push_back(other);
        }
      }
    }
    frontier = std::move(next);
  }
  visited.erase(start);
  return visited;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::vector<NodeIndex> find_code_entities(const DirGraph& g, std::string_view name,
                                          const std::optional<std::string>& node_type, NameMatch match) {
  std::vector<NodeIndex> out;
  const Value exact{std::string(name)};
  const std::string lowered = match == NameMatch::Exact ? std::string() : unicode_lower(name);
  for_each_searched_node(g, node_type, [&](NodeIndex n, const FluentNode& node) {
    const bool hit = match == NameMatch::Exact
                         ? name_or_title_equals(node, exact)
                         : lowered_text_matches(read_property_value(node, "name"), lowered, match) ||
                               lowered_text_matches(node_title_value(node), lowered, match);
    if (hit) out.push_back(n);
    return true;
  });
  return out;
}

std::vector<FluentNode> materialize_name_matches(const DirGraph& g, std::span<const NodeIndex> indices) {
  std::vector<FluentNode> out;
  out.reserve(indices.size());
  absl::flat_hash_set<NodeIndex> seen;
  for (NodeIndex n : indices) {
    if (!seen.insert(n).second) continue;
    if (auto node = resolve_fluent_node(g, n)) out.push_back(*node);
  }
  return out;
}

EntityResolution resolve_code_entity(const DirGraph& g, std::string_view name,
                                     const std::optional<std::string>& node_type) {
  EntityResolution out;
  const Value wanted{std::string(name)};
  for_each_searched_node(g, node_type, [&](NodeIndex n, const FluentNode& node) {
    if (node_id_value(node) == wanted) out.found = n;
    return !out.found;
  });
  if (out.found) return out;
  std::vector<NodeIndex> hits;
  if (name.find("::") != std::string_view::npos) {
    const std::string suffix = "::" + std::string(name);
    for_each_searched_node(g, node_type, [&](NodeIndex n, const FluentNode& node) {
      const Value id = node_id_value(node);
      if (const std::string* text = id.as_string(); text != nullptr && text->ends_with(suffix)) hits.push_back(n);
      return true;
    });
  }
  if (hits.empty()) {
    for_each_searched_node(g, node_type, [&](NodeIndex n, const FluentNode& node) {
      if (name_or_title_equals(node, wanted)) hits.push_back(n);
      return true;
    });
  }
  if (hits.size() == 1) {
    out.found = hits.front();
  } else {
    out.candidates = std::move(hits);
  }
  return out;
}

Result<EntityContext> code_entity_context(const DirGraph& g, std::string_view name,
                                          const std::optional<std::string>& node_type, std::uint64_t hops) {
  EntityContext out;
  EntityResolution resolved = resolve_code_entity(g, name, node_type);
  if (!resolved.found) {
    if (resolved.candidates.size() >= 2) {
      out.kind = EntityContext::Kind::Ambiguous;
      out.candidates = std::move(resolved.candidates);
    }
    return out;
  }
  const NodeIndex start = *resolved.found;
  auto node = resolve_fluent_node(g, start);
  if (!node) return out;
  out.kind = EntityContext::Kind::Found;
  out.node = start;
  const bool wide = hops >= 2;
  const absl::flat_hash_set<NodeIndex> reachable =
      wide ? reachable_within(g, start, hops) : absl::flat_hash_set<NodeIndex>{};
  GroupBuilder outgoing(g), incoming(g);
  for (Direction dir : {Direction::Outgoing, Direction::Incoming}) {
    GroupBuilder& groups = dir == Direction::Outgoing ? outgoing : incoming;
    auto it = storage::backend_edges_directed(g.backend, start, dir);
    while (auto e = it.next()) {
      if (e->record == nullptr) continue;
      const NodeIndex other = dir == Direction::Outgoing ? e->target : e->source;
      if (wide && !reachable.contains(other)) continue;
      TESSEL_TRY(groups.add(e->record->connection_type, other));
    }
  }
  if (wide) {
    // Relationships among the neighbours, in index order so the result
    // does not depend on the set's order.
    std::vector<NodeIndex> around(reachable.begin(), reachable.end());
    std::sort(around.begin(), around.end());
    for (NodeIndex n : around) {
      auto it = storage::backend_edges_directed(g.backend, n, Direction::Outgoing);
      while (auto e = it.next()) {
        if (e->record == nullptr || !reachable.contains(e->target)) continue;
        TESSEL_TRY(outgoing.add(e->record->connection_type, e->target));
      }
    }
  }
  out.outgoing = outgoing.take();
  out.incoming = incoming.take();
  const Value path = read_property_value(*node, "file_path");
  if (const std::string* text = path.as_string()) out.defined_in = *text;
  return out;
}

std::optional<std::vector<TocEntry>> file_table_of_contents(const DirGraph& g, std::string_view file_path) {
  std::optional<NodeIndex> file;
  const Value wanted{std::string(file_path)};
  for_each_searched_node(g, std::string("File"), [&](NodeIndex n, const FluentNode& node) {
    if (node_id_value(node) == wanted) file = n;
    return !file;
  });
  if (!file) return std::nullopt;
  const InternedKey defines = name_key("DEFINES");
  std::vector<TocEntry> out;
  auto it = storage::backend_edges_directed(g.backend, *file, Direction::Outgoing);
  while (auto e = it.next()) {
    if (e->record == nullptr || e->record->connection_type != defines) continue;
    auto target = resolve_fluent_node(g, e->target);
    if (!target) continue;
    TocEntry entry{e->target, 0, 0};
    if (const auto* v = std::get_if<std::int64_t>(&read_property_value(*target, "line_number").data()))
      entry.line_number = *v;
    if (const auto* v = std::get_if<std::int64_t>(&read_property_value(*target, "end_line").data()))
      entry.end_line = *v;
    out.push_back(entry);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TocEntry& a, const TocEntry& b) { return a.line_number < b.line_number; });
  return out;
}

Result<std::filesystem::path> source_path_within_roots(std::string_view stored_path,
                                                       const std::vector<std::filesystem::path>& roots) {
  namespace fs = std::filesystem;
  const fs::path relative(stored_path);
  const auto refuse = [&](std::string_view why) {
    return GraphError::argument("Source path '" + std::string(stored_path) + "' " + std::string(why));
  };
  if (stored_path.empty() || relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
    return refuse("must be relative to a source root");
  for (const fs::path& part : relative)
    if (part == "..") return refuse("must not leave its source root");
  for (const fs::path& root : roots) {
    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);  // a root must exist
    if (ec) continue;
    const fs::path resolved = fs::weakly_canonical(base / relative, ec);
    if (ec) continue;
    // Inside the root once symlinks are resolved: the root is a prefix of
    // the resolved path, component by component.
    auto [root_end, unused] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
    if (root_end == base.end()) return resolved;
  }
  return refuse("is outside every source root");
}

}  // namespace tessel::fluent
