#include "graph/languages/cypher/executor/pipeline/statement_table.h"

#include <utility>

#include "graph/languages/cypher/planner/parse_cache.h"
#include "graph/languages/cypher/planner/query_inspection.h"

namespace tessel::cypher::exec {

StatementTable::Slot* StatementTable::find(std::string_view text, std::size_t hash) {
  Slot& slot = slots_[hash % kSlots];
  return slot.filled && slot.hash == hash && slot.text == text ? &slot : nullptr;
}

Result<bool> StatementTable::writes(std::string_view text, std::optional<std::size_t> hash) {
  if (hash) {
    MutexLock hold(mu_);
    if (Slot* known = find(text, *hash)) return known->writes;
  }
  // Parsed outside the lock: a long text does not hold up another thread's repeat.
  auto parsed = parse_query_shared(text);
  if (!parsed.ok()) return std::move(parsed).error();
  const bool writes = query_writes(**parsed);
  if (hash) {
    SharedWarmLookup dropped;  // released after the lock
    MutexLock hold(mu_);
    Slot& slot = slots_[*hash % kSlots];
    slot.hash = *hash;
    slot.text.assign(text);
    slot.writes = writes;
    slot.filled = true;
    dropped = std::move(slot.lookup);
  }
  return writes;
}

StatementTable::Entry StatementTable::known(std::string_view text, std::size_t hash) {
  MutexLock hold(mu_);
  const Slot* slot = find(text, hash);
  if (slot == nullptr) return {};
  return {true, slot->writes, slot->writes ? nullptr : slot->lookup};
}

void StatementTable::keep_lookup(std::string_view text, std::size_t hash, SharedWarmLookup made) {
  MutexLock hold(mu_);
  Slot* known = find(text, hash);
  if (known == nullptr || known->writes) return;
  // The swap leaves the lookup it replaces in `made`, released after the lock.
  known->lookup.swap(made);
}

StatementTable& statement_table() {
  static auto* table = new StatementTable();  // never destroyed
  return *table;
}

}  // namespace tessel::cypher::exec
