/*
 * Checks parse_cli_args and parse_valid_time_default through the records or refusals they return.
 * Two helpers split the outcome variant: one unwraps the record for field checks, the other
 * reduces a stop to its exit status. The argument vectors leave out the program name.
 */
#include <gtest/gtest.h>

#include "cli/args/cli_record.h"

namespace tessel::cli {
namespace {

// Uses ADD_FAILURE because gtest's fatal assertions need a function returning void; the refusal
// text goes into the failure message.
Cli parsed(std::vector<std::string> args) {
  ParseOutcome out = parse_cli_args(args);
  if (auto* stop = std::get_if<ParseStop>(&out)) {
    ADD_FAILURE() << "refused: " << stop->err;
    return {};
  }
  return std::get<Cli>(out);
}

// Gives -1 for accepted arguments, which matches neither 0 nor 2, so an unexpected acceptance
// fails the check.
int refused_status(std::vector<std::string> args) {
  ParseOutcome out = parse_cli_args(args);
  auto* stop = std::get_if<ParseStop>(&out);
  return stop == nullptr ? -1 : stop->status;
}

TEST(CliParse, RecordDefaults) {
  const Cli q = parsed({"query", "g.tqz", "RETURN 1"});
  const auto& query = std::get<QueryCommand>(*q.command);
  EXPECT_EQ(query.format, OutputFormat::Table);
  EXPECT_FALSE(query.parallel || query.response_full);
  // Tests presence, not value: an optional holding 0 would also count as true here.
  EXPECT_FALSE(query.valid_time_default || query.timeout_ms || query.response_max_bytes);

  const auto session = std::get<SessionCommand>(*parsed({"session", "g.tqz"}).command);
  EXPECT_EQ(session.format, OutputFormat::Json);
  EXPECT_FALSE(session.save_on_exit || session.write_scope || session.git_sha || session.modified_by);

  const auto ready = std::get<ReadySetCommand>(*parsed({"ready-set", "g.tqz", "--done", "n.x"}).command);
  EXPECT_EQ(ready.relationship, "DEPENDS_ON");
  EXPECT_EQ(ready.format, RenderFormat::Table);

  const auto describe = std::get<DescribeCommand>(*parsed({"describe", "g.tqz", "--types", "A, B"}).command);
  EXPECT_EQ(describe.sample_truncate, 40u);
  EXPECT_EQ(describe.types, "A, B");

  // One call covers three conversions: the scope list stays one unsplit string, "+5" becomes 5,
  // and " all " is matched after trimming.
  const auto write = std::get<WriteCommand>(
      *parsed({"write", "g", "q", "--write-scope", "A, B", "--timeout-ms", "+5", "--valid-time-default", " all "})
           .command);
  EXPECT_EQ(write.write_scope, "A, B");
  EXPECT_EQ(write.timeout_ms, 5u);
  EXPECT_EQ(write.valid_time_default->kind, ValidTimeDefault::Kind::All);

  const auto expand =
      std::get<ExpandCommand>(std::get<ResponseGroup>(*parsed({"response", "expand", "h"}).command).command);
  EXPECT_EQ(expand.offset, 0u);
  EXPECT_EQ(expand.path, "");

  const auto vault = std::get<VaultExport>(
      std::get<MdvGroup>(*parsed({"mdv", "export", "g", "d", "--edge-table", "A=x", "--edge-table", "B=y"}).command)
          .command);
  EXPECT_EQ(vault.edge_tables, (std::vector<std::string>{"A=x", "B=y"}));
  const auto status = std::get<VaultStatus>(std::get<MdvGroup>(*parsed({"mdv", "status", "d"}).command).command);
  EXPECT_FALSE(status.dialect.has_value());

  // The largest value std::uint32_t can hold, so the upper bound itself must be accepted.
  const auto max = std::get<SchemaVersionCommand>(*parsed({"schema-version", "g", "--set", "4294967295"}).command);
  EXPECT_EQ(max.set, 4294967295u);
  EXPECT_EQ(parsed({"g.tqz"}).graph, "g.tqz");
}

TEST(CliParse, Refusals) {
  EXPECT_EQ(refused_status({"mdv", "check", "d", "--dialect", "MDV"}), 2);
  // Repeating this option is refused even with the same value, unlike --edge-table, which collects
  // its repeats.
  EXPECT_EQ(refused_status({"mdv", "check", "d", "--dialect", "mdv", "--dialect", "mdv"}), 2);
  EXPECT_EQ(refused_status({"mdv", "build", "d"}), 2);
  EXPECT_EQ(refused_status({"export", "g", "o", "--format", "ttl"}), 2);
  EXPECT_EQ(refused_status({"describe", "g", "--max-pairs", "-1"}), 2);
  EXPECT_EQ(refused_status({"skill", "g", "a", "b"}), 2);
  // A stop is not necessarily an error: the version request ends parsing with status 0.
  EXPECT_EQ(refused_status({"--version"}), 0);
}

TEST(CliParse, ValidTimeDefaultValues) {
  EXPECT_EQ(std::get<ValidTimeDefault>(parse_valid_time_default("TODAY")).kind, ValidTimeDefault::Kind::Today);
  EXPECT_EQ(std::get<ValidTimeDefault>(parse_valid_time_default("2024-02-29")).kind, ValidTimeDefault::Kind::Fixed);
  EXPECT_EQ(std::get<std::string>(parse_valid_time_default(" yesterday ")),
            "valid-time default 'yesterday' is not 'today', 'all' or a YYYY-MM-DD date");
  // Has the right length and dashes, so the refusal comes from the date parser rejecting month 13.
  EXPECT_TRUE(std::holds_alternative<std::string>(parse_valid_time_default("2024-13-01")));
}

}  // namespace
}  // namespace tessel::cli
