/*
 * Loads an RDF file into an empty graph in two phases. While the parser hands over statements,
 * ingest_triple gathers them in a LoaderState, where subjects and node objects get consecutive
 * numbers by first appearance and edges refer to those numbers. assemble_rdf_graph then consumes
 * that state: nodes first, since edges need their graph indexes, then labels, edges, connection
 * metadata and what the manifest declares. The split is needed because a type, a manifest or a
 * reification may come anywhere in the file and still change how an earlier statement is stored.
 */
#include "graph/io/rdf/rdf_load.h"

#include <fcntl.h>

#include <charconv>
#include <deque>
#include <map>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "datatypes/prop_map.h"
#include "datatypes/value_text.h"
#include "graph/dir_graph/declaration_log.h"
#include "graph/dir_graph/labels.h"
#include "graph/dir_graph/node_write.h"
#include "graph/io/export/export_file.h"
#include "graph/io/export/manifest.h"
#include "graph/io/export/manifest_apply.h"
#include "graph/io/rdf/iri_names.h"
#include "graph/io/rdf/literal_fold.h"
#include "graph/io/rdf/rdf_parser.h"
#include "graph/storage/backend/backend_iter.h"
#include "platform/file_system.h"

namespace tessel::rdf {

namespace {

using exports::ExportManifest;
using exports::PropertyKind;

// What is known so far about one term number. The entry exists from the moment the term is first
// interned, so it may stay empty for a term that is seen just as an object.
struct PendingNode {
  std::vector<std::string> types;  // first-seen order; the first is the primary type
  std::optional<std::string> title;
  // Read back only for titles of kind Mixed; the other kinds bring their own datatype in
  // manifest_title.
  std::string title_datatype;
  std::map<std::string, Value> properties;
  // Property name, then language tag, then value. Filled only when the language_maps option is on,
  // and merged into the properties by fold_language_maps.
  std::map<std::string, std::map<std::string, Value>> language_maps;
};

// A statement whose object is a node. Subject and object are term numbers, not graph indexes;
// node_of translates them once the nodes are written.
struct PendingEdge {
  std::uint32_t subject = 0;
  std::uint32_t object = 0;
  std::string name;
};

// A reifier together with the statement it stands for, which need not be asserted anywhere in the
// file.
struct PendingReification {
  std::uint32_t reifier = 0;
  std::uint32_t subject = 0;
  std::uint32_t object = 0;
  std::string name;
};

// Everything gathered while reading. keys and nodes are parallel: keys[i] is the text of term i,
// nodes[i] its content, and index maps the text back to i.
struct LoaderState {
  std::vector<std::string> keys;
  absl::flat_hash_map<std::string, std::uint32_t> index;
  std::vector<PendingNode> nodes;
  PrefixTable prefixes = well_known_prefixes();
  bool keep_full_iris = false;
  std::vector<PendingEdge> edges;
  std::vector<PendingReification> reifications;
  std::optional<ExportManifest> manifest;
  std::uint64_t unparsed_temporal = 0;
};

// The "_:" prefix keeps a blank node labelled b0 apart from an IRI with the text b0, as both share
// one index.
std::string term_key(const Term& t) { return t.kind == TermKind::Blank ? "_:" + t.value : t.value; }

// Returns the number of a key and hands out the next one if the key is new. Growing the node table
// may move it, so no reference into state.nodes may be held across a call.
std::uint32_t intern_term_key(LoaderState& state, std::string key) {
  auto [it, fresh] = state.index.try_emplace(key, static_cast<std::uint32_t>(state.keys.size()));
  if (fresh) {
    state.keys.push_back(std::move(key));
    if (state.nodes.size() < state.keys.size()) state.nodes.resize(state.keys.size());
  }
  return it->second;
}

// Keeps a single value bare and turns it into a list at the second one: adding 1, 2 and 3 leaves
// 1, then [1, 2], then [1, 2, 3]. Equal values are kept as often as they are added.
void add_property_value(std::map<std::string, Value>& table, const std::string& key, Value value) {
  auto it = table.find(key);
  if (it == table.end()) {
    table.emplace(key, std::move(value));
  } else if (ValueList* list = it->second.as_list()) {
    list->push_back(std::move(value));
  } else {
    it->second = Value(ValueList{std::move(it->second), std::move(value)});
  }
}

MessageOr<void> ingest_triple(const Term& subject, const Term& predicate, const Term& object,
                              const RdfLoadOptions& options, LoaderState& state) {
  const std::string& p = predicate.value;
  // Handled before the subject is interned, so that the statement carrying the manifest does not
  // by itself create a node. Other predicates of this namespace are dropped.
  if (p.starts_with(kKgNs)) {
    if (p.substr(kKgNs.size()) != "manifest") return {};
    if (object.kind != TermKind::Literal) return fail_text("kg:manifest must be a literal");
    if (state.manifest) return fail_text("the document carries more than one kg:manifest");
    auto manifest = exports::read_export_manifest(object.value);
    if (!manifest.ok()) return std::move(manifest).failure();
    state.manifest = std::move(manifest).value();
    return {};
  }
  // From here on the subject has a number even if the statement is ignored further down, so it can
  // become a node without any properties.
  const std::uint32_t s = intern_term_key(state, term_key(subject));
  if (p == kRdfReifies) {
    if (object.kind == TermKind::Triple && object.triple->object.is_node()) {
      const std::uint32_t a = intern_term_key(state, term_key(object.triple->subject));
      const std::uint32_t b = intern_term_key(state, term_key(object.triple->object));
      // The name goes through the same compaction as that of a plain edge, because the two are
      // later matched by equal subject, object and name.
      state.reifications.push_back(
          {s, a, b, compact_iri(object.triple->predicate.value, state.prefixes, state.keep_full_iris)});
    }
    return {};
  }
  if (p == kRdfType) {
    if (!object.is_node()) return {};
    std::string name = compact_iri(term_key(object), state.prefixes, state.keep_full_iris);
    auto& types = state.nodes[s].types;
    // Repeated types are dropped and the order is kept, since the first entry decides the node's
    // type.
    if (std::find(types.begin(), types.end(), name) == types.end()) types.push_back(std::move(name));
    return {};
  }
  if (object.is_node()) {
    const std::uint32_t o = intern_term_key(state, term_key(object));
    state.edges.push_back({s, o, compact_iri(p, state.prefixes, state.keep_full_iris)});
    return {};
  }
  if (object.kind != TermKind::Literal) return {};
  const bool tagged = !object.language.empty();
  // The language filter applies to tagged literals alone; an untagged literal passes whatever
  // languages are chosen. It runs before the title is picked, so a filtered-out label cannot
  // become the title.
  if (tagged && options.languages && !options.languages->contains(object.language)) return {};
  // This reference stays valid because nothing below interns another term.
  PendingNode& node = state.nodes[s];
  if (std::find(options.label_predicates.begin(), options.label_predicates.end(), p) !=
      options.label_predicates.end()) {
    // The first label that gets here wins. Later ones are dropped, except that tagged labels also
    // go into the language maps when that option is on.
    if (!node.title) {
      node.title = object.value;
      node.title_datatype = object.datatype;
    }
    if (!(options.language_maps && tagged)) return {};
  }
  const std::string key = compact_iri(p, state.prefixes, state.keep_full_iris);
  if (options.language_maps && tagged) {
    auto& by_tag = node.language_maps[key];
    // Two values with the same tag under one property become a list under that tag.
    add_property_value(by_tag, object.language, Value(object.value));
    return {};
  }
  Value folded = fold_literal(object.value, object.datatype);
  // A date that folds to plain text is still stored. It is counted here for the one warning that
  // assemble_rdf_graph adds at the end.
  if ((object.datatype == std::string(kXsdNs) + "dateTime" || object.datatype == std::string(kXsdNs) + "date") &&
      folded.tag() == ValueTag::String)
    state.unparsed_temporal += 1;
  add_property_value(node.properties, key, std::move(folded));
  return {};
}

// Moves the properties out of the node and adds one map value per tagged property. If the same
// property also has untagged values, the map joins them in a list: "x" and {en: "y"} give ["x",
// {en: "y"}].
std::map<std::string, Value> fold_language_maps(PendingNode& node) {
  std::map<std::string, Value> props = std::move(node.properties);
  for (auto& [key, by_tag] : node.language_maps) {
    PropEntries entries;
    for (auto& [tag, v] : by_tag) entries.emplace_back(tag, std::move(v));
    add_property_value(props, key, Value(prop_map_from_entries(std::move(entries))));
  }
  return props;
}

// The id a manifest-typed node's IRI carries: ".../node/<Type>/<id>[;n]".
struct ManifestId {
  Value id;
  bool suffixed = false;
};

// Takes type and id from the last two path segments. For the key "x/node/Person/42;1" with type
// Person and kind Int64 the result is id 42 with suffixed set. A key of another shape, another
// type name or an id that does not parse gives nullopt, and the caller falls back to a counted id.
std::optional<ManifestId> manifest_id(std::string_view key, const std::string& type, PropertyKind kind) {
  const auto last = key.rfind('/');
  // A slash at position 0 leaves no room for a type segment, and last - 1 below would wrap around.
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const auto prev = key.rfind('/', last - 1);
  if (prev == std::string_view::npos) return std::nullopt;
  if (!key.substr(0, prev).ends_with("node")) return std::nullopt;
  auto decoded_type = percent_decode(key.substr(prev + 1, last - prev - 1));
  if (!decoded_type || *decoded_type != type) return std::nullopt;
  std::string_view segment = key.substr(last + 1);
  ManifestId out;
  // The suffix is cut before percent-decoding, so an encoded semicolon inside an id is not taken
  // for the separator.
  if (auto semi = segment.find(';'); semi != std::string_view::npos) {
    segment = segment.substr(0, semi);
    out.suffixed = true;
  }
  auto text = percent_decode(segment);
  if (!text) return std::nullopt;
  // Accepts a number only if it fills the whole text, so "12x" is refused. from_chars does not
  // take a leading plus, which is why it is removed here where allowed.
  auto integer = [](std::string_view t, bool allow_plus) -> std::optional<std::int64_t> {
    if (allow_plus && t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
  };
  switch (kind) {
    case PropertyKind::UniqueId: {
      auto v = integer(*text, true);
      // The range check alone would let "-0" through as 0, hence the separate test for the minus
      // sign.
      if (!v || *v < 0 || *v > UINT32_MAX || text->starts_with('-')) return std::nullopt;
      out.id = Value(UniqueId{static_cast<std::uint32_t>(*v)});
      return out;
    }
    case PropertyKind::Int64: {
      auto v = integer(*text, false);
      if (!v) return std::nullopt;
      out.id = Value(*v);
      return out;
    }
    case PropertyKind::String: out.id = Value(*text); return out;
    case PropertyKind::Mixed:
      // Mixed ids carry their type in a prefix: "i-5" is the integer 5, "s-5" the text "5" and
      // "i--5" the integer -5. Without a prefix the id is ambiguous and refused.
      if (text->starts_with("i-")) {
        auto v = integer(std::string_view(*text).substr(2), false);
        if (!v) return std::nullopt;
        out.id = Value(*v);
        return out;
      }
      if (text->starts_with("s-")) {
        out.id = Value(text->substr(2));
        return out;
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Rebuilds the title from its text using the kind in the manifest, not the literal's own datatype;
// only Mixed falls back on the latter. A node without a label gets a null title rather than its
// IRI.
Value manifest_title(const PendingNode& node, PropertyKind kind) {
  if (!node.title) return Value::null();
  const std::string xsd(kXsdNs);
  switch (kind) {
    case PropertyKind::UniqueId:
    case PropertyKind::Int64: return fold_literal(*node.title, xsd + "integer");
    case PropertyKind::Float64: return fold_literal(*node.title, xsd + "double");
    case PropertyKind::Boolean: return fold_literal(*node.title, xsd + "boolean");
    case PropertyKind::DateTime: return fold_literal(*node.title, xsd + "date");
    case PropertyKind::Timestamp: return fold_literal(*node.title, xsd + "dateTime");
    case PropertyKind::Mixed: return fold_literal(*node.title, node.title_datatype);
    default: return Value(*node.title);
  }
}

// Turns an error object into the text form that the functions here return.
MessageOr<void> check(const Result<void>& r) {
  if (!r.ok()) return fail_text(r.error().to_string());
  return {};
}

// Works with PairEq only as long as values that value_equals treats as equal also have the same
// value_hash.
struct PairHash {
  std::size_t operator()(const std::pair<std::string, Value>& p) const {
    return std::hash<std::string>()(p.first) ^ (value_hash(p.second) * 31);
  }
};
struct PairEq {
  bool operator()(const std::pair<std::string, Value>& a, const std::pair<std::string, Value>& b) const {
    return a.first == b.first && value_equals(a.second, b.second);
  }
};

// An edge with its final properties, still by term number. Asserted statements and leftover
// reifications both end up in this form.
struct EdgeEntry {
  std::string name;
  std::map<std::string, Value> properties;
  std::uint32_t subject = 0;
  std::uint32_t object = 0;
};

MessageOr<RdfLoadSummary> assemble_rdf_graph(DirGraph& g, LoaderState& state, const std::string& default_type) {
  RdfLoadSummary summary;
  absl::flat_hash_set<std::uint32_t> reifiers;
  for (const auto& r : state.reifications) reifiers.insert(r.reifier);
  absl::flat_hash_map<std::uint32_t, std::map<std::string, Value>> reifier_props;
  // Graph index by term number. It stays empty for reifiers, which are not written as nodes.
  std::vector<std::optional<std::uint32_t>> node_of(state.keys.size());
  absl::flat_hash_set<std::pair<std::string, Value>, PairHash, PairEq> assigned_ids;
  std::map<std::string, std::vector<std::uint32_t>> labelled;  // label -> nodes
  std::uint32_t counter = 0;
  const bool has_manifest = state.manifest.has_value();

  for (std::uint32_t i = 0; i < state.keys.size(); ++i) {
    // Moves the pending node out, so state.nodes holds nothing usable after this loop.
    PendingNode node = std::move(state.nodes[i]);
    // A reifier's literal properties are set aside for the connections it reifies; its types and
    // title go no further. Its term number must be skipped by every later use of node_of.
    if (reifiers.contains(i)) {
      reifier_props[i] = fold_language_maps(node);
      continue;
    }
    const std::string type = node.types.empty() ? default_type : node.types.front();
    const exports::NodeTypeManifest* m = nullptr;
    if (has_manifest) {
      if (auto it = state.manifest->node_types.find(type); it != state.manifest->node_types.end()) m = &it->second;
    }
    // The counter is used instead of i because i also runs over reifiers. If term 1 of the terms
    // 0, 1 and 2 is a reifier, the nodes get ids 0 and 1.
    Value id(UniqueId{counter});
    Value title;
    bool suffixed = false;
    if (m != nullptr) {
      if (auto parsed = manifest_id(state.keys[i], type, m->id_kind)) {
        id = std::move(parsed->id);
        suffixed = parsed->suffixed;
        // A key with a suffix may repeat an id, so it is neither checked nor recorded. Two keys
        // without a suffix that give the same type and id stop the load.
        if (!suffixed && !assigned_ids.emplace(type, id).second)
          return fail_text(fmt::format("kg:manifest import: two {} nodes resolve to id {} ({})", type,
                                       value_to_text(id), state.keys[i]));
      }
      title = manifest_title(node, m->title_kind);
    } else {
      title = Value(node.title ? *node.title : state.keys[i]);
    }
    std::map<std::string, Value> props = fold_language_maps(node);
    NodeProperties properties(props.begin(), props.end());
    // Replaces a property that the document itself calls uri. With a manifest no uri is stored,
    // not even for types the manifest does not list.
    if (!has_manifest) properties.insert_or_assign("uri", Value(state.keys[i]));
    // The node's type holds the first name alone, so with two or more types the full list, the
    // first included, is kept as a property.
    if (node.types.size() >= 2) {
      ValueList names;
      for (const auto& t : node.types) names.emplace_back(t);
      properties.insert_or_assign("rdf_types", Value(std::move(names)));
    }
    auto written = write_node_row(g, std::move(id), std::move(title), type, std::move(properties));
    if (!written.ok()) return fail_text(written.error().to_string());
    node_of[i] = *written;
    if (m != nullptr)
      for (const auto& label : m->labels)
        if (label != type) labelled[label].push_back(*written);
    counter += 1;
  }
  // Labels wait until all nodes are written, so that one call per label covers all its nodes.
  for (auto& [label, members] : labelled) {
    auto key = intern_name(g.interner, label);
    if (!key.ok()) return fail_text(key.error().to_string());
    (void)set_node_labels(g, members, *key);
  }

  // Connections: each asserted statement takes the first unused reifier of
  // the same statement; reifications left over are connections of their own.
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::string>, std::deque<std::uint32_t>> queues;
  for (const auto& r : state.reifications) queues[{r.subject, r.object, r.name}].push_back(r.reifier);
  std::vector<EdgeEntry> edge_list;
  // Repeated statements are not merged. If a statement is asserted twice and has reifiers r1, r2
  // and r3, the two edges take the properties of r1 and r2, and r3 is left for the loop below.
  for (auto& e : state.edges) {
    std::map<std::string, Value> props;
    auto q = queues.find({e.subject, e.object, e.name});
    if (q != queues.end() && !q->second.empty()) {
      const std::uint32_t reifier = q->second.front();
      q->second.pop_front();
      // Copied, not moved, because one reifier may reify several statements and its properties are
      // needed for each.
      if (auto it = reifier_props.find(reifier); it != reifier_props.end()) props = it->second;
    }
    edge_list.push_back({e.name, std::move(props), e.subject, e.object});
  }
  for (const auto& r : state.reifications) {
    auto& q = queues[{r.subject, r.object, r.name}];
    auto it = std::find(q.begin(), q.end(), r.reifier);
    // A reifier no longer in its queue was used by an asserted statement above, so adding it here
    // would duplicate that edge.
    if (it == q.end()) continue;
    q.erase(it);
    std::map<std::string, Value> props;
    if (auto p = reifier_props.find(r.reifier); p != reifier_props.end()) props = p->second;
    edge_list.push_back({r.name, std::move(props), r.subject, r.object});
  }
  struct TypeEndpoints {
    std::set<std::pair<std::string, std::string>> pairs;
    PropertyTypeMap property_types;
  };
  std::map<std::string, TypeEndpoints> endpoints;
  for (auto& e : edge_list) {
    // Drops an edge with a reifier at either end, as there is no graph node to attach it to.
    if (!node_of[e.subject] || !node_of[e.object]) continue;
    const NodeIndex s = *node_of[e.subject];
    const NodeIndex t = *node_of[e.object];
    auto type_key = intern_name(g.interner, e.name);
    if (!type_key.ok()) return fail_text(type_key.error().to_string());
    std::vector<storage::KeyValue> props;
    TypeEndpoints& ep = endpoints[e.name];
    for (auto& [name, value] : e.properties) {
      auto key = intern_name(g.interner, name);
      if (!key.ok()) return fail_text(key.error().to_string());
      // Must run before the value is moved on the next line. The first edge of this name that has
      // the property decides the recorded type; later edges do not change it.
      ep.property_types.try_emplace(name, std::string(builtin_value_type_name(value)));
      props.emplace_back(*key, std::move(value));
    }
    auto added = add_graph_edge(g, s, t, storage::EdgeRecord{std::move(props), *type_key});
    if (!added.ok()) return fail_text(added.error().to_string());
    const std::string* src = g.interner->find(*storage::backend_node_type(g.backend, s));
    const std::string* tgt = g.interner->find(*storage::backend_node_type(g.backend, t));
    ep.pairs.emplace(src ? *src : std::string(), tgt ? *tgt : std::string());
    summary.connections_created += 1;
  }
  // Written after the last edge, when the property types of a connection name are complete. Every
  // pair of source and target types gets the same set of property types.
  for (const auto& [name, ep] : endpoints)
    for (const auto& [src, tgt] : ep.pairs)
      if (auto r = check(upsert_connection_type_metadata(g, name, src, tgt, ep.property_types)); !r.ok())
        return std::move(r).failure();
  g.connection_type_keys.clear();
  invalidate_edge_caches(g);

  if (has_manifest) {
    for (const auto& [type, m] : state.manifest->node_types) {
      // A type that the manifest lists but no loaded node has is left out, so no parent is set for
      // it. This can happen when max_triples stops the reading early.
      if (!g.type_index.has_node_type(type)) continue;
      if (m.parent) set_parent_type(g, type, *m.parent);
      if (m.partial_labels.empty()) continue;
      std::string list;
      // The labels A and B come out as "A", "B", each in quotes and with a comma between them.
      for (const auto& l : m.partial_labels) list += (list.empty() ? "\"" : ", \"") + l + "\"";
      summary.warnings.push_back(
          fmt::format("{}: labels [{}] were carried by only some nodes and are not restored", type, list));
    }
    auto findings = exports::check_manifest_temporal(*state.manifest, g);
    if (!findings.ok()) return std::move(findings).failure();
    for (const auto& f : *findings) summary.warnings.push_back(f.message);
  }
  if (state.unparsed_temporal > 0)
    summary.warnings.push_back(
        fmt::format("{} xsd:date / xsd:dateTime literals are not valid dates in years 1..9999 and were kept as text",
                    state.unparsed_temporal));
  summary.nodes_created = counter;
  return summary;
}

}  // namespace

MessageOr<RdfLoadSummary> load_rdf_file(DirGraph& g, const std::string& path, const RdfLoadOptions& options) {
  const auto kind = g.backend.innermost().kind();
  // Tested first so that a mapped graph gets this message and not the general one about a fresh
  // graph below.
  if (kind == storage::BackendKind::Mapped)
    return fail_text(
        "load_rdf currently supports the in-memory (Default) backend only; mapped/disk graphs are not yet supported");
  // The load numbers nodes from 0 and writes its own types and metadata, so it starts only on a
  // graph that holds none.
  if (g.backend.kind() != storage::BackendKind::Memory || storage::backend_node_count(g.backend) != 0 ||
      storage::backend_edge_count(g.backend) != 0 || g.type_index.type_count() != 0 || !g.validity.empty())
    return fail_text(
        "load_rdf requires a fresh empty in-memory graph without schema, indexes, constraints, identity aliases or "
        "mutation capture; load into DirGraph::new() instead");

  std::string extension;
  // The directory part is removed before the dot is looked for. Thus "data.v2/dump.TTL" gives ttl,
  // while "data.v2/dump" gives an empty extension and is refused.
  const auto slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (auto dot = name.rfind('.'); dot != std::string::npos) extension = name.substr(dot + 1);
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  RdfSyntax syntax;
  std::string_view label;
  if (extension == "ttl") {
    syntax = RdfSyntax::Turtle, label = "Turtle";
  } else if (extension == "nt") {
    syntax = RdfSyntax::NTriples, label = "N-Triples";
  } else if (extension == "nq") {
    syntax = RdfSyntax::NQuads, label = "N-Quads";
  } else if (extension == "trig") {
    syntax = RdfSyntax::TriG, label = "TriG";
  } else {
    return fail_text(fmt::format("Unsupported RDF extension '{}': expected ttl, nt, nq, or trig", extension));
  }

  auto& fs = platform::file_system();
  auto opened = platform::File::open(path, O_RDONLY | O_CLOEXEC);
  if (!opened.ok()) return fail_text(fmt::format("Cannot open {}: {}", path, exports::io_failure_text(opened.error())));
  platform::File file = std::move(opened).value();
  // On POSIX systems opening a directory for reading succeeds and only the read fails, so it is
  // caught here with a clear message.
  if (auto st = fs.fstat(file.fd()); st.ok() && st->is_directory)
    return fail_text(fmt::format("Cannot open {}: Is a directory", path));
  // The callback uses file by reference; file is declared before the parser and therefore outlives
  // it.
  RdfParser parser(syntax, path, [&](char* data, std::size_t size) -> MessageOr<std::size_t> {
    auto got = fs.read(file.fd(), data, size);
    if (!got.ok()) return fail_text(exports::io_failure_text(got.error()));
    return *got;
  });

  LoaderState state;
  state.keep_full_iris = options.keep_full_iris;
  std::uint64_t count = 0;
  std::size_t prefixes_seen = 0;
  for (;;) {
    Statement st;
    auto got = parser.next(st);
    if (!got.ok()) return fail_text(fmt::format("{} parse error: {}", label, got.message()));
    if (!*got) break;
    const auto& declared = parser.prefixes();
    // New prefixes are registered before the statement is ingested, as its IRIs are compacted with
    // them. prefixes_seen remembers how far the list has been taken over.
    for (; prefixes_seen < declared.size(); ++prefixes_seen)
      register_document_prefix(state.prefixes, declared[prefixes_seen].first, declared[prefixes_seen].second);
    if (auto r = ingest_triple(st.subject, st.predicate, st.object, options, state); !r.ok())
      return std::move(r).failure();
    count += 1;
    // The limit is tested after a statement has been ingested, so a limit of 0 acts like 1.
    // Ignored statements count as well.
    if (options.max_triples && count >= std::max<std::uint64_t>(*options.max_triples, 1)) break;
  }
  auto summary = assemble_rdf_graph(g, state, options.default_type);
  if (!summary.ok()) return summary;
  summary->triples_read = count;
  return summary;
}

}  // namespace tessel::rdf
