// What the debug renderings share (debug_render.cpp says how they read):
// the output, the record writer and the renderers of every kind, defined in
// debug_render_expressions.cpp, debug_render_patterns.cpp and
// debug_render_clauses.cpp.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/debug_quoted.h"
#include "datatypes/stack_growth.h"
#include "graph/languages/cypher/parser/query.h"
#include "graph/languages/cypher/parser/tokenizer.h"

namespace tessel::cypher::render_detail {

// One growing string that the renderers of a whole tree append to in turn, so the order of the
// calls is the order of the text. Nothing is taken back or inserted later, which is why a
// separator has to be written before the value it precedes.
struct Out {
  std::string s;
  void raw(std::string_view t) { s += t; }
};

void put(Out& o, const Expression& e);

void put(Out& o, const Predicate& p);

void put(Out& o, const Pattern& p);

void put(Out& o, const Clause& c);

void put(Out& o, const CypherQuery& q);

void put(Out& o, const PropertyPredicate& p);

void put(Out& o, const EdgePredicate& p);

void put(Out& o, const Value& v);

// As debug_quote writes it, straight into the output.
inline void put(Out& o, const std::string& t) {
  o.s.push_back('"');
  append_debug_escaped(o.s, t);
  o.s.push_back('"');
}

// A string literal passed to put would land here, because pointer to bool beats the user-defined
// conversion to std::string, and would print true. Fixed words therefore go through raw.
inline void put(Out& o, bool b) { o.raw(b ? "true" : "false"); }

inline void put(Out& o, std::uint64_t n) { o.raw(std::to_string(n)); }

inline void put(Out& o, InternedKey k) { o.raw(debug_string(k)); }

inline void put(Out& o, std::uint32_t n) { o.raw(std::to_string(n)); }

// std::to_string promotes the byte to int, so 65 prints as 65 and not as the character A.
inline void put(Out& o, std::uint8_t n) { o.raw(std::to_string(n)); }

// The box leaves no trace in the text: a boxed child reads exactly like the same value held
// inline.
template <class T>
void put(Out& o, const Box<T>& b) {
  put(o, *b);
}

// Presence stays visible, so an absent string reads None while a present but empty one reads
// Some(""). Without the wrapper the two could not be told apart in nested renderings.
template <class T>
void put(Out& o, const std::optional<T>& v) {
  if (!v) {
    o.raw("None");
    return;
  }
  o.raw("Some(");
  put(o, *v);
  o.raw(")");
}

// The element call is resolved when the template is instantiated, and argument-dependent lookup on
// Out finds the overloads of this namespace, including those declared further down. An empty
// vector gives [], two elements give [a, b].
template <class T>
void put(Out& o, const std::vector<T>& v) {
  o.raw("[");
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) o.raw(", ");
    put(o, v[i]);
  }
  o.raw("]");
}

template <class A, class B>
void put(Out& o, const std::pair<A, B>& p) {
  o.raw("(");
  put(o, p.first);
  o.raw(", ");
  put(o, p.second);
  o.raw(")");
}

// Writes Name { a: .., b: .. } from alternating field names and values.
struct Rec {
  // The constructor writes the opening and the destructor the closing brace, so a record must end
  // before anything else is appended. Used as a temporary, it closes at the end of the statement.
  // Nested values are complete by then, because f renders them before it returns. For example,
  // Rec(o, "P").f("a", true) gives P { a: true }, and a record without fields gives P { }. The
  // output must outlive the record.
  Out& o;
  bool first = true;
  Rec(Out& out, std::string_view name) : o(out) {
    o.raw(name);
    o.raw(" { ");
  }
  template <class T>
  Rec& f(std::string_view field, const T& v) {
    if (!first) o.raw(", ");
    first = false;
    o.raw(field);
    o.raw(": ");
    put(o, v);
    return *this;
  }
  ~Rec() { o.raw(first ? "}" : " }"); }
};

// For kinds with a single payload, whose field name would add nothing: one(o, "Not", true) gives
// Not(true).
template <class T>
void one(Out& o, std::string_view name, const T& v) {
  o.raw(name);
  o.raw("(");
  put(o, v);
  o.raw(")");
}

void put(Out& o, const Value& v);

const char* comparison_name(ComparisonOp op);

void put(Out& o, ComparisonOp op);

void put(Out& o, NullsOrder n);

void put(Out& o, ListQuantifier q);

void put(Out& o, const OrderItem& i);

void put(Out& o, const MembershipIndex& m);

void put(Out& o, const MembershipSet& m);

void put(Out& o, const CaseCondition& c);

void put(Out& o, const MapProjectionItem& i);

// Works for any record with members left and right. They are written in operand order, so a - b
// and b - a render differently.
template <class B>
void binary(Out& o, std::string_view name, const B& b) {
  o.raw(name);
  o.raw("(");
  put(o, b.left);
  o.raw(", ");
  put(o, b.right);
  o.raw(")");
}

void put(Out& o, const Expression& e);

void put(Out& o, const Predicate& p);

void put(Out& o, const ParamLabel& p);

void put(Out& o, const PropertyPredicate& p);

void put(Out& o, const PropertyMap& m);

void put(Out& o, EdgeCompareOp op);

void put(Out& o, const EdgePredicate& p);

void put(Out& o, FilterAnchor a);

void put(Out& o, CreateDirection d);

void put(Out& o, AnchorDirection d);

void put(Out& o, SpatialProbeKind k);

void put(Out& o, OutputFormat f);

void put(Out& o, UnionKind k);

void put(Out& o, const RelEdgeFilter& f);

void put(Out& o, Direction d);

void put(Out& o, const NodePattern& n);

void put(Out& o, const EdgePattern& e);

void put(Out& o, const PatternElement& e);

void put(Out& o, const Pattern& p);

void put(Out& o, const PathAssignment& p);

void put(Out& o, const WhereClause& w);

void put(Out& o, const DistinctNodeHint& h);

void put(Out& o, const MatchClause& m);

void put(Out& o, const ReturnItem& i);

void put(Out& o, const ReturnClause& r);

void put(Out& o, const WithClause& w);

void put(Out& o, const CreateNodePattern& n);

void put(Out& o, const CreateEdgePattern& e);

void put(Out& o, const CreateElement& e);

void put(Out& o, const CreatePattern& p);

void put(Out& o, const PathSegment& s);

void put(Out& o, const SetItem& s);

void put(Out& o, const RemoveItem& r);

void put(Out& o, const YieldItem& y);

const char* index_type_name(IndexType t);

void put(Out& o, IndexType t);

void put(Out& o, const IndexTarget& t);

void put(Out& o, const CreateIndex& c);

void put(Out& o, const IndexSelector& s);

void put(Out& o, const ConstraintRequirement& r);

void put(Out& o, const SchemaCommand& s);

void put(Out& o, const ImportScope& s);

void put(Out& o, const FusedSortKey& k);

void put(Out& o, const TopKTriple& t);

void put(Out& o, const AggregateTopK& t);

void put(Out& o, const ChainGroupKey& g);

void put(Out& o, const ValidAtJoin& v);

void put(Out& o, const Clause& c);

// A shared value the parser does not look into: shown as present or absent.
struct Opaque {
  bool present = false;
};

void put(Out& o, Opaque v);

void put(Out& o, const ContextOrigin& c);

void put(Out& o, const StatementContext& c);

void put(Out& o, const CypherQuery& q);

}  // namespace tessel::cypher::render_detail
