// The bulk load of a Wikidata-style N-Triples dump into a graph: a reader
// thread decodes the input and passes the lines of entity subjects in batches
// over a bounded channel; the calling thread groups them into entities
// (phase 1) and names Q-code node types after the labels of the entities
// they refer to (through a label journal in a private build directory).
// A memory graph then writes the nodes and creates the edges between loaded
// and existing nodes (phase 2). A mapped or disk graph streams each entity
// to a property log and an edge buffer instead, builds its property columns
// in one mapped column file (phase 1b), creates the edges from the buffer
// (phase 2) and checks the column file once more; a disk graph builds its
// CSR arrays (phase 3) and publishes the build as a new generation
// (finalising).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/result.h"
#include "graph/dir_graph/dir_graph.h"

namespace tessel::ntriples {

// The text a load ends with when its progress callback asked it to stop.
inline constexpr std::string_view kLoadCancelled = "<cancelled>";

struct ProgressEvent {
  enum class Kind : std::uint8_t { Start, Update, Complete };
  Kind kind = Kind::Start;
  std::string phase;
  std::string label;                                            // start
  std::string unit;                                             // start
  std::optional<std::uint64_t> total;                           // start
  std::uint64_t current = 0;                                    // update
  double elapsed_s = 0;                                         // complete
  std::vector<std::pair<std::string, std::uint64_t>> counters;  // update, complete
};

// Answers true to stop the load.
using ProgressCallback = std::function<bool(const ProgressEvent&)>;

struct NTriplesLoadOptions {
  std::optional<std::set<std::string>> predicates;
  std::optional<std::set<std::string>> languages;
  std::map<std::string, std::string> node_types;  // class id -> node type name
  std::map<std::string, std::string> predicate_labels;
  std::optional<std::uint64_t> max_entities;
  std::optional<std::uint64_t> max_triples;
  bool verbose = false;
  ProgressCallback progress;
  // A disk graph's publication of the finished build as a new generation
  // of its directory, answering the generation's directory; none leaves the
  // build as unsaved edits.
  std::function<MessageOr<std::string>(DirGraph&)> publish;
};

struct NTriplesLoadStats {
  std::vector<std::string> warnings;
  std::uint64_t triples_scanned = 0;
  std::uint64_t entities = 0;
  std::uint64_t edges = 0;
  std::uint64_t edges_skipped = 0;
  // Admitted lines that do not fit the line grammar (skipped), lines whose
  // literal was read through a repair (no closing quote, an escape that
  // names nothing), and entities whose id is no item id ("Q" and a number
  // of 32 bits), which no build keeps.
  std::uint64_t lines_skipped = 0;
  std::uint64_t lines_repaired = 0;
  std::uint64_t entities_skipped = 0;
  double seconds = 0;
};

// REQUIRES: g held exclusively. Errors: a missing input (FileNotFound), a
// malformed one (FileFormat: a line that is not UTF-8 or is longer than 64
// MiB), a declared ontology that forbids the load (Argument), a thread that
// cannot start (Internal), the engine's own error of a write, every other
// failure of the input or the build files (FileIo), and Cancelled when the
// progress callback stopped the load. What was written before a failure
// stays in the graph.
Result<NTriplesLoadStats> bulk_load_ntriples(DirGraph& g, const std::string& path, const NTriplesLoadOptions& options);

// 999 -> "999", 1500 -> "1.5K", 2345678 -> "2.3M".
std::string format_count(std::uint64_t n);
// 12.3 -> "12.3s", 307 -> "5m07s", 3725 -> "1h02m05s".
std::string format_elapsed(double seconds);

}  // namespace tessel::ntriples
