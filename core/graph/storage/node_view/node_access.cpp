/*
 * Answers reads of a node's id, title and properties, as values, as text or as whole records,
 * whether they sit in the node's record or in a column store row. Id and title come from the
 * record unless it holds Null there, when the store row is asked; properties come from the store
 * alone if the view has one, else from the record's inline list. The by-name lookups settle
 * "title" and "id" first, and the with_title pair adds fallbacks for names with no stored
 * property. The bulk readers at the end are built on these single reads. No state is kept between
 * calls.
 */
#include "graph/storage/node_view/node_access.h"

#include "datatypes/value_text.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/node_view/node_view_property.h"

namespace tessel::storage {
namespace {

enum class Field : std::uint8_t { Id, Title };

// The row is first resolved to a layer and a row local to it, and both must be used together from
// there on. A layer's own column wins over its mapped base: if the column exists but has no value
// at that row, the answer is absent and the base is not tried.
StoreValue store_field(const ColumnStore& store, std::uint32_t row, Field which) {
  auto r = column_store_resolve(store, row);
  if (!r) return StoreValue::absent();
  const ColumnStore& layer = *r->layer;
  const SharedColumn& col = which == Field::Id ? layer.id_column : layer.title_column;
  std::optional<Value> v;
  if (col) {
    v = typed_column_get(*col, r->local);
  } else if (layer.mapped_base) {
    v = which == Field::Id ? mapped_id_at(*layer.mapped_base, r->local) : mapped_title_at(*layer.mapped_base, r->local);
  }
  return v ? StoreValue::own(std::move(*v)) : StoreValue::absent();
}

// The record's own value unless it is Null and the store answers.
StoreValue view_field(const NodeView& view, Field which) {
  if (view.record == nullptr) return StoreValue::absent();
  const Value& own = which == Field::Id ? view.record->id : view.record->title;
  if (own.is_null() && view.store != nullptr) {
    StoreValue v = store_field(*view.store, view.row, which);
    if (v.present()) return v;
  }
  // Also reached when the record's value is Null and the store has none, so the answer is then a
  // borrowed Null. With a record the result is thus never absent, which lets the callers below
  // dereference get() unchecked.
  return StoreValue::borrow(own);
}

// An owned value dies with `v` on return, so its string is copied out; only a borrowed one can be
// passed on by reference.
StoreText as_text(StoreValue v) {
  const Value* p = v.get();
  if (p == nullptr) return StoreText::absent();
  const std::string* s = p->as_string();
  if (s == nullptr) return StoreText::not_string();
  if (v.kind == StoreValue::Kind::Borrowed) return StoreText::borrow(*s);
  return StoreText::own(*s);
}

// "title" or "id" as text: a Null with no store answer is absent.
StoreText field_text(const NodeView& view, Field which) {
  if (view.record == nullptr) return StoreText::absent();
  const Value& own = which == Field::Id ? view.record->id : view.record->title;
  if (!own.is_null()) return as_text(StoreValue::borrow(own));
  if (view.store == nullptr) return StoreText::absent();
  return as_text(store_field(*view.store, view.row, which));
}

bool names_the_type(std::string_view name) { return name == "type" || name == "label" || name == "node_type"; }

}  // namespace

const NodeRecord* materialize_node(const GraphBackend& backend, NodeIndex n) { return backend_node_record(backend, n); }

// Copies the record as it stands: no column store is consulted here for an id or title that is
// Null in it.
std::optional<NodeRecord> node_field_values(const GraphBackend& backend, NodeIndex n) {
  if (const NodeRecord* rec = backend_node_record(backend, n)) return *rec;
  return std::nullopt;
}

StoreValue store_row_id(const ColumnStore& store, std::uint32_t row) { return store_field(store, row, Field::Id); }
StoreValue store_row_title(const ColumnStore& store, std::uint32_t row) {
  return store_field(store, row, Field::Title);
}

StoreValue node_view_id(const NodeView& view) { return view_field(view, Field::Id); }
StoreValue node_view_title(const NodeView& view) { return view_field(view, Field::Title); }

StoreValue node_view_property(const NodeView& view, std::string_view name) {
  return node_view_property(view, name_key(name));
}

StoreValue node_view_property(const NodeView& view, InternedKey key) {
  if (view.record == nullptr) return StoreValue::absent();
  // The store's answer is final: inline properties are not tried when it has none.
  if (view.store != nullptr) return column_store_get(*view.store, view.row, key);
  if (const auto* props = view.record->inline_properties()) {
    for (const auto& [k, v] : *props)
      if (k == key) return StoreValue::borrow(v);
  }
  return StoreValue::absent();
}

StoreValue node_property_by_name(const NodeView& view, std::string_view name) {
  if (name == "title") return node_view_title(view);
  if (name == "id") return node_view_id(view);
  return node_view_property(view, name);
}

StoreValue property_value_with_title(const NodeView& view, std::string_view type_name, std::string_view name,
                                     InternedKey key) {
  if (name == "title") return node_view_title(view);
  if (name == "id") return node_view_id(view);
  if (view.record == nullptr) return StoreValue::absent();
  StoreValue v = StoreValue::absent();
  if (view.store != nullptr) {
    v = column_store_get(*view.store, view.row, key);
  } else if (const auto* props = view.record->inline_properties()) {
    for (const auto& [k, val] : *props)
      if (k == key) v = StoreValue::borrow(val);
  }
  // A stored property beats the fallbacks: a node with its own "label" property answers with that,
  // not with its type.
  if (v.present()) return v;
  if (name == "name") return node_view_title(view);
  if (names_the_type(name)) return StoreValue::own(Value(std::string(type_name)));
  return StoreValue::absent();
}

StoreText property_text_with_title(const NodeView& view, std::string_view type_name, std::string_view name,
                                   InternedKey key) {
  if (name == "title") return field_text(view, Field::Title);
  if (name == "id") return field_text(view, Field::Id);
  if (view.record == nullptr) return StoreText::absent();
  StoreText t = StoreText::absent();
  if (view.store != nullptr) {
    t = column_store_get_str(*view.store, view.row, key);
  } else if (const auto* props = view.record->inline_properties()) {
    for (const auto& [k, v] : *props)
      if (k == key) t = as_text(StoreValue::borrow(v));
  }
  // A stored value that is not a string also ends the search here, so a numeric "name" gives
  // not_string rather than the title.
  if (t.kind != StoreText::Kind::Absent) return t;
  // Borrowed from the caller's `type_name`, whose characters must outlive the result; the value
  // variant above makes its own string instead.
  if (names_the_type(name)) return StoreText::borrow(type_name);
  if (name == "name") return field_text(view, Field::Title);
  return StoreText::absent();
}

std::vector<KeyValue> node_property_entries(const NodeView& view) {
  std::vector<KeyValue> out;
  if (view.record == nullptr) return out;
  if (view.store != nullptr) {
    column_store_row_values(*view.store, view.row, out);
  } else if (const auto* props = view.record->inline_properties()) {
    out = *props;
  }
  return out;
}

// Keys the interner has no name for are left out, so there may be fewer pairs than entries. The
// entries are a fresh vector, so their values can be moved out.
std::vector<std::pair<std::string, Value>> node_property_pairs(const NodeView& view, const StringInterner& names) {
  std::vector<std::pair<std::string, Value>> out;
  for (auto& [k, v] : node_property_entries(view)) {
    if (const std::string* name = names.find(k)) out.emplace_back(*name, std::move(v));
  }
  return out;
}

absl::flat_hash_map<std::string, Value> node_property_map(const NodeView& view, const StringInterner& names) {
  absl::flat_hash_map<std::string, Value> out;
  for (auto& [name, v] : node_property_pairs(view, names)) out.insert_or_assign(std::move(name), std::move(v));
  return out;
}

Result<NodeInfo> node_record_from_view(const NodeView& view, const StringInterner& interner) {
  TESSEL_CHECK(view.record != nullptr, "node view without a record");
  NodeInfo info;
  info.node_type = TESSEL_TRY(interned_name_owned(interner, view.record->node_type));
  info.id = *node_view_id(view).get();
  info.title = *node_view_title(view).get();
  info.properties = node_property_map(view, interner);
  return info;
}

std::string node_id_text(const GraphBackend& backend, NodeIndex n) {
  auto view = resolve_node_view(backend, n);
  if (!view) return {};
  return value_to_text(*node_view_id(*view).get());
}

// Takes the title, then the id, and only a string that is not empty: title "" with id "a7" gives
// "a7", while an empty title with a numeric id gives nullopt.
std::optional<std::string> row_display_label(const ColumnStore& store, std::uint32_t row) {
  for (Field f : {Field::Title, Field::Id}) {
    StoreValue v = store_field(store, row, f);
    if (const Value* p = v.get()) {
      if (const std::string* s = p->as_string(); s != nullptr && !s->empty()) return *s;
    }
  }
  return std::nullopt;
}

Result<NodeRows> node_rows_for_algorithm(const GraphBackend& backend, std::string_view type_name) {
  if (type_name.empty()) return GraphError::argument("Node type cannot be empty");
  InternedKey key = name_key(type_name);
  NodeRows rows;
  NodeIndexIter it = iter_node_indices(backend);
  while (auto n = it.next()) {
    auto view = resolve_node_view(backend, *n);
    // Visits every node the iterator yields and compares type keys, not strings; a type no node
    // has gives empty rows, not an error.
    if (!view || view->record->node_type != key) continue;
    rows.ids.emplace(*n, *node_view_id(*view).get());
    rows.titles.emplace(*n, *node_view_title(*view).get());
  }
  return rows;
}

}  // namespace tessel::storage
