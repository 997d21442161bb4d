// Shrinks a mismatch to a few lines that still show it: the long type
// dropped, nodes and relationships dropped in halves and then one by one,
// properties and labels dropped, and the statement's clauses and items
// dropped, as long as the oracle still finds the two answers apart. Then
// writes it as a case file block: the graph's CREATE statements, the
// statement, and what each route answered.
#pragma once

#include <chrono>
#include <string>

#include "oracles.h"

namespace tessel::verify {

// Tries at most until `deadline`; a mismatch no step shrinks comes back as
// it went in.
Mismatch minimise(Mismatch m, std::chrono::steady_clock::time_point deadline);

// The mismatch as lines for a case file, with comments naming the seed and
// the oracle.
std::string mismatch_report(const Mismatch& m, std::uint64_t seed, std::size_t statement);

}  // namespace tessel::verify
