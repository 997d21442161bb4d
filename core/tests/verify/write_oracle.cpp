#include "write_oracle.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../cases/case_graph.h"
#include "../cases/route_compare.h"
#include "datatypes/value_text.h"

namespace tessel::verify {
namespace {

// The ids of one statement: mostly small integers, so that they repeat and
// meet the ids the graph's nodes hold, with now and then a value the batch
// does not take.
ValueList draw_ids(Random& random) {
  ValueList ids;
  const std::size_t n = 16 + random.below(40);
  const bool odd = random.chance(40);
  for (std::size_t i = 0; i < n; ++i) {
    if (odd && random.chance(5)) {
      switch (random.below(4)) {
        case 0: ids.emplace_back(); break;
        case 1: ids.emplace_back(static_cast<double>(random.between(0, 12))); break;
        case 2: ids.emplace_back(fmt::format("{}", random.between(0, 12))); break;
        default: ids.emplace_back(std::int64_t{1} << 53); break;
      }
      continue;
    }
    ids.emplace_back(random.between(-3, 40));
  }
  return ids;
}

// A constraint the nodes the statement makes may break, or none.
std::optional<std::string> draw_constraint(Random& random, const std::string& type) {
  if (!random.chance(20)) return std::nullopt;
  if (random.chance(50)) return fmt::format("CREATE CONSTRAINT FOR (n:{}) REQUIRE n.flag IS NOT NULL", type);
  return fmt::format("CREATE CONSTRAINT FOR (n:{}) REQUIRE n.id IS UNIQUE", type);
}

struct WriteRun {
  cases::Outcome answer;
  cases::Outcome after;               // the type's nodes once the statement ran
  std::optional<std::string> failed;  // the graph or the constraint did not build
};

// `after`: the read of what the statement left.
WriteRun run_on_fresh_graph(const GraphSpec& spec, const std::optional<std::string>& constraint,
                            const std::string& text, const ValueList& ids, const std::string& after) {
  WriteRun run;
  Result<GraphSet> graphs = GraphSet::make(spec);
  if (!graphs.ok()) {
    run.failed = graphs.error().to_string();
    return run;
  }
  Result<cases::LiveGraph*> live = graphs->live(graph_file::StorageMode::Memory, false);
  if (!live.ok()) {
    run.failed = live.error().to_string();
    return run;
  }
  if (constraint) {
    const cases::Outcome made = cases::execute_statement(**live, *constraint, {});
    if (made.got.error) {
      run.failed = made.got.error->second;
      return run;
    }
  }
  cypher::exec::QueryOptions options;
  options.params.emplace("ids", Value(ids));
  run.answer = cases::execute_statement(**live, text, options);
  run.after = cases::execute_statement(**live, after, {});
  return run;
}

std::string type_nodes(const std::string& type) {
  return fmt::format("MATCH (n:{}) RETURN id(n) AS node, n.id AS id, labels(n) AS labels, properties(n) AS props",
                     type);
}

}  // namespace

std::optional<std::string> compare_parameterised_writes(const GraphSpec& spec, Random& random, OracleStats& stats) {
  if (spec.long_type.count > 0) return std::nullopt;  // each run makes the graph again: kept to small ones
  std::vector<std::string> types = spec.types;
  types.push_back("Fresh");
  const std::string type = random.pick(types);
  const ValueList ids = draw_ids(random);
  const std::optional<std::string> constraint = draw_constraint(random, type);
  const char* tail = random.chance(50) ? " RETURN count(v) AS c" : random.chance(50) ? " RETURN count(*)" : "";
  // A MERGE of each id, or at times a CREATE of a node per element, which
  // reads the element, literals and the element again under other keys.
  static const std::vector<std::string> created = {"{{id: x}}", "{{id: x, k: 'c'}}", "{{id: x, copy: x, n: 1.5}}",
                                                   "{{k: x, id: x}}", "{{id: x, flag: [x, 2]}}"};
  const std::string batched =
      random.chance(35) ? fmt::format("UNWIND $ids AS x CREATE (v:{}{} {}){}", type, random.chance(20) ? ":X" : "",
                                      fmt::format(fmt::runtime(random.pick(created))), tail)
                        : fmt::format("UNWIND $ids AS x MERGE (v:{} {{id: x}}){}", type, tail);
  // Under PROFILE, which times each clause, the statement runs clause by clause.
  const std::string stepped = "PROFILE " + batched;
  const WriteRun a = run_on_fresh_graph(spec, constraint, batched, ids, type_nodes(type));
  const WriteRun b = run_on_fresh_graph(spec, constraint, stepped, ids, type_nodes(type));
  if (a.failed || b.failed) return std::nullopt;
  stats.statements.fetch_add(1);
  stats.runs.fetch_add(2);
  if (a.answer.got.error) stats.errored.fetch_add(1);
  std::optional<std::string> differ = cases::route_difference(b.answer, a.answer, cases::row_order_of(stepped));
  if (!differ) differ = cases::route_difference(b.after, a.after, cases::row_order_of("MATCH (n) RETURN n"));
  if (!differ) return std::nullopt;
  stats.mismatches.fetch_add(1);
  std::vector<std::string> shown;
  for (const Value& v : ids) shown.push_back(value_display_string(v));
  return fmt::format("parameterised write{}:\n{}\n$ids = [{}]\nagainst {}\n{}",
                     constraint ? " after " + *constraint : "", batched, fmt::join(shown, ", "), stepped, *differ);
}

std::optional<std::string> compare_parameterised_deletes(const GraphSpec& spec, Random& random, OracleStats& stats) {
  if (spec.long_type.count > 0 || spec.types.empty()) return std::nullopt;
  const std::string type = random.pick(spec.types);
  const ValueList ids = draw_ids(random);
  const std::string match = fmt::format("MATCH (a:{}) WHERE a.id IN $ids OPTIONAL MATCH (a)-[r]-()", type);
  // The relationships' types read after the DETACH DELETE retired them, and
  // read by the same match without deleting.
  const std::string deleting = match + " DETACH DELETE a RETURN type(r) AS t";
  const std::string reading = match + " RETURN type(r) AS t";
  const std::string plain = fmt::format("MATCH (a:{}) WHERE a.id IN $ids DETACH DELETE a", type);
  const std::string left = "MATCH (n) OPTIONAL MATCH (n)-[r]->(m) RETURN id(n) AS n, type(r) AS t, id(m) AS m";
  const WriteRun a = run_on_fresh_graph(spec, std::nullopt, deleting, ids, left);
  const WriteRun b = run_on_fresh_graph(spec, std::nullopt, reading, ids, "RETURN 1");
  const WriteRun c = run_on_fresh_graph(spec, std::nullopt, plain, ids, left);
  if (a.failed || b.failed || c.failed) return std::nullopt;
  stats.statements.fetch_add(1);
  stats.runs.fetch_add(3);
  if (a.answer.got.error) stats.errored.fetch_add(1);
  // The read writes nothing: its rows alone are compared, and the deleting
  // statements' counters against each other.
  cases::Outcome deleted_rows = a.answer;
  deleted_rows.got.counters = b.answer.got.counters;
  std::optional<std::string> differ = cases::route_difference(b.answer, deleted_rows, cases::row_order_of(reading));
  if (!differ && a.answer.got.counters != c.answer.got.counters)
    differ = "the counters differ from those of the DETACH DELETE that binds no relationship";
  if (!differ) differ = cases::route_difference(c.after, a.after, cases::row_order_of(left));
  if (!differ) return std::nullopt;
  stats.mismatches.fetch_add(1);
  std::vector<std::string> shown;
  for (const Value& v : ids) shown.push_back(value_display_string(v));
  return fmt::format("parameterised delete:\n{}\n$ids = [{}]\nagainst {}\nand {}\n{}", deleting, fmt::join(shown, ", "),
                     reading, plain, *differ);
}

}  // namespace tessel::verify
