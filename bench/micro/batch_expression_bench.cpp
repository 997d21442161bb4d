// WHERE conditions and projected items over a RowSet of rows binding nodes of
// two types: the row evaluator (one row at a time) beside the batched one (a
// batch of 1,024 rows a column at a time), on the same rows and trees.
// Whole statements over the same graph (people living in cities) are timed
// with the batches off (SIZE_MAX rows) and on. TESSEL_BENCH_ROWS sets the
// row count (default 200000).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "graph/dir_graph/node_write.h"
#include "graph/languages/cypher/executor/expression/batch_evaluate.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"
#include "graph/languages/cypher/executor/match/dir_graph_reader.h"
#include "graph/languages/cypher/executor/pipeline/dir_graph_view.h"
#include "graph/languages/cypher/executor/pipeline/query_entry.h"
#include "graph/languages/cypher/parser/parser.h"
#include "graph/mutation/connection_batch.h"

namespace {

using namespace tessel;
using namespace tessel::cypher;
using namespace tessel::cypher::exec;

// Compares two ways of evaluating the same expressions over data that is built once and shared.
// fixture() makes the graph, its reader, the context and the binding rows at the first call; each
// benchmark then parses its text before the timed loop, so parsing is not measured. The row
// variants evaluate every row by itself, while the batched variants cut the same row vector into
// slices, fill a RowBatch from each and hand it to a BatchEvaluator. BM_Statement runs whole
// queries instead and picks the evaluator through a threshold that outlives the call, so it must
// set it back.
std::uint32_t row_count() {
  const char* text = std::getenv("TESSEL_BENCH_ROWS");
  // strtol gives 0 for text that does not start with a number, so an unset, non-numeric, zero or
  // negative setting falls back to 200,000, and the fixture has at least one row.
  const long v = text ? std::strtol(text, nullptr, 10) : 0;
  return v > 0 ? static_cast<std::uint32_t>(v) : 200'000u;
}

// There is no seed, so every run builds the same graph and rows. Zero maps to zero: person 0 gets
// age 0 and the first city.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x ^ (x >> 29);
}

// People and cities, and one row per person binding it and a city beside a
// value, as a MATCH over two types and a WITH would hand them on.
struct Fixture {
  // The reader is built over *graph and ctx points at the reader. Members are destroyed in reverse
  // order, so the graph outlives both; keep this order.
  std::unique_ptr<DirGraph> graph = std::make_unique<DirGraph>(DirGraph::create());
  std::unique_ptr<DirGraphReader> reader;
  ExecutionContext ctx;
  std::vector<BindingRow> rows;

  Fixture() {
    const std::uint32_t n = row_count();
    std::vector<std::uint32_t> cities;
    mutation::ConnectionBatch lives = mutation::new_connection_batch(n);
    mutation::configure_connection_batch(lives, mutation::ConflictHandling::Skip, true);
    // Cities take ids 0 to 99 and people start at 1000, so the two ranges never meet.
    for (std::uint32_t i = 0; i < 100; ++i) {
      NodeProperties props{{"pop", Value(static_cast<std::int64_t>(mix(i) % 5'000'000))},
                           {"name", Value("city" + std::to_string(i))}};
      cities.push_back(*write_node_row(*graph, Value(static_cast<std::int64_t>(i)), Value("c"), "City", props));
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      // Ages run from 0 to 89 and scores from 0.0 to 999.999. The offsets 7 and 3 feed other
      // inputs to the hash, so score and name do not simply follow age.
      NodeProperties props{{"age", Value(static_cast<std::int64_t>(mix(i) % 90))},
                           {"score", Value(static_cast<double>(mix(i + 7) % 1'000'000) / 1000.0)},
                           {"name", Value((mix(i + 3) % 4 == 0 ? "Al" : "person") + std::to_string(i))}};
      // The write is dereferenced unchecked and must succeed. The person has to exist first, since
      // both the binding row and the relationship below use its index.
      const std::uint32_t p =
          *write_node_row(*graph, Value(static_cast<std::int64_t>(1000 + i)), Value("p"), "Person", props);
      BindingRow& row = rows.emplace_back();
      row_set_node(row, "p", p);
      // This is the same pick as for the LIVES_IN relationship below, so a row binds the city its
      // person lives in.
      row_set_node(row, "c", cities[mix(i) % cities.size()]);
      row_set_value(row, "w", Value(static_cast<std::int64_t>(i % 7)));
      (void)mutation::push_connection_row(lives, *graph, "LIVES_IN", p, cities[mix(i) % cities.size()], {});
    }
    (void)mutation::finish_connection_batch(std::move(lives), *graph, "LIVES_IN");
    (void)upsert_connection_type_metadata(*graph, "LIVES_IN", "Person", "City", {});
    // Made only after all nodes and relationships are written.
    reader = std::make_unique<DirGraphReader>(*graph);
    ctx.graph = reader.get();
  }
};

// The static is built at the first call, which every benchmark makes before its timed loop. All of
// them share it, so none may change it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

Predicate predicate(const char* text) { return std::move(parse_predicate_text(text)).value(); }

std::vector<Expression> items(const char* text) {
  // The list is parsed as a query of its own, such as "RETURN p.age, c.pop", whose last clause is
  // the RETURN. The expressions are copied out because q ends with this function.
  auto q = parse_query(std::string("RETURN ") + text);
  std::vector<Expression> out;
  for (const ReturnItem& item : std::get<Clause::Return>(q->clauses.back().data).clause.items)
    out.push_back(item.expression);
  return out;
}

// The benchmark argument indexes this table, so a new entry also needs a wider DenseRange below.
constexpr const char* kWhere[] = {
    "p.age > 30 AND c.pop > 1000000",
    "p.name STARTS WITH 'Al' OR p.score < 10.0",
    "p.age + w * 2 >= 40 AND p.score <> 1.5",
    "p.age IN [21, 34, 55] AND c.name <> 'city7'",
};
constexpr const char* kItems[] = {
    "p.age, c.pop",
    "p.age * 2 + w, p.score / 2.0, p.name",
    "p.age > 30 AND c.pop > 1000000, p.age IS NULL",
};

void BM_WhereRows(benchmark::State& state) {
  Fixture& f = fixture();
  const Predicate p = predicate(kWhere[state.range(0)]);
  for (auto _ : state) {
    std::size_t kept = 0;
    // Only Tri::True counts; a false or an unknown result drops the row, as WHERE does.
    for (const BindingRow& row : f.rows) kept += *evaluate_predicate(f.ctx, p, row) == Tri::True;
    benchmark::DoNotOptimize(kept);
  }
  state.SetLabel(kWhere[state.range(0)]);
}

void BM_WhereBatched(benchmark::State& state) {
  Fixture& f = fixture();
  const Predicate p = predicate(kWhere[state.range(0)]);
  for (auto _ : state) {
    // Built anew in each iteration, so the evaluator's setup is part of the measured time. It
    // takes the first row, so the rows must not be empty.
    BatchEvaluator eval(f.ctx, p, f.rows.front());
    RowBatch batch;
    std::size_t kept = 0;
    for (std::size_t from = 0; from < f.rows.size(); from += kRowBatchSize) {
      // The last slice may be short: 200,000 rows make 195 batches of 1,024 and one of 320.
      batch.fill(eval.schema(), f.rows.data() + from, std::min(kRowBatchSize, f.rows.size() - from));
      // False means the batch evaluator did not handle the batch. Reporting an error keeps such a
      // run from passing as a batched timing.
      if (!eval.filter(batch)) state.SkipWithError("a batch was left to the rows");
      kept += batch.selection.size();
    }
    benchmark::DoNotOptimize(kept);
  }
  state.SetLabel(kWhere[state.range(0)]);
}

void BM_ItemsRows(benchmark::State& state) {
  Fixture& f = fixture();
  const std::vector<Expression> e = items(kItems[state.range(0)]);
  for (auto _ : state) {
    for (const BindingRow& row : f.rows)
      for (const Expression& item : e) benchmark::DoNotOptimize(*evaluate_expression(f.ctx, item, row));
  }
  state.SetLabel(kItems[state.range(0)]);
}

void BM_ItemsBatched(benchmark::State& state) {
  Fixture& f = fixture();
  const std::vector<Expression> e = items(kItems[state.range(0)]);
  for (auto _ : state) {
    BatchEvaluator eval(f.ctx, e, f.rows.front());
    RowBatch batch;
    std::vector<Value> out;
    for (std::size_t from = 0; from < f.rows.size(); from += kRowBatchSize) {
      batch.fill(eval.schema(), f.rows.data() + from, std::min(kRowBatchSize, f.rows.size() - from));
      // One fill serves all items of the batch; j is the position in e, from which the evaluator
      // was built.
      for (std::size_t j = 0; j < e.size(); ++j) {
        if (!eval.evaluate(batch, j, out)) state.SkipWithError("a batch was left to the rows");
        benchmark::DoNotOptimize(out.data());
      }
    }
  }
  state.SetLabel(kItems[state.range(0)]);
}

// Index 3 reads no nodes and keeps its 200,000 numbers whatever the row setting; 66,663 of them
// pass. In index 4, city and age come from the same hash modulo 100 and 90, so they share their
// last digit and there are at most 100 groups, not 1,000.
constexpr const char* kStatements[] = {
    "MATCH (p:Person)-[:LIVES_IN]->(c:City) WITH p, c WHERE p.age > 30 AND c.pop > 1000000 "
    "RETURN count(*) AS n",
    "MATCH (p:Person)-[:LIVES_IN]->(c:City) WITH p, c WHERE p.name STARTS WITH 'Al' OR c.pop < 100000 "
    "WITH p.age * 2 + 1 AS a, c.name AS city RETURN count(DISTINCT a) AS n",
    "MATCH (p:Person) WITH p WHERE p.age >= 30 AND p.score < 500.0 RETURN DISTINCT p.age % 10 AS k",
    "UNWIND range(0, 199999) AS i WITH i WHERE i % 3 = 0 AND i > 10 WITH i * 2 + 1 AS x RETURN count(x) AS n",
    "MATCH (p:Person)-[:LIVES_IN]->(c:City) WITH c.name AS city, p.age % 10 AS k, count(*) AS n "
    "RETURN count(*) AS groups",
};

// range(0): the statement; range(1): 0 the row evaluator, 1 the batches.
void BM_Statement(benchmark::State& state) {
  Fixture& f = fixture();
  DirGraphQuery views(*f.graph);
  QueryOptions options;
  options.parallel = false;
  options.max_work_units = std::uint64_t{1} << 40;
  // From 8 rows on the batches are used; ~0 is the largest size_t, a count no row set reaches, so
  // everything stays with the row evaluator.
  set_batched_from_rows(state.range(1) != 0 ? 8 : ~std::size_t{0});
  for (auto _ : state) {
    auto result = execute_read(views.query(), kStatements[state.range(0)], options);
    if (!result.ok()) {
      state.SkipWithError(result.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(result->rows.data());
  }
  // A failed query leaves the loop by break, not return, so the threshold is put back on that path
  // too.
  set_batched_from_rows(8);
  state.SetLabel(std::string(state.range(1) != 0 ? "batched: " : "rows: ") + kStatements[state.range(0)]);
}

}  // namespace

// Five statements by two modes make ten runs.
BENCHMARK(BM_Statement)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhereRows)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhereBatched)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ItemsRows)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ItemsBatched)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
