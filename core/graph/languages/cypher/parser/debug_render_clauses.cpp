// Debug renderings of clauses and whole queries.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/debug_quoted.h"
#include "datatypes/stack_growth.h"
#include "graph/languages/cypher/parser/debug_render_parts.h"
#include "graph/languages/cypher/parser/query.h"
#include "graph/languages/cypher/parser/tokenizer.h"

namespace tessel::cypher {

namespace render_detail {

// Turns clauses, schema commands and whole queries into debug text, appended piece by piece to one
// Out. A typical struct goes through a temporary Rec with chained f calls, and the order of those
// calls is the order of the fields in the text. A query leads to its clauses, a clause to its
// payload, and payloads lead on to patterns, expressions and predicates, with the put overload
// chosen by type at each step. Types with several alternatives first pick a branch, by held type
// or by variant index, and write that alternative's name. The Out is the state they share, so
// pieces must be written strictly in reading order.
void put(Out& o, const WhereClause& w) { Rec(o, "WhereClause").f("predicate", w.predicate); }

void put(Out& o, const DistinctNodeHint& h) {
  Rec(o, "DistinctNodeHint").f("var", h.var).f("aggregate_only", h.aggregate_only);
}

// The hints are printed beside the patterns, so a match that carries limit_hint, limit_param or
// distinct_node_hint reads differently from one with the same patterns and no hints.
void put(Out& o, const MatchClause& m) {
  Rec(o, "MatchClause")
      .f("patterns", m.patterns)
      .f("path_assignments", m.path_assignments)
      .f("limit_hint", m.limit_hint)
      .f("limit_param", m.limit_param)
      .f("distinct_node_hint", m.distinct_node_hint)
      .f("where_clause", m.where_clause)
      .f("node_anchors", m.node_anchors);
}

void put(Out& o, const ReturnItem& i) {
  Rec(o, "ReturnItem").f("expression", i.expression).f("alias", i.alias).f("display", i.display);
}

void put(Out& o, const ReturnClause& r) {
  Rec(o, "ReturnClause")
      .f("items", r.items)
      .f("distinct", r.distinct)
      .f("having", r.having)
      .f("lazy_eligible", r.lazy_eligible)
      .f("group_limit_hint", r.group_limit_hint);
}

// Unlike the ReturnClause record, this one shows where_clause instead of having and has no
// lazy_eligible field, so the two stay distinct even when their items agree.
void put(Out& o, const WithClause& w) {
  Rec(o, "WithClause")
      .f("items", w.items)
      .f("distinct", w.distinct)
      .f("where_clause", w.where_clause)
      .f("group_limit_hint", w.group_limit_hint);
}

void put(Out& o, const CreateNodePattern& n) {
  Rec(o, "CreateNodePattern")
      .f("variable", n.variable)
      .f("label", n.label)
      .f("extra_labels", n.extra_labels)
      .f("properties", n.properties)
      .f("label_params", n.label_params);
}

void put(Out& o, const CreateEdgePattern& e) {
  Rec(o, "CreateEdgePattern")
      .f("variable", e.variable)
      .f("connection_type", e.connection_type)
      .f("direction", e.direction)
      .f("properties", e.properties)
      .f("type_param", e.type_param);
}

// node() acts as the test: a null result means the element is an edge. edge() is then dereferenced
// without a check of its own, so an element must always hold one of the two.
void put(Out& o, const CreateElement& e) {
  if (auto* n = e.node())
    one(o, "Node", *n);
  else
    one(o, "Edge", *e.edge());
}

void put(Out& o, const CreatePattern& p) { Rec(o, "CreatePattern").f("elements", p.elements); }

// Anything that is not an Index is taken to be a Field. std::get throws std::bad_variant_access if
// that is not so, which is what a third alternative would meet here without a branch of its own.
void put(Out& o, const PathSegment& s) {
  if (auto* i = std::get_if<PathSegment::Index>(&s.data))
    one(o, "Index", i->index);
  else
    one(o, "Field", std::get<PathSegment::Field>(s.data).name);
}

void put(Out& o, const SetItem& s) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // K has to be the decayed type. decltype(k) is a const reference, and is_same_v would be
        // false against every plain alternative. The last branch has no test: a new alternative
        // with the fields variable, expression and replace would compile and print as Map, while
        // one without them would fail to compile.
        if constexpr (std::is_same_v<K, SetItem::Property>)
          Rec(o, "Property")
              .f("variable", k.variable)
              .f("property", k.property)
              .f("path", k.path)
              .f("expression", k.expression);
        else if constexpr (std::is_same_v<K, SetItem::Label>)
          Rec(o, "Label").f("variable", k.variable).f("label", k.label).f("label_param", k.label_param);
        else
          Rec(o, "Map").f("variable", k.variable).f("expression", k.expression).f("replace", k.replace);
      },
      s.data);
}

// Label is probed with get_if, and the rest goes through std::get, which throws if the item holds
// neither a Label nor a Property.
void put(Out& o, const RemoveItem& r) {
  if (auto* l = std::get_if<RemoveItem::Label>(&r.data))
    Rec(o, "Label").f("variable", l->variable).f("label", l->label).f("label_param", l->label_param);
  else {
    auto& p = std::get<RemoveItem::Property>(r.data);
    Rec(o, "Property").f("variable", p.variable).f("property", p.property);
  }
}

void put(Out& o, const YieldItem& y) { Rec(o, "YieldItem").f("name", y.name).f("alias", y.alias); }

// Maps the enum to its name by position: the numeric value is the array index. Value 0 gives
// Unspecified and value 4 gives Fulltext. The seven names must stay in the enumerators' order, and
// the valid range is 0 to 6, as the lookup does no bounds check. A new enumerator needs its name
// added at the same position.
const char* index_type_name(IndexType t) {
  static const char* names[] = {"Unspecified", "Range", "Text", "Point", "Fulltext", "Vector", "Lookup"};
  return names[static_cast<int>(t)];
}

// Written raw, so the type appears as a bare word inside the enclosing record.
void put(Out& o, IndexType t) { o.raw(index_type_name(t)); }

// The variant decides both the record name and the field name: a node target shows label, while a
// relationship target shows rel_type.
void put(Out& o, const IndexTarget& t) {
  if (auto* n = std::get_if<IndexTarget::Node>(&t.data))
    Rec(o, "Node").f("variable", n->variable).f("label", n->label);
  else {
    auto& r = std::get<IndexTarget::Relationship>(t.data);
    Rec(o, "Relationship").f("variable", r.variable).f("rel_type", r.rel_type);
  }
}

void put(Out& o, const CreateIndex& c) {
  Rec(o, "CreateIndex")
      .f("name", c.name)
      .f("index_type", c.index_type)
      .f("if_not_exists", c.if_not_exists)
      .f("target", c.target)
      .f("properties", c.properties)
      .f("has_options", c.has_options);
}

// An index is selected either by name or by what it covers. The Descriptor form reuses the
// IndexTarget rendering, so a target reads the same here as inside CreateIndex.
void put(Out& o, const IndexSelector& s) {
  if (auto* n = std::get_if<IndexSelector::Name>(&s.data))
    one(o, "Name", n->name);
  else {
    auto& d = std::get<IndexSelector::Descriptor>(s.data);
    Rec(o, "Descriptor").f("target", d.target).f("properties", d.properties);
  }
}

// Selects by position in the variant, not by type, so the order of the alternatives matters. Index
// 1, for example, prints NotNull. Reordering the first three would still compile but print the
// wrong word.
void put(Out& o, const ConstraintRequirement& r) {
  switch (r.data.index()) {
    case 0: o.raw("Unique"); break;
    case 1: o.raw("NotNull"); break;
    case 2: o.raw("Key"); break;
    // Any index above 2 lands here, and so does a variant left without a value. std::get throws
    // for everything but PropertyType, so a new alternative needs its own case.
    default: one(o, "PropertyType", std::get<ConstraintRequirement::PropertyType>(r.data).type_name);
  }
}

// Alternatives without data print a bare word, and the others print a record or a wrapped payload.
// The final else handles the constraint commands and reads k.command, so a new alternative lacking
// that member fails to compile until it gets a branch.
void put(Out& o, const SchemaCommand& s) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, SchemaCommand::ShowOntology>)
          o.raw("ShowOntology");
        else if constexpr (std::is_same_v<K, SchemaCommand::CreateIndex>)
          one(o, "CreateIndex", k.index);
        else if constexpr (std::is_same_v<K, SchemaCommand::UnsupportedIndexType>)
          Rec(o, "UnsupportedIndexType").f("index_type", k.index_type).f("name", k.name);
        else if constexpr (std::is_same_v<K, SchemaCommand::DropIndex>) {
          // The name appears twice on purpose of form: the outer one is the alternative, the inner
          // one the record for its payload, so the text starts with "DropIndex(DropIndex". The
          // fields of k.drop are listed here directly, so the wrapper's brackets are written by
          // hand too.
          o.raw("DropIndex(");
          Rec(o, "DropIndex").f("selector", k.drop.selector).f("if_exists", k.drop.if_exists);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, SchemaCommand::ShowIndexes>)
          o.raw("ShowIndexes");
        else if constexpr (std::is_same_v<K, SchemaCommand::ShowProcedures>)
          Rec(o, "ShowProcedures").f("yield_items", k.yield_items);
        else if constexpr (std::is_same_v<K, SchemaCommand::ShowFunctions>)
          Rec(o, "ShowFunctions").f("yield_items", k.yield_items);
        else {
          // This bracket is closed once, after the inner if chain, for all three kinds of
          // constraint command. A branch must therefore not return early, or the text is left
          // unbalanced.
          o.raw("Constraint(");
          const auto& c = k.command;
          if (auto* cr = std::get_if<ConstraintCommand::Create>(&c.data)) {
            const auto& x = cr->constraint;
            // Create adds a second wrapper inside Constraint, so the text starts with
            // "Constraint(Create(CreateConstraint". The Rec temporary ends with its own statement,
            // so the record is finished before the closing bracket is written.
            o.raw("Create(");
            Rec(o, "CreateConstraint")
                .f("name", x.name)
                .f("if_not_exists", x.if_not_exists)
                .f("target", x.target)
                .f("properties", x.properties)
                .f("requirement", x.requirement);
            o.raw(")");
          } else if (auto* d = std::get_if<ConstraintCommand::Drop>(&c.data)) {
            // Drop has no separate payload record, so its fields sit directly under the name Drop
            // and no extra bracket is opened.
            Rec(o, "Drop").f("name", d->name).f("if_exists", d->if_exists);
          } else {
            // Reached when the command is neither Create nor Drop; the result reads
            // "Constraint(Show)".
            o.raw("Show");
          }
          o.raw(")");
        }
      },
      s.data);
}

// Cases 0 and 1 switch on the index but fetch by type, so both must agree: Legacy has to be the
// first alternative and Named the second, or std::get throws. The remaining two carry nothing to
// print, and any index other than 0, 1 or 2 reads as Empty.
void put(Out& o, const ImportScope& s) {
  switch (s.data.index()) {
    case 0: one(o, "Legacy", std::get<ImportScope::Legacy>(s.data).names); break;
    case 1: one(o, "Named", std::get<ImportScope::Named>(s.data).names); break;
    case 2: o.raw("All"); break;
    default: o.raw("Empty");
  }
}

void put(Out& o, const FusedSortKey& k) {
  Rec(o, "FusedSortKey")
      .f("expression", k.expression)
      .f("ascending", k.ascending)
      .f("nulls", k.nulls)
      .f("return_item", k.return_item);
}

// Printed as a bare tuple without a type name or field names. The reader has only the position to
// go by: item index, then descending, then limit. Changing the order changes the meaning of the
// text without any visible sign.
void put(Out& o, const TopKTriple& t) {
  o.raw("(");
  put(o, t.item_index);
  o.raw(", ");
  put(o, t.descending);
  o.raw(", ");
  put(o, t.limit);
  o.raw(")");
}

void put(Out& o, const AggregateTopK& t) { Rec(o, "AggregateTopK").f("limit", t.limit).f("descending", t.descending); }

void put(Out& o, const ChainGroupKey& g) {
  Rec(o, "ChainGroupKey")
      .f("position", g.position)
      .f("key", g.key)
      .f("key_alias", g.key_alias)
      .f("key_first", g.key_first);
}

void put(Out& o, const ValidAtJoin& v) {
  Rec(o, "ValidAtJoin")
      .f("match_clause", v.match_clause)
      .f("where_clause", v.where_clause)
      .f("var", v.var)
      .f("label", v.label)
      .f("instant", v.instant)
      .f("named_bounds", v.named_bounds)
      .f("residual", v.residual)
      .f("count_alias", v.count_alias);
}

// Dispatches on the alternative the clause holds. The chain has no final else, so an alternative
// that no branch names compiles and writes nothing; adding a clause kind means adding a branch
// here.
void put(Out& o, const Clause& c) {
  using C = Clause;
  // Looked up once, before the visit. Branches that use name depend on kind() agreeing with the
  // held alternative, while the others write a literal.
  std::string_view name = clause_kind_name(c.kind());
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // These six kinds differ only in the outer name, since their payload types have put
        // overloads of their own. Match and OptionalMatch can thus share this line, with name
        // telling them apart.
        if constexpr (std::is_same_v<K, C::Match> || std::is_same_v<K, C::OptionalMatch> ||
                      std::is_same_v<K, C::Where> || std::is_same_v<K, C::Filter> || std::is_same_v<K, C::Return> ||
                      std::is_same_v<K, C::With>) {
          one(o, name, k.clause);
        } else if constexpr (std::is_same_v<K, C::Finish>) {
          o.raw("Finish");
        } else if constexpr (std::is_same_v<K, C::OrderBy>) {
          // Wrapped by hand, because the payload's fields are listed here instead of in an
          // overload for the payload type. The same pattern recurs below: opening bracket, record,
          // closing bracket. The record is a temporary that ends at its semicolon, so it is
          // complete before the bracket closes.
          o.raw("OrderBy(");
          Rec(o, "OrderByClause").f("items", k.clause.items);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::Skip>) {
          o.raw("Skip(");
          Rec(o, "SkipClause").f("count", k.clause.count);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::Limit>) {
          o.raw("Limit(");
          Rec(o, "LimitClause").f("count", k.clause.count);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::Unwind>) {
          o.raw("Unwind(");
          Rec(o, "UnwindClause")
              .f("expression", k.clause.expression)
              .f("alias", k.clause.alias)
              .f("consume_source", k.clause.consume_source);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::LoadCsv>) {
          o.raw("LoadCsv(");
          Rec(o, "LoadCsvClause")
              .f("with_headers", k.clause.with_headers)
              .f("source", k.clause.source)
              .f("variable", k.clause.variable)
              .f("field_terminator", k.clause.field_terminator);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::Union>) {
          // The query field holds the other side of the union, so the text nests: a chain of
          // unions is shown one inside the other, not as a flat list.
          o.raw("Union(");
          Rec(o, "UnionClause").f("all", k.clause.all).f("query", k.clause.query).f("kind", k.clause.kind);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::Create>) {
          o.raw("Create(");
          Rec(o, "CreateClause").f("patterns", k.clause.patterns);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::Set>) {
          o.raw("Set(");
          Rec(o, "SetClause").f("items", k.clause.items);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::Delete>) {
          o.raw("Delete(");
          Rec(o, "DeleteClause").f("detach", k.clause.detach).f("expressions", k.clause.expressions);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::Remove>) {
          o.raw("Remove(");
          Rec(o, "RemoveClause").f("items", k.clause.items);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::Merge>) {
          o.raw("Merge(");
          Rec(o, "MergeClause")
              .f("pattern", k.clause.pattern)
              .f("on_create", k.clause.on_create)
              .f("on_match", k.clause.on_match);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::Foreach>) {
          // The fields belong to the alternative itself and there is no payload struct, so only
          // one level of name is written. CallSubquery below reads the same way.
          Rec(o, "Foreach").f("variable", k.variable).f("list", k.list).f("body", k.body);
        } else if constexpr (std::is_same_v<K, C::Call>) {
          o.raw("Call(");
          Rec(o, "CallClause")
              .f("procedure_name", k.clause.procedure_name)
              .f("parameters", k.clause.parameters)
              .f("yield_items", k.clause.yield_items);
          o.raw(")");
        } else if constexpr (std::is_same_v<K, C::Schema>) {
          // The outer name Schema is added here, and the SchemaCommand overload writes everything
          // inside it.
          one(o, "Schema", k.command);
        } else if constexpr (std::is_same_v<K, C::CallSubquery>) {
          Rec(o, "CallSubquery").f("import", k.import).f("body", k.body);
        } else if constexpr (std::is_same_v<K, C::FusedOptionalMatchAggregate>) {
          // From here on the fused kinds print a single record titled with name. Optional parts
          // such as top_k or secondary_match are passed on as they are, so the overload for the
          // field's type decides how a missing one reads.
          Rec(o, name).f("match_clause", k.match_clause).f("with_clause", k.with_clause);
        } else if constexpr (std::is_same_v<K, C::FusedVectorScoreTopK>) {
          Rec(o, name)
              .f("return_clause", k.return_clause)
              .f("score_item_index", k.score_item_index)
              .f("score_call", k.score_call)
              .f("descending", k.descending)
              .f("limit", k.limit)
              .f("non_null_only", k.non_null_only);
        } else if constexpr (std::is_same_v<K, C::FusedTextBm25TopK>) {
          Rec(o, name)
              .f("return_clause", k.return_clause)
              .f("score_item_index", k.score_item_index)
              .f("score_call", k.score_call)
              .f("sort_keys", k.sort_keys)
              .f("limit", k.limit);
        } else if constexpr (std::is_same_v<K, C::FusedMatchReturnAggregate>) {
          Rec(o, name)
              .f("match_clause", k.match_clause)
              .f("return_clause", k.return_clause)
              .f("top_k", k.top_k)
              .f("candidate_emit", k.candidate_emit)
              .f("distinct_count", k.distinct_count);
        } else if constexpr (std::is_same_v<K, C::FusedMatchWithAggregate>) {
          Rec(o, name)
              .f("match_clause", k.match_clause)
              .f("with_clause", k.with_clause)
              .f("secondary_match", k.secondary_match)
              .f("top_k", k.top_k)
              .f("distinct_count", k.distinct_count);
        } else if constexpr (std::is_same_v<K, C::FusedOrderByTopK>) {
          Rec(o, name).f("return_clause", k.return_clause).f("sort_keys", k.sort_keys).f("limit", k.limit);
        } else if constexpr (std::is_same_v<K, C::FusedCountAll> || std::is_same_v<K, C::FusedCountAllEdges>) {
          // One branch serves two kinds with the same single field, and only name separates them
          // in the text.
          Rec(o, name).f("alias", k.alias);
        } else if constexpr (std::is_same_v<K, C::FusedCountByType>) {
          Rec(o, name).f("type_alias", k.type_alias).f("count_alias", k.count_alias).f("type_as_list", k.type_as_list);
        } else if constexpr (std::is_same_v<K, C::FusedCountEdgesByType>) {
          Rec(o, name).f("type_alias", k.type_alias).f("count_alias", k.count_alias);
        } else if constexpr (std::is_same_v<K, C::FusedCountTypedNode>) {
          Rec(o, name).f("node_type", k.node_type).f("alias", k.alias);
        } else if constexpr (std::is_same_v<K, C::FusedCountLabelUnion>) {
          Rec(o, name).f("labels", k.labels).f("alias", k.alias);
        } else if constexpr (std::is_same_v<K, C::FusedCountTypedEdge>) {
          Rec(o, name).f("edge_type", k.edge_type).f("alias", k.alias).f("undirected", k.undirected);
        } else if constexpr (std::is_same_v<K, C::FusedCountAnchoredEdges>) {
          Rec(o, name)
              .f("anchor_val", k.anchor_val)
              .f("anchor_direction", k.anchor_direction)
              .f("edge_types", k.edge_types)
              .f("alias", k.alias);
        } else if constexpr (std::is_same_v<K, C::FusedChainPathCount>) {
          Rec(o, name).f("pattern", k.pattern).f("overlapping_types", k.overlapping_types).f("alias", k.alias);
        } else if constexpr (std::is_same_v<K, C::FusedChainDistinctCount>) {
          Rec(o, name).f("pattern", k.pattern).f("target", k.target).f("alias", k.alias).f("group", k.group);
        } else if constexpr (std::is_same_v<K, C::FusedChainGroupedPathCount>) {
          Rec(o, name).f("pattern", k.pattern).f("alias", k.alias).f("group", k.group);
        } else if constexpr (std::is_same_v<K, C::FusedNodeScanAggregate>) {
          Rec(o, name)
              .f("match_clause", k.match_clause)
              .f("where_predicate", k.where_predicate)
              .f("return_clause", k.return_clause);
        } else if constexpr (std::is_same_v<K, C::FusedNodeScanTopK>) {
          Rec(o, name)
              .f("match_clause", k.match_clause)
              .f("where_predicate", k.where_predicate)
              .f("return_clause", k.return_clause)
              .f("sort_keys", k.sort_keys)
              .f("limit", k.limit);
        } else if constexpr (std::is_same_v<K, C::SpatialJoin>) {
          Rec(o, name)
              .f("container_var", k.container_var)
              .f("probe_var", k.probe_var)
              .f("container_type", k.container_type)
              .f("probe_type", k.probe_type)
              .f("probe_kind", k.probe_kind)
              .f("remainder", k.remainder);
        } else if constexpr (std::is_same_v<K, C::FusedValidAtJoin>) {
          // The join has its own overload, so this adds just the outer name around the ValidAtJoin
          // record.
          one(o, name, k.join);
        }
      },
      c.data);
}

// Tells only whether something is there: "Some(..)" or "None". The contents never reach the text,
// so two different values that are both present read alike.
void put(Out& o, Opaque v) { o.raw(v.present ? "Some(..)" : "None"); }

// Skipped is found by type because it carries a reason. The other alternatives are told apart by
// index, 0 being Explicit and anything else Default, so moving an alternative to the front changes
// the printed word without a compile error.
void put(Out& o, const ContextOrigin& c) {
  if (auto* s = std::get_if<ContextOrigin::Skipped>(&c.data))
    one(o, "Skipped", s->reason);
  else
    o.raw(c.data.index() == 0 ? "Explicit" : "Default");
}

// merged is a pointer reduced to present or absent through Opaque, so neither its address nor what
// it points to shows up, and the text does not vary between runs because of it.
void put(Out& o, const StatementContext& c) {
  Rec(o, "StatementContext")
      .f("axis", c.axis)
      .f("instant", c.instant)
      .f("origin", c.origin)
      .f("refusal", c.refusal)
      .f("merged", Opaque{c.merged != nullptr})
      .f("body_start", c.body_start);
}

// The top of the rendering, and also the way back in for queries nested in clauses. guard is shown
// only as present or absent, so queries that differ solely in the guard's contents give the same
// text.
void put(Out& o, const CypherQuery& q) {
  Rec(o, "CypherQuery")
      .f("clauses", q.clauses)
      .f("explain", q.explain)
      .f("profile", q.profile)
      .f("output_format", q.output_format)
      .f("optimizer_tags", q.optimizer_tags)
      .f("context", q.context)
      .f("guard", Opaque{q.guard != nullptr})
      .f("suppress_default", q.suppress_default)
      .f("column_display", q.column_display);
}

}  // namespace render_detail

}  // namespace tessel::cypher
