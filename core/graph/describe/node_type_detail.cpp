// One <type> element: counts, properties with their figures, an example
// query, connections, features and two sample nodes. Never fails; whatever
// cannot be found is left out.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "graph/describe/describe_parts.h"
#include "graph/introspection/property_summaries.h"
#include "graph/introspection/value_texts.h"
#include "graph/mutation/base/constraint_registries.h"
#include "graph/schema/base/key_constraints.h"
#include "graph/schema/declared_type_check.h"
#include "graph/schema/index_declarations.h"
#include "graph/schema/schema_install.h"
#include "graph/storage/node_view/node_access.h"

namespace tessel::describe {
namespace {

using introspection::PropertySummary;
using introspection::value_short_text;
using introspection::xml_escape;

// Appends one type's block to the caller's string in a fixed order: opening tag, property section,
// connections, features, samples, closing tag. describe_node_type drives the sequence, and the
// write_ helpers leave out an element when they have nothing to put in it. The rows from
// properties_overview feed both the prop lines and the example query, so a type with more than
// kRowsUpTo nodes gets a list of property names and no query. The graph is taken by const
// reference throughout, and the helpers share no state beyond it and the output string.
constexpr std::uint64_t kRowsUpTo = 1000000;
// The test is strictly greater: a type with 200000 nodes still passes false for the sampling flag
// of properties_overview, and one with 200001 passes true.
constexpr std::uint64_t kSampleAbove = 200000;
constexpr std::size_t kOverviewSample = 200;
constexpr std::size_t kTopValues = 15;
constexpr std::size_t kHintNames = 30;
// Applies to outgoing and incoming lines separately, so a type can show up to 40 lines before the
// closing remainder element.
constexpr std::size_t kLinesPerDirection = 20;
constexpr std::size_t kSampleNodes = 2;
constexpr std::size_t kSampleProperties = 4;

std::string display(const Value& v, Truncation t) { return value_short_text(v, t.on, t.length); }

// Names that get no prop line of their own. Their rows stay in the overview, where example_query
// still looks for "id".
bool skipped_row_name(std::string_view name) {
  return name == "id" || name == "type" || name == "title" || name == "git_sha" || name == "updated_at" ||
         name == "modified_by";
}

// True for a boolean property whose only distinct value is false, which write_properties drops as
// carrying no information. A row with unique 2, or with no value list to check, is kept.
bool always_false(const PropertySummary& row) {
  if (row.type != "Boolean" && row.type != "boolean" && row.type != "bool") return false;
  if (row.unique != 1 || !row.values) return false;
  return std::all_of(row.values->begin(), row.values->end(),
                     [](const Value& v) { return v.as_bool() != nullptr && !*v.as_bool(); });
}

std::optional<std::string> alias_of(const FieldAliases& aliases, std::string_view type) {
  auto it = aliases.find(std::string(type));
  if (it == aliases.end()) return std::nullopt;
  return it->second;
}

// Builds a shape by recursion, looking only at the first item of a list but at each entry of a
// map. A list holding 1 and then "a" gives list<integer>, and an empty list gives list<?>, since
// there is no item to judge by.
std::optional<std::string> infer_value_shape(const Value& v, int depth) {
  // Bounds both recursion and text length. Lists nested five deep come out as
  // list<list<list<list<...>>>>, because the fifth level is reached at depth 4.
  if (depth >= 4) return "...";
  switch (v.tag()) {
    case ValueTag::UniqueId:
    case ValueTag::Int64: return "integer";
    case ValueTag::Float64: return "float";
    case ValueTag::String: return "string";
    case ValueTag::Boolean: return "boolean";
    case ValueTag::Date:
    case ValueTag::Timestamp: return "datetime";
    case ValueTag::List: {
      const ValueList& items = *v.as_list();
      std::optional<std::string> inner = items.empty() ? std::nullopt : infer_value_shape(items.front(), depth + 1);
      return fmt::format("list<{}>", inner.value_or("?"));
    }
    case ValueTag::Map: {
      std::vector<std::string> fields;
      for (const auto& [key, value] : v.as_map()->entries) {
        std::optional<std::string> s = infer_value_shape(value, depth + 1);
        fields.push_back(fmt::format("{}: {}", key, s.value_or("?")));
      }
      // Doubled braces are literal braces to fmt, so a map with an integer a and a string b prints
      // as map{a: integer, b: string}.
      return fmt::format("map{{{}}}", fmt::join(fields, ", "));
    }
    default: return std::string(builtin_value_type_name(v));
  }
}

// While index work is pending, the answer comes from the list of range index keys instead of the
// index container, so an index still waiting to be built is reported too.
bool range_indexed(const DirGraph& g, const std::string& type, const std::string& property) {
  if (g.pending_index_work)
    return std::find(g.range_index_keys.begin(), g.range_index_keys.end(), std::pair{type, property}) !=
           g.range_index_keys.end();
  return g.indexes.range.contains({type, property});
}

// Builds the attribute text of one prop element. Attributes that would say nothing are omitted:
// full coverage, no index, no constraint and no declared type each leave no trace.
std::string row_attributes(const DirGraph& g, const std::string& type, std::uint64_t node_count,
                           const PropertySummary& row, const std::optional<std::string>& id_alias,
                           Truncation truncation) {
  // An approximate distinct count carries a plus sign as well as the approx attribute, for
  // instance unique="200+".
  std::string a = fmt::format("name=\"{}\" type=\"{}\" unique=\"{}{}\"", xml_escape(row.name), xml_escape(row.type),
                              row.unique, row.approx ? "+" : "");
  if (row.approx) a += " approx=\"true\"";
  if (row.non_null < node_count) {
    // Zero is split from under one percent because integer division would print both as 0%. With
    // 1000 nodes, 5 non-null values give 500 < 1000 and so "<1%", while 999 give 99%, never a
    // rounded-up 100%. Multiplying before dividing keeps the digits, and the kRowsUpTo limit in
    // describe_node_type keeps the product small.
    if (row.non_null == 0) {
      a += " coverage=\"0%\"";
    } else if (row.non_null * 100 < node_count) {
      a += " coverage=\"<1%\"";
    } else {
      a += fmt::format(" coverage=\"{}%\"", row.non_null * 100 / node_count);
    }
  }
  std::vector<std::string_view> kinds;
  if (is_property_indexed(g, type, row.name)) kinds.push_back("eq");
  if (range_indexed(g, type, row.name)) kinds.push_back("range");
  if (!kinds.empty()) a += fmt::format(" indexed=\"{}\"", fmt::join(kinds, ","));
  const std::vector<std::string> required = required_or_key_fields(g.schema, type);
  const bool is_required = std::find(required.begin(), required.end(), row.name) != required.end();
  // Asks for a key constraint on exactly this one field, so the lookup is made with a one-name
  // list.
  const bool is_unique = find_key_constraint(g.schema, type, {row.name}) != nullptr;
  // The combined case has to be tested first; otherwise a field that is both unique and required
  // would be reported as merely unique.
  if (is_unique && is_required) {
    a += " constraint=\"node_key\"";
  } else if (is_unique) {
    a += " constraint=\"unique\"";
  } else if (is_required) {
    a += " constraint=\"not_null\"";
  }
  if (auto declared = mutation::declared_type_of(g.constraint_registries.ddl_property_type_constraints, type, row.name))
    a += fmt::format(" declared_type=\"{}\"", declared_type_word(*declared));
  // A declared shape wins over a guess. Only without one is a value inspected, and the result is
  // then marked shape_inferred so a reader can tell the two apart.
  if (const PropertyShape* shape = declared_shape(g.schema, type, row.name)) {
    a += fmt::format(" shape=\"{}\"", xml_escape(format_shape(*shape)));
  } else {
    // The example is preferred, then the first listed value; with neither, the pointer stays null
    // and no shape is inferred.
    const Value* probe = row.example                          ? &*row.example
                         : row.values && !row.values->empty() ? &row.values->front()
                                                              : nullptr;
    if (probe != nullptr && (probe->tag() == ValueTag::List || probe->tag() == ValueTag::Map)) {
      if (auto inferred = infer_value_shape(*probe, 0))
        a += fmt::format(" shape=\"{}\" shape_inferred=\"true\"", xml_escape(*inferred));
    }
  }
  // The id alias column ignores the caller's truncation and uses the default setting, the same one
  // truncation_of returns when no length was requested.
  const Truncation t = id_alias && *id_alias == row.name ? Truncation{} : truncation;
  if (row.values && !row.values->empty()) {
    std::vector<std::string> texts;
    // Different values can become the same text once cut, so duplicates are removed on the
    // displayed text, keeping the first occurrence and the original order. The vals list can
    // therefore be shorter than the unique figure.
    std::set<std::string> seen;
    for (const Value& v : *row.values) {
      std::string text = display(v, t);
      if (seen.insert(text).second) texts.push_back(std::move(text));
    }
    a += fmt::format(" vals=\"{}\"", xml_escape(fmt::format("{}", fmt::join(texts, "|"))));
  } else if (row.example) {
    a += fmt::format(" sample=\"{}\"", xml_escape(display(*row.example, t)));
  }
  return a;
}

// Writes a value as it can appear inside a query: numbers and booleans bare, strings quoted in
// full, and other kinds as quoted text cut with a length setting of 40.
std::string cypher_literal(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId:
    case ValueTag::Int64:
    case ValueTag::Float64:
    case ValueTag::Boolean: return value_short_text(v, false, 0);
    case ValueTag::String: {
      std::string out = "'";
      // Each character is escaped in a single pass, so a backslash added for a quote is not itself
      // escaped again. O'Brien becomes 'O\'Brien'.
      for (char c : *v.as_string()) {
        if (c == '\\') {
          out += "\\\\";
        } else if (c == '\'') {
          out += "\\'";
        } else {
          out += c;
        }
      }
      return out + "'";
    }
    default: {
      std::string out = "'";
      for (char c : value_short_text(v, true, 40)) out += c == '\'' ? std::string("\\'") : std::string(1, c);
      return out + "'";
    }
  }
}

// A label or key as Cypher reads it: as it is when it is an identifier, else
// in backticks with any backtick doubled.
std::string cypher_name(std::string_view name) {
  // An empty name is not plain, and testing that first also guards the read of name[0]. A leading
  // digit disqualifies too, so 2nd is put in backticks while nd2 is not.
  bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  // Explicit ASCII ranges keep the result independent of locale; any other byte, including those
  // of accented letters in UTF-8, forces backticks.
  for (char c : name)
    plain = plain && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
  if (plain) return std::string(name);
  std::string out = "`";
  for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
  return out + "`";
}

// Prefers a lookup by id using a real value from the rows, so the query should match something
// when run. Without an id value it falls back to a plain listing with a limit.
std::string example_query(std::string_view type_name, const std::vector<PropertySummary>& rows,
                          const std::optional<std::string>& id_alias) {
  const std::string key_name = id_alias.value_or("id");
  const std::string type = cypher_name(type_name);
  const std::string key = cypher_name(key_name);
  // The value may sit in a row called "id" while the query uses the alias as key. With alias isbn
  // and id value 7, type Book gives MATCH (n:Book {isbn: 7}) RETURN n. The row named after the
  // alias is searched only when there is no "id" row.
  auto row = std::find_if(rows.begin(), rows.end(), [](const PropertySummary& r) { return r.name == "id"; });
  if (row == rows.end())
    row = std::find_if(rows.begin(), rows.end(), [&](const PropertySummary& r) { return r.name == key_name; });
  if (row != rows.end()) {
    const Value* v = row->values && !row->values->empty() ? &row->values->front()
                     : row->example                       ? &*row->example
                                                          : nullptr;
    if (v != nullptr) return fmt::format("MATCH (n:{} {{{}: {}}}) RETURN n", type, key, cypher_literal(*v));
  }
  return fmt::format("MATCH (n:{}) RETURN n LIMIT 25", type);
}

// Writes the properties element and then the example query. The query is written even if no row is
// visible, but a failed overview leaves out both.
void write_properties(std::string& out, const DirGraph& g, const std::string& type, std::uint64_t node_count,
                      std::string_view indent, const std::optional<std::string>& id_alias, Truncation truncation) {
  auto overview = introspection::properties_overview(g, type, kTopValues, node_count > kSampleAbove, kOverviewSample);
  if (!overview.ok()) return;
  // Holds pointers into the overview and into extra, so neither container may grow or be reordered
  // once its rows have been added here.
  std::vector<const PropertySummary*> visible;
  std::set<std::string> seen_with_values;
  for (const PropertySummary& row : *overview) {
    // Recorded before the filter below, so a property dropped for its name or for being always
    // false does not come back through the metadata loop as one without values.
    if (row.non_null > 0) seen_with_values.insert(row.name);
    if (skipped_row_name(row.name) || row.non_null == 0 || always_false(row)) continue;
    visible.push_back(&row);
  }
  // Collects properties the metadata lists as "Unknown" and for which the overview found no value,
  // so a reader still learns the name exists.
  std::vector<PropertySummary> extra;
  if (auto meta = g.node_type_metadata->find(type); meta != g.node_type_metadata->end()) {
    for (const auto& [name, word] : meta->second) {
      if (word != "Unknown" || name == "git_sha" || name == "modified_by" || name == "updated_at") continue;
      if (seen_with_values.contains(name)) continue;
      PropertySummary row;
      row.name = name;
      row.type = "Unknown";
      extra.push_back(std::move(row));
    }
  }
  // Sorting must finish before the next loop takes addresses of these elements.
  std::sort(extra.begin(), extra.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const PropertySummary& row : extra)
    if (!always_false(row)) visible.push_back(&row);
  if (!visible.empty()) {
    out += fmt::format("{}  <properties>\n", indent);
    for (const PropertySummary* row : visible)
      out += fmt::format("{}    <prop {}/>\n", indent, row_attributes(g, type, node_count, *row, id_alias, truncation));
    out += fmt::format("{}  </properties>\n", indent);
  }
  out += fmt::format("{}  <example query=\"{}\"/>\n", indent, xml_escape(example_query(type, *overview, id_alias)));
}

void write_property_hint(std::string& out, const DirGraph& g, const std::string& type, std::string_view indent) {
  auto meta = g.node_type_metadata->find(type);
  if (meta == g.node_type_metadata->end()) return;
  static const std::set<std::string_view> kSkip = {"id",      "nid",        "type",        "title",      "label",
                                                   "git_sha", "updated_at", "description", "modified_by"};
  std::vector<std::string> names;
  for (const auto& [name, _] : meta->second)
    if (!kSkip.contains(name)) names.push_back(name);
  if (names.empty()) return;
  // Sorted before the cut, so the names shown do not depend on the container's order.
  std::sort(names.begin(), names.end());
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < names.size() && i < kHintNames; ++i) shown.push_back(xml_escape(names[i]));
  // The count covers the names left after skipping, not just those shown: with 45 names it says
  // 45, lists 30 and ends in ", ...".
  out += fmt::format("{}  <properties count=\"{}\" hint=\"{}{}\"/>\n", indent, names.size(), fmt::join(shown, ", "),
                     names.size() > kHintNames ? ", ..." : "");
}

// Tries three sources in order: the caller's map, the cached triples, then sampling. No result and
// an empty summary are treated alike by write_connections.
std::optional<ConnectionSummary> connections_of(const DirGraph& g, std::string_view type,
                                                const ConnectionMap* precomputed) {
  if (precomputed != nullptr) {
    // When a map is supplied it is final: a type missing from it has no connections, and neither
    // the cache nor sampling is consulted.
    auto it = precomputed->find(type);
    if (it == precomputed->end()) return std::nullopt;
    return it->second;
  }
  if (auto triples = cached_type_connectivity(g)) {
    ConnectionSummary s;
    for (const ConnectivityTriple& t : *triples) {
      // Two separate tests rather than an else, because a connection from a type to itself belongs
      // in both lists.
      if (t.src == type) s.outgoing.push_back({t.conn, t.tgt, t.count});
      if (t.tgt == type) s.incoming.push_back({t.conn, t.src, t.count});
    }
    auto by_count = [](const ConnectionEntry& a, const ConnectionEntry& b) { return a.count > b.count; };
    // Largest first, so the line limit in write_connections cuts the rarest ones; the stable sort
    // leaves equal counts in the order of the triples.
    std::stable_sort(s.outgoing.begin(), s.outgoing.end(), by_count);
    std::stable_sort(s.incoming.begin(), s.incoming.end(), by_count);
    return s;
  }
  auto sampled = sampled_type_connections(g, type);
  if (!sampled.ok()) return std::nullopt;
  return std::move(sampled).value();
}

void write_connections(std::string& out, const DirGraph& g, std::string_view type, std::string_view indent,
                       const ConnectionMap* precomputed) {
  std::optional<ConnectionSummary> s = connections_of(g, type, precomputed);
  if (!s || (s->outgoing.empty() && s->incoming.empty())) return;
  out += fmt::format("{}  <connections>\n", indent);
  for (std::size_t i = 0; i < s->outgoing.size() && i < kLinesPerDirection; ++i)
    out += fmt::format("{}    <out type=\"{}\" target=\"{}\" count=\"{}\"/>\n", indent,
                       xml_escape(s->outgoing[i].connection_type), xml_escape(s->outgoing[i].peer_type),
                       s->outgoing[i].count);
  for (std::size_t i = 0; i < s->incoming.size() && i < kLinesPerDirection; ++i)
    out += fmt::format("{}    <in type=\"{}\" source=\"{}\" count=\"{}\"/>\n", indent,
                       xml_escape(s->incoming[i].connection_type), xml_escape(s->incoming[i].peer_type),
                       s->incoming[i].count);
  if (s->outgoing.size() > kLinesPerDirection || s->incoming.size() > kLinesPerDirection) {
    // Sizes are unsigned, so subtracting blindly would wrap around for the shorter direction. With
    // 27 outgoing and 5 incoming entries the element reads out="7" in="0".
    auto rest = [](std::size_t n) { return n > kLinesPerDirection ? n - kLinesPerDirection : 0; };
    out +=
        fmt::format("{}    <more out=\"{}\" in=\"{}\"/>\n", indent, rest(s->outgoing.size()), rest(s->incoming.size()));
  }
  out += fmt::format("{}  </connections>\n", indent);
}

// The supporting types whose parent is `type`, largest first, as compact
// type lines on one line.
void write_supporting_types(std::string& out, const DirGraph& g, const std::string& type, std::string_view indent) {
  std::vector<std::string> children;
  for (const auto& [child, parent] : g.parent_types)
    if (parent == type) children.push_back(child);
  if (children.empty()) return;
  // Capabilities for all children are requested in one call and then looked up for each child.
  const CapabilityMap caps = requested_type_capabilities(g, children);
  std::vector<std::pair<std::uint64_t, std::string>> lines;
  for (const std::string& child : children) {
    auto nodes = g.type_index.nodes_of_type(child);
    const std::uint64_t count = nodes ? nodes->size() : 0;
    auto meta = g.node_type_metadata->find(child);
    const std::uint64_t properties = meta == g.node_type_metadata->end() ? 0 : meta->second.size();
    lines.emplace_back(count, compact_type_line(child, count, properties, capabilities_of(caps, child)));
  }
  // Equal counts are ordered by the line text, which makes the output repeatable whatever order
  // parent_types yields.
  std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  // These views point into the strings held by lines, which must stay unchanged until the output
  // is formatted.
  std::vector<std::string_view> texts;
  for (const auto& line : lines) texts.emplace_back(line.second);
  out += fmt::format("{}  <supporting>{}</supporting>\n", indent, fmt::join(texts, ", "));
}

// Writes time series, spatial, embedding, text index and supporting type elements. The first two
// need both a capability flag and a stored configuration; the embeddings are found by looking
// through the stores themselves.
void write_features(std::string& out, const DirGraph& g, const std::string& type, const TypeCapabilities& caps,
                    std::string_view indent) {
  if (auto ts = g.timeseries_configs.find(type); caps.ts && ts != g.timeseries_configs.end()) {
    std::string a = fmt::format("resolution=\"{}\"", xml_escape(ts->second.resolution));
    if (!ts->second.channels.empty()) {
      std::vector<std::string> channels;
      for (const std::string& c : ts->second.channels) channels.push_back(xml_escape(c));
      a += fmt::format(" channels=\"{}\"", fmt::join(channels, ","));
    }
    if (ts->second.units && !ts->second.units->empty()) {
      std::vector<std::string> units;
      for (const auto& [channel, unit] : *ts->second.units)
        units.push_back(fmt::format("{}={}", xml_escape(channel), xml_escape(unit)));
      a += fmt::format(" units=\"{}\"", fmt::join(units, ","));
    }
    out += fmt::format("{}  <timeseries {}/>\n", indent, a);
  }
  if (auto spatial = g.spatial_configs.find(type); (caps.loc || caps.geo) && spatial != g.spatial_configs.end()) {
    // Gathered first so that a configuration with neither location nor geometry produces no empty
    // spatial element.
    std::vector<std::string> attributes;
    if (const auto& location = spatial->second.location)
      attributes.push_back(
          fmt::format("location=\"{},{}\"", xml_escape(location->first), xml_escape(location->second)));
    if (const auto& geometry = spatial->second.geometry)
      attributes.push_back(fmt::format("geometry=\"{}\"", xml_escape(*geometry)));
    if (!attributes.empty()) out += fmt::format("{}  <spatial {}/>\n", indent, fmt::join(attributes, " "));
  }
  std::vector<std::pair<std::string, const embeddings::EmbeddingStore*>> stores;
  // Stores are keyed by type and column together, so the loop walks all of them and keeps those of
  // this type. The pointers refer to stores owned by the graph.
  for (const auto& [key, store] : *g.node_embeddings) {
    if (key.first != type) continue;
    std::string column = key.second;
    // The suffix is removed to show the text column: summary_emb is reported as summary, and a
    // name without the suffix is kept whole.
    if (column.size() >= 4 && column.ends_with("_emb")) column.resize(column.size() - 4);
    stores.emplace_back(std::move(column), &store);
  }
  std::stable_sort(stores.begin(), stores.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [column, store] : stores)
    out +=
        fmt::format("{}  <embeddings text_col=\"{}\" dim=\"{}\" count=\"{}\"{}/>\n", indent, xml_escape(column),
                    store->dimension, embeddings::embedding_store_len(*store), store->index ? " index=\"hnsw\"" : "");
  write_text_index_elements(out, fmt::format("{}  ", indent), *g.node_text_indexes, type);
  write_supporting_types(out, g, type, indent);
}

void write_samples(std::string& out, const DirGraph& g, std::string_view type, std::string_view indent,
                   Truncation truncation) {
  auto nodes = g.type_index.nodes_of_type(type);
  if (!nodes) return;
  std::vector<std::string> lines;
  std::size_t taken = 0;
  for (storage::NodeIndex n : *nodes) {
    // Counts nodes tried, not lines written. A node that cannot be resolved uses up one of the two
    // places, so fewer samples may appear, but a run of such nodes cannot lengthen the scan.
    if (taken++ >= kSampleNodes) break;
    std::optional<storage::NodeView> view = storage::resolve_node_view(g.backend, n);
    if (!view) continue;
    // Kept in a named variable because the pointer taken from it on the next line is used further
    // down; the title below is handled the same way.
    const storage::StoreValue id_value = storage::node_view_id(*view);
    const Value* id = id_value.get();
    storage::StoreValue title_value = storage::node_view_title(*view);
    const Value* title = title_value.get();
    // The id is shown without truncation so that it can be copied into a lookup, while the title
    // follows the caller's setting. A missing value gives an empty attribute.
    std::string a = fmt::format("id=\"{}\"", xml_escape(id ? value_short_text(*id, false, 0) : std::string()));
    a += fmt::format(" title=\"{}\"", xml_escape(title ? display(*title, truncation) : std::string()));
    auto pairs = storage::node_property_pairs(*view, *g.interner);
    // Sorting by name makes the choice of the four properties repeatable.
    std::sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::size_t written = 0;
    for (const auto& [name, value] : pairs) {
      if (written >= kSampleProperties) break;
      // Nulls, false and, below, NaN tell a reader little, and skipping them before the counter
      // moves leaves the four places to properties with something to show.
      if (value.is_null() || (value.as_bool() && !*value.as_bool())) continue;
      if (const double* f = value.as_float(); f && std::isnan(*f)) continue;
      if (name == "id" || name == "title" || name == "git_sha" || name == "updated_at" || name == "modified_by")
        continue;
      // A name that cannot stand as an attribute name is left to the properties section.
      if (!introspection::is_xml_name(name)) continue;
      a += fmt::format(" {}=\"{}\"", xml_escape(name), xml_escape(display(value, truncation)));
      ++written;
    }
    lines.push_back(std::move(a));
  }
  if (lines.empty()) return;
  out += fmt::format("{}  <samples>\n", indent);
  for (const std::string& a : lines) out += fmt::format("{}    <node {}/>\n", indent, a);
  out += fmt::format("{}  </samples>\n", indent);
}

}  // namespace

// No length means the default setting, while a length of zero is still a request and switches
// truncation on with length 0.
Truncation truncation_of(const std::optional<std::uint64_t>& sample_truncate) {
  if (!sample_truncate) return {};
  return {true, static_cast<std::size_t>(*sample_truncate)};
}

// Writes the whole element. A type without an entry in the type index gets count 0 and no property
// section, yet connections, features and samples are still attempted, since each does its own
// lookup.
void describe_node_type(std::string& out, const DirGraph& g, std::string_view type_view, const TypeCapabilities& caps,
                        std::string_view indent, const ConnectionMap* precomputed, Truncation truncation) {
  const std::string type(type_view);
  auto nodes = g.type_index.nodes_of_type(type);
  const std::uint64_t node_count = nodes ? nodes->size() : 0;
  const std::optional<std::string> id_alias = alias_of(*g.id_field_aliases, type);
  const std::optional<std::string> title_alias = alias_of(*g.title_field_aliases, type);
  std::string head;
  if (id_alias) head += fmt::format(" id_alias=\"{}\"", xml_escape(*id_alias));
  if (title_alias) head += fmt::format(" title_alias=\"{}\"", xml_escape(*title_alias));
  // Temporal attributes are added only for types with a declared configuration, and go into the
  // opening tag after the aliases.
  if (auto decl = g.validity.node_configs.find(type); decl != g.validity.node_configs.end()) {
    const temporal::TemporalConfig& c = decl->second;
    head += temporal_type_attributes(g, type, false, c);
  }
  out += fmt::format("{}<type name=\"{}\" count=\"{}\"{}>\n", indent, xml_escape(type), node_count, head);
  if (nodes) {
    // The limit is inclusive: exactly 1000000 nodes still get full property rows, one more gets
    // the hint.
    if (node_count <= kRowsUpTo) {
      write_properties(out, g, type, node_count, indent, id_alias, truncation);
    } else {
      write_property_hint(out, g, type, indent);
    }
  }
  write_connections(out, g, type, indent, precomputed);
  write_features(out, g, type, caps, indent);
  write_samples(out, g, type, indent, truncation);
  out += fmt::format("{}</type>\n", indent);
}

}  // namespace tessel::describe
