// What the entry reads of a statement before it runs it: the names its
// writes intern, whether a disk graph may take it on the fast write road, and
// whether it turns change capture on or off.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "graph/languages/cypher/executor/pipeline/query_entry.h"

namespace tessel::cypher::exec {
namespace {

using C = Clause;

// Appends names as they come, repeats included; an item that is neither a property nor a label
// adds nothing.
void collect_set_items(const std::vector<SetItem>& items, std::vector<std::string>& names) {
  for (const SetItem& item : items) {
    if (const auto* p = std::get_if<SetItem::Property>(&item.data)) names.push_back(p->property);
    if (const auto* l = std::get_if<SetItem::Label>(&item.data)) names.push_back(l->label);
  }
}

// Takes labels before property keys and ignores the property values: (a:Person:Admin {name: 'x'})
// yields Person, Admin, name. A node with no label and no properties, such as a bare (b), adds
// nothing.
void collect_create_pattern(const CreatePattern& pattern, std::vector<std::string>& names) {
  for (const CreateElement& el : pattern.elements) {
    if (const CreateNodePattern* n = el.node()) {
      if (n->label) names.push_back(*n->label);
      names.insert(names.end(), n->extra_labels.begin(), n->extra_labels.end());
      for (const auto& [key, value] : n->properties) names.push_back(key);
    } else if (const CreateEdgePattern* e = el.edge()) {
      names.push_back(e->connection_type);
      for (const auto& [key, value] : e->properties) names.push_back(key);
    }
  }
}

// The bound depends on how Clause numbers its kinds; adding or reordering kinds there changes what
// counts as reading here.
bool is_reading_clause(const Clause& c) { return c.kind() <= 10; }  // MATCH .. UNWIND

// Refuses an item that is not a property or that has a path below the property. An empty list
// passes.
bool plain_property_items(const std::vector<SetItem>& items) {
  for (const SetItem& item : items) {
    const auto* p = std::get_if<SetItem::Property>(&item.data);
    if (!p || !p->path.empty()) return false;
  }
  return true;
}

// The size test comes first because std::equal is given no end for `b`. The casts keep negative
// char values away from std::tolower, which is undefined for them.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Walks the clauses in written order and appends to `names` without clearing it. Clauses with a
// nested query or body are entered recursively, so a CREATE inside a FOREACH within a subquery is
// still found.
void collect_write_names(const std::vector<Clause>& clauses, std::vector<std::string>& names) {
  for (const Clause& c : clauses) {
    if (const auto* create = c.as<C::Create>()) {
      for (const CreatePattern& p : create->clause.patterns) collect_create_pattern(p, names);
    } else if (const auto* set = c.as<C::Set>()) {
      collect_set_items(set->clause.items, names);
    } else if (const auto* remove = c.as<C::Remove>()) {
      for (const RemoveItem& item : remove->clause.items) {
        if (const auto* p = std::get_if<RemoveItem::Property>(&item.data)) names.push_back(p->property);
        if (const auto* l = std::get_if<RemoveItem::Label>(&item.data)) names.push_back(l->label);
      }
    } else if (const auto* merge = c.as<C::Merge>()) {
      collect_create_pattern(merge->clause.pattern, names);
      // Both branches are collected, since which one applies is known only when the MERGE runs.
      if (merge->clause.on_create) collect_set_items(*merge->clause.on_create, names);
      if (merge->clause.on_match) collect_set_items(*merge->clause.on_match, names);
    } else if (const auto* u = c.as<C::Union>()) {
      collect_write_names(u->clause.query->clauses, names);
    } else if (const auto* f = c.as<C::Foreach>()) {
      collect_write_names(f->body, names);
    } else if (const auto* sub = c.as<C::CallSubquery>()) {
      collect_write_names(sub->body->clauses, names);
    }
  }
}

// One unsuitable clause refuses the whole statement, whatever came before it. A statement made
// only of reading clauses ends with `writes` still false and is refused as well.
bool disk_write_fast_path(const std::vector<Clause>& clauses) {
  bool writes = false;
  for (const Clause& c : clauses) {
    // Accepted without a look at the contents, so labels in a CREATE pass although setting a label
    // through SET does not.
    if (c.as<C::Create>() || c.as<C::Delete>()) {
      writes = true;
    } else if (const auto* set = c.as<C::Set>()) {
      if (!plain_property_items(set->clause.items)) return false;
      writes = true;
    } else if (const auto* remove = c.as<C::Remove>()) {
      for (const RemoveItem& item : remove->clause.items)
        if (!std::holds_alternative<RemoveItem::Property>(item.data)) return false;
      writes = true;
    } else if (const auto* merge = c.as<C::Merge>()) {
      if (merge->clause.on_create && !plain_property_items(*merge->clause.on_create)) return false;
      if (merge->clause.on_match && !plain_property_items(*merge->clause.on_match)) return false;
      writes = true;
    } else if (!is_reading_clause(c)) {
      // Nested bodies are not walked: a FOREACH ends here even if its body only creates nodes.
      return false;
    }
  }
  return writes;
}

// Looks at one clause and what is nested in it, so a caller has to ask for each top-level clause.
bool calls_change_capture_procedure(const Clause& clause) {
  if (const auto* call = clause.as<C::Call>()) {
    std::string lower = call->clause.procedure_name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Leaves early for other procedures. A name like db.cdc.query gets past this test but matches
    // neither name below, so it gives false.
    if (!lower.starts_with("db.cdc.")) return false;
    return iequals(lower, "db.cdc.enable") || iequals(lower, "db.cdc.disable");
  }
  // A clause holds one kind, so at most one of these casts succeeds; `nested` stays null for a
  // clause without a body.
  const std::vector<Clause>* nested = nullptr;
  if (const auto* u = clause.as<C::Union>()) nested = &u->clause.query->clauses;
  if (const auto* f = clause.as<C::Foreach>()) nested = &f->body;
  if (const auto* sub = clause.as<C::CallSubquery>()) nested = &sub->body->clauses;
  if (!nested) return false;
  return std::any_of(nested->begin(), nested->end(), [](const Clause& c) { return calls_change_capture_procedure(c); });
}

}  // namespace tessel::cypher::exec
