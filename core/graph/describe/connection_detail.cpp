// The deep dive into named connection types: endpoint pairs with counts,
// edge properties with figures and constraints, embedding stores and two
// example edges. Walks the edges of the named types only.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <absl/container/flat_hash_set.h>

#include "graph/describe/describe_parts.h"
#include "graph/introspection/property_summaries.h"
#include "graph/introspection/value_texts.h"
#include "graph/mutation/base/constraint_registries.h"
#include "graph/storage/backend/edge_scan.h"
#include "graph/storage/backend/graph_backend.h"
#include "graph/storage/node_view/node_access.h"

namespace tessel::describe {
namespace {

using introspection::value_short_text;
using introspection::xml_escape;

// Upper limit on the distinct values kept per property, so a property with a new value on each
// edge costs no more than 16 entries. Reaching the limit also switches the output from a full vals
// list to one sample, and the unique figure stops at 16.
constexpr std::size_t kDistinctHeld = 16;
constexpr std::size_t kSampleEdges = 2;
constexpr std::size_t kPropertiesPerEdge = 4;

// What the edge scan gathers on one property key. word is unset until the first value arrives,
// then holds that value's type word, and turns to "mixed" for good once a different type word
// appears.
struct Tally {
  std::uint64_t non_null = 0;
  std::optional<std::string> word;
  absl::flat_hash_set<Value, ValueHash, ValueEq> distinct;
};

struct SampleEdge {
  storage::NodeIndex source = 0, target = 0;
  std::vector<storage::KeyValue> properties;
};

// Null and NaN both count as no value, in the tallies and in the sample edges. NaN is unequal to
// itself, which suits neither a set of distinct values nor a sort.
bool skipped_value(const Value& v) {
  if (v.is_null()) return true;
  const double* f = v.as_float();
  return f != nullptr && std::isnan(*f);
}

// Gives "Type:id" with the id untruncated, such as Person:42. A node without a view or record
// gives an empty text, and a type or id that cannot be read leaves its side of the colon empty.
std::string endpoint_text(const DirGraph& g, storage::NodeIndex n) {
  std::optional<storage::NodeView> view = storage::resolve_node_view(g.backend, n);
  if (!view || view->record == nullptr) return {};
  auto type = resolve_key(*g.interner, view->record->node_type);
  const storage::StoreValue id_value = storage::node_view_id(*view);
  const Value* id = id_value.get();
  return fmt::format("{}:{}", type.ok() ? std::string(*type) : std::string(),
                     id ? value_short_text(*id, false, 0) : std::string());
}

// Writes one type: a single edge scan gathers endpoint pairs, property tallies and samples
// together, then the sections follow in a fixed order.
void write_type_element(std::string& out, const DirGraph& g, const introspection::ConnectionTypeOverview& row,
                        std::uint64_t max_pairs, Truncation truncation) {
  // The type name is the element name; a name that cannot be one is written
  // as the name attribute of a connection_type element instead.
  const bool named_element = introspection::is_xml_name(row.name);
  const std::string element = named_element ? row.name : std::string("connection_type");
  out += named_element ? fmt::format("  <{} count=\"{}\">\n", element, row.count)
                       : fmt::format("  <{} name=\"{}\" count=\"{}\">\n", element, xml_escape(row.name), row.count);
  const InternedKey key = name_key(row.name);
  std::map<std::pair<std::string, std::string>, std::uint64_t> pairs;
  // With cached connectivity the pair counts come from the cache and the scan leaves them alone;
  // counting in both places would double them.
  const std::optional<std::vector<ConnectivityTriple>> cached = cached_type_connectivity(g);
  const bool counting = !cached;
  if (cached)
    for (const ConnectivityTriple& t : *cached)
      if (t.conn == row.name) pairs[{t.src, t.tgt}] = t.count;
  auto meta = g.connection_type_metadata->find(row.name);
  // Tallying is skipped only when the metadata knows the type and lists no properties for it; a
  // type without metadata is still examined.
  const bool tallying = meta == g.connection_type_metadata->end() || !meta->second.property_types.empty();
  std::map<InternedKey, Tally> tallies;
  std::vector<SampleEdge> samples;
  const storage::GraphBackend& b = g.backend;
  bool stop = false;
  storage::for_each_backend_edge(
      b, [&](storage::EdgeIndex, storage::NodeIndex s, storage::NodeIndex t, const storage::EdgeRecord& rec) {
        // The callback returns nothing, so it ends its work through stop: once set, the remaining
        // calls return at once.
        if (stop || rec.connection_type != key) return;
        if (counting) {
          auto st = storage::backend_node_type(b, s);
          auto tt = storage::backend_node_type(b, t);
          if (st && tt) {
            auto sn = resolve_key(*g.interner, *st);
            auto tn = resolve_key(*g.interner, *tt);
            if (sn.ok() && tn.ok()) ++pairs[{std::string(*sn), std::string(*tn)}];
          }
        }
        if (tallying) {
          for (const auto& [k, v] : rec.properties) {
            if (skipped_value(v)) continue;
            Tally& tally = tallies[k];
            ++tally.non_null;
            const std::string word(introspection::value_type_word(v.tag()));
            if (!tally.word) {
              tally.word = word;
            } else if (*tally.word != word) {
              tally.word = "mixed";
            }
            if (tally.distinct.size() < kDistinctHeld) tally.distinct.insert(v);
          }
        }
        if (samples.size() < kSampleEdges)
          samples.push_back({s, t, std::vector<storage::KeyValue>(rec.properties.begin(), rec.properties.end())});
        // Pair counts and tallies need every edge of the type, so stopping early is possible only
        // when neither is wanted and both samples are in hand.
        stop = !counting && !tallying && samples.size() >= kSampleEdges;
      });

  std::vector<std::tuple<std::string, std::string, std::uint64_t>> ordered;
  for (const auto& [p, count] : pairs) ordered.emplace_back(p.first, p.second, count);
  // pairs is already ordered by source and target name, and a stable sort keeps that order among
  // equal counts.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return std::get<2>(a) > std::get<2>(b); });
  const std::size_t total = ordered.size();
  if (total <= max_pairs) {
    out += "    <endpoints>\n";
  } else {
    out += fmt::format("    <endpoints total=\"{}\" shown=\"{}\">\n", total, max_pairs);
  }
  std::uint64_t left_edges = 0;
  for (std::size_t i = 0; i < total; ++i) {
    const auto& [src, tgt, count] = ordered[i];
    // With counts 10, 7, 4, 2, 1 and max_pairs 3, three pairs are printed and the rest are summed
    // up as pairs="2" edges="3".
    if (i < max_pairs) {
      out += fmt::format("      <pair from=\"{}\" to=\"{}\" count=\"{}\"/>\n", xml_escape(src), xml_escape(tgt), count);
    } else {
      left_edges += count;
    }
  }
  if (total > max_pairs) out += fmt::format("      <more pairs=\"{}\" edges=\"{}\"/>\n", total - max_pairs, left_edges);
  out += "    </endpoints>\n";

  std::vector<std::pair<std::string, const Tally*>> named;
  for (const auto& [k, tally] : tallies) {
    auto name = resolve_key(*g.interner, k);
    if (name.ok() && tally.non_null > 0) named.emplace_back(std::string(*name), &tally);
  }
  // The tallies are ordered by interned key, so alphabetical output needs this sort on the
  // resolved names.
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!named.empty()) {
    out += "    <properties>\n";
    for (const auto& [name, tally] : named) {
      std::string values;
      // A full set may have turned values away, so it cannot be listed as complete and one held
      // value stands as the sample. Exactly 16 distinct values take this path too.
      if (tally->distinct.size() >= kDistinctHeld) {
        values = fmt::format(" sample=\"{}\"",
                             xml_escape(value_short_text(*tally->distinct.begin(), truncation.on, truncation.length)));
      } else if (!tally->distinct.empty()) {
        ValueList sorted(tally->distinct.begin(), tally->distinct.end());
        std::sort(sorted.begin(), sorted.end(),
                  [](const Value& a, const Value& b) { return compare_values(a, b) == std::weak_ordering::less; });
        std::vector<std::string> texts;
        std::set<std::string> seen;
        for (const Value& v : sorted) {
          std::string text = value_short_text(v, truncation.on, truncation.length);
          // Different values can share one text after truncation. The text is listed once, so vals
          // may hold fewer entries than unique says.
          if (seen.insert(text).second) texts.push_back(std::move(text));
        }
        values = fmt::format(" vals=\"{}\"", xml_escape(fmt::format("{}", fmt::join(texts, "|"))));
      }
      std::string constraints;
      if (mutation::has_relationship_not_null(g.constraint_registries, row.name, name))
        constraints += " constraint=\"not_null\"";
      if (auto declared =
              mutation::declared_type_of(g.constraint_registries.rel_ddl_property_type_constraints, row.name, name))
        constraints += fmt::format(" declared_type=\"{}\"", declared_type_word(*declared));
      out += fmt::format("      <prop name=\"{}\" type=\"{}\" non_null=\"{}\" unique=\"{}\"{}{}/>\n", xml_escape(name),
                         xml_escape(tally->word.value_or("")), tally->non_null, tally->distinct.size(), values,
                         constraints);
    }
    out += "    </properties>\n";
  }

  for (const ConnectionEmbeddingStore& s : connection_embedding_stores(g, row.name))
    out += fmt::format("    <embeddings text_col=\"{}\" dim=\"{}\" count=\"{}\"{}/>\n", xml_escape(s.text_column),
                       s.dimension, s.vectors, s.indexed ? " index=\"hnsw\"" : "");
  write_text_index_elements(out, "    ", *g.relationship_text_indexes, row.name);

  out += "    <samples>\n";
  for (const SampleEdge& e : samples) {
    std::vector<std::pair<std::string, std::string>> props;
    for (const auto& [k, v] : e.properties) {
      if (skipped_value(v)) continue;
      auto name = resolve_key(*g.interner, k);
      // These three names are left out before the cut to four, so they take no place from other
      // properties.
      if (!name.ok() || *name == "git_sha" || *name == "updated_at" || *name == "modified_by") continue;
      props.emplace_back(std::string(*name), value_short_text(v, truncation.on, truncation.length));
    }
    // Sorting precedes the cut, so an edge with properties a to f shows a, b, c and d whatever
    // their stored order.
    std::sort(props.begin(), props.end());
    if (props.size() > kPropertiesPerEdge) props.resize(kPropertiesPerEdge);
    std::string attrs;
    // Escaping cannot turn an unsuitable name into an attribute name, so such a property is
    // dropped here.
    for (const auto& [name, text] : props)
      if (introspection::is_xml_name(name)) attrs += fmt::format(" {}=\"{}\"", name, xml_escape(text));
    out += fmt::format("      <edge from=\"{}\" to=\"{}\"{}/>\n", xml_escape(endpoint_text(g, e.source)),
                       xml_escape(endpoint_text(g, e.target)), attrs);
  }
  out += "    </samples>\n";
  out += fmt::format("  </{}>\n", element);
}

}  // namespace

// All names are checked before anything is written, so one unknown name fails the whole request
// with the sorted list of known types. An empty names list gives an empty connections element. A
// repeated name is written again, at the cost of another edge scan.
MessageOr<std::string> write_connection_type_detail(const DirGraph& g, const std::vector<std::string>& names,
                                                    std::uint64_t max_pairs, Truncation truncation) {
  const std::vector<introspection::ConnectionTypeOverview> rows = introspection::connection_type_overview(g);
  for (const std::string& name : names) {
    if (std::none_of(rows.begin(), rows.end(), [&](const auto& r) { return r.name == name; })) {
      std::vector<std::string> known;
      for (const auto& r : rows) known.push_back(r.name);
      std::sort(known.begin(), known.end());
      return fail_text(fmt::format("Connection type '{}' not found. Available: {}", name, fmt::join(known, ", ")));
    }
  }
  std::string out = "<connections>\n";
  for (const std::string& name : names) {
    // The check above guarantees a match, so the iterator can be dereferenced.
    auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.name == name; });
    write_type_element(out, g, *row, max_pairs, truncation);
  }
  out += "</connections>\n";
  return out;
}

}  // namespace tessel::describe
