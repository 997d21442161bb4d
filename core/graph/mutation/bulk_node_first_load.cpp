#include "graph/mutation/bulk_node_first_load.h"

#include <absl/container/flat_hash_map.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "datatypes/text_util.h"
#include "graph/dir_graph/edge_run_journal.h"
#include "graph/dir_graph/index_layers/index_upkeep.h"
#include "graph/dir_graph/node_write.h"
#include "graph/indexes/id_index.h"
#include "graph/indexes/id_index_layer.h"
#include "graph/ontology/base/gate_graph.h"
#include "graph/parallel/query_pool.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/undo_journal.h"

namespace tessel::mutation {

namespace {

using storage::NodeIndex;

// Moves the journal's node run to the slots written so far however the
// write ends, so that rollback removes exactly those.
struct RunEnd {
  const UndoJournal* journal = nullptr;
  NodeIndex first = 0;
  std::size_t written = 0;
  ~RunEnd() {
    if (journal != nullptr) extend_last_node_run(*journal, static_cast<NodeIndex>(first + written));
  }
};

// Room in every column of a single-layer heap store for `more` rows, and
// in its text columns for the bytes the frame's text cells take, so that
// the columns are not copied over and over while they grow row by row.
Result<void> reserve_store_rows(storage::ColumnStore& store, std::uint64_t more,
                                const absl::flat_hash_map<InternedKey, std::uint64_t, InternedKeyHash>& text_bytes) {
  if (store.tail || store.mapped_base || !store.key_slots) return ok();
  auto grow = [&](storage::SharedColumn& holder, std::uint64_t bytes) -> Result<void> {
    if (!holder) return ok();
    storage::TypedColumn* col = TESSEL_TRY(storage::column_for_write(holder, Value::null()));
    auto room = [&](auto& array) -> Result<void> {
      if (!array.is_mapped()) array = TESSEL_TRY(array.to_heap(array.len() + more + 1));
      return ok();
    };
    return std::visit(Overloaded{
                          [&](storage::StringColumn& c) -> Result<void> {
                            TESSEL_TRY(room(c.offsets));
                            TESSEL_TRY(room(c.nulls));
                            if (!c.bytes.is_mapped()) TESSEL_TRY(c.bytes.reserve(c.bytes.len() + bytes));
                            return ok();
                          },
                          [&](storage::MixedColumn& c) -> Result<void> {
                            c.values.reserve(c.values.size() + more);
                            return ok();
                          },
                          [&](auto& c) -> Result<void> {
                            TESSEL_TRY(room(c.data));
                            return room(c.nulls);
                          },
                      },
                      col->data);
  };
  for (std::size_t slot = 0; slot < store.columns.size() && slot < store.key_slots->keys.size(); ++slot) {
    auto it = text_bytes.find(store.key_slots->keys[slot]);
    TESSEL_TRY(grow(store.columns[slot], it == text_bytes.end() ? 0 : it->second));
  }
  TESSEL_TRY(grow(store.id_column, 0));
  TESSEL_TRY(grow(store.title_column, 0));
  return ok();
}

// Appends the cells of `rows` to a single heap layer column by column, the
// columns side by side on the query pool: every column receives exactly the
// pushes that appending the rows one by one would give it, in row order
// (`slot_cols[s]`: the frame column of slot s, or none). A column that must
// change its type, and the id and title columns (whose promotion replaces
// them), change the layer's shared parts under one lock. On failure every
// column is cut back to the layer's rows. `beside`, when given, runs as one
// more task of the same region and is handed the first new row. Returns the
// first new row.
Result<std::uint32_t> fill_columns_side_by_side(storage::ColumnStore& l, const ColumnFrame& frame,
                                                const FirstNodeLoad& in, std::span<const std::uint32_t> rows,
                                                const std::vector<std::optional<std::size_t>>& slot_cols,
                                                const std::function<Result<void>(std::uint32_t)>& beside) {
  const std::uint32_t base = l.row_count;
  if (std::uint64_t{base} + rows.size() >= std::numeric_limits<std::uint32_t>::max())
    return GraphError::argument(
        fmt::format("a node type holds at most {} rows", std::numeric_limits<std::uint32_t>::max()));
  std::mutex shared_parts;
  std::mutex failure_mu;
  std::optional<GraphError> failure;
  auto fill_slot = [&](std::size_t s) -> Result<void> {
    const std::optional<std::size_t> c = slot_cols[s];
    for (std::uint32_t row : rows) {
      const Value* v = c ? frame.cell(*c, row) : nullptr;
      if (v == nullptr) {
        storage::TypedColumn* col = TESSEL_TRY(storage::column_for_write(l.columns[s], Value::null()));
        TESSEL_TRY(storage::typed_column_push_null(*col));
        continue;
      }
      storage::TypedColumn* col = TESSEL_TRY(storage::column_for_write(l.columns[s], *v));
      auto pushed = storage::typed_column_push(*col, *v);
      if (pushed.ok() && *pushed) continue;
      {
        std::lock_guard lock(shared_parts);
        TESSEL_TRY(storage::column_store_retype(l, static_cast<std::uint16_t>(s), *v));
      }
      col = TESSEL_TRY(storage::column_for_write(l.columns[s], *v));
      auto again = storage::typed_column_push(*col, *v);
      if (!again.ok() || !*again) TESSEL_TRY(storage::typed_column_push_null(*col));
    }
    return ok();
  };
  auto fill_keys = [&]() -> Result<void> {
    for (std::uint32_t row : rows) {
      const Value* title = frame.cell(in.title_col, row);
      std::lock_guard lock(shared_parts);
      TESSEL_TRY(storage::column_store_push_id(l, *frame.cell(in.id_col, row)));
      TESSEL_TRY(storage::column_store_push_title(l, title != nullptr ? *title : Value::null()));
    }
    return ok();
  };
  const std::size_t extra = beside ? 2 : 1;
  const std::size_t tasks = l.columns.size() + extra;
  run_in_query_pool([&] {
    parallel_detail::for_each_range(tasks, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t t = begin; t < end; ++t) {
        // A task that runs out of memory fails like any other, so that the
        // columns are cut back below.
        std::optional<GraphError> error;
        try {
          Result<void> done = t == 0 ? fill_keys() : t < extra ? beside(base) : fill_slot(t - extra);
          if (!done.ok()) error = std::move(done).error();
        } catch (const std::bad_alloc&) {
          error = GraphError::out_of_memory("a node load ran out of memory; nothing of it was kept");
        }
        if (!error) continue;
        std::lock_guard lock(failure_mu);
        if (!failure) failure = std::move(*error);
      }
    });
  });
  if (failure) {
    for (storage::SharedColumn* holder : {&l.id_column, &l.title_column})
      if (*holder && (*holder)->rows() > base)
        storage::typed_column_truncate(*TESSEL_TRY(storage::column_for_write(*holder, Value::null())), base);
    for (storage::SharedColumn& holder : l.columns)
      if (holder && holder->rows() > base)
        storage::typed_column_truncate(*TESSEL_TRY(storage::column_for_write(holder, Value::null())), base);
    return std::move(*failure);
  }
  l.row_count = static_cast<std::uint32_t>(base + rows.size());
  l.dirty = true;
  return base;
}

}  // namespace

bool takes_first_node_load(const DirGraph& g, std::string_view node_type) {
  if (g.backend.kind() != storage::BackendKind::Memory) return false;
  const storage::HeapGraph& heap = g.backend.heap().graph;
  if (heap.node_count() != heap.node_bound()) return false;
  auto listed = g.type_index.nodes_of_type(node_type);
  if (listed && !listed->empty()) return false;
  const auto ids = g.id_index.id_index_len(node_type);
  return !ids || *ids == 0;
}

Result<std::optional<std::vector<NodeIndex>>> write_first_node_load(DirGraph& g, const ColumnFrame& frame,
                                                                    const FirstNodeLoad& in) {
  const std::size_t rows = frame.row_count();
  storage::MemoryGraph& memory = g.backend.heap_mut();
  storage::HeapGraph& heap = memory.graph;
  const NodeIndex first = heap.node_bound();

  // The id map, built aside: a repeated id (or two ids that name one number)
  // sends the whole frame to the batch with nothing written.
  indexes::IdMap ids = indexes::IdMap::integer();
  ids.reserve(rows);
  std::size_t with_id = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    const Value* id = frame.cell(in.id_col, row);
    if (id == nullptr) continue;
    ids.insert(*id, static_cast<NodeIndex>(first + with_id));
    if (ids.size() != ++with_id) return std::optional<std::vector<NodeIndex>>{};
  }
  if (std::uint64_t{first} + with_id >= storage::kNoIndex)
    return GraphError::argument("the graph holds at most 4294967295 node slots");

  // Names and keys once per call. A row's properties go in name order, as a
  // single node write orders them; a row bringing a column the type has no
  // key slot for yet registers its keys as that write would.
  const InternedKey type_key = name_key(in.node_type);
  std::vector<std::size_t> cols(in.property_cols.begin(), in.property_cols.end());
  std::sort(cols.begin(), cols.end(),
            [&](std::size_t a, std::size_t b) { return frame.columns[a].name < frame.columns[b].name; });
  std::vector<InternedKey> keys;
  keys.reserve(cols.size());
  for (std::size_t c : cols) keys.push_back(TESSEL_TRY(intern_name(g.interner, frame.columns[c].name)));
  absl::flat_hash_map<InternedKey, std::uint64_t, InternedKeyHash> text_bytes;
  for (std::size_t k = 0; k < cols.size(); ++k) {
    if (frame.columns[cols[k]].kind != ColumnKind::String) continue;
    std::uint64_t bytes = 0;
    for (const Value& v : frame.columns[cols[k]].cells)
      if (const std::string* text = v.as_string()) bytes += text->size();
    text_bytes[keys[k]] = bytes;
  }
  std::vector<bool> registered(cols.size(), false);
  std::vector<InternedKey> row_keys;
  row_keys.reserve(cols.size());
  // The keys of a row with a cell in a column not registered yet.
  auto register_row = [&](std::size_t row) -> Result<void> {
    row_keys.clear();
    for (std::size_t k = 0; k < cols.size(); ++k)
      if (frame.cell(cols[k], row) != nullptr) {
        row_keys.push_back(keys[k]);
        registered[k] = true;
      }
    std::sort(row_keys.begin(), row_keys.end());
    return register_property_keys(g, in.node_type, row_keys);
  };
  std::vector<NodeIndex> created;
  if (with_id == 0) return std::optional<std::vector<NodeIndex>>(std::move(created));
  TESSEL_TRY(intern_type_name(g, std::string(in.node_type)));
  // As for a single node write, the first row's keys are registered before
  // the store is made, so that a new store takes their slots and words.
  std::size_t first_row = 0;
  while (frame.cell(in.id_col, first_row) == nullptr) ++first_row;
  TESSEL_TRY(register_row(first_row));

  storage::ColumnStore* store = TESSEL_TRY(column_store_for_new_rows(g, in.node_type));
  const bool type_created = !g.type_index.has_node_type(in.node_type);
  UndoJournal* journal = g.backend.journal();
  heap.reserve(std::size_t{first} + with_id, heap.edge_bound());
  created.reserve(with_id);
  const bool indexed = g.disk_indexes != nullptr || type_has_indexes(g, in.node_type);
  // The run's entry is made before any slot is written; RunEnd moves its
  // end past every slot written, also when a write fails.
  if (journal != nullptr) journal_node_run(*journal, first, std::string(in.node_type), type_created);
  RunEnd run{journal, first, 0};
  g.bump_version();

  // A new slot for the store row, with what every node write keeps in step.
  auto add_slot = [&](std::uint32_t row_number) -> Result<void> {
    const NodeIndex n = TESSEL_TRY(
        heap.add_node(storage::NodeRecord{Value::null(), Value::null(), type_key, storage::ColumnarRow{row_number}}));
    ++run.written;
    TESSEL_CHECK(n == first + created.size(), "a first load appends consecutive node slots");
    created.push_back(n);
    TESSEL_TRY(g.type_index.append(in.node_type, n));
    if (indexed) TESSEL_TRY(index_new_node(g, in.node_type, n));
    queue_node_for_gate(g.ontology, n);
    if (g.ontology.presence_rules_active) g.relationship_checks.added_nodes.push_back(n);
    return ok();
  };

  // A single heap layer takes the rows column by column; a layered store
  // takes them row by row.
  storage::ColumnStore* next_layer = TESSEL_TRY(storage::column_store_append_layer(*store));
  if (next_layer == nullptr && !store->mapped_base) {
    // The columns first, made where the rows one by one would make them:
    // at a row's first cell for a key the store has no slot for.
    std::vector<std::uint32_t> id_rows;
    id_rows.reserve(with_id);
    std::vector<bool> in_store(cols.size());
    for (std::size_t k = 0; k < cols.size(); ++k)
      in_store[k] = store->key_slots && store->key_slots->slot_of(keys[k]).has_value();
    for (std::size_t row = first_row; row < rows; ++row) {
      if (frame.cell(in.id_col, row) == nullptr) continue;
      id_rows.push_back(static_cast<std::uint32_t>(row));
      bool unregistered = false;
      for (std::size_t k = 0; k < cols.size(); ++k)
        if (!registered[k] && frame.cell(cols[k], row) != nullptr) unregistered = true;
      if (unregistered) TESSEL_TRY(register_row(row));
      for (std::size_t k = 0; k < cols.size(); ++k) {
        if (in_store[k]) continue;
        const Value* v = frame.cell(cols[k], row);
        if (v == nullptr) continue;
        if (!store->key_slots || !store->key_slots->slot_of(keys[k]))
          TESSEL_TRY(storage::column_store_add_column(*store, keys[k], storage::value_column_word(*v)));
        in_store[k] = true;
      }
    }
    std::vector<std::optional<std::size_t>> slot_cols(store->columns.size());
    for (std::size_t k = 0; k < cols.size(); ++k)
      if (auto slot = store->key_slots ? store->key_slots->slot_of(keys[k]) : std::nullopt;
          slot && *slot < slot_cols.size())
        slot_cols[*slot] = cols[k];
    TESSEL_TRY(reserve_store_rows(*store, with_id, text_bytes));
    // The slots touch neither the store nor the frame: without property
    // indexes (which read the rows) they are made beside the columns.
    auto add_slots = [&](std::uint32_t base) -> Result<void> {
      for (std::size_t i = 0; i < id_rows.size(); ++i) TESSEL_TRY(add_slot(static_cast<std::uint32_t>(base + i)));
      return ok();
    };
    std::function<Result<void>(std::uint32_t)> beside;
    if (!indexed) beside = add_slots;
    const std::uint32_t base = TESSEL_TRY(fill_columns_side_by_side(*store, frame, in, id_rows, slot_cols, beside));
    if (indexed) TESSEL_TRY(add_slots(base));
  } else {
    std::vector<storage::KeyValue> row_values;
    row_values.reserve(cols.size());
    for (std::size_t row = first_row; row < rows; ++row) {
      const Value* id = frame.cell(in.id_col, row);
      if (id == nullptr) continue;
      row_values.clear();
      bool unregistered = false;
      for (std::size_t k = 0; k < cols.size(); ++k) {
        const Value* v = frame.cell(cols[k], row);
        if (v == nullptr) continue;
        row_values.emplace_back(keys[k], *v);
        if (!registered[k]) unregistered = true;
      }
      if (unregistered) TESSEL_TRY(register_row(row));
      const Value* title = frame.cell(in.title_col, row);
      TESSEL_TRY(storage::column_store_push_id(*store, *id));
      TESSEL_TRY(storage::column_store_push_title(*store, title != nullptr ? *title : Value::null()));
      TESSEL_TRY(add_slot(TESSEL_TRY(storage::column_store_push_row(*store, row_values))));
      // The first row made the columns its cells hold: room for the others.
      if (created.size() == 1) TESSEL_TRY(reserve_store_rows(*store, with_id - 1, text_bytes));
    }
  }
  g.id_index.install_id_index(in.node_type, std::move(ids));
  return std::optional<std::vector<NodeIndex>>(std::move(created));
}

}  // namespace tessel::mutation
