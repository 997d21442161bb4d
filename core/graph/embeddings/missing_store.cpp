/*
 * Builds the error text for a vector search that found no embedding store on the node types it was
 * given. The message names the missing store, adds a note when relationship types hold a store of
 * that name, and ends with a hint drawn from the graph's own stores. The hint function can also be
 * used by itself, and its pieces start with a space because they are appended straight after a
 * sentence.
 */
#include "graph/embeddings/missing_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "datatypes/name_suggestion.h"
#include "graph/embeddings/relationship_stores.h"

namespace tessel::embeddings {
namespace {

const EmbeddingStore* find_store(const DirGraph& g, std::string_view type, std::string_view store_column) {
  auto it = g.node_embeddings->find({std::string(type), std::string(store_column)});
  return it == g.node_embeddings->end() ? nullptr : &it->second;
}

std::string user_column_name(std::string_view store_column) {
  if (store_column.size() > 3 && store_column.ends_with(kStoreSuffix))
    return std::string(store_column.substr(0, store_column.size() - kStoreSuffix.size()));
  return std::string(store_column);
}

}  // namespace

std::string missing_store_hint(const DirGraph& g, const std::vector<std::string>& type_names,
                               std::string_view text_column, std::string_view caller) {
  // Catches a caller who passed the store's name instead of the text column's. It answers only if
  // one of the given types really has that store; otherwise the general suggestions below apply.
  if (text_column.ends_with(kStoreSuffix)) {
    for (const std::string& type : type_names) {
      if (find_store(g, type, text_column) != nullptr) {
        return fmt::format(" Did you mean '{}'? {} takes the text column; '{}' is the embedding store's own name.",
                           text_column.substr(0, text_column.size() - kStoreSuffix.size()), caller, text_column);
      }
    }
  }
  std::vector<std::string> columns;
  for (const auto& [key, store] : *g.node_embeddings) {
    if (std::find(type_names.begin(), type_names.end(), key.first) == type_names.end()) continue;
    if (auto column = strip_store_suffix(key.second)) columns.push_back(std::move(*column));
  }
  std::sort(columns.begin(), columns.end());
  // Two types may embed the same column, so duplicates go; unique needs the sort before it. The
  // views made next point into these strings, so columns must not change after them.
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  std::vector<std::string_view> views(columns.begin(), columns.end());
  std::string suggestion = name_suggestion(text_column, views);
  if (!suggestion.empty()) return suggestion;
  if (!columns.empty()) return fmt::format(" Embedded text columns: {}.", fmt::join(columns, ", "));
  return {};
}

std::string missing_store_message(const DirGraph& g, const std::vector<std::string>& type_names,
                                  std::string_view store_column) {
  const std::string user_column = user_column_name(store_column);
  std::vector<std::string> quoted;
  for (const std::string& t : type_names) quoted.push_back(fmt::format("'{}'", t));
  std::vector<std::string> relationship_types;
  for (const auto& [key, store] : *g.relationship_embeddings)
    if (key.second == store_column) relationship_types.push_back(key.first);
  std::sort(relationship_types.begin(), relationship_types.end());
  std::string note;
  if (!relationship_types.empty()) {
    note = fmt::format(
        " '{}' is a relationship embedding store (on {}) — call relationship_vector_search('{}', …) or pass "
        "entity='relationship'.",
        user_column, fmt::join(relationship_types, ", "), user_column);
  }
  std::string hint = missing_store_hint(g, type_names, user_column, "vector_search()");
  // The general advice is used only when the hint is empty, that is, when the types have no
  // embedded column to name.
  if (hint.empty()) hint = " Call set_embeddings()/embed_texts() first, or list_embeddings() to see what is embedded.";
  // One type gives "type 'A'"; none or several give "types".
  return fmt::format("vector_search('{}'): no embedding store '{}' on node {} {}.{}{}", user_column, store_column,
                     type_names.size() == 1 ? "type" : "types", fmt::join(quoted, ", "), note, hint);
}

}  // namespace tessel::embeddings
