// The declaration checks a build makes before it reads any input: input
// references, unknown keys and type words, the validity declarations, the
// column types a caller's frame is given, and paths that must stay inside
// the blueprint's directory.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "graph/io/blueprint/build_pipeline.h"
#include "graph/io/blueprint/cell_typing.h"

namespace tessel::blueprint {
namespace fs = std::filesystem;

namespace {

// Folds ASCII letters only and leaves every other byte as it is, so the result has the same
// length, does not depend on the locale, and keeps multi-byte UTF-8 sequences intact.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Edit distance in which an insertion, a deletion, a substitution or a swap of two neighbours each
// costs 1. It compares bytes, so exchanging a two-byte UTF-8 character for an ASCII letter costs
// 2. Cell d[i][j] holds the distance between the first i bytes of `a` and the first j bytes of
// `b`; row and column 0 are the cost of building one prefix from nothing.
std::size_t osa_distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap continues from the cell two back in both strings. For "flie" against "file", at i =
      // 3 and j = 3 the pairs "li" and "il" cross, so the cell becomes d[1][1] + 1 = 1 where two
      // substitutions would give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string quoted_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "'" : ", '") + n + "'";
  return out;
}

// Checks one csv/file pair and leaves `failure` unset when it is acceptable. The order of the
// tests matters: once "both set" is ruled out, the later branches can treat `csv` and `file` as
// exclusive. `ctx` is the prefix that tells the user which node or junction is meant.
void check_input(const Blueprint& bp, const std::string& ctx, const std::optional<std::string>& csv,
                 const std::optional<std::string>& file, bool required, std::optional<std::string>& failure) {
  // The first failure wins: callers pass the same `failure` through a series of calls, and later
  // calls must not overwrite the earlier message.
  if (failure) return;
  if (csv && file) {
    failure = fmt::format(
        "{}: both 'csv' and 'file' are set ('{}' and '{}') — a spec reads one input. Keep 'file' and drop 'csv', or "
        "the other way round.",
        ctx, *csv, *file);
    return;
  }
  // With `required` false, a spec that has neither key passes, since the two branches below then
  // have nothing to look at.
  if (required && !csv && !file) {
    failure = fmt::format("{}: neither 'csv' nor 'file' — a junction table has no rows without one.", ctx);
    return;
  }
  if (file && ordered_find(bp.files, *file) == nullptr) {
    std::vector<std::string> names;
    for (const auto& [name, f] : bp.files) names.push_back(name);
    failure = fmt::format("{}: \"file\": \"{}\" is not declared in 'files'; {}.", ctx, *file,
                          names.empty() ? std::string("no inputs are declared in 'files'")
                                        : "declared inputs: " + fmt::format("{}", fmt::join(names, ", ")));
    return;
  }
  if (csv) {
    // A csv path may equal the name of a 'files' entry only if both mean the same input. With
    // "a.csv" as the path, an entry "a.csv" of format csv and path "a.csv" passes; the same entry
    // with path "b.csv", or with no path, is refused because the name would be ambiguous.
    if (const FileSpec* entry = ordered_find(bp.files, *csv)) {
      if (entry->format == "csv" && entry->path == *csv) return;
      failure = fmt::format(
          "{}: \"csv\": \"{}\" collides with the 'files' entry named '{}', which reads '{}' as '{}'. Rename that "
          "entry, or reference it with \"file\": \"{}\".",
          ctx, *csv, *csv, entry->path.value_or("<no path>"), entry->format, *csv);
    }
  }
}

// Pairs each listed column with the name it is stored under, as (stored name, source column) in
// the order of `properties`. With properties [start, note] and rename {start: since} the result is
// ("since", "start"), ("note", "note"). A rename for a column that is not listed has no effect
// here.
std::vector<std::pair<std::string, std::string>> stored_edge_properties(const std::vector<std::string>& properties,
                                                                        const OrderedMap<std::string>& rename) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : properties) {
    const std::string* r = ordered_find(rename, p);
    out.emplace_back(r ? *r : p, p);
  }
  return out;
}

// Returns nothing when `bound` is a stored name, otherwise the full message. `key` is "from" or
// "to" and is repeated in the suggested fix. Given ("since", "start") and the bound "start", the
// hint says to write 'from': 'since'.
std::optional<std::string> temporal_bound_message(const std::string& label, const std::string& bound,
                                                  std::string_view key,
                                                  const std::vector<std::pair<std::string, std::string>>& stored) {
  // Stored names are tried before source columns, so a bound that is both the stored name of one
  // property and the original column of another is accepted.
  for (const auto& [name, column] : stored)
    if (name == bound) return std::nullopt;
  // A bound that names a renamed column points at the name it is stored
  // under; any other lists what the edge stores.
  std::string hint;
  for (const auto& [name, column] : stored) {
    if (column != bound || name == column) continue;
    hint = fmt::format(" '{}' is renamed to '{}', and the bound names the stored property: write '{}': '{}'.", bound,
                       name, key, name);
    break;
  }
  if (hint.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, column] : stored) names.push_back(name);
    hint = fmt::format(" The edge stores: {}.", names.empty() ? std::string("no properties") : quoted_names(names));
  }
  return fmt::format(
      "{}: temporal '{}' names '{}', which is not a property this edge stores (list the column in 'properties').{}",
      label, key, bound, hint);
}

// One place where validity can be declared, a node or an edge, in a form that lets both go through
// the same checks. `temporal` points into the NodeSpec being checked, so a record must not outlive
// it. `from_column` and `to_column` hold the first columns typed validFrom and validTo. `stored`
// stays unset for a node, which turns off the test of bounds against stored properties.
struct TemporalRecord {
  std::string context;
  const std::optional<TemporalSpec>* temporal;
  std::optional<std::string> from_column, to_column;
  std::optional<std::vector<std::pair<std::string, std::string>>> stored;
};

}  // namespace

// Returns the closest accepted name in its own spelling, or nothing if none is close enough.
// Comparison ignores ASCII case, and on a tie the earlier entry of `accepted` wins, so the order
// of the key lists affects suggestions.
std::optional<std::string> nearest_name(std::string_view name, const std::vector<std::string>& accepted) {
  const std::string l = lower(name);
  std::size_t n = 0;
  // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are skipped.
  for (unsigned char c : name)
    if ((c & 0xC0) != 0x80) ++n;
  // A third of the length, but at least 1, so short names can still get a suggestion. "titel" has
  // 5 characters, giving a limit of 1, and "title" is one swap away, so it is offered.
  const std::size_t limit = std::max<std::size_t>(1, n / 3);
  std::optional<std::string> best;
  // Starting one above the limit lets the single `<` test below enforce both the limit and the
  // best match so far.
  std::size_t best_distance = limit + 1;
  for (const auto& a : accepted) {
    const std::size_t d = osa_distance(l, lower(a));
    if (d < best_distance) {
      best_distance = d;
      best = a;
    }
  }
  return best;
}

// Appends one message per leftover key, in document order, and does not fail the build itself.
// Keys in `pass` are skipped silently, for a caller that knows of keys outside `accepted`. The
// full list of accepted keys is printed only when no near name is found.
void unknown_key_messages(std::vector<std::string>& out, std::string_view context, const ExtraMap& extra,
                          const std::vector<std::string>& accepted, const std::vector<std::string>& pass) {
  for (const auto& [key, value] : extra) {
    if (std::find(pass.begin(), pass.end(), key) != pass.end()) continue;
    const auto near = nearest_name(key, accepted);
    const std::string suffix =
        near ? fmt::format(" Did you mean '{}'?", *near) : fmt::format(" Accepted keys: {}.", quoted_names(accepted));
    out.push_back(
        fmt::format("{}: unknown key '{}' — the loader does not read it, so anything it declares is ignored.{}",
                    context, key, suffix));
  }
}

// Walks the spec and its nested types depth first, checking each record against the key list of
// its own kind. Messages for a nested type name that type alone, not its parent.
void collect_unknown_spec_keys(std::vector<std::string>& out, const NodeSpec& spec, const std::string& type) {
  const std::string ctx = fmt::format("node '{}'", type);
  unknown_key_messages(out, ctx, spec.extra, kNodeSpecKeys, {});
  if (spec.timeseries)
    unknown_key_messages(out, fmt::format("timeseries (node '{}')", type), spec.timeseries->extra, kTimeseriesKeys, {});
  for (const auto& [name, edge] : spec.connections.fk_edges)
    unknown_key_messages(out, fmt::format("fk_edge '{}' (node '{}')", name, type), edge.extra, kFkEdgeKeys, {});
  for (const auto& [name, edge] : spec.connections.junction_edges)
    unknown_key_messages(out, fmt::format("junction '{}' (node '{}')", name, type), edge.extra, kJunctionEdgeKeys, {});
  // Nested types come after all messages of the enclosing type.
  for (const auto& [sub_type, sub] : spec.sub_nodes) collect_unknown_spec_keys(out, sub, sub_type);
}

// Reports type words that neither the column type parser nor the spatial test accepts, in the
// node's own map and in those of its edges. Unlike collect_unknown_spec_keys it does not descend
// into `sub_nodes`, so nested types need their own call.
void collect_unknown_type_words(std::vector<std::string>& out, const NodeSpec& spec, const std::string& type) {
  const auto scan = [&](const std::string& ctx, std::string_view map_name, const OrderedMap<std::string>& map) {
    for (const auto& [column, word] : map) {
      if (parse_column_type(word) || is_spatial_word(word)) continue;
      out.push_back(fmt::format(
          "{}: unknown {} value '{}' for column '{}' — not a type keyword "
          "(string|int|float|bool|date|datetime|list|array|duration|validFrom|validTo) or spatial target "
          "(geometry|location.lat|location.lon). The value is ignored and the column type is inferred; note this map "
          "declares types, it does not rename columns.",
          ctx, map_name, word, column));
    }
  };
  scan(fmt::format("node '{}'", type), "properties", spec.properties);
  for (const auto& [name, edge] : spec.connections.fk_edges)
    scan(fmt::format("fk_edge '{}' (node '{}')", name, type), "property_types", edge.property_types);
  for (const auto& [name, edge] : spec.connections.junction_edges)
    scan(fmt::format("junction '{}' (node '{}')", name, type), "property_types", edge.property_types);
}

// Checks the node's input first, then its junctions in document order, and returns the first
// failure. A node may go without an input, a junction may not. Nested types are not visited.
MessageOr<void> check_input_references(const Blueprint& bp, const std::string& type, const NodeSpec& spec) {
  std::optional<std::string> failure;
  check_input(bp, fmt::format("node '{}'", type), spec.csv, spec.file, false, failure);
  for (const auto& [name, edge] : spec.connections.junction_edges)
    check_input(bp, fmt::format("junction '{}' (node '{}')", name, type), edge.csv, edge.file, true, failure);
  if (failure) return fail_text(std::move(*failure));
  return {};
}

// Gathers a record for the node, then the fk edges, then the junctions, and judges them in that
// order. A contradictory declaration is refused at once; an incomplete one only adds an advisory
// to `out`. Advisories added before a refusal stay in `out`. Nested types are not visited.
MessageOr<void> check_temporal_declarations(std::vector<Advisory>& out, const NodeSpec& spec, const std::string& type) {
  std::vector<TemporalRecord> records;
  // Edge bounds name stored properties, so a typed column is recorded under its renamed name,
  // which is the name the advisory must suggest. A node passes no rename map. If several columns
  // carry the same word, the first is kept.
  const auto bounds_of = [](const OrderedMap<std::string>& map, const OrderedMap<std::string>* rename,
                            TemporalRecord& rec) {
    for (const auto& [column, word] : map) {
      const std::string* stored = rename ? ordered_find(*rename, column) : nullptr;
      const std::string name = stored ? *stored : column;
      if (word == "validFrom" && !rec.from_column) rec.from_column = name;
      if (word == "validTo" && !rec.to_column) rec.to_column = name;
    }
  };
  TemporalRecord node{fmt::format("node '{}'", type), &spec.temporal, {}, {}, {}};
  bounds_of(spec.properties, nullptr, node);
  records.push_back(std::move(node));
  const auto add_edges = [&](const auto& edges, std::string_view kind) {
    for (const auto& [name, edge] : edges) {
      TemporalRecord rec{fmt::format("{} '{}' (node '{}')", kind, name, type),
                         &edge.temporal,
                         {},
                         {},
                         stored_edge_properties(edge.properties, edge.rename)};
      bounds_of(edge.property_types, &edge.rename, rec);
      records.push_back(std::move(rec));
    }
  };
  add_edges(spec.connections.fk_edges, "fk_edge");
  add_edges(spec.connections.junction_edges, "junction");
  for (const auto& rec : records) {
    if (*rec.temporal) {
      const TemporalSpec& t = **rec.temporal;
      if (t.from == t.to)
        return fail_text(fmt::format("{}: temporal 'from' and 'to' both name '{}'; they must be two properties",
                                     rec.context, t.from));
      // Edges only: a node's record has no `stored` list, so its bounds are not compared with its
      // properties here.
      if (rec.stored) {
        if (auto m = temporal_bound_message(rec.context, t.from, "from", *rec.stored)) return fail_text(*m);
        if (auto m = temporal_bound_message(rec.context, t.to, "to", *rec.stored)) return fail_text(*m);
      }
      if (t.convention && *t.convention != "closed" && *t.convention != "half_open")
        return fail_text(
            fmt::format("{}: temporal convention '{}' is not one of 'closed' (the `to` day is the last "
                        "valid day) or 'half_open' (the `to` day is the first day no longer valid)",
                        rec.context, *t.convention));
      if (t.empty_when && *t.empty_when != "to_before_from")
        return fail_text(
            fmt::format("{}: temporal empty_when '{}' is not 'to_before_from' (under `closed`, a `to` "
                        "the day before the `from` is an empty interval instead of a refusal)",
                        rec.context, *t.empty_when));
      // An absent convention does not equal "half_open", so `empty_when` without a convention gets
      // past this test and ends in the advisory below.
      if (t.empty_when && t.convention == "half_open")
        return fail_text(
            fmt::format("{}: temporal empty_when '{}' applies to convention 'closed'; 'half_open' "
                        "already holds an empty interval (from equal to to) and needs no option",
                        rec.context, *t.empty_when));
      if (!t.convention)
        out.push_back(Advisory{
            fmt::format("{}: temporal names no convention, so no validity interval is declared. Add \"convention\": "
                        "\"closed\" if the `to` day is the last valid day, or \"half_open\" if it is the first day no "
                        "longer valid (from '{}', to '{}').",
                        rec.context, t.from, t.to),
            "missing_convention", DiagnosticGroup::Declarations});
    } else if (rec.from_column || rec.to_column) {
      // Reached only without a `temporal` declaration. With just a column "start" typed validFrom,
      // the suggestion reads "from": "start" and "to": "<to column>". The doubled braces are fmt's
      // escape for literal ones.
      out.push_back(Advisory{
          fmt::format("{}: columns typed validFrom/validTo only type the column as a date; no validity interval is "
                      "declared. To declare one, add \"temporal\": {{\"from\": \"{}\", \"to\": \"{}\", "
                      "\"convention\": \"closed\" or \"half_open\"}}.",
                      rec.context, rec.from_column.value_or("<from column>"), rec.to_column.value_or("<to column>")),
          "typed_only_no_validity", DiagnosticGroup::Declarations});
    }
  }
  return {};
}

// Collects the types that declare a complete validity interval, each parent before its nested
// types. A declaration without a convention does not count, which matches the advisory of
// check_temporal_declarations. The list is not deduplicated.
void valid_time_node_types(std::vector<std::string>& out, const NodeSpec& spec, const std::string& type) {
  if (spec.temporal && (spec.temporal->convention == "closed" || spec.temporal->convention == "half_open"))
    out.push_back(type);
  for (const auto& [sub_type, sub] : spec.sub_nodes) valid_time_node_types(out, sub, sub_type);
}

// Resolves `path` and returns the absolute result if it lies at or below `root`, otherwise a
// failure naming `context`. Relative paths start from `base`, which may differ from `root`;
// absolute ones are taken as given but must pass the same test.
MessageOr<std::string> contained_path(const std::string& root, const std::string& base, const std::string& path,
                                      std::string_view context) {
  std::error_code ec;
  // Both sides are resolved the same way before they are compared: "." and ".." are removed and
  // symbolic links followed in the part that exists. The file itself need not exist yet.
  const fs::path root_canon = fs::weakly_canonical(fs::absolute(root.empty() ? "." : root, ec), ec);
  fs::path joined = fs::path(path).is_absolute() ? fs::path(path) : fs::path(base.empty() ? "." : base) / path;
  const fs::path canon = fs::weakly_canonical(fs::absolute(joined, ec), ec);
  // Compares whole path components, not characters. With root "/bp", the path "/bp2/a.csv" differs
  // at the second component and is outside, though a plain string prefix would match.
  const auto [r, c] = std::mismatch(root_canon.begin(), root_canon.end(), canon.begin(), canon.end());
  // A root written with a trailing separator can end in an empty component, which has no
  // counterpart in `canon`; it is allowed as the one unmatched component.
  const bool inside = r == root_canon.end() || (std::next(r) == root_canon.end() && r->empty());
  if (ec || !inside)
    return fail_text(fmt::format("{}: path '{}' resolves outside the blueprint directory", context, path));
  // Hands back the resolved form, the one that was compared, not the text from the document.
  return canon.string();
}

}  // namespace tessel::blueprint
