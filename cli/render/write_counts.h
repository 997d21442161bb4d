// What a writing statement changed, as the line the shell and `tessel write`
// print after its result: after a table on standard output, and on standard
// error beside CSV and JSON, whose text stays machine-readable.
#pragma once

#include <cstdint>
#include <string>

#include "cli/args/cli_record.h"
#include "cli/main/cli_error.h"
#include "graph/languages/cypher/executor/pipeline/query_result.h"

namespace tessel::cli {

// "2 nodes created, 1 property set", each count that is not zero in a fixed
// order; "no changes" when all are.
std::string write_counts_line(const cypher::exec::MutationStats& stats);

// Every count added up: the changes one statement made.
std::uint64_t change_count(const cypher::exec::MutationStats& stats);

// "1 change" or "3 changes".
std::string changes_text(std::uint64_t count, std::string_view what = "change");

// Prints the counts line where `format` leaves room for it.
CliStatus print_write_counts(RenderFormat format, const cypher::exec::MutationStats& stats);

}  // namespace tessel::cli
