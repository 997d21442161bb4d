/*
 * Looks a text up by its hash and its bytes, and on a miss parses it and stores an immutable tree.
 * Both lookups use the same entries, so a text parsed for a shared reader can later serve an owned
 * copy, and the reverse. The free functions run the real parser through one process-wide instance.
 */
#include "graph/languages/cypher/planner/parse_cache.h"

#include "graph/languages/cypher/parser/parser.h"
#include "graph/languages/cypher/planner/siphash.h"
#include "platform/fast_routes.h"

namespace tessel::cypher {

std::uint64_t parse_cache_key(std::string_view text) { return query_text_hash(text); }

Result<CypherQuery> ParseCache::get_or_parse(std::string_view text, ParseFn parse) {
  const std::uint64_t key = parse_cache_key(text);
  // The cached record is immutable and shared; the deep copy for the caller is
  // made after the lock is released.
  if (auto hit = entries_.find(key, text)) {
    fast_routes::taken(fast_routes::Route::ParseCache);
    return CypherQuery(**hit);
  }
  // No lock spans the lookup and the insert, so two threads that miss on the same text may both
  // parse it.
  CypherQuery parsed = TESSEL_TRY(parse(text));
  // The entry gets its own copy of the tree, so the caller may change the returned one.
  entries_.insert(key, text, std::make_shared<const CypherQuery>(parsed));
  return parsed;
}

Result<std::shared_ptr<const CypherQuery>> ParseCache::get_or_parse_shared(std::string_view text, ParseFn parse) {
  const std::uint64_t key = parse_cache_key(text);
  if (auto hit = entries_.find(key, text)) {
    fast_routes::taken(fast_routes::Route::ParseCache);
    return std::move(*hit);
  }
  auto parsed = std::make_shared<const CypherQuery>(TESSEL_TRY(parse(text)));
  entries_.insert(key, text, parsed);
  return parsed;
}

ParseCache& global_parse_cache() {
  static ParseCache* cache = new ParseCache();  // never destroyed: outlives every query thread
  return *cache;
}

Result<CypherQuery> parse_query_cached(std::string_view text) {
  return global_parse_cache().get_or_parse(text, parse_query);
}

Result<std::shared_ptr<const CypherQuery>> parse_query_shared(std::string_view text) {
  return global_parse_cache().get_or_parse_shared(text, parse_query);
}

Result<QueryShape> query_mutates(std::string_view text) {
  std::shared_ptr<const CypherQuery> q = TESSEL_TRY(parse_query_shared(text));
  return query_shape(*q);
}

Result<std::pair<CypherQuery, bool>> query_text_mutates(std::string_view text) {
  CypherQuery q = TESSEL_TRY(parse_query_cached(text));
  // Computed before q is moved into the pair.
  const bool writes = query_writes(q);
  return std::pair<CypherQuery, bool>(std::move(q), writes);
}

}  // namespace tessel::cypher
