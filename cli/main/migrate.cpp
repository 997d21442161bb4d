/*
 * Brings a graph file up to date by running numbered Cypher scripts from a directory.
 * read_migrations turns file names into a list in ascending version order, pending_migrations
 * keeps those above the version stamped in the graph, and migrate_command runs them. It plans on a
 * read-only open, then reopens the graph under a lease, checks that the stamp has not moved, and
 * applies the scripts in order. The graph is saved once, after the last script, so a failure on
 * the way returns without reaching the save.
 */
#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "cli/main/graph_access.h"
#include "cli/main/output.h"
#include "cli/main/schema_version.h"
#include "cli/render/render_result.h"
#include "cli/shell/dot_commands.h"
#include "graph/storage/recording/capture_state.h"
#include "graph/wal/records/wal_record.h"

namespace tessel::cli {
namespace {

constexpr std::string_view kExtension = ".cypher";

// Pads to three digits without cutting longer numbers: version 7 gives `007_name`, version 1234
// gives `1234_name`.
std::string printed(const Migration& m) { return fmt::format("{:03}_{}", m.version, m.name); }

// Why a version text does not parse, in the number reader's words.
std::string version_refusal(std::string_view text) {
  // Meant for text that parse_unsigned has already refused, since the last return is reached by
  // elimination. An empty text or a lone "+" is empty, "-1" and "1a" hold a bad digit, and what
  // remains is digits only, such as 4294967296, one above the 32-bit limit.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return "cannot parse integer from empty string";
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  return "number too large to fit in target type";
}

}  // namespace

std::variant<std::vector<Migration>, CliError> read_migrations(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    return CliError::message(std::strerror(errno)).context("cannot read migration directory " + directory);
  }
  // readdir promises no order; the map supplies ascending versions and, through its key, finds
  // duplicates.
  std::map<std::uint32_t, Migration> by_version;
  std::optional<CliError> refused;
  while (!refused) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      if (errno != 0) refused = CliError::message(std::strerror(errno));
      break;
    }
    const std::string file = item->d_name;
    // The length test has to come first, because the subtraction after it would wrap for a shorter
    // name. Files that fail these tests are skipped, not refused.
    if (file.size() < kExtension.size() ||
        file.compare(file.size() - kExtension.size(), kExtension.size(), kExtension) != 0 || !valid_utf8_text(file)) {
      continue;
    }
    const std::string stem = file.substr(0, file.size() - kExtension.size());
    // The first underscore ends the version, so `002_add_index.cypher` is version 2 with the name
    // `add_index`.
    const std::size_t underscore = stem.find('_');
    if (underscore == std::string::npos) {
      refused = CliError::message(fmt::format("migration {} must be named <version>_<name>.{}", file, "cypher"));
      break;
    }
    const std::string version_text = stem.substr(0, underscore);
    const auto version = parse_unsigned(version_text, UINT32_MAX);
    if (!version) {
      refused = CliError{{fmt::format("migration {} must start with an integer version, got {} (expected "
                                      "<version>_<name>.{})",
                                      file, version_text, "cypher"),
                          version_refusal(version_text)},
                         false};
      break;
    }
    if (*version == 0) {
      refused = CliError::message(fmt::format(
          "migration {} declares version 0, which is reserved for the unversioned baseline — migrations start at 1",
          file));
      break;
    }
    Migration m{stem.substr(underscore + 1), directory + "/" + file, static_cast<std::uint32_t>(*version)};
    // Versions clash by number, not by spelling: `1_a` and `001_b` collide. This refusal needs no
    // break, since the loop condition sees it and closedir still runs.
    auto [at, inserted] = by_version.emplace(m.version, m);
    if (!inserted) {
      refused = CliError::message(
          fmt::format("migrations {} and {} both declare version {} — renumber one so the order is unambiguous",
                      printed(at->second), printed(m), m.version));
    }
  }
  ::closedir(dir);
  if (refused) return *refused;
  std::vector<Migration> out;
  for (auto& [version, m] : by_version) out.push_back(std::move(m));
  return out;
}

std::vector<Migration> pending_migrations(const std::vector<Migration>& migrations, std::uint32_t current) {
  std::vector<Migration> out;
  for (const Migration& m : migrations) {
    // Compares numbers only and keeps the input order. With versions 1, 2 and 4 and a current
    // version of 2, just 4 is returned.
    if (m.version > current) out.push_back(m);
  }
  return out;
}

CliStatus migrate_command(const MigrateCommand& command) {
  auto read = read_migrations(command.directory);
  if (auto* refused = std::get_if<CliError>(&read)) return *refused;
  const auto& migrations = std::get<std::vector<Migration>>(read);

  std::uint32_t current = 0;
  {
    // The inner scope ends this read-only hold before the same file is opened again under a lease.
    HeldGraph held;
    if (auto failed = open_read_only(command.graph, held)) return failed;
    current = held.graph->user_schema_version;
  }
  // Version 0 is the unversioned baseline, which no file may declare, so a graph at 0 skips this
  // check.
  if (current != 0) {
    bool declared = false;
    std::string found;
    for (const Migration& m : migrations) {
      declared = declared || m.version == current;
      found += (found.empty() ? "" : ", ") + std::to_string(m.version);
    }
    if (!declared) {
      return CliError::message(fmt::format(
          "the graph is stamped at user-schema version {}, but no migration here declares that version (found: {}). "
          "This migration set did not produce this graph — check that you passed the right directory, and that no "
          "applied migration has been deleted.",
          current, found.empty() ? "none" : found));
    }
  }
  const std::vector<Migration> pending = pending_migrations(migrations, current);
  auto say = [](const std::string& line) { return print_stdout_line(line); };
  if (auto failed = say(fmt::format("{} at user-schema version {}: {} already applied, {} pending", command.graph,
                                    current, migrations.size() - pending.size(), pending.size()))) {
    return failed;
  }
  if (pending.empty()) return say("nothing to do");
  for (const Migration& m : pending) {
    if (auto failed = say("  " + printed(m))) return failed;
  }
  if (command.dry_run) return say("dry run — nothing applied");

  HeldGraph held;
  if (auto failed = open_leased(command.graph, std::nullopt, held)) return failed;
  // The plan was made before the lease was held, so another run may have changed the stamp in
  // between; applying the old plan could then repeat scripts.
  if (held.graph->user_schema_version != current) {
    return CliError::message(fmt::format(
        "{} moved from user-schema version {} to {} while this run was starting — re-run to migrate from the new "
        "version",
        command.graph, current, held.graph->user_schema_version));
  }
  for (const Migration& m : pending) {
    std::ifstream in(m.path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) return CliError::message(std::strerror(errno)).context("cannot read migration " + m.path);
    if (!valid_utf8_text(text.str())) {
      return CliError::message("stream did not contain valid UTF-8").context("cannot read migration " + m.path);
    }
    const std::vector<std::string> statements = split_script_statements(text.str());
    // Statements run in file order and the first failure ends the command. A script without
    // statements still moves the version.
    for (std::size_t i = 0; i < statements.size(); ++i) {
      auto outcome = run_write_with_defaults(held, statements[i], {}, QueryDefaults{});
      if (!outcome.ok()) {
        return CliError::from(outcome.error())
            .context(fmt::format("migration {:03}_{} failed at statement {} of {}: {}", m.version, m.name, i + 1,
                                 statements.size(), statements[i]));
      }
    }
    auto g = graph_mut(held.graph);
    if (!g.ok()) return CliError::from(g.error());
    (*g)->user_schema_version = m.version;
    // The version is also handed to the backend as a log record, alongside the field set above,
    // because it is not changed by a statement.
    storage::capture_prepared_record((*g)->backend, wal::WalRecord{wal::SchemaVersionDeclaration{m.version}});
    if (auto failed = say(fmt::format("applied {:03}_{} ({} statement(s)) — now at version {}", m.version, m.name,
                                      statements.size(), m.version))) {
      return failed;
    }
  }
  if (auto failed = save_leased(held)) return failed;
  return say(fmt::format("saved {} at user-schema version {}", command.graph, held.graph->user_schema_version));
}

}  // namespace tessel::cli
