// The duplicate-id notices of one statement. Every statement entry holds one
// for the statement's whole run: it installs the thread's collector (and puts
// back the one it found, so a nested statement keeps only its own notices),
// and hands what was collected to a successful result, where each notice is
// printed when the query warning policy prints and joins the warnings once.
// A failed statement drops its notices.
#pragma once

#include <string>
#include <vector>

#include "datatypes/result.h"
#include "graph/indexes/id_index.h"
#include "graph/languages/cypher/executor/pipeline/query_result.h"

namespace tessel::cypher::exec {

class StatementNotices {
 public:
  // `earlier`: notices an attempt of the same statement collected before it
  // handed the statement on.
  explicit StatementNotices(std::vector<std::string> earlier = {});
  StatementNotices(const StatementNotices&) = delete;
  StatementNotices& operator=(const StatementNotices&) = delete;

  Result<QueryResult> finish(Result<QueryResult> result);
  // What was collected so far, for the route the statement is handed on to.
  std::vector<std::string> take() { return std::move(notices_); }

 private:
  std::vector<std::string> notices_;
  indexes::ScopedWarningCollector collector_;
};

}  // namespace tessel::cypher::exec
