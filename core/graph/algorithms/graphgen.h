// The deterministic synthetic graph for benchmarks: people, companies,
// projects, skills and cities written as one CSV file per node type and per
// relationship type, plus manifest.json with the counts, the global id
// ranges and ready-made query parameters. The same options give
// byte-identical files.
#pragma once

#include <cstdint>
#include <string>

#include "datatypes/result.h"

namespace tessel::algo {

struct SyntheticGraphOptions {
  std::uint64_t persons = 0;
  std::uint64_t knows_per = 8;
  std::uint64_t seed = 1234;
  double zipf_exp = 1.6;
  bool zipf = true;  // skewed KNOWS targets; false: uniform
};

struct SyntheticGraphSummary {
  std::string out;
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
};

// Creates `out` and its missing parents. Fails with the first I/O error met
// (a file-io GraphError); files written so far stay.
Result<SyntheticGraphSummary> generate_synthetic_graph(const std::string& out, const SyntheticGraphOptions& options);

}  // namespace tessel::algo
