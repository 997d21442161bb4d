/*
 * Keeps the policy in one atomic shared by all threads and the print switch in a thread-local
 * flag. Printing needs both to agree, and `print_query_warnings` asks `announce_query_warnings`
 * once per call, before it builds any text.
 */
#include "graph/languages/cypher/planner/query_warnings.h"

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

namespace tessel::cypher {
namespace {

// Relaxed access is enough, since the policy stands alone and no other data is published through
// it.
std::atomic<QueryWarningPolicy> g_policy{QueryWarningPolicy::Stderr};
thread_local bool t_printing = true;

}  // namespace

Result<void> set_query_warning_policy(std::string_view policy) {
  // An unknown name returns without a store, so the earlier policy stays in force.
  if (policy == "stderr")
    g_policy.store(QueryWarningPolicy::Stderr, std::memory_order_relaxed);
  else if (policy == "silent")
    g_policy.store(QueryWarningPolicy::Silent, std::memory_order_relaxed);
  else if (policy == "pywarn")
    g_policy.store(QueryWarningPolicy::PyWarn, std::memory_order_relaxed);
  else
    return GraphError::argument(
        fmt::format("unknown query warning policy '{}' (expected 'stderr', 'silent' or 'pywarn')", policy));
  return ok();
}

QueryWarningPolicy query_warning_policy() { return g_policy.load(std::memory_order_relaxed); }

std::string get_query_warning_policy() {
  switch (query_warning_policy()) {
    case QueryWarningPolicy::Stderr: return "stderr";
    case QueryWarningPolicy::Silent: return "silent";
    case QueryWarningPolicy::PyWarn: return "pywarn";
  }
  return "stderr";
}

bool set_thread_warning_printing(bool on) {
  const bool old = t_printing;
  t_printing = on;
  return old;
}

bool announce_query_warnings() { return t_printing && query_warning_policy() == QueryWarningPolicy::Stderr; }

void print_query_warnings(const std::vector<std::string>& warnings) {
  if (warnings.empty() || !announce_query_warnings()) return;
  // Collected into one buffer and written by one call, so another thread's output does not land
  // between these lines.
  std::string out;
  for (const std::string& w : warnings) {
    out += "warning: ";
    out += w;
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace tessel::cypher
