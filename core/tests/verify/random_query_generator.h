// The generator behind random_query(): one statement's names, scope and
// fresh-variable counter. Its parts are defined in three files: the
// statement entry, predicates and patterns (random_query.cpp), values and
// projections (random_query_values.cpp), and the statement families
// (random_query_families.cpp).
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "random_query.h"

namespace tessel::verify::query_gen {

using What = Binding::What;

// Query text paired with the kind it is expected to yield. Kind::Any means the kind is not known,
// and callers let it through as a possible match: text_value() and numeric_value() both accept it.
struct Expr {
  std::string text;
  Kind kind = Kind::Any;
  // Left empty by literals and computed values. comparison(), in_list() and text_test() test it
  // before they ask held_literal() or needle() for a literal.
  std::string key;  // the property read, when the value is one
};

// Any counts as orderable, so only a kind known to be a list, map or entity rules ordering out.
inline bool orderable(Kind k) { return k != Kind::List && k != Kind::Map && k != Kind::Entity; }
inline bool numeric(Kind k) { return k == Kind::Int || k == Kind::Float; }

// The separator goes before each item but the first: "1" and "2" with ", " give "1, 2", and an
// empty list gives an empty string.
inline std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// One statement's generator: the graph's names, the variables in scope and
// the counter that names fresh variables.
class Generator {
 public:
  // The three arguments are kept as references, so they must outlive the generator.
  Generator(Random& random, const GraphSpec& graph, const Avoided& avoided)
      : r_(random), g_(graph), avoided_(avoided) {}
  Query query();
  // Replaces the whole scope instead of adding to it. The counter behind fresh() is not reset.
  void set_scope(std::vector<Binding> scope) { scope_ = std::move(scope); }
  static void drop_return(Query& q);
  std::string predicate(int depth);

 private:
  static const std::vector<std::string>& comparison_ops();
  // All prefixes share one counter, so after x0 the next name ends in 1 whatever its prefix, and
  // no number is handed out twice by one generator.
  std::string fresh(char prefix) { return fmt::format("{}{}", prefix, next_++); }
  // The result may be empty, so test it before use; callers then fall back to a form that needs no
  // such variable.
  std::optional<Binding> pick_binding(What what);

  // Patterns (random_query.cpp).
  std::string node_element(std::string& name, std::string& type, bool anonymous_ok);
  std::string property_map(const std::string& type, bool rel);
  std::string node_type();
  std::string rel_type();
  std::string held_literal(const std::string& key, Kind kind);
  std::string needle(const std::string& key, const std::string& op, const std::string& fold);
  std::string rel_element(bool allow_var_length);
  // Variables bound by the pattern are appended to scope_. A caller that wants them only inside a
  // nested body notes the size of scope_ first and cuts back to it afterwards.
  std::string pattern(std::size_t hops, std::string start = "", bool path_ok = true);
  std::string match_clause(Query& q, bool with_where);
  void where(Query& q, unsigned percent);

  // Values (random_query_values.cpp).
  Expr property(const Binding& b);
  Expr literal();
  Expr value(int depth);
  std::optional<Binding> pick_entity();
  Expr path_value(const Binding& p);
  Expr text_value();
  Expr numeric_value();
  Expr function(int depth);
  Expr arithmetic(int depth);
  Expr list_comprehension(int depth);
  Expr pattern_comprehension();
  std::string subquery_pattern();
  std::string exists_subquery();
  std::string count_subquery();
  std::string comparison();
  std::string in_list();
  std::string text_test();
  std::string quantifier();
  std::string operand(int depth);

  // Projections (random_query_values.cpp).
  std::vector<std::string> projections(std::size_t count, bool& orderable_out, std::vector<std::string>& aliases);
  void order_and_limit(Query& q, bool can_order, const std::vector<std::string>& aliases, unsigned percent);
  Expr aggregate_call();
  std::vector<std::string> aggregation_items(bool& can_order, std::vector<std::string>& aliases);

  // Statement families (random_query_families.cpp).
  void match_return(Query& q);
  void aggregate(Query& q);
  void with_pipeline(Query& q);
  void optional(Query& q);
  void unwind(Query& q);
  void union_of(Query& q);
  void held_rows(Query& q);
  std::vector<Clause> grouped_values(const std::string& import, bool kept, std::vector<std::string>& aliases,
                                     bool& can_order);
  void count(Query& q);
  void top_k(Query& q);
  std::string typed_node(const std::string& name, std::string& type);
  std::string arrow(const std::string& rel);
  std::string scan_test(const std::string& name, const std::string& type);
  void long_scan(Query& q);
  void long_hops(Query& q);
  void value_end_pairs(Query& q);
  void long_far_group(Query& q);
  void text_top_k(Query& q);
  void vector_top_k(Query& q);
  void fused(Query& q);
  void hop_group(Query& q);
  void expression(Query& q);
  void streamed_rows(Query& q);
  Random& r_;
  const GraphSpec& g_;
  const Avoided& avoided_;
  // Names that generated text may refer to. A nested variable is pushed just before its body is
  // built and removed after it, or later text would use a name that is out of scope. A push may
  // reallocate, so do not hold a reference across one.
  std::vector<Binding> scope_;
  int next_ = 0;
};

}  // namespace tessel::verify::query_gen
