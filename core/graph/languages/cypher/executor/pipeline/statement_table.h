// Statement texts met before, kept for a front end that runs the same texts
// again and again (the Python module's cypher entry): whether each writes,
// so a repeat neither parses nor walks its tree to know, and, for a reading
// text, the warm lookup its last call made (owned_read.h), so a repeat of a
// point lookup answers through run_warm_lookup without the plan cache. A
// lookup names the graph state it was made on (graph, instance and version):
// warm_lookup_fits refuses it for any other, so a text's entry is keyed by
// the text and, through its lookup, by the graph's version.
//
// A text is found by a hash the caller gives (one it holds already, as the
// interpreter keeps the hash of a str) and then by its bytes. A text that
// fails to parse is never kept: it fails again each time. A slot per hash,
// the newest text wins. Safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "datatypes/result.h"
#include "graph/languages/cypher/executor/pipeline/owned_read.h"
#include "platform/mutex.h"

namespace tessel::cypher::exec {

class StatementTable {
 public:
  static constexpr std::size_t kSlots = 64;

  // Whether `text` writes: from the table when it was met before, else
  // parsed, and kept under `hash` when one is given; the parse error
  // otherwise. Refilling a slot drops the lookup it kept.
  Result<bool> writes(std::string_view text, std::optional<std::size_t> hash);

  // What the table knows of `text`: whether it was met before, whether it
  // writes, and for a reading text the warm lookup its last call kept (or
  // null). One look, for a call to read everything it needs at once.
  struct Entry {
    bool found = false;
    bool writes = false;
    SharedWarmLookup lookup;
  };
  Entry known(std::string_view text, std::size_t hash);

  // Keeps `made` as the lookup of the reading text `text`, when the table
  // still knows it (a call between may have taken the slot for another).
  void keep_lookup(std::string_view text, std::size_t hash, SharedWarmLookup made);

 private:
  struct Slot {
    std::size_t hash = 0;
    std::string text;
    bool writes = false;
    bool filled = false;
    SharedWarmLookup lookup;
  };
  Slot* find(std::string_view text, std::size_t hash) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Mutex mu_;
  std::array<Slot, kSlots> slots_ ABSL_GUARDED_BY(mu_);
};

// The process's one table, never destroyed (a front end may meet a text
// while the process ends).
StatementTable& statement_table();

}  // namespace tessel::cypher::exec
