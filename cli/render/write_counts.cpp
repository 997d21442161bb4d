/*
 * Describes what a write changed, working from one table that ties each counter to its singular
 * and plural wording. The summary line and the total both walk that table, so they cover the same
 * counters.
 */
#include "cli/render/write_counts.h"

#include <fmt/format.h>

#include "cli/main/output.h"

namespace tessel::cli {

namespace {

struct Counter {
  std::uint64_t cypher::exec::MutationStats::*field;
  const char* one;
  const char* many;
};

// The order here is the order in the printed line. A counter left out would be missing from the
// line and from the total alike.
constexpr Counter kCounters[] = {
    {&cypher::exec::MutationStats::nodes_created, "node created", "nodes created"},
    {&cypher::exec::MutationStats::relationships_created, "relationship created", "relationships created"},
    {&cypher::exec::MutationStats::properties_set, "property set", "properties set"},
    {&cypher::exec::MutationStats::nodes_deleted, "node deleted", "nodes deleted"},
    {&cypher::exec::MutationStats::relationships_deleted, "relationship deleted", "relationships deleted"},
    {&cypher::exec::MutationStats::properties_removed, "property removed", "properties removed"},
    {&cypher::exec::MutationStats::indexes_added, "index added", "indexes added"},
    {&cypher::exec::MutationStats::indexes_removed, "index removed", "indexes removed"},
    {&cypher::exec::MutationStats::constraints_added, "constraint added", "constraints added"},
    {&cypher::exec::MutationStats::constraints_removed, "constraint removed", "constraints removed"},
};

}  // namespace

// One node created and three properties set give "1 node created, 3 properties set"; zero counters
// are skipped.
std::string write_counts_line(const cypher::exec::MutationStats& stats) {
  std::string out;
  for (const Counter& c : kCounters) {
    const std::uint64_t n = stats.*c.field;
    if (n == 0) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", n, n == 1 ? c.one : c.many);
  }
  return out.empty() ? "no changes" : out;
}

std::uint64_t change_count(const cypher::exec::MutationStats& stats) {
  std::uint64_t total = 0;
  for (const Counter& c : kCounters) total += stats.*c.field;
  return total;
}

// Only appends an "s", so `what` needs a regular plural; a count of 0 takes the plural too.
std::string changes_text(std::uint64_t count, std::string_view what) {
  return fmt::format("{} {}{}", count, what, count == 1 ? "" : "s");
}

CliStatus print_write_counts(RenderFormat format, const cypher::exec::MutationStats& stats) {
  if (format == RenderFormat::Table) return print_stdout_line(write_counts_line(stats));
  // Flushed first so that buffered results come before the counts when both streams share a
  // terminal.
  flush_stdout();
  print_stderr_line(write_counts_line(stats));
  return std::nullopt;
}

}  // namespace tessel::cli
