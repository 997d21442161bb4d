/*
 * Turns a parsed blueprint, plus any in-memory frames the caller passes, into nodes and edges in a
 * DirGraph and a report of advisories. Control enters at run_blueprint_build, which resolves the
 * settings and then hands the blueprint to build_blueprint. That function checks declarations and
 * paths, runs computed tables, flattens node specs into a core and a sub list, registers inputs,
 * and loads nodes before edges. One BuildContext carries the registered inputs and the frame cache
 * through the load steps. Failures travel back as MessageOr values, while softer findings gather
 * in the report and are judged against the strict settings at the end.
 */
#include "graph/io/blueprint/build_pipeline.h"
#include "graph/parallel/query_pool.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "datatypes/date.h"
#include "datatypes/utf8_text.h"
#include "graph/dir_graph/declaration_log.h"
#include "graph/features/temporal/validity_persistence.h"
#include "graph/indexes/id_index.h"
#include "graph/io/blueprint/build_context.h"
#include "graph/io/blueprint/compute_run.h"

namespace tessel::blueprint {
namespace fs = std::filesystem;

// Reads the whole file into memory and parses it only after three checks: it is not a directory,
// it opens, and its bytes are valid UTF-8. Each failed check returns a message that starts with
// the same words and ends with its own cause.
MessageOr<Blueprint> read_blueprint_file(const std::string& path) {
  std::error_code ec;
  // The error_code overload keeps a failed status check from throwing; it then yields false and
  // the open below reports the problem. Directories need their own test because some standard
  // libraries let an ifstream open one, so the EISDIR text is supplied by hand.
  if (fs::is_directory(path, ec))
    return fail_text(fmt::format("Blueprint file not found: {}: {}", path, std::strerror(EISDIR)));
  std::ifstream in(path, std::ios::binary);
  // errno has to be read straight after the open, before another library call can overwrite it.
  if (!in) return fail_text(fmt::format("Blueprint file not found: {}: {}", path, std::strerror(errno)));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  if (!graph_file::is_valid_utf8(text))
    return fail_text(fmt::format("Blueprint file not found: {}: stream did not contain valid UTF-8", path));
  return parse_blueprint(text);
}

// A bare file name has no parent, so "bp.json" gives an empty string, while "/data/bp.json" gives
// "/data". Both join_path and register_csv_input accept an empty base and then leave the path
// relative to the working directory.
std::string blueprint_directory(const std::string& path) { return fs::path(path).parent_path().string(); }

namespace {

// An absolute path wins over the base. With base "/data", "in/a.csv" becomes "/data/in/a.csv",
// while "/tmp/a.csv" stays as it is.
std::string join_path(const std::string& base, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  if (base.empty()) return path;
  return (fs::path(base) / path).string();
}

// Records the type one spec declares for one column of an input. The map keeps the type code and
// the context that declared it first, so that a later conflict can name both sides. The comparison
// is between codes, not words, so two spellings that parse to the same code agree.
MessageOr<void> declare_frame_column_type(OrderedMap<std::pair<std::uint8_t, std::string>>& map,
                                          const std::string& input, const std::string& context,
                                          const std::string& column, const std::string& word) {
  const auto code = parse_column_type(word);
  // A word that does not parse adds no entry and is no failure here; build_blueprint reports such
  // words separately as unknown_property_type advisories.
  if (!code) return {};
  if (const auto* existing = ordered_find(map, column)) {
    if (existing->first == *code) return {};
    return fail_text(fmt::format(
        "input '{}': column '{}' is declared as '{}' by {} and as '{}' by {} — one input column has one type.", input,
        column, type_code_word(existing->first), existing->second.empty() ? "an earlier spec" : existing->second, word,
        context));
  }
  map.emplace_back(column, std::make_pair(*code, context));
  return {};
}

// Walks one node spec and its nested sub-nodes, and declares each typed column that is read from
// the given input. It stops at the first conflict and passes that failure up unchanged.
MessageOr<void> frame_column_types(OrderedMap<std::pair<std::uint8_t, std::string>>& map, const std::string& input,
                                   const NodeSpec& spec, const std::string& type) {
  // When both are set, file takes precedence over csv, the same choice build_blueprint makes when
  // it fills a CollectedSpec. An unset csv compares unequal to every name, so a spec with no
  // source reads nothing.
  const bool reads = spec.file ? *spec.file == input : spec.csv == input;
  if (reads) {
    for (const auto& [column, word] : spec.properties) {
      auto ok = declare_frame_column_type(map, input, fmt::format("node '{}'", type), column, word);
      if (!ok.ok()) return ok;
    }
    // The columns of an fk_edge are looked up in the node's own input, which is why this loop sits
    // inside the reads test. Junction edges name their own source and are tested one by one below,
    // even when the node itself reads something else.
    for (const auto& [name, edge] : spec.connections.fk_edges) {
      for (const auto& [column, word] : edge.property_types) {
        auto ok =
            declare_frame_column_type(map, input, fmt::format("fk_edge '{}' (node '{}')", name, type), column, word);
        if (!ok.ok()) return ok;
      }
    }
  }
  for (const auto& [name, edge] : spec.connections.junction_edges) {
    const bool edge_reads = edge.file ? *edge.file == input : edge.csv == input;
    if (!edge_reads) continue;
    for (const auto& [column, word] : edge.property_types) {
      auto ok =
          declare_frame_column_type(map, input, fmt::format("junction '{}' (node '{}')", name, type), column, word);
      if (!ok.ok()) return ok;
    }
  }
  for (const auto& [sub_type, sub] : spec.sub_nodes) {
    auto ok = frame_column_types(map, input, sub, sub_type);
    if (!ok.ok()) return ok;
  }
  return {};
}

// Carries the messages from typing the passed frames back to build_blueprint, which files them as
// frame_column_type advisories.
struct LoadedInputs {
  std::vector<std::string> messages;
};

// Registers each input under the name the specs use for it, then parses the ones that will not be
// streamed. The frames map is consumed on the way: each declared frame is taken out, so whatever
// remains was passed without being declared.
MessageOr<LoadedInputs> load_build_inputs(const Blueprint& bp, const std::vector<CollectedSpec>& core,
                                          const std::vector<CollectedSpec>& sub, const std::string& root,
                                          FramesMap& frames, BuildContext& ctx, bool profile) {
  LoadedInputs out;
  for (const auto& [name, file] : bp.files) {
    if (file.format == "frame") {
      auto it = frames.find(name);
      if (it == frames.end())
        return fail_text(fmt::format("frame '{}' is declared in `files` but was not passed in `frames=`", name));
      auto [input, messages] = typed_frame_to_frame(name, it->second);
      // The entry is erased only after its frame has been converted, since erasing invalidates the
      // iterator. Skipping the erase would make the leftover check below reject a frame that was
      // properly declared.
      frames.erase(it);
      for (auto& m : messages) out.messages.push_back(std::move(m));
      ctx.inputs.add(name, std::move(input));
      continue;
    }
    if (!file.path) continue;
    const std::string resolved = join_path(root, *file.path);
    if (file.format == "delimited") {
      auto knobs = parse_delimited_knobs(name, file.extra);
      if (!knobs.ok()) return std::move(knobs).failure();
      ctx.inputs.add(name, TextInput{resolved, *file.path, std::move(*knobs)});
    } else if (file.format == "xlsx") {
      auto knobs = parse_xlsx_knobs(name, file.extra);
      if (!knobs.ok()) return std::move(knobs).failure();
      ctx.inputs.add(name, XlsxInput{resolved, *file.path, std::move(*knobs)});
    } else {
      ctx.inputs.add(name, TextInput{resolved, *file.path, std::nullopt});
    }
  }
  // Any leftover is a failure rather than a warning. The names are joined into one message, so
  // with two undeclared frames it reads "'a', 'b', which are not declared".
  if (!frames.empty()) {
    std::vector<std::string> left;
    for (const auto& [name, f] : frames) left.push_back("'" + name + "'");
    return fail_text(fmt::format("frames= contains {}, which {} not declared in `files`", fmt::join(left, ", "),
                                 left.size() == 1 ? "is" : "are"));
  }
  // Specs may name a CSV directly instead of through the files table. Those are registered with
  // the path as written for their key, and the path joined to root as the place to read.
  for (const auto* list : {&core, &sub}) {
    for (const auto& spec : *list) {
      if (spec.spec.csv) register_csv_input(root, *spec.spec.csv, ctx.inputs);
      for (const auto& [n, edge] : spec.spec.connections.junction_edges)
        if (edge.csv) ctx.inputs.add(*edge.csv, TextInput{join_path(root, *edge.csv), *edge.csv, {}});
    }
  }
  // The set drops duplicates, so an input shared by several node specs is parsed once and no two
  // workers are handed the same name. Registration has to be complete before this point because
  // the workers look names up in ctx.inputs.
  std::set<std::string> ahead;
  for (const auto* list : {&core, &sub})
    for (const auto& spec : *list)
      if (spec.input && !should_stream_node_input(spec, ctx.inputs)) ahead.insert(*spec.input);
  const std::vector<std::string> names(ahead.begin(), ahead.end());
  const std::uint64_t t = now_ns();
  // The result is discarded, so a parse failure is not returned from this function. The call is
  // made for its effect on ctx.cache.
  tessel::for_each_index(names.size(), [&](std::size_t i) { (void)ctx.cache.cached_frame(ctx.inputs, names[i]); });
  if (profile)
    std::cerr << fmt::format("  parse_in_parallel: {} ms ({} distinct files, streamed specs excluded)\n", elapsed_ms(t),
                             names.size());
  return out;
}

// Every path the blueprint names must lie inside its directory.
MessageOr<void> check_paths(const Blueprint& bp, const std::string& base, const std::string& root) {
  // The path is resolved against from, but base stays the boundary in every call. Settings and the
  // ontology are relative to base, whereas inputs are relative to root: with base "/b" and
  // input_root "raw", "a.csv" is checked as a path under "/b/raw".
  const auto check = [&](const std::string& from, const std::string& path, const std::string& ctx) -> MessageOr<void> {
    auto p = contained_path(base, from, path, ctx);
    if (!p.ok()) return std::move(p).failure();
    return {};
  };
  if (bp.settings.input_root) {
    auto ok = check(base, *bp.settings.input_root, "settings.input_root");
    if (!ok.ok()) return ok;
  }
  if (bp.settings.manifest) {
    auto ok = check(base, *bp.settings.manifest, "settings.manifest");
    if (!ok.ok()) return ok;
  }
  if (bp.ontology) {
    auto ok = check(base, *bp.ontology, "ontology");
    if (!ok.ok()) return ok;
  }
  for (const auto& [name, file] : bp.files) {
    // A frame comes from memory, so there is no location to check.
    if (!file.path || file.format == "frame") continue;
    auto ok = check(root, *file.path, fmt::format("files '{}'", name));
    if (!ok.ok()) return ok;
  }
  // Held in a std::function so that the lambda can call itself for sub-nodes at any depth.
  const std::function<MessageOr<void>(const std::string&, const NodeSpec&)> walk =
      [&](const std::string& type, const NodeSpec& spec) -> MessageOr<void> {
    if (spec.csv) {
      auto ok = check(root, *spec.csv, fmt::format("node '{}'", type));
      if (!ok.ok()) return ok;
    }
    for (const auto& [name, edge] : spec.connections.junction_edges) {
      if (!edge.csv) continue;
      auto ok = check(root, *edge.csv, fmt::format("junction '{}' (node '{}')", name, type));
      if (!ok.ok()) return ok;
    }
    for (const auto& [sub_type, sub] : spec.sub_nodes) {
      auto ok = walk(sub_type, sub);
      if (!ok.ok()) return ok;
    }
    return {};
  };
  for (const auto& [type, spec] : bp.nodes) {
    auto ok = walk(type, spec);
    if (!ok.ok()) return ok;
  }
  return {};
}

// Runs the build in a fixed order: declaration checks, path checks, computed tables, spec
// collection, inputs, nodes, edges, finishing. The blueprint is taken by value, so this call works
// on its own copy. The validity_types argument goes both ways: it arrives filled, may be gathered
// again after the compute step, and is read by the caller once the build returns.
MessageOr<BuildReport> build_blueprint(DirGraph& g, Blueprint bp, const std::string& base, FramesMap frames,
                                       std::vector<std::string>& validity_types) {
  if (!bp.compute.empty()) {
    auto checked = check_compute_ops(bp);
    if (!checked.ok()) return std::move(checked).failure();
  }
  static const std::vector<std::string> kFormats = {"csv", "delimited", "frame", "xlsx"};
  for (const auto& [name, file] : bp.files) {
    if (std::find(kFormats.begin(), kFormats.end(), file.format) == kFormats.end())
      return fail_text(
          fmt::format("files '{}': unknown format '{}' — this build reads 'csv', 'delimited', 'frame', 'xlsx'.", name,
                      file.format));
    if (file.format != "frame" && !file.path)
      return fail_text(
          fmt::format("files '{}': no 'path' — a '{}' input must name the file it reads.", name, file.format));
    // The parsed knobs are thrown away here. Parsing them now makes a bad option fail before any
    // computed table runs; load_build_inputs parses them again when it needs the values.
    if (file.format == "delimited") {
      auto knobs = parse_delimited_knobs(name, file.extra);
      if (!knobs.ok()) return std::move(knobs).failure();
    } else if (file.format == "xlsx") {
      auto knobs = parse_xlsx_knobs(name, file.extra);
      if (!knobs.ok()) return std::move(knobs).failure();
    }
  }
  for (const auto& [type, spec] : bp.nodes) {
    auto ok = check_input_references(bp, type, spec);
    if (!ok.ok()) return std::move(ok).failure();
  }
  // Unknown keys do not stop the build. Their messages are collected first and enter the report as
  // DataShape advisories once the failing checks are past.
  std::vector<std::string> unknown;
  unknown_key_messages(unknown, "blueprint", bp.extra, kTopLevelKeys, {});
  unknown_key_messages(unknown, "settings", bp.settings.extra, kSettingsKeys, {});
  for (const auto& [name, file] : bp.files) {
    std::vector<std::string> accepted{"path", "format"};
    std::vector<std::string> knobs;
    if (file.format == "delimited")
      knobs = {"delimiter",      "quote",       "header",   "columns",     "skip_lines",
               "comment_prefix", "line_suffix", "encoding", "prefix_strip"};
    else if (file.format == "xlsx")
      knobs = {"sheet", "header_row", "unpivot"};
    else if (file.format == "frame")
      accepted = {"format"};
    accepted.insert(accepted.end(), knobs.begin(), knobs.end());
    unknown_key_messages(unknown, fmt::format("file '{}' (format '{}')", name, file.format), file.extra, accepted,
                         knobs);
    // The path has its own field instead of sitting among the extra keys, so the general check
    // above does not cover it and a frame that declares one needs this separate message.
    if (file.format == "frame" && file.path)
      unknown.push_back(
          fmt::format("file '{}' (format '{}'): unknown key 'path' — the loader does not read it, so "
                      "anything it declares is ignored. Accepted keys: 'format'.",
                      name, file.format));
  }
  for (const auto& [type, spec] : bp.nodes) collect_unknown_spec_keys(unknown, spec, type);
  std::vector<Advisory> temporal;
  for (const auto& [type, spec] : bp.nodes) {
    auto ok = check_temporal_declarations(temporal, spec, type);
    if (!ok.ok()) return std::move(ok).failure();
    for (const auto& [sub_type, sub] : spec.sub_nodes) {
      auto sub_ok = check_temporal_declarations(temporal, sub, sub_type);
      if (!sub_ok.ok()) return std::move(sub_ok).failure();
    }
  }
  // Inputs resolve against root, which is base unless input_root is set. The path check follows at
  // once, so it covers the declared paths before a computed table runs or an input is loaded.
  std::string root = base;
  if (bp.settings.input_root) root = join_path(base, *bp.settings.input_root);
  auto paths = check_paths(bp, base, root);
  if (!paths.ok()) return std::move(paths).failure();
  if (!bp.compute.empty()) {
    auto ran = run_computed_tables(bp, root, base, blueprint_output_path(bp.settings, base));
    if (!ran.ok()) return std::move(ran).failure();
    // The list is rebuilt from the nodes as they stand after the compute step. This must happen
    // before the endpoint policy copies it below, and clearing first avoids listing a type twice.
    validity_types.clear();
    for (const auto& [type, spec] : bp.nodes) valid_time_node_types(validity_types, spec, type);
  }

  BuildReport report;
  push_advisory_messages(report, DiagnosticGroup::DataShape, "unknown_key", unknown);
  push_advisories(report, std::move(temporal));
  std::vector<std::string> words;
  for (const auto& [type, spec] : bp.nodes) {
    collect_unknown_type_words(words, spec, type);
    for (const auto& [sub_type, sub] : spec.sub_nodes) collect_unknown_type_words(words, sub, sub_type);
  }
  push_advisory_messages(report, DiagnosticGroup::DataShape, "unknown_property_type", words);
  const bool profile = profile_enabled();
  const std::uint64_t t0 = now_ns();
  EndpointPolicy policy;
  policy.mode = bp.settings.on_missing_endpoint.value_or(MissingEndpointMode::Auto);
  policy.validity_types.insert(validity_types.begin(), validity_types.end());

  std::vector<CollectedSpec> core, sub;
  std::set<std::string> auto_pk;
  for (const auto& [type, spec] : bp.nodes) {
    // The input is the file if set, otherwise the csv. The last value is true only for a top-level
    // type with neither, and sub-nodes always get false there. Nested specs are cleared from the
    // copy because they go into the sub list as entries of their own.
    CollectedSpec c{type, spec, std::nullopt, spec.file ? spec.file : spec.csv, false, !spec.file && !spec.csv};
    c.spec.sub_nodes.clear();
    if (spec.pk == "auto") auto_pk.insert(type);
    core.push_back(std::move(c));
  }
  for (const auto& [type, spec] : bp.nodes) {
    for (const auto& [sub_type, sub_spec] : spec.sub_nodes) {
      CollectedSpec c{sub_type, sub_spec, type, sub_spec.file ? sub_spec.file : sub_spec.csv, false, false};
      c.spec.sub_nodes.clear();
      if (sub_spec.pk == "auto") auto_pk.insert(sub_type);
      sub.push_back(std::move(c));
    }
  }
  // This needs a second pass because a parent may be declared after its child, so auto_pk must be
  // complete first. An explicit parent in the spec takes precedence over the enclosing type;
  // without either, the flag is false.
  for (auto* list : {&core, &sub}) {
    for (auto& c : *list) {
      const std::optional<std::string> parent = c.spec.parent ? c.spec.parent : c.parent_type;
      c.parent_is_auto_pk = parent && auto_pk.contains(*parent);
    }
  }
  // Rejected before any input is loaded or node built, so a clash with the reserved name fails
  // while the loaders have not yet touched the graph.
  for (const auto* list : {&core, &sub})
    for (const auto& c : *list)
      if (ordered_find(c.spec.properties, "_provisional") != nullptr)
        return fail_text(fmt::format("node type '{}': property '{}' is reserved (auto-vivification marker)",
                                     c.node_type, "_provisional"));
  if (profile)
    std::cerr << fmt::format("  collect_specs: {} ms ({} core + {} sub)\n", elapsed_ms(t0), core.size(), sub.size());

  // The same context goes to every load step below, so the frames parsed ahead in
  // load_build_inputs remain available in its cache.
  BuildContext ctx;
  auto loaded = load_build_inputs(bp, core, sub, root, frames, ctx, profile);
  if (!loaded.ok()) return std::move(loaded).failure();
  push_advisory_messages(report, DiagnosticGroup::DataShape, "frame_column_type", loaded->messages);

  std::uint64_t t = now_ns();
  auto manual = build_manual_nodes(g, core, sub, ctx, report);
  if (!manual.ok()) return std::move(manual).failure();
  if (profile) std::cerr << fmt::format("  load_manual_nodes: {} ms\n", elapsed_ms(t));
  t = now_ns();
  auto nodes = build_spec_nodes(g, core, ctx, report);
  if (!nodes.ok()) return std::move(nodes).failure();
  if (profile) std::cerr << fmt::format("  load_core_nodes: {} ms\n", elapsed_ms(t));
  t = now_ns();
  auto sub_nodes = build_spec_nodes(g, sub, ctx, report);
  if (!sub_nodes.ok()) return std::move(sub_nodes).failure();
  if (profile) std::cerr << fmt::format("  load_sub_nodes: {} ms\n", elapsed_ms(t));
  // A sub-node type becomes a supporting type of the type that encloses it,
  // once both have nodes.
  for (const auto& c : sub)
    if (c.parent_type && g.type_index.has_node_type(c.node_type) && g.type_index.has_node_type(*c.parent_type))
      set_parent_type(g, c.node_type, *c.parent_type);

  // Edges are declared on core and sub types alike, so they load from one combined list. This runs
  // after all the node passes, which means nodes of both lists are in the graph when the endpoint
  // policy is applied.
  std::vector<CollectedSpec> all = core;
  all.insert(all.end(), sub.begin(), sub.end());
  auto edges = load_edges(g, all, ctx, policy, report, profile);
  if (!edges.ok()) return std::move(edges).failure();
  for (const auto& [name, input] : ctx.inputs.entries)
    if (const auto* xlsx = std::get_if<XlsxInput>(&input))
      push_advisory_messages(report, DiagnosticGroup::DataQuality, "spreadsheet_cell_error", xlsx_cell_errors(*xlsx));
  auto finished = finish_build(g, bp, base, all, report, profile);
  if (!finished.ok()) return std::move(finished).failure();
  if (profile) std::cerr << fmt::format("  TOTAL build: {} ms\n", elapsed_ms(t0));
  return report;
}

}  // namespace

// Returns nothing when no output file is set. An absolute file ignores output_path; otherwise the
// directory is output_path, or base_dir if that is unset. With base_dir "/data" and file "g.bin"
// the result is "/data/g.bin". An empty directory gets no slash, so the file stays relative
// instead of landing in the filesystem root.
std::optional<std::string> blueprint_output_path(const Settings& settings, const std::string& base_dir) {
  if (!settings.output_file) return std::nullopt;
  const std::string& file = *settings.output_file;
  if (!file.empty() && file[0] == '/') return file;
  std::string out = settings.output_path.value_or(base_dir);
  if (!out.empty() && out.back() != '/') out += '/';
  return out + file;
}

// Resolves the path by the same rules as join_path, and keeps the text from the blueprint as the
// registry key, so specs find the input under the name they wrote.
void register_csv_input(const std::string& base_dir, const std::string& csv, InputRegistry& inputs) {
  std::string path = base_dir;
  if (!csv.empty() && csv[0] == '/') {
    path = csv;
  } else if (path.empty()) {
    path = csv;
  } else {
    if (path.back() != '/') path += '/';
    path += csv;
  }
  inputs.add(csv, TextInput{std::move(path), csv, std::nullopt});
}

std::string manifest_setting_error(std::string message) { return fmt::format("settings.manifest: {}", message); }

// Gives the declared type code for each column of one input, in order of first declaration, by
// merging what all node specs say about it. Two specs that give one column different codes make
// the whole call fail. The declaring contexts serve only that error message and are dropped from
// the result.
MessageOr<OrderedMap<std::uint8_t>> frame_type_hints(const Blueprint& bp, const std::string& input) {
  OrderedMap<std::pair<std::uint8_t, std::string>> map;
  for (const auto& [type, spec] : bp.nodes) {
    auto ok = frame_column_types(map, input, spec, type);
    if (!ok.ok()) return std::move(ok).failure();
  }
  OrderedMap<std::uint8_t> out;
  for (auto& [column, entry] : map) out.emplace_back(column, entry.first);
  return out;
}

// Wraps build_blueprint with the work that surrounds it: settings are resolved first, so a bad
// strict or valid_time_default value fails before the graph is touched, and the report is
// completed and judged afterwards. The strict checks run after loading, so a failure there
// withholds the result while g already holds what was loaded.
MessageOr<BlueprintBuildResult> run_blueprint_build(DirGraph& g, Blueprint bp, const std::string& base,
                                                    FramesMap frames) {
  BlueprintBuildResult result;
  // Taken now because bp is moved into the build further down; the strict groups, default date and
  // validity types are read early for the same reason.
  result.output_path = blueprint_output_path(bp.settings, base);
  std::vector<DiagnosticGroup> strict;
  if (bp.settings.strict) {
    auto groups = resolve_strict_groups(*bp.settings.strict);
    if (!groups.ok()) return std::move(groups).failure();
    strict = std::move(*groups);
  }
  std::optional<temporal::ValidTimeDefault> default_date;
  if (bp.settings.valid_time_default) {
    auto parsed = temporal::parse_valid_time_default(*bp.settings.valid_time_default);
    if (!parsed.ok()) return fail_text("settings.valid_time_default: " + parsed.message());
    default_date = *parsed;
  }
  std::vector<std::string> validity;
  for (const auto& [type, spec] : bp.nodes) valid_time_node_types(validity, spec, type);
  std::vector<std::string> duplicates;
  // Starts as a failure only so that it can be declared outside the block. The block ends the
  // collector's lifetime before duplicates is read.
  MessageOr<BuildReport> built = fail_text("");
  {
    indexes::ScopedWarningCollector collector(duplicates);
    built = build_blueprint(g, std::move(bp), base, std::move(frames), validity);
  }
  if (!built.ok()) return std::move(built).failure();
  BuildReport& report = *built;
  if (default_date) {
    if (default_date->kind == temporal::ValidTimeDefault::Kind::Date)
      g.valid_time_default = Timestamp{default_date->date, 0, 0};
    // Assigned for every kind, so a Date default also sets this flag to false. Without the setting
    // neither field is touched, and a graph with validity data gets the advisory below instead.
    g.valid_time_default_all = default_date->kind == temporal::ValidTimeDefault::Kind::All;
  } else if (!g.validity.empty()) {
    push_advisory(report, Advisory{"Undated reads on this graph default to valid-today; scripts that need history "
                                   "should set the default to all (settings.valid_time_default or "
                                   "set_valid_time_default)",
                                   "default_today", DiagnosticGroup::Declarations});
  }
  // Duplicate-id warnings are dropped for types with valid time, and for text the report already
  // contains. The type is recognised by the wording of the message, so this depends on the phrase
  // "on type '...'". The closing quote matters: 'Well' does not match a message about 'Wellbore'.
  for (const auto& message : duplicates) {
    bool validity_type = false;
    for (const auto& type : validity)
      if (message.find("on type '" + type + "'") != std::string::npos) validity_type = true;
    if (validity_type) continue;
    if (std::find(report.warnings.begin(), report.warnings.end(), message) != report.warnings.end()) continue;
    push_advisory(report, Advisory{message, "duplicate_id", DiagnosticGroup::DataQuality});
  }
  // Any error fails a build that names strict groups, whichever groups they are. At most five
  // errors are quoted: with seven, the text lists five and ends with "… and 2 more".
  if (!strict.empty() && !report.errors.empty()) {
    std::string body;
    for (std::size_t i = 0; i < report.errors.size() && i < 5; ++i) body += "\n  - " + report.errors[i];
    if (report.errors.size() > 5) body += fmt::format("\n  … and {} more", report.errors.size() - 5);
    return fail_text(
        fmt::format("strict build failed — the build reported {} error(s); nothing was saved. Fix the "
                    "input, or build without `strict`:{}",
                    report.errors.size(), body));
  }
  // The advisories above must already be in the report, since strict_failure judges it as it
  // stands. The report is moved into the result only after this passes.
  if (auto failure = strict_failure(report, strict)) return fail_text(std::move(*failure));
  result.report = std::move(report);
  return result;
}

}  // namespace tessel::blueprint
