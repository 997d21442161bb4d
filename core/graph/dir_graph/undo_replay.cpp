#include "graph/dir_graph/undo_replay.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "graph/dir_graph/shared_accessors.h"
#include "graph/storage/backend/backend_write.h"

namespace tessel {
namespace {

using storage::ColumnStore;

// An unknown key is an internal error naming the key and the interner size.
Result<std::string> type_name(const DirGraph& g, InternedKey key) {
  return std::string(TESSEL_TRY(resolve_key(*g.interner, key)));
}

// The type's column store, private to this graph; none when the type has none.
ColumnStore* private_column_store(DirGraph& g, InternedKey type) {
  storage::SharedColumnStore* handle = column_store_mut(g.backend, type);
  return handle != nullptr ? &handle->make_mut() : nullptr;
}

// The layer holding a row of the chain, and the row's position in it.
std::pair<ColumnStore*, std::uint32_t> layer_of_row(ColumnStore& store, std::uint32_t row) {
  ColumnStore* l = &store;
  while (row >= l->row_count && l->tail) {
    row -= l->row_count;
    l = &l->tail.make_mut();
  }
  return {l, row};
}

void warn_slot(std::string_view kind, std::uint32_t landed, std::uint32_t recorded) {
  std::string text = rollback_slot_warning(kind, landed, recorded);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

struct Undoer {
  DirGraph& g;
  RollbackOutcome& outcome;

  storage::GraphBackend& inner() { return g.backend.innermost(); }

  Result<void> operator()(undo::NodeAdded& r) {
    std::string name = TESSEL_TRY(type_name(g, r.node_type));
    outcome.id_index_types.insert(name);
    outcome.key_rebuild_types.insert(std::move(name));
    TESSEL_TRY(storage::backend_remove_node(inner(), r.node));
    return ok();
  }
  Result<void> operator()(undo::NodeReplaced& r) {
    std::string saved = TESSEL_TRY(type_name(g, r.node_type));
    storage::NodeRecord* current = inner().heap_mut().graph.node_mut(r.node);
    if (current == nullptr) return ok();
    if (current->node_type != r.node_type)
      outcome.key_rebuild_types.insert(TESSEL_TRY(type_name(g, current->node_type)));
    outcome.key_rebuild_types.insert(std::move(saved));
    *current = std::move(r.previous);
    return ok();
  }
  Result<void> operator()(undo::NodeDeleted& r) {
    std::string name = TESSEL_TRY(type_name(g, r.node_type));
    std::uint32_t landed = TESSEL_TRY(storage::backend_add_node(inner(), std::move(r.record)));
    if (landed != r.node) warn_slot("node", landed, r.node);
    outcome.id_index_types.insert(name);
    outcome.key_rebuild_types.insert(std::move(name));
    return ok();
  }
  Result<void> operator()(undo::EdgeAdded& r) {
    storage::backend_remove_edge(inner(), r.edge);
    return ok();
  }
  Result<void> operator()(undo::EdgeDeleted& r) {
    std::uint32_t landed = TESSEL_TRY(storage::backend_add_edge(inner(), r.source, r.target, std::move(r.data)));
    if (landed != r.edge) warn_slot("edge", landed, r.edge);
    return ok();
  }
  Result<void> operator()(undo::ColumnCellChanged& r) {
    outcome.key_rebuild_types.insert(TESSEL_TRY(type_name(g, r.node_type)));
    ColumnStore* store = private_column_store(g, r.node_type);
    if (store == nullptr) return ok();
    TESSEL_TRY(storage::column_store_set(*store, r.row, r.property, r.previous.value_or(Value::null())));
    return ok();
  }
  Result<void> operator()(undo::TitleCellChanged& r) {
    ColumnStore* store = private_column_store(g, r.node_type);
    if (store == nullptr) return ok();
    TESSEL_TRY(storage::column_store_set_title(*store, r.row, r.previous.value_or(Value::null())));
    return ok();
  }
  Result<void> operator()(undo::RowsAppended& r) {
    outcome.key_rebuild_types.insert(TESSEL_TRY(type_name(g, r.node_type)));
    storage::MemoryGraph& heap = inner().heap_mut();
    if (r.store_created) {
      heap.column_stores.erase(r.node_type);
      return ok();
    }
    ColumnStore* store = private_column_store(g, r.node_type);
    if (store == nullptr) return ok();
    TESSEL_TRY(storage::column_store_truncate(*store, r.previous_rows));
    if (r.store) storage::column_store_reset_slots(*store, std::move(r.store->key_slots), r.store->columns);
    if (r.tail && store->tail)
      storage::column_store_reset_slots(store->tail.make_mut(), std::move(r.tail->key_slots), r.tail->columns);
    return ok();
  }
  Result<void> operator()(undo::RowTombstoned& r) {
    outcome.key_rebuild_types.insert(TESSEL_TRY(type_name(g, r.node_type)));
    ColumnStore* store = private_column_store(g, r.node_type);
    if (store == nullptr) return ok();
    auto [layer, local] = layer_of_row(*store, r.row);
    if (local < layer->removed_rows.size()) {
      layer->removed_rows[local] = 0;
      layer->dirty = true;
    }
    return ok();
  }
  Result<void> operator()(undo::IndexEntryAdded& r) {
    const auto& label = std::get<undo::SecondaryLabelKey>(r.key);
    if (!g.secondary_labels->contains(label.label)) return ok();
    SecondaryLabelMap& labels = g.secondary_labels.make_mut();
    auto it = labels.find(label.label);
    std::vector<std::uint32_t>& nodes = it->second;
    nodes.erase(std::remove(nodes.begin(), nodes.end(), r.node), nodes.end());
    if (r.key_created || nodes.empty()) labels.erase(it);
    return ok();
  }
  Result<void> operator()(undo::IndexEntryRemoved& r) {
    const auto& label = std::get<undo::SecondaryLabelKey>(r.key);
    std::vector<std::uint32_t>& nodes = g.secondary_labels.make_mut()[label.label];
    nodes.insert(nodes.begin() + std::min<std::size_t>(r.position, nodes.size()), r.node);
    g.has_secondary_labels = true;
    return ok();
  }
  Result<void> operator()(undo::ColumnReplaced& r) {
    outcome.key_rebuild_types.insert(TESSEL_TRY(type_name(g, r.node_type)));
    ColumnStore* store = private_column_store(g, r.node_type);
    if (store == nullptr) return ok();
    ColumnStore* layer = store;
    if (r.in_overflow) {
      if (!store->tail) return ok();
      layer = &store->tail.make_mut();
    }
    switch (r.selector) {
      case undo::ColumnSelector::Regular:
        if (r.position >= layer->columns.size()) return ok();
        TESSEL_TRY(storage::replace_column(*layer, r.position, std::move(r.column)));
        break;
      case undo::ColumnSelector::Title: storage::replace_title_column(*layer, std::move(r.column)); break;
      case undo::ColumnSelector::Id: storage::replace_id_column(*layer, std::move(r.column)); break;
    }
    return ok();
  }
};

}  // namespace

std::string rollback_slot_warning(std::string_view kind, std::uint32_t landed, std::uint32_t recorded) {
  return fmt::format(
      "[tessel] statement rollback re-inserted a {0} on slot {1} instead of {2}; derived indexes for that {0} may be "
      "stale. Please report this with the failing query.\n",
      kind, landed, recorded);
}

Result<void> undo_record(DirGraph& g, UndoRecord record, RollbackOutcome& outcome) {
  TESSEL_CHECK(g.backend.journal() == nullptr, "the journal was taken out before replay");
  Undoer undoer{g, outcome};
  return std::visit(undoer, record.data);
}

Result<RollbackOutcome> replay_undo_journal(DirGraph& g, UndoJournal journal) {
  RollbackOutcome outcome;
  for (auto it = journal.records.rbegin(); it != journal.records.rend(); ++it)
    TESSEL_TRY(undo_record(g, std::move(*it), outcome));
  for (const std::string& type : outcome.id_index_types) g.id_index.invalidate_id_index(type);
  return outcome;
}

}  // namespace tessel
