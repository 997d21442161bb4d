#include "graph/languages/cypher/planner/query_warnings.h"

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

namespace tessel::cypher {
namespace {

std::atomic<QueryWarningPolicy> g_policy{QueryWarningPolicy::Stderr};
thread_local bool t_printing = true;

}  // namespace

Result<void> set_query_warning_policy(std::string_view policy) {
  if (policy == "stderr")
    g_policy = QueryWarningPolicy::Stderr;
  else if (policy == "silent")
    g_policy = QueryWarningPolicy::Silent;
  else if (policy == "pywarn")
    g_policy = QueryWarningPolicy::PyWarn;
  else
    return GraphError::argument(
        fmt::format("unknown query warning policy '{}' (expected 'stderr', 'silent' or 'pywarn')", policy));
  return ok();
}

QueryWarningPolicy query_warning_policy() { return g_policy.load(); }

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

void print_query_warnings(const std::vector<std::string>& warnings) {
  if (warnings.empty() || query_warning_policy() != QueryWarningPolicy::Stderr || !t_printing) return;
  std::string out;
  for (const std::string& w : warnings) {
    out += "warning: ";
    out += w;
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace tessel::cypher
