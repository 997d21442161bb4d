/*
 * Walks a clause list and swaps literals, in place, for what a property's value codec makes of
 * them. The entry point picks the parts of a clause that test or assign a property; helpers
 * descend through predicates, node patterns and SET items until they meet a property name found in
 * the codec map. From there the work ends in one decoding step that overwrites a value when the
 * codec yields one. The codec map is read-only and passed down unchanged, also into the bodies of
 * CALL subqueries.
 */
#include "graph/languages/cypher/planner/codec_literals.h"

namespace tessel::cypher {
namespace {

const ValueCodec* codec_for(const CodecMap& codecs, const std::string& property) {
  auto it = codecs.find(property);
  return it == codecs.end() ? nullptr : it->second;
}

// The variable is ignored: n.id and m.id get the same codec, since the map is keyed by property
// name alone. Null for anything but a property access.
const ValueCodec* codec_of_access(const CodecMap& codecs, const Expression& e) {
  const auto* pa = e.as<Expression::PropertyAccess>();
  return pa ? codec_for(codecs, pa->property) : nullptr;
}

void decode_value(const ValueCodec& codec, Value& v) {
  if (auto stored = codec_decode(codec, v)) v = std::move(*stored);
}

// An expression that is not a literal, such as a variable or a property access, passes through
// unchanged, so callers need not check first.
void decode_literal(const ValueCodec& codec, Expression& e) {
  if (auto* lit = e.as<Expression::Literal>()) decode_value(codec, lit->value);
}

// Decodes every member and rebuilds the set from the new values. The lookup
// index is dropped with the old values; members are then tested by a scan.
void decode_set(const ValueCodec& codec, MembershipSet& set) {
  bool has_null = false;
  for (Value& v : set.values) {
    decode_value(codec, v);
    // The flag is recomputed over the values left after decoding, so it never describes the ones
    // they replaced.
    has_null |= v.is_null();
  }
  set.has_null = has_null;
  set.index.reset();
}

// Recurses through the logical connectives down to the tests. A kind without a branch here, such
// as STARTS WITH, keeps its literals.
void decode_predicate(Predicate& p, const CodecMap& codecs) {
  using Q = Predicate;
  if (auto* k = p.as<Q::And>()) {
    decode_predicate(*k->left, codecs);
    decode_predicate(*k->right, codecs);
  } else if (auto* k = p.as<Q::Or>()) {
    decode_predicate(*k->left, codecs);
    decode_predicate(*k->right, codecs);
  } else if (auto* k = p.as<Q::Xor>()) {
    decode_predicate(*k->left, codecs);
    decode_predicate(*k->right, codecs);
  } else if (auto* k = p.as<Q::Not>()) {
    decode_predicate(*k->operand, codecs);
  } else if (auto* c = p.as<Q::Comparison>()) {
    // An order test keeps its literal: n.id < 'Q9' still compares with the text 'Q9'.
    if (c->op != ComparisonOp::Equals && c->op != ComparisonOp::NotEquals) return;
    // The property may stand on either side, as in 'Q5' <> n.id; when both sides have a codec, the
    // left one is used.
    const ValueCodec* codec = codec_of_access(codecs, *c->left);
    if (!codec) codec = codec_of_access(codecs, *c->right);
    if (!codec) return;
    // Both sides can be handed over because the property access is not a literal and stays as it
    // is.
    decode_literal(*codec, *c->left);
    decode_literal(*codec, *c->right);
  } else if (auto* in = p.as<Q::In>()) {
    if (const ValueCodec* codec = codec_of_access(codecs, *in->expr))
      for (Expression& item : in->list) decode_literal(*codec, item);
  } else if (auto* set = p.as<Q::InLiteralSet>()) {
    if (const ValueCodec* codec = codec_of_access(codecs, *set->expr)) decode_set(*codec, set->values);
  }
}

void decode_match(MatchClause& m, const CodecMap& codecs) {
  for (Pattern& pattern : m.patterns) {
    for (PatternElement& el : pattern.elements) {
      NodePattern* node = el.node();
      // Elements that are not nodes are skipped, so property maps on relationships keep their
      // values.
      if (!node || !node->properties) continue;
      for (auto& [name, test] : *node->properties) {
        const ValueCodec* codec = codec_for(codecs, name);
        if (!codec) continue;
        if (auto* e = test.as<PropertyPredicate::Equals>())
          decode_value(*codec, e->value);
        else if (auto* in = test.as<PropertyPredicate::In>())
          decode_set(*codec, in->set);
      }
    }
  }
  if (m.where_clause) decode_predicate(m.where_clause->predicate, codecs);
}

void decode_create_pattern(CreatePattern& p, const CodecMap& codecs) {
  for (CreateElement& el : p.elements) {
    CreateNodePattern* node = el.node();
    if (!node) continue;
    for (auto& [name, value] : node->properties)
      if (const ValueCodec* codec = codec_for(codecs, name)) decode_literal(*codec, value);
  }
}

void decode_set_items(std::vector<SetItem>& items, const CodecMap& codecs) {
  for (SetItem& item : items) {
    auto* prop = std::get_if<SetItem::Property>(&item.data);
    // With a non-empty path the item is skipped, even when its property has a codec.
    if (!prop || !prop->path.empty()) continue;
    if (const ValueCodec* codec = codec_for(codecs, prop->property)) decode_literal(*codec, prop->expression);
  }
}

}  // namespace

void decode_codec_literals(std::vector<Clause>& clauses, const CodecMap& codecs) {
  for (Clause& c : clauses) {
    if (auto* m = c.as<Clause::Match>())
      decode_match(m->clause, codecs);
    else if (auto* m = c.as<Clause::OptionalMatch>())
      decode_match(m->clause, codecs);
    else if (auto* w = c.as<Clause::Where>())
      decode_predicate(w->clause.predicate, codecs);
    else if (auto* f = c.as<Clause::Filter>())
      decode_predicate(f->clause.predicate, codecs);
    else if (auto* w = c.as<Clause::With>()) {
      // Just the WHERE of a WITH is decoded; literals in its projected items stay.
      if (w->clause.where_clause) decode_predicate(w->clause.where_clause->predicate, codecs);
    } else if (auto* cr = c.as<Clause::Create>()) {
      for (CreatePattern& p : cr->clause.patterns) decode_create_pattern(p, codecs);
    } else if (auto* s = c.as<Clause::Set>()) {
      decode_set_items(s->clause.items, codecs);
    } else if (auto* m = c.as<Clause::Merge>()) {
      decode_create_pattern(m->clause.pattern, codecs);
      if (m->clause.on_create) decode_set_items(*m->clause.on_create, codecs);
      if (m->clause.on_match) decode_set_items(*m->clause.on_match, codecs);
    } else if (auto* cs = c.as<Clause::CallSubquery>()) {
      decode_codec_literals(cs->body->clauses, codecs);
    }
    // RETURN, ORDER BY, UNWIND, FOREACH bodies and UNION arms keep their literals.
  }
}

}  // namespace tessel::cypher
