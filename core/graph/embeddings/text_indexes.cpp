#include "graph/embeddings/text_indexes.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include <absl/container/flat_hash_set.h>

#include "graph/embeddings/text_embedding.h"
#include "graph/storage/node_view/node_access.h"
#include "graph/storage/node_view/node_view.h"

namespace tessel::embeddings {
namespace {

using IndexKey = std::pair<std::string, std::string>;

IndexKey index_key(std::string_view node_type, std::string_view property) {
  return {std::string(node_type), std::string(property)};
}

std::vector<storage::NodeIndex> type_nodes(const DirGraph& g, std::string_view node_type) {
  auto slice = g.type_index.nodes_of_type(node_type);
  return slice ? slice->to_vector() : std::vector<storage::NodeIndex>{};
}

// One node whose document differs from the indexed one: its text now, or
// none when it no longer has one.
struct PendingDocument {
  std::uint32_t node = 0;
  std::optional<std::string> text;
  std::uint64_t hash = 0;
};

// Stands for "not the text the graph holds" in `text_hashes`: the document
// is refolded by the next catch-up.
constexpr std::uint64_t kUnknownTextHash = 0;

std::vector<PendingDocument> pending_documents(const DirGraph& g, const NodeTextIndex& index,
                                               std::string_view node_type, std::string_view property,
                                               std::uint64_t* without_text = nullptr)
    ABSL_SHARED_LOCKS_REQUIRED(index.mutex) {
  std::vector<PendingDocument> out;
  absl::flat_hash_map<std::uint32_t, bool> seen;
  for (storage::NodeIndex n : type_nodes(g, node_type)) {
    std::optional<std::string> text = node_document_text(g, n, node_type, property);
    if (!text) {
      if (without_text != nullptr) ++*without_text;
      continue;
    }
    seen.emplace(n, true);
    const std::uint64_t hash = text_hash(*text);
    auto it = index.text_hashes.find(n);
    if (it != index.text_hashes.end() && it->second == hash) continue;
    out.push_back(PendingDocument{n, std::move(text), hash});
  }
  for (const auto& entry : index.text_hashes) {
    const std::uint32_t node = entry.first;
    if (!seen.contains(node)) out.push_back(PendingDocument{node, std::nullopt, 0});
  }
  return out;
}

void apply_pending(NodeTextIndex& index, std::vector<PendingDocument>& pending)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(index.mutex) {
  for (PendingDocument& doc : pending) {
    if (doc.text) {
      text_index::upsert_document(index.index, doc.node, *doc.text);
      index.text_hashes.insert_or_assign(doc.node, doc.hash);
    } else {
      text_index::remove_document(index.index, doc.node);
      index.text_hashes.erase(doc.node);
    }
  }
  if (!pending.empty()) ++index.generation;
}

}  // namespace

std::optional<std::string> node_document_text(const DirGraph& g, storage::NodeIndex node, std::string_view node_type,
                                              std::string_view property) {
  auto view = storage::resolve_node_view(g.backend, node);
  if (!view) return std::nullopt;
  const storage::StoreValue found = storage::property_value_with_title(*view, node_type, property, name_key(property));
  const Value* v = found.get();
  if (v == nullptr) return std::nullopt;
  if (const std::string* s = v->as_string()) return *s;
  const ValueList* list = v->as_list();
  if (list == nullptr) return std::nullopt;
  std::string out;
  bool first = true;
  for (const Value& item : *list) {
    if (item.is_null()) continue;
    const std::string* s = item.as_string();
    if (s == nullptr) return std::nullopt;
    if (!first) out.push_back(' ');
    out += *s;
    first = false;
  }
  return out;
}

MessageOr<TextIndexBuild> build_node_text_index(DirGraph& g, std::string_view node_type, std::string_view property,
                                                std::optional<std::uint64_t> auto_refresh_limit) {
  if (g.backend.kind() == storage::BackendKind::Disk)
    return fail_text(fmt::format(
        "build_text_index('{}', '{}') is not supported on a disk-backed graph: the BM25 index is heap-resident, and "
        "building one over a graph sized for the disk backend is the memory cliff that backend exists to avoid. Use "
        "the default (in-memory) or 'mapped' storage mode.",
        node_type, property));
  if (!g.type_index.nodes_of_type(node_type))
    return fail_text(fmt::format(
        "Unknown node type '{}'. build_text_index() indexes one node type's property; list the graph's node types to "
        "see what exists.",
        node_type));
  auto built = std::make_shared<NodeTextIndex>();
  built->auto_refresh_limit = auto_refresh_limit;
  TextIndexBuild out;
  std::uint64_t nodes = 0;
  {
    WriterLock lock(built->mutex);
    for (storage::NodeIndex n : type_nodes(g, node_type)) {
      ++nodes;
      std::optional<std::string> text = node_document_text(g, n, node_type, property);
      if (!text) {
        ++out.skipped;
        continue;
      }
      text_index::upsert_document(built->index, n, *text);
      built->text_hashes.insert_or_assign(n, text_hash(*text));
      ++out.indexed;
    }
    if (nodes > 0 && out.indexed == 0)
      return fail_text(fmt::format(
          "No '{}' node carries text or a string/null list for '{}' — all {} were absent or not text documents, so "
          "there is nothing to index. Check the spelling, and note that numbers and lists containing non-text "
          "members are not indexable.",
          node_type, property, out.skipped));
    out.terms = built->index.term_count();
    built->synced = true;
    built->synced_instance = g.instance;
    built->synced_version = g.version;
  }
  g.node_text_indexes.make_mut().insert_or_assign(index_key(node_type, property), std::move(built));
  return out;
}

bool drop_node_text_index(DirGraph& g, std::string_view node_type, std::string_view property) {
  if (!g.node_text_indexes->contains(index_key(node_type, property))) return false;
  g.node_text_indexes.make_mut().erase(index_key(node_type, property));
  return true;
}

bool has_node_text_index(const DirGraph& g, std::string_view node_type, std::string_view property) {
  return g.node_text_indexes->contains(index_key(node_type, property));
}

std::shared_ptr<NodeTextIndex> find_node_text_index(const DirGraph& g, std::string_view node_type,
                                                    std::string_view property) {
  auto it = g.node_text_indexes->find(index_key(node_type, property));
  return it == g.node_text_indexes->end() ? nullptr : it->second;
}

std::vector<std::string> node_text_index_properties(const DirGraph& g, std::string_view node_type) {
  std::vector<std::string> out;
  for (const auto& entry : *g.node_text_indexes)
    if (entry.first.first == node_type) out.push_back(entry.first.second);
  return out;
}

TextIndexFreshness catch_up_node_text_index(const DirGraph& g, NodeTextIndex& index, std::string_view node_type,
                                            std::string_view property) {
  {
    ReaderLock lock(index.mutex);
    if (index.synced && index.synced_instance == g.instance && index.synced_version == g.version) return {};
  }
  WriterLock lock(index.mutex);
  if (index.synced && index.synced_instance == g.instance && index.synced_version == g.version) return {};
  std::vector<PendingDocument> pending = pending_documents(g, index, node_type, property);
  const std::uint64_t count = pending.size();
  const bool within = !index.auto_refresh_limit || count <= *index.auto_refresh_limit;
  if (count > 0 && (g.read_only || !within)) return TextIndexFreshness{true, count, g.read_only};
  apply_pending(index, pending);
  index.synced = true;
  index.synced_instance = g.instance;
  index.synced_version = g.version;
  return {};
}

TextIndexStatus node_text_index_status(const DirGraph& g, const NodeTextIndex& index, std::string_view node_type,
                                       std::string_view property) {
  TextIndexStatus out;
  ReaderLock lock(index.mutex);
  out.pending = pending_documents(g, index, node_type, property, &out.skipped).size();
  out.documents = index.index.document_count();
  out.terms = index.index.term_count();
  return out;
}

std::uint64_t refresh_node_text_index(const DirGraph& g, NodeTextIndex& index, std::string_view node_type,
                                      std::string_view property) {
  WriterLock lock(index.mutex);
  std::vector<PendingDocument> pending = pending_documents(g, index, node_type, property);
  apply_pending(index, pending);
  index.synced = true;
  index.synced_instance = g.instance;
  index.synced_version = g.version;
  return pending.size();
}

TextIndexSaveState text_index_save_state(const DirGraph& g, const NodeTextIndex& index, std::string_view node_type,
                                         std::string_view property) {
  TextIndexSaveState out;
  ReaderLock lock(index.mutex);
  std::vector<PendingDocument> pending = pending_documents(g, index, node_type, property, &out.skipped);
  std::uint64_t mark = 0;
  for (const auto& entry : index.index.docs) mark = std::max<std::uint64_t>(mark, std::uint64_t{entry.first} + 1);
  for (const PendingDocument& doc : pending) mark = std::max<std::uint64_t>(mark, std::uint64_t{doc.node} + 1);
  out.mark = static_cast<std::uint32_t>(std::min<std::uint64_t>(mark, UINT32_MAX));
  for (const PendingDocument& doc : pending)
    if (doc.node < out.mark) out.dirty.push_back(doc.node);
  std::sort(out.dirty.begin(), out.dirty.end());
  return out;
}

void install_loaded_text_index(DirGraph& g, std::string_view node_type, std::string_view property,
                               text_index::TextIndex index, std::optional<std::uint64_t> auto_refresh_limit,
                               std::span<const std::uint32_t> dirty, std::uint32_t mark) {
  auto entry = std::make_shared<NodeTextIndex>();
  entry->auto_refresh_limit = auto_refresh_limit;
  {
    WriterLock lock(entry->mutex);
    entry->index = std::move(index);
    const absl::flat_hash_set<std::uint32_t> differing(dirty.begin(), dirty.end());
    // Every indexed document is taken as the graph's text unless it was
    // saved as differing; dirty slots without a document are noted too, so
    // that the next catch-up looks at them.
    for (const auto& doc : entry->index.docs) {
      const std::uint32_t slot = doc.first;
      std::optional<std::string> text;
      if (!differing.contains(slot)) text = node_document_text(g, slot, node_type, property);
      entry->text_hashes.insert_or_assign(slot, text ? text_hash(*text) : kUnknownTextHash);
    }
    for (std::uint32_t slot : dirty) entry->text_hashes.insert_or_assign(slot, kUnknownTextHash);
    (void)mark;  // slots at or above it are not in text_hashes: they read as new
  }
  g.node_text_indexes.make_mut().insert_or_assign(index_key(node_type, property), std::move(entry));
}

std::vector<TextIndexDeclaration> node_text_index_declarations(const DirGraph& g) {
  std::vector<TextIndexDeclaration> out;
  for (const auto& entry : *g.node_text_indexes)
    out.push_back(TextIndexDeclaration{entry.first.first, entry.first.second, entry.second->auto_refresh_limit});
  return out;
}

void remap_node_text_indexes(DirGraph& g, std::span<const std::uint32_t> remap) {
  if (g.node_text_indexes->empty()) return;
  auto moved = [&](std::uint32_t slot) -> std::optional<std::uint32_t> {
    if (slot >= remap.size() || remap[slot] == UINT32_MAX) return std::nullopt;
    return remap[slot];
  };
  for (auto& entry : g.node_text_indexes.make_mut()) {
    const NodeTextIndex& before = *entry.second;
    auto after = std::make_shared<NodeTextIndex>();
    after->auto_refresh_limit = before.auto_refresh_limit;
    {
      ReaderLock read(before.mutex);
      WriterLock write(after->mutex);
      const text_index::TextIndex& in = before.index;
      text_index::TextIndex& out = after->index;
      out.names = in.names;
      out.free_ids = in.free_ids;
      out.dictionary = in.dictionary;
      out.postings.assign(in.postings.size(), {});
      for (const auto& [slot, doc] : in.docs) {
        const std::optional<std::uint32_t> to = moved(slot);
        if (!to) continue;
        out.docs.emplace(*to, doc);
        out.total_len += doc.length;
        for (const text_index::TermFrequency& t : doc.terms) out.postings[t.term].push_back({*to, t.tf});
      }
      for (std::uint32_t id = 0; id < out.postings.size(); ++id) {
        std::vector<text_index::Posting>& list = out.postings[id];
        std::sort(list.begin(), list.end(),
                  [](const text_index::Posting& a, const text_index::Posting& b) { return a.slot < b.slot; });
        // A term only gone documents held is freed.
        if (list.empty() && out.names[id]) {
          out.dictionary.erase(*out.names[id]);
          out.names[id].reset();
          out.free_ids.push_back(id);
        }
      }
      for (const auto& [slot, hash] : before.text_hashes)
        if (const std::optional<std::uint32_t> to = moved(slot)) after->text_hashes.emplace(*to, hash);
      after->generation = before.generation + 1;
      after->synced_instance = before.synced_instance;
      after->synced_version = before.synced_version;
      after->synced = before.synced;
    }
    entry.second = std::move(after);
  }
}

}  // namespace tessel::embeddings
