#include "graph/languages/cypher/executor/writes/create_node.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "datatypes/value_text.h"
#include "graph/dir_graph/graph_ontology.h"
#include "graph/dir_graph/graph_reads.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/node_write.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/features/temporal/write_checks.h"
#include "graph/languages/cypher/executor/execution_support.h"
#include "graph/languages/cypher/executor/writes/schema_lock.h"
#include "graph/matching/filtering/value_equality.h"
#include "graph/mutation/key_index.h"
#include "graph/mutation/statement_gate.h"
#include "graph/ontology/node_gate.h"
#include "graph/schema/base/key_constraints.h"
#include "graph/schema/declared_type_check.h"
#include "graph/storage/backend/backend_write.h"
#include "graph/storage/backend/node_ref_titles.h"

namespace tessel::cypher::exec {
namespace {

std::string display(const Value& v) { return value_display_string(v); }

// A node under construction as the checks read it: "id" and the id field
// give the identity, "title" the title, the title field the title only when
// it came from the node's own properties; Null reads as absent.
struct PendingNode {
  const Value& identity;
  const Value& title;
  std::span<const std::string> keys;  // the stored properties, ascending
  std::span<const Value> values;      // parallel to keys
  const std::optional<std::string>& id_field;
  const std::optional<std::string>& title_field;
  bool title_from_properties = false;

  std::optional<Value> get(std::string_view key) const {
    const Value* v = nullptr;
    if (key == "id" || (id_field && *id_field == key)) {
      v = &identity;
    } else if (key == "title") {
      v = &title;
    } else if (title_field && *title_field == key) {
      if (!title_from_properties) return std::nullopt;
      v = &title;
    } else if (auto it = std::lower_bound(keys.begin(), keys.end(), key); it != keys.end() && *it == key) {
      v = &values[static_cast<std::size_t>(it - keys.begin())];
    }
    if (v == nullptr || v->is_null()) return std::nullopt;
    return *v;
  }
};

constexpr std::uint32_t kLargestId = 4294967295U;

// An explicit small integer id moves the automatic ids past it.
void advance_id_counter(DirGraph& g, const Value& id) {
  std::uint64_t v = 0;
  if (const auto* u = std::get_if<UniqueId>(&id.data())) {
    v = u->value;
  } else if (const auto* i = id.as_int(); i != nullptr && *i >= 0 && *i <= std::int64_t{kLargestId}) {
    v = static_cast<std::uint64_t>(*i);
  } else {
    return;
  }
  const auto next = static_cast<std::uint32_t>(std::min<std::uint64_t>(v + 1, kLargestId));
  g.next_node_id = std::max(g.next_node_id, next);
}

// The id of a node created without one: at least the counter and the node
// bound, and never an id (as either integer kind) the type already holds,
// which a graph opened from a file can have past its node bound. At the
// ceiling the write is refused rather than handed an id a node holds.
Result<std::uint32_t> next_free_id(DirGraph& g, const std::string& type) {
  auto taken = [&](std::uint32_t id) {
    return indexes::lookup_node_by_id(g, type, Value(UniqueId{id})) ||
           indexes::lookup_node_by_id(g, type, Value(std::int64_t{id}));
  };
  std::uint32_t id = std::max(g.next_node_id, storage::backend_node_bound(g.backend));
  while (id < kLargestId && taken(id)) ++id;
  if (id == kLargestId && taken(id))
    return GraphError::execution(fmt::format(
        "CREATE cannot give a new '{}' node an id: the automatic ids have reached the largest one, {}, which a node "
        "already holds. Give the node an explicit id.",
        type, kLargestId));
  g.next_node_id = id == kLargestId ? kLargestId : id + 1;
  return id;
}

// Whether check_new_node has anything to look at for the type.
bool type_has_node_checks(const DirGraph& g, const std::string& type) {
  if (primary_key_of(g.schema, type)) return true;
  if (g.backend.recording() != nullptr && g.backend.recording()->durable_capture) return true;
  if (!declared_required_fields(g.schema, type).empty()) return true;
  if (g.constraint_registries.ddl_property_type_constraints.contains(type)) return true;
  if (declares_field_types(g.schema, type)) return true;
  auto it = g.schema.key_indexes.lower_bound(KeyConstraintId{type, {}});
  return it != g.schema.key_indexes.end() && it->first.node_type == type;
}

// The identity, required-field and key checks of a new node; on success the
// key tuples it will hold.
Result<mutation::KeyTupleChange> check_new_node(const DirGraph& g, const std::string& type, const PendingNode& node) {
  // A second node of one identity: refused under a primary key "id", and in
  // a durable graph always, since its log names nodes by (type, id).
  const std::optional<std::string> primary = primary_key_of(g.schema, type);
  const bool durable = g.backend.recording() != nullptr && g.backend.recording()->durable_capture;
  if ((primary && *primary == "id") || durable) {
    if (indexes::lookup_node_by_id(g, type, node.identity)) {
      if (primary && *primary == "id")
        return GraphError::execution(
            fmt::format("duplicate primary key: node type '{}' declares a primary key and a node with "
                        "id {} already exists. Use MERGE to upsert instead of CREATE, or remove the "
                        "duplicate.",
                        type, display(node.identity)));
      return GraphError::execution(fmt::format(
          "duplicate id in a durable graph: node type '{}' already has a node with id {}, and the write-ahead log "
          "identifies every node by its (type, id) — a second one could not be recovered, so reopening the graph "
          "would merge the two and lose a node. Use MERGE to upsert, give the new node a distinct id, or declare a "
          "primary key (define_schema) to enforce this in every storage mode.",
          type, display(node.identity)));
    }
  }

  std::vector<std::string> required = declared_required_fields(g.schema, type);
  if (primary && std::find(required.begin(), required.end(), *primary) == required.end()) required.push_back(*primary);
  std::optional<Value> provisional = node.get(mutation::kProvisionalProperty);
  const bool stub = provisional && provisional->as_bool() && *provisional->as_bool();
  if (!stub) {
    for (const std::string& field : required) {
      if (field == "type" || node.get(field)) continue;
      ConstraintFinding f;
      f.node_type = type;
      f.properties = {field};
      f.detail.v = FindingDetail::MissingOnWrite{field};
      f.kind = primary && *primary == field ? ConstraintKind::NodeKey : ConstraintKind::NotNull;
      return mutation::constraint_refusal(std::move(f));
    }
  }

  if (auto declared = g.constraint_registries.ddl_property_type_constraints.find(type);
      declared != g.constraint_registries.ddl_property_type_constraints.end()) {
    for (const auto& [property, kind] : declared->second) {
      std::optional<Value> v = node.get(property);
      if (!v) continue;
      if (auto f = property_type_mismatch(kind, type, property, v->tag()))
        return mutation::constraint_refusal(std::move(*f));
    }
  }

  // The types the node schema declares (define_schema "types").
  if (declares_field_types(g.schema, type)) {
    for (const auto& [property, word] : g.schema.schema->node_schemas.find(type)->second.field_types) {
      std::optional<Value> v = node.get(property);
      if (!v || v->is_null()) continue;
      if (auto failure = json_type_check(g.schema, type, property, *v))
        return GraphError::execution(std::move(*failure));
    }
  }

  mutation::KeyTupleChange change;
  for (auto it = g.schema.key_indexes.lower_bound(KeyConstraintId{type, {}});
       it != g.schema.key_indexes.end() && it->first.node_type == type; ++it) {
    ValueList values;
    for (const std::string& p : it->first.properties) {
      std::optional<Value> v = node.get(p);
      if (!v) break;
      values.push_back(std::move(*v));
    }
    if (values.size() != it->first.properties.size()) continue;
    if (it->second->find(values) != it->second->end()) {
      ConstraintFinding f;
      f.node_type = type;
      f.properties = it->first.properties;
      f.detail.v = FindingDetail::DuplicateOnWrite{values};
      f.kind = key_constraint_kind(g.schema, type, it->first.properties);
      return mutation::constraint_refusal(std::move(f));
    }
    change.added.push_back({it->first, std::move(values)});
  }
  return change;
}

// The title a node gets when its properties give none: the type name, an
// underscore and the id (an integer id in decimal).
Value default_title(const std::string& type, const Value& id) {
  const std::int64_t* number = id.as_int();
  const auto* unique = std::get_if<UniqueId>(&id.data());
  // An integer id's title is written into one buffer and made in one go:
  // a statement may make a hundred thousand of them.
  char text[96];
  if ((number != nullptr || unique != nullptr) && type.size() + 1 + 20 <= sizeof text) {
    std::memcpy(text, type.data(), type.size());
    char* at = text + type.size();
    *at++ = '_';
    at = number != nullptr ? std::to_chars(at, text + sizeof text, *number).ptr
                           : std::to_chars(at, text + sizeof text, unique->value).ptr;
    return Value(std::string(text, static_cast<std::size_t>(at - text)));
  }
  std::string out = type;
  out += '_';
  out += value_display_string(id);
  return Value(std::move(out));
}

}  // namespace

NodeCreator::NodeCreator(const DirGraph& g, const CreateNodePattern& pattern)
    : type_(pattern.label.value_or("Node")),
      id_alias_(declared_type_field(*g.id_field_aliases, type_)),
      title_alias_(declared_type_field(*g.title_field_aliases, type_)),
      pattern_(pattern) {
  for (const auto& entry : pattern.properties) keys_.push_back(entry.first);
  std::sort(keys_.begin(), keys_.end());
  keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
  auto slot_of = [&](std::string_view key) -> std::optional<std::size_t> {
    auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    if (it == keys_.end() || *it != key) return std::nullopt;
    return static_cast<std::size_t>(it - keys_.begin());
  };
  for (const auto& entry : pattern.properties) pair_slots_.push_back(*slot_of(entry.first));

  // The identity fields leave the properties first, then the title field;
  // a key an earlier field took is not there for a later one.
  std::vector<bool> taken(keys_.size(), false);
  auto take = [&](std::string_view key) -> std::optional<std::size_t> {
    std::optional<std::size_t> slot = slot_of(key);
    if (!slot || taken[*slot]) return std::nullopt;
    taken[*slot] = true;
    return slot;
  };
  auto find = [&](std::string_view key) -> std::optional<std::size_t> {
    std::optional<std::size_t> slot = slot_of(key);
    if (!slot || taken[*slot]) return std::nullopt;
    return slot;
  };
  if (id_alias_) alias_id_slot_ = take(*id_alias_);
  plain_id_slot_ = take("id");
  if (title_alias_) alias_title_slot_ = take(*title_alias_);
  title_slot_ = find("title");
  if (!title_alias_) name_slot_ = find("name");
  for (std::size_t k = 0; k < keys_.size(); ++k)
    if (!taken[k]) stored_.push_back(k);
  for (std::size_t k : stored_) stored_key_names_.push_back(keys_[k]);
  stored_values_.resize(stored_.size());
  checks_ = type_has_node_checks(g, type_);
  columns_ = !checks_ && plain_id_slot_ && !alias_id_slot_ && !title_alias_ && !(title_slot_ && name_slot_) &&
             pattern_.extra_labels.empty();
}

std::vector<std::string> NodeCreator::stored_keys() const { return stored_key_names_; }

bool NodeCreator::titles_mirror_ids(const DirGraph& g) {
  if (titles_mirror_ids_) return *titles_mirror_ids_;
  const std::optional<indexes::NodeSlice> nodes = g.type_index.nodes_of_type(type_);
  // A type without nodes is asked again on its next use.
  const bool known = nodes && !nodes->empty();
  auto answer = [&](bool mirror) {
    if (known) titles_mirror_ids_ = mirror;
    return mirror;
  };
  if (title_alias_) return answer(false);
  if (const storage::SharedColumnStore* store = storage::column_store_for_type(g.backend, name_key(type_))) {
    const std::optional<std::string_view> title = storage::column_store_title_type(**store);
    const std::optional<std::string_view> id = storage::column_store_id_type(**store);
    if (title == "string" && (id == "uniqueid" || id == "int64" || id == "float64")) return answer(false);
  }
  if (!known) return false;
  // The type's first node tells.
  const NodeIndex first = (*nodes)[0];
  const std::optional<Value> id = node_id_at(g, first);
  const std::optional<Value> title = node_title_at(g, first);
  return answer(id && title && !id->is_null() && !title->is_null() && filtering::value_matches_condition(*id, *title));
}

Result<std::uint32_t> NodeCreator::create(DirGraph& g, std::span<Value> values, const WriteRunContext& wctx,
                                          const ExecutionContext& ctx, MutationStats& stats, NodeRunWriter* writer) {
  const std::string& type = type_;
  // What is stored names no storage slot: a node reference becomes its title.
  for (Value& v : values) storage::resolve_stored_value(g.backend, v);
  auto moved = [&](const std::optional<std::size_t>& slot) -> std::optional<Value> {
    if (!slot) return std::nullopt;
    return std::move(values[*slot]);
  };

  // Identity: the declared id field or "id", which must agree.
  std::optional<Value> alias_id = moved(alias_id_slot_);
  std::optional<Value> plain_id = moved(plain_id_slot_);
  if (alias_id && plain_id && !value_equals(*alias_id, *plain_id))
    return GraphError::execution(fmt::format(
        "CREATE gives node type '{}' two different identities: '{}' is its declared id field (value {}) and 'id' "
        "is the identity spelling every type accepts (value {}). Both name the same field, so supply one of them.",
        type, *id_alias_, display(*alias_id), display(*plain_id)));
  std::optional<Value> identity = alias_id ? std::move(alias_id) : std::move(plain_id);
  if (identity) {
    advance_id_counter(g, *identity);
  } else {
    identity = Value(UniqueId{TESSEL_TRY(next_free_id(g, type))});
  }

  // Title: the declared title field, else "title", else "name".
  std::optional<Value> title;
  if (title_alias_) {
    std::optional<Value> from_alias = moved(alias_title_slot_);
    const Value* plain = title_slot_ ? &values[*title_slot_] : nullptr;
    if (from_alias && !from_alias->is_null() && plain != nullptr && !plain->is_null() &&
        !value_equals(*from_alias, *plain))
      return GraphError::execution(
          fmt::format("CREATE gives node type '{}' two different titles: '{}' is its declared title "
                      "field (value {}) and 'title' is the title spelling every type accepts (value {}). Both name "
                      "the same field, so supply one of them.",
                      type, *title_alias_, display(*from_alias), display(*plain)));
    if (from_alias && !from_alias->is_null())
      title = std::move(*from_alias);
    else if (plain != nullptr)
      title = *plain;
  } else {
    const Value* t = title_slot_ ? &values[*title_slot_] : nullptr;
    const Value* n = name_slot_ ? &values[*name_slot_] : nullptr;
    if (t != nullptr && !t->is_null())
      title = *t;
    else if (n != nullptr && !n->is_null())
      title = *n;
    else if (t != nullptr || n != nullptr)
      title = Value::null();
  }
  const bool title_from_properties = title.has_value();
  if (!title) title = titles_mirror_ids(g) ? *identity : default_title(type, *identity);

  for (std::size_t i = 0; i < stored_.size(); ++i) stored_values_[i] = std::move(values[stored_[i]]);
  mutation::KeyTupleChange keys;
  if (checks_) {
    const PendingNode pending{*identity, *title,       stored_key_names_,    stored_values_,
                              id_alias_, title_alias_, title_from_properties};
    keys = TESSEL_TRY(check_new_node(g, type, pending));
  }
  TESSEL_TRY(check_node_write_scope(wctx.write_scope, type));
  if (std::optional<std::string> abstract = check_abstract_class(g.ontology.ontology.get(), type))
    return GraphError::execution(std::move(*abstract));
  auto property_map = [&]() {
    NodeProperties props;
    for (std::size_t i = 0; i < stored_.size(); ++i) props.emplace(stored_key_names_[i], std::move(stored_values_[i]));
    return props;
  };
  if (g.schema_locked) {
    NodeProperties props = property_map();
    TESSEL_TRY(check_locked_node(g, type, props));
    std::size_t i = 0;
    for (auto& entry : props) stored_values_[i++] = std::move(entry.second);
  }
  // The node is judged under its validity declarations before it is written.
  if (!g.validity.node_configs.empty()) {
    auto bound = [&](std::string_view name) -> Value {
      if (name == "id") return *identity;
      if (name == "title") return *title;
      for (std::size_t i = 0; i < stored_key_names_.size(); ++i)
        if (stored_key_names_[i] == name) return stored_values_[i];
      return Value::null();
    };
    TESSEL_TRY(interval_refusal(
        temporal::validate_new_node_intervals(g, type, *identity, pattern_.extra_labels, bound, *wctx.intervals)));
  }
  TESSEL_TRY(check_deadline(ctx));
  const std::uint32_t node =
      writer != nullptr
          ? TESSEL_TRY(in_clause(writer->write(std::move(*identity), std::move(*title), stored_values_)))
          : TESSEL_TRY(in_clause(write_node_row(g, std::move(*identity), std::move(*title), type, property_map())));
  // The node write kept the type, id and property indexes in step; the key
  // indexes follow.
  mutation::reindex_node_constraint_keys(g, keys, node);
  mutation::gate_written_node(g, node);
  // Materialized ontology labels follow the node's class.
  label_new_nodes_with_ancestors(g, type, std::span<const std::uint32_t>(&node, 1));
  // Further labels are secondary labels beside the type.
  for (const std::string& label : pattern_.extra_labels) {
    const InternedKey key = name_key(label);
    TESSEL_TRY(in_clause(intern(g.interner, key, label)));
    set_node_labels(g, std::span<const std::uint32_t>(&node, 1), key);
  }
  stats.nodes_created += 1;
  return node;
}

Result<bool> NodeCreator::create_columns(DirGraph& g, std::span<const std::span<const Value>> columns,
                                         const WriteRunContext& wctx, MutationStats& stats, NodeRunWriter& writer) {
  // The ontology gate judges the nodes in the order single creates queue them.
  // Nodes under a validity declaration are judged one by one as they are
  // created.
  if (!columns_ || g.schema_locked || g.ontology.node_predicates_active || !writer.takes_columns() ||
      columns.size() != keys_.size() || !g.validity.node_configs.empty())
    return false;
  const std::span<const Value> ids = columns[*plain_id_slot_];
  const std::size_t n = ids.size();
  if (n == 0) return false;
  // The title a row gives is its "title" or "name" cell as it stands (a
  // Null one included), else the default.
  std::span<const Value> titles;
  if (title_slot_) {
    titles = columns[*title_slot_];
  } else if (name_slot_) {
    titles = columns[*name_slot_];
  } else if (titles_mirror_ids(g)) {
    // The type's nodes carry their id as their title.
    titles = ids;
  } else {
    default_titles_.clear();
    default_titles_.reserve(n);
    for (const Value& id : ids) default_titles_.push_back(default_title(type_, id));
    titles = default_titles_;
  }
  TESSEL_TRY(check_node_write_scope(wctx.write_scope, type_));
  if (std::optional<std::string> abstract = check_abstract_class(g.ontology.ontology.get(), type_))
    return GraphError::execution(std::move(*abstract));
  stored_columns_.clear();
  for (std::size_t k : stored_) stored_columns_.push_back(columns[k]);
  const std::optional<std::uint32_t> first = TESSEL_TRY(in_clause(writer.write_columns(ids, titles, stored_columns_)));
  if (!first) return false;
  for (const Value& id : ids) advance_id_counter(g, id);
  created_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    created_[i] = static_cast<std::uint32_t>(*first + i);
    mutation::gate_written_node(g, created_[i]);
  }
  label_new_nodes_with_ancestors(g, type_, created_);
  stats.nodes_created += n;
  return true;
}

}  // namespace tessel::cypher::exec
