// The process-wide query warning policy (the one switch every layer reads,
// the Python module's setter included) and the per-thread print switch.
// Under "stderr" each query warning is written to standard error as
// "warning: " + text + newline unless the calling thread switched printing
// off (the command line does while it runs a query); under "silent" and
// "pywarn" nothing is printed. Results carry their warnings under every policy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "datatypes/result.h"

namespace tessel::cypher {

enum class QueryWarningPolicy : std::uint8_t { Stderr, Silent, PyWarn };

// Accepts exactly "stderr", "silent" and "pywarn".
Result<void> set_query_warning_policy(std::string_view policy);
std::string get_query_warning_policy();
QueryWarningPolicy query_warning_policy();

// The calling thread's print switch (on by default); returns the old setting.
bool set_thread_warning_printing(bool on);

// True when a newly recorded warning is to be printed on standard error now:
// the policy is "stderr" and the calling thread has printing on.
bool announce_query_warnings();

// Restores the thread's previous print switch when it goes out of scope, also
// on early returns.
class ScopedWarningPrinting {
 public:
  explicit ScopedWarningPrinting(bool on) : previous_(set_thread_warning_printing(on)) {}
  ~ScopedWarningPrinting() { set_thread_warning_printing(previous_); }
  ScopedWarningPrinting(const ScopedWarningPrinting&) = delete;
  ScopedWarningPrinting& operator=(const ScopedWarningPrinting&) = delete;

 private:
  bool previous_;
};

void print_query_warnings(const std::vector<std::string>& warnings);

}  // namespace tessel::cypher
