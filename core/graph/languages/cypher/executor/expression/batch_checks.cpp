// The verification run's checks of batches answered by columns against the
// row evaluator, and the row count batches start from.
#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <mutex>

#include "datatypes/value_text.h"
#include "graph/languages/cypher/executor/expression/batch_evaluate.h"
#include "graph/languages/cypher/executor/expression/evaluate.h"

namespace tessel::cypher::exec {

namespace {

// Process-wide settings and counters that any thread may touch. The settings are read and written
// with relaxed order, since no other data is published through them.
std::atomic<bool> g_checks{false};
std::atomic<std::size_t> g_batched_from{8};
std::atomic<std::uint64_t> g_compared{0}, g_mismatched{0};
// Guards the text below; the counters are atomic and need no lock.
std::mutex g_first_mutex;
std::string g_first_mismatch;

// Each mismatch is counted, but only the first text is kept, so a fault that repeats in every
// batch leaves one description instead of a growing log.
void record_mismatch(std::string what) {
  g_mismatched.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(g_first_mutex);
  if (g_first_mismatch.empty()) g_first_mismatch = std::move(what);
}

// The run's own stops reached while the rows are evaluated again (the check
// doubles the statement's work) say nothing of the batch.
bool run_stopped(const GraphError& error) {
  return error.is<GraphError::CypherTimeout>() || error.is<GraphError::Cancelled>();
}

const char* tri_text(Tri t) { return t == Tri::True ? "true" : t == Tri::False ? "false" : "unknown"; }

// The same value of the same kind: NaN is itself, 1 is not 1.0.
bool same_value(const Value& a, const Value& b) {
  // Equal tags also make the unchecked read of b as a float below valid.
  if (a.tag() != b.tag()) return false;
  if (const double* x = a.as_float()) {
    const double y = *b.as_float();
    // Comparing bits tells 0.0 from -0.0, which == would call equal. Two NaNs agree whatever their
    // bits.
    return (std::isnan(*x) && std::isnan(y)) || std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(y);
  }
  // Both tests must hold, so values that compare equal but print differently still count as a
  // mismatch.
  return value_equals(a, b) && value_display_string(a) == value_display_string(b);
}

}  // namespace

std::size_t batched_from_rows() { return g_batched_from.load(std::memory_order_relaxed); }
void set_batched_from_rows(std::size_t rows) { g_batched_from.store(rows, std::memory_order_relaxed); }

void set_batch_checks(bool on) { g_checks.store(on, std::memory_order_relaxed); }
bool batch_checks_on() { return g_checks.load(std::memory_order_relaxed); }

BatchCheckCounts batch_check_counts() {
  BatchCheckCounts out{g_compared.load(), g_mismatched.load(), {}};
  std::lock_guard lock(g_first_mutex);
  out.first_mismatch = g_first_mismatch;
  return out;
}

// Counts one comparison per batch and stops at the first differing row, so a batch adds at most
// one mismatch. Only live rows are compared, since the other entries of `outcomes` were not
// written for this batch. A row evaluator error other than a stop counts as a mismatch, because
// the columns gave an answer.
void check_batch_filter(const ExecutionContext& ctx, const Predicate& predicate, const RowBatch& batch,
                        std::span<const std::uint32_t> live, const std::vector<Tri>& outcomes) {
  g_compared.fetch_add(1, std::memory_order_relaxed);
  for (std::uint32_t row : live) {
    Result<Tri> t = evaluate_predicate(ctx, predicate, batch.rows[row]);
    if (t.ok() && *t == outcomes[row]) continue;
    if (!t.ok() && run_stopped(t.error())) return;
    record_mismatch(fmt::format("WHERE {}: row {} is {} by columns, {} by rows", debug_string(predicate), row,
                                tri_text(outcomes[row]), t.ok() ? tri_text(*t) : t.error().to_string()));
    return;
  }
}

// Works as the filter check does, but with same_value: 2 by columns against 2.0 by rows is
// recorded.
void check_batch_values(const ExecutionContext& ctx, const Expression& expression, const RowBatch& batch,
                        std::span<const std::uint32_t> live, const std::vector<Value>& values) {
  g_compared.fetch_add(1, std::memory_order_relaxed);
  for (std::uint32_t row : live) {
    Result<Value> v = evaluate_expression(ctx, expression, batch.rows[row]);
    if (v.ok() && same_value(*v, values[row])) continue;
    if (!v.ok() && run_stopped(v.error())) return;
    record_mismatch(fmt::format("{}: row {} is {} by columns, {} by rows", debug_string(expression), row,
                                value_debug_text(values[row]), v.ok() ? value_debug_text(*v) : v.error().to_string()));
    return;
  }
}

}  // namespace tessel::cypher::exec
