// The process-wide cache of parsed queries. Every way of running Cypher gets
// its parsed query here, so a text that is run again is not tokenized and
// parsed again. Entries are keyed by the SipHash-1-3 key of the text and keep
// the text itself: a hit needs the same bytes, so two texts whose keys collide
// never share a parse. At most 256 entries; the oldest inserted goes first.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "datatypes/result.h"
#include "graph/languages/cypher/parser/query.h"
#include "graph/languages/cypher/planner/keyed_text_cache.h"
#include "graph/languages/cypher/planner/query_inspection.h"

namespace tessel::cypher {

inline constexpr std::size_t PARSE_CACHE_CAPACITY = 256;

std::uint64_t parse_cache_key(std::string_view text);

class ParseCache {
 public:
  using ParseFn = Result<CypherQuery> (*)(std::string_view);

  explicit ParseCache(std::size_t capacity = PARSE_CACHE_CAPACITY) : entries_(capacity, ExistingEntry::Replace) {}

  // An owned copy of the cached parse of `text`, or the result of `parse`
  // (run with no lock held; failures are returned and never cached).
  Result<CypherQuery> get_or_parse(std::string_view text, ParseFn parse);
  // The cached parse itself, shared and never changed, for callers that only
  // read it.
  Result<std::shared_ptr<const CypherQuery>> get_or_parse_shared(std::string_view text, ParseFn parse);

  std::size_t size() const { return entries_.size(); }

 private:
  KeyedTextCache<std::uint64_t, std::shared_ptr<const CypherQuery>> entries_;
};

// The one process-wide parse cache, created on first use.
ParseCache& global_parse_cache();

// An owned copy of the parse of `text` through the process-wide cache, which
// the caller may rewrite freely; or the syntax error.
Result<CypherQuery> parse_query_cached(std::string_view text);

// The shared, read-only parse of `text` through the process-wide cache: no
// copy of the tree is made.
Result<std::shared_ptr<const CypherQuery>> parse_query_shared(std::string_view text);

// The shape of a text (parsed through the cache): writes, literal LIMITs,
// EXPLAIN, PROFILE, FORMAT CSV, LOAD CSV.
Result<QueryShape> query_mutates(std::string_view text);

// The parsed query and whether it writes.
Result<std::pair<CypherQuery, bool>> query_text_mutates(std::string_view text);

}  // namespace tessel::cypher
