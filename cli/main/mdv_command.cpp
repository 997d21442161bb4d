/*
 * Carries out the vault subcommands. run_mdv_command picks a handler by the type held in the
 * group; the handler translates the command-line options, calls the vault library and turns its
 * answer into text and a CliStatus, where an empty status means success. Results go to standard
 * output; build, open and export put their reports on standard error, while check prints its
 * report as the result. Some outcomes print first and still end as a failure through
 * CliError::reported(): a check that did not pass, a stale graph, and an export with refusals.
 */
#include "cli/main/mdv_command.h"

#include <fmt/format.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/main/graph_access.h"
#include "cli/main/output.h"
#include "datatypes/text_util.h"
#include "graph/vault/build/build_vault.h"
#include "graph/vault/build/vault_cache.h"
#include "graph/vault/build/vault_report.h"
#include "graph/vault/build/vault_walk.h"
#include "graph/vault/export/vault_export.h"

namespace tessel::cli {
namespace {

vault::Dialect vault_dialect(CliDialect d) {
  switch (d) {
    case CliDialect::Mdv: return vault::Dialect::Mdv;
    case CliDialect::Loose: return vault::Dialect::Loose;
    case CliDialect::Obsidian: return vault::Dialect::Obsidian;
  }
  // Reached only by a value that matches none of the enumerators; the function still has to return
  // something there, and uses the dialect vault_status also falls back to.
  return vault::Dialect::Obsidian;
}

// Pads to 16 digits, the full width of 64 bits, so 255 prints as 00000000000000ff and fingerprints
// line up.
std::string hex16(std::uint64_t v) { return fmt::format("{:016x}", v); }

CliStatus vault_check(const VaultCheck& c) {
  auto report = vault::validate_vault(c.directory, vault::default_vault_config(vault_dialect(c.dialect)));
  if (!report.ok()) return CliError::message(report.error());
  // Decided once, then used both for the "ok" field of the JSON and for the status returned below,
  // so the two cannot disagree.
  const bool ok = vault::is_ok(*report, c.strict);
  if (!c.json) {
    if (auto failed = print_stdout(vault::render_vault_report(*report))) return failed;
  } else {
    const vault::VaultReport& r = *report;
    // Created as an explicit array so that a vault without embed targets yields [] and not null.
    // An entry is itself a two-element array, [type, property].
    nlohmann::json targets = nlohmann::json::array();
    for (const auto& [type, property] : r.embed_targets) targets.push_back({type, property});
    nlohmann::json counts = {
        {"ambiguous_attachments", r.ambiguous_attachments},
        {"concepts", r.concepts},
        {"dangling", r.dangling},
        {"edges_by_type", r.edges_by_type},
        {"embed_targets", targets},
        {"files_scanned", r.files_scanned},
        {"folder_notes", r.folder_notes},
        {"forced_splits", r.forced_splits},
        {"indexes_declared", r.indexes_declared},
        {"missing_attachments", r.missing_attachments},
        {"nodes_by_label", r.nodes_by_label},
        {"recipes_imported", r.recipes_imported},
        {"skills_imported", r.skills_imported},
        {"text_indexes_built", r.text_indexes_built},
    };
    nlohmann::json out = {
        {"counts", counts}, {"errors", r.errors}, {"ok", ok}, {"strict", c.strict}, {"warnings", r.warnings}};
    if (auto failed = print_stdout_line(out.dump())) return failed;
  }
  if (!ok) return CliError::reported();
  return std::nullopt;
}

CliStatus vault_export(const VaultExport& e) {
  HeldGraph held;
  if (auto failed = open_read_only(e.graph, held)) return failed;
  vault::ExportOptions options;
  for (const std::string& value : e.edge_tables) {
    // Splits at the first '=', so `A=B=C` means type `A` with heading `B=C`. A blank heading is
    // refused, but an accepted one keeps its spaces as typed, and a type given twice keeps the
    // later heading.
    const std::size_t eq = value.find('=');
    if (eq == std::string::npos)
      return CliError::message("--edge-table " + value + ": expected TYPE=HEADING, as `WORKED_ON_BY=Worked on by`");
    const std::string type = value.substr(0, eq), heading = value.substr(eq + 1);
    if (type.empty() || heading.find_first_not_of(" \t\r\n\f\v") == std::string::npos)
      return CliError::message("--edge-table " + value + ": both the edge type and the heading are required");
    options.edge_tables[type] = heading;
  }
  options.target = e.directory;
  options.force = e.force;
  options.source_root = e.source_root;
  auto report = vault::export_vault(*held.graph, options);
  if (!report.ok()) return CliError::message(report.error()).context("failed to export to " + e.directory);
  print_stderr(vault::render_export_report(*report));
  if (auto failed = print_stdout_line("wrote " + e.directory)) return failed;
  if (!report->refusals.empty()) return CliError::reported();
  return std::nullopt;
}

CliStatus vault_status(const VaultStatus& s) {
  std::optional<vault::Dialect> dialect;
  if (s.dialect) dialect = vault_dialect(*s.dialect);
  // With no graph there is nothing to compare, so the fingerprint of the directory is itself the
  // answer.
  if (!s.graph) {
    auto fingerprint =
        vault::vault_fingerprint(s.directory, vault::default_vault_config(dialect.value_or(vault::Dialect::Obsidian)));
    if (!fingerprint.ok()) return CliError::message(fingerprint.error());
    return print_stdout_line(hex16(*fingerprint) + "  " + s.directory);
  }
  HeldGraph held;
  if (auto failed = open_read_only(*s.graph, held)) return failed;
  const DirGraph& g = *held.graph;
  // Both fingerprints must come from the same dialect, or they would differ with no change in the
  // directory. A recorded dialect is adopted when the option is absent and must equal the option
  // when it is given; with neither, Obsidian is used below.
  if (g.source_dialect) {
    auto recorded = vault::parse_dialect(*g.source_dialect);
    if (!recorded)
      return CliError::message("this graph was built with dialect `" + *g.source_dialect +
                               "`, which this build of tessel does not know — it was written by a newer one. Upgrade "
                               "tessel, or rebuild the directory with a dialect this build has.");
    if (dialect && *dialect != *recorded)
      return CliError::message(*s.graph + " was built with `--dialect " + std::string(vault::dialect_name(*recorded)) +
                               "`, and this asks for `" + std::string(vault::dialect_name(*dialect)) +
                               "` — the same directory read the other way has a different fingerprint, so there is "
                               "nothing to compare. Drop `--dialect` to check it as it was built.");
    if (!dialect) dialect = recorded;
  }
  auto now =
      vault::vault_fingerprint(s.directory, vault::default_vault_config(dialect.value_or(vault::Dialect::Obsidian)));
  if (!now.ok()) return CliError::message(now.error());
  // Tested after the directory was fingerprinted, so a failure to read the directory is reported
  // ahead of missing provenance.
  if (!g.source_fingerprint)
    return CliError::message(*s.graph +
                             " carries no vault provenance — it was not built from a directory by `tessel "
                             "mdv build`, so there is nothing to compare " +
                             s.directory + " against");
  if (*g.source_fingerprint != *now) {
    if (auto failed = print_stdout_line("stale    " + hex16(*g.source_fingerprint) + " built, " + hex16(*now) +
                                        " now  " + *s.graph + " vs " + s.directory))
      return failed;
    return CliError::reported();
  }
  return print_stdout_line("current  " + hex16(*now) + "  " + *s.graph + " built from " +
                           g.source_root.value_or("(unknown)"));
}

CliStatus vault_open(const VaultOpen& o) {
  vault::VaultCacheChoice cache;
  // Serves the closing message only: open_vault receives `cache`, not this text. It therefore has
  // to name the place that an untouched VaultCacheChoice stands for.
  std::string cache_text = (std::filesystem::path(o.directory) / ".tessel" / "graph.tqz").string();
  // `none` is a reserved word here; a cache file with that name has to be passed as `./none`.
  if (o.cache && *o.cache == "none") {
    cache.kind = vault::VaultCacheChoice::Kind::Off;
    cache_text = "no cache";
  } else if (o.cache) {
    cache.kind = vault::VaultCacheChoice::Kind::Path;
    cache.path = *o.cache;
    cache_text = *o.cache;
  }
  vault::VaultKeywords keywords;
  keywords.dialect = vault_dialect(o.dialect);
  auto opened = vault::open_vault(o.directory, keywords, cache);
  if (!opened.ok()) return CliError::message(opened.error()).context("failed to open " + o.directory);
  // The report is present only when the vault was read again, so its absence is what tells a cache
  // load from a rebuild.
  if (!opened->report) return print_stdout_line("loaded   " + cache_text);
  print_stderr(vault::render_vault_report(*opened->report));
  return print_stdout_line("rebuilt  " + cache_text);
}

CliStatus vault_build(const VaultBuild& b) {
  auto built = vault::build_vault(b.directory, vault::default_vault_config(vault_dialect(b.dialect)));
  if (!built.ok()) return CliError::message(built.error()).context("failed to build " + b.directory);
  // Saving comes before both messages, so a failed save prints neither the report nor the "wrote"
  // line.
  auto saved = save_graph_file(built->graph, b.output);
  if (!saved.ok()) return CliError::from(saved.error()).context("failed to save " + b.output);
  print_stderr(vault::render_vault_report(built->report));
  return print_stdout_line("wrote " + b.output);
}

}  // namespace

// There is no catch-all lambda, so a new alternative in the group's variant does not compile until
// it gets a handler here.
CliStatus run_mdv_command(const MdvGroup& group) {
  return std::visit(Overloaded{
                        [](const VaultCheck& c) { return vault_check(c); },
                        [](const VaultExport& e) { return vault_export(e); },
                        [](const VaultStatus& s) { return vault_status(s); },
                        [](const VaultOpen& o) { return vault_open(o); },
                        [](const VaultBuild& b) { return vault_build(b); },
                    },
                    group.command);
}

}  // namespace tessel::cli
