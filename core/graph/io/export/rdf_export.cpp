/*
 * Writes a graph, or the nodes of a selection, as RDF in N-Quads or TriG. export_rdf checks its
 * arguments, computes the manifest and settles which nodes need a suffixed IRI before it writes
 * anything, since an edge may name a node that comes much later. The manifest goes out first as a
 * JSON literal, then each node with its type, label, properties and edges. An edge with properties
 * also gets a blank node that reifies it and carries them. The manifest decides which types,
 * properties and relationships are written.
 */
#include "graph/io/export/rdf_export.h"

#include <array>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "datatypes/value_text.h"
#include "graph/dir_graph/type_id_index_entries.h"
#include "graph/io/export/export_file.h"
#include "graph/io/export/export_read_pin.h"
#include "graph/io/rdf/iri_names.h"
#include "graph/io/rdf/rdf_writer.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/node_view/node_access.h"

namespace tessel::exports {

namespace {

using rdf::Term;

// Matched as prefixes of the base, so a base that merely extends one of these is refused as well.
constexpr std::array<std::string_view, 9> kWellKnown = {"http://www.w3.org/1999/02/22-rdf-syntax-ns#",
                                                        "http://www.w3.org/2000/01/rdf-schema#",
                                                        "http://www.w3.org/2002/07/owl#",
                                                        "http://www.w3.org/2001/XMLSchema#",
                                                        "http://xmlns.com/foaf/0.1/",
                                                        "http://schema.org/",
                                                        "http://www.w3.org/2004/02/skos/core#",
                                                        "http://purl.org/dc/terms/",
                                                        "http://purl.org/dc/elements/1.1/"};

// Why a base is not an absolute IRI, or none.
std::optional<std::string> absolute_iri_fault(std::string_view iri) {
  const auto colon = iri.find(':');
  if (colon == std::string_view::npos || colon == 0) return "No scheme found in an absolute IRI";
  // The scheme must start with a letter; digits, plus, minus and dot are allowed from the second
  // character on. So a1:x passes and 1a:x is refused at the 1.
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = iri[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return fmt::format("Invalid character '{}' in the scheme", c);
  }
  // The cast to unsigned matters: where char is signed, UTF-8 bytes from 0x80 up would be negative
  // and fall under the 0x20 test.
  for (char ch : iri) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '^' || c == '`' ||
        c == '\\')
      return fmt::format("Invalid IRI code point '{}'", ch);
  }
  return std::nullopt;
}

// Holds references only, so graph, options and writer must outlive it. reifiers runs on across all
// node types, which keeps the blank node labels e1, e2 and so on from repeating.
struct Exporter {
  const DirGraph& g;
  const RdfExportOptions& options;
  rdf::RdfStatementWriter& writer;
  std::uint64_t reifiers = 0;

  Term iri(std::string_view kind, std::string_view name) const {
    return Term::iri(options.base + std::string(kind) + rdf::percent_encode_iri(name));
  }

  // value_of looks a property up by name, which lets nodes and edge records share this code. Each
  // bound stands alone: a subject with only a from value gets validFrom and no validThrough. The
  // first failed write ends the call.
  MessageOr<void> validity(const Term& subject, const std::vector<const DeclarationEntry*>& declarations,
                           const auto& value_of) {
    for (const DeclarationEntry* d : declarations) {
      if (auto v = value_of(d->from))
        if (auto lit = rdf::write_rdf_literal(*v))
          if (auto r = writer.write(subject, Term::iri("http://schema.org/validFrom"), *lit); !r.ok()) return r;
      if (auto v = value_of(d->to))
        if (auto lit = rdf::write_rdf_literal(*v))
          if (auto r = writer.write(subject, Term::iri("http://schema.org/validThrough"), *lit); !r.ok()) return r;
    }
    return {};
  }
};

}  // namespace

// Folds ASCII case only, so N-Quads and NQUADS both give NQuads; an unknown word gives none.
std::optional<RdfFormat> parse_rdf_format(std::string_view word) {
  if (word.empty()) return std::nullopt;
  std::string lower(word);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "nq" || lower == "nquads" || lower == "n-quads") return RdfFormat::NQuads;
  if (lower == "trig") return RdfFormat::TriG;
  return std::nullopt;
}

MessageOr<RdfExportReport> export_rdf(const DirGraph& g, const std::string& path, const fluent::Selection* selection,
                                      const RdfExportOptions& options) {
  // The argument checks come before the output is created, so a refused base leaves no file
  // behind.
  if (path.empty()) return fail_text("export_rdf: path must not be empty");
  const std::string& base = options.base;
  if (auto fault = absolute_iri_fault(base))
    return fail_text(fmt::format("Invalid RDF export base '{}': {}", base, *fault));
  // Names are appended straight to the base: one ending in kg would give kgtype/ and kgnode/.
  if (!base.ends_with('/') && !base.ends_with('#'))
    return fail_text(fmt::format("RDF export base '{}' must end with '/' or '#'", base));
  for (auto ns : kWellKnown)
    if (base.starts_with(ns))
      return fail_text(fmt::format(
          "RDF export base '{}' lies inside the well-known namespace {}, where a re-import would rename types and "
          "properties; choose another base",
          base, ns));
  ExportReadPin reading = start_export_read_pin(g.backend);
  const std::optional<ExportScope> scope = selected_node_set(g, selection);
  const ExportManifest manifest = build_export_manifest(g, scope, graph_parent_types(g));

  // Ids held by more than one node of a type: the node the id index finds
  // for the id keeps the plain IRI and every other one gets ";<index>" after
  // the id, so a node is named alike in every export, whatever the scope. An
  // id the index does not answer for keeps the first node plain.
  absl::flat_hash_set<NodeIndex> suffixed;
  // With id 7 on nodes 4, 9 and 12 and an index that answers 9, nodes 4 and 12 are suffixed. Node
  // 4 still gets ;4 when the scope leaves 9 out.
  for (const auto& [type, t] : manifest.node_types) {
    absl::flat_hash_set<Value, ValueHash, ValueEq> seen;
    if (auto slice = g.type_index.nodes_of_type(type)) {
      for (NodeIndex n : *slice) {
        if ((scope && !scope->contains(n)) || !storage::resolve_node_view(g.backend, n)) continue;
        // A missing id counts as null, so several nodes of a type without ids are told apart by
        // suffix like any other shared id.
        Value id = storage::backend_node_id(g.backend, n).value_or(Value::null());
        if (std::optional<NodeIndex> owner = indexes::lookup_node_by_id(g, type, id)) {
          if (*owner != n) suffixed.insert(n);
        } else if (!seen.insert(std::move(id)).second) {
          suffixed.insert(n);
        }
      }
    }
  }
  // type must be a key of manifest.node_types, since at() throws otherwise. Where the ids of a
  // type are of mixed kinds, a prefix keeps equal texts apart: Int64 7 becomes i-7 and String 7
  // becomes s-7.
  auto node_iri = [&](NodeIndex n, const std::string& type) {
    const Value id = storage::backend_node_id(g.backend, n).value_or(Value::null());
    std::string prefix;
    if (manifest.node_types.at(type).id_kind == PropertyKind::Mixed)
      prefix = id.tag() == ValueTag::UniqueId || id.tag() == ValueTag::Int64 ? "i-"
               : id.tag() == ValueTag::String                                ? "s-"
                                                                             : "o-";
    std::string out =
        base + "node/" + rdf::percent_encode_iri(type) + "/" + rdf::percent_encode_iri(prefix + value_to_text(id));
    if (suffixed.contains(n)) out += ";" + std::to_string(n);
    return Term::iri(std::move(out));
  };

  auto file = ExportFile::create(path);
  if (!file.ok()) return fail_text(fmt::format("Failed to create {}: {}", path, file.message()));
  rdf::RdfStatementWriter writer(options.trig ? rdf::RdfOutput::TriG : rdf::RdfOutput::NQuads, std::move(file).value());
  Exporter ex{g, options, writer};
  RdfExportReport report;
  report.output_path = path;

  const Term meta = Term::iri(base + "meta");
  // The only write with a fourth term, which names the graph and so keeps the manifest apart from
  // the data.
  if (auto r = writer.write(meta, Term::iri(std::string(rdf::kKgNs) + "manifest"),
                            Term::literal(export_manifest_to_json(manifest), std::string(rdf::kKgNs) + "json"), meta);
      !r.ok())
    return std::move(r).failure();
  const Term rdf_type = Term::iri(std::string(rdf::kRdfType));
  const Term label = Term::iri("http://www.w3.org/2000/01/rdf-schema#label");
  const Term reifies = Term::iri(std::string(rdf::kRdfReifies));

  for (const auto& [type, t] : manifest.node_types) {
    // A declaration may name a label instead of a type: nodes of type B with label L take those
    // for B and those for L. partial_labels are not consulted.
    std::vector<const DeclarationEntry*> declarations;
    for (const auto& d : manifest.temporal)
      if (d.target == "node" &&
          (d.name == type || std::find(t.labels.begin(), t.labels.end(), d.name) != t.labels.end()))
        declarations.push_back(&d);
    const Term type_iri = ex.iri("type/", type);
    std::uint64_t written = 0;
    auto slice = g.type_index.nodes_of_type(type);
    if (slice) {
      for (NodeIndex n : *slice) {
        if (scope && !scope->contains(n)) continue;
        auto view = storage::resolve_node_view(g.backend, n);
        if (!view) continue;
        const Term node = node_iri(n, type);
        if (auto r = writer.write(node, rdf_type, type_iri); !r.ok()) return std::move(r).failure();
        // A title or property without a literal form is left out and the export goes on, whereas a
        // failed write ends it.
        if (auto lit = rdf::write_rdf_literal(storage::backend_node_title(g.backend, n).value_or(Value::null())))
          if (auto r = writer.write(node, label, *lit); !r.ok()) return std::move(r).failure();
        // Names come from the manifest's sorted map, so a node's property statements follow name
        // order.
        for (const auto& [name, kind] : t.properties) {
          auto v = storage::node_get_property(*view, name_key(name));
          if (!v) continue;
          if (auto lit = rdf::write_rdf_literal(*v))
            if (auto r = writer.write(node, ex.iri("prop/", name), *lit); !r.ok()) return std::move(r).failure();
        }
        if (options.schema_org) {
          auto value_of = [&](const std::string& name) { return storage::node_get_property(*view, name_key(name)); };
          if (auto r = ex.validity(node, declarations, value_of); !r.ok()) return std::move(r).failure();
        }
        // A row is counted once nothing it read is used any more: a renewal
        // frees the records its reads placed.
        advance_export_row(reading);
        // The row has just been advanced, so nothing from here on may go back to view.
        auto edges = storage::node_edges_iter(g.backend, n);
        while (auto e = edges.next()) {
          // The source has already passed this test, so under a scope an edge is written only when
          // both of its ends are in it.
          if (scope && !scope->contains(e->target)) continue;
          if (!storage::backend_node_type(g.backend, e->target)) continue;
          const std::string* rel_name = g.interner->find(e->record->connection_type);
          if (rel_name == nullptr) continue;
          // An edge is passed over, and not counted, when the manifest does not list its type or
          // does not list this source type for it.
          auto rt = manifest.relationship_types.find(*rel_name);
          if (rt == manifest.relationship_types.end()) continue;
          auto src = rt->second.sources.find(type);
          if (src == rt->second.sources.end()) continue;
          const std::string* target_type = g.interner->find(*storage::backend_node_type(g.backend, e->target));
          if (target_type == nullptr) continue;
          const Term predicate = ex.iri("rel/", *rel_name);
          const Term target = node_iri(e->target, *target_type);
          if (auto r = writer.write(node, predicate, target); !r.ok()) return std::move(r).failure();
          std::vector<std::pair<Term, Term>> props;
          // Points into the edge record instead of copying values, so it must not be used after
          // the row advances below.
          absl::flat_hash_map<std::string, const Value*> by_name;
          for (const auto& [k, v] : e->record->properties)
            if (const std::string* nm = g.interner->find(k)) by_name[*nm] = &v;
          for (const auto& [name, kind] : src->second.properties) {
            auto it = by_name.find(name);
            if (it == by_name.end()) continue;
            if (auto lit = rdf::write_rdf_literal(*it->second)) props.emplace_back(ex.iri("prop/", name), *lit);
          }
          // An edge without writable properties needs only its triple. Validity hangs on the
          // reifier too, so such an edge gets no validity statements either.
          if (!props.empty()) {
            const Term reifier = Term::blank("e" + std::to_string(++ex.reifiers));
            auto triple = std::make_shared<rdf::TripleTerm>(rdf::TripleTerm{node, predicate, target});
            if (auto r = writer.write(reifier, reifies, Term{rdf::TermKind::Triple, {}, {}, {}, {}, std::move(triple)});
                !r.ok())
              return std::move(r).failure();
            for (const auto& [p, lit] : props)
              if (auto r = writer.write(reifier, p, lit); !r.ok()) return std::move(r).failure();
            if (options.schema_org) {
              std::vector<const DeclarationEntry*> rel_declarations;
              // A declaration without a source type covers the relationship from any node type;
              // with one, only edges that start at that type.
              for (const auto& d : manifest.temporal)
                if (d.target == "relationship" && d.name == *rel_name && (!d.source_type || *d.source_type == type))
                  rel_declarations.push_back(&d);
              // Null and absent give the same answer, so a null bound writes nothing.
              auto value_of = [&](const std::string& name) -> std::optional<Value> {
                auto it = by_name.find(name);
                if (it == by_name.end() || it->second->is_null()) return std::nullopt;
                return *it->second;
              };
              if (auto r = ex.validity(reifier, rel_declarations, value_of); !r.ok()) return std::move(r).failure();
            }
          }
          // Counts edges, not statements. The entry appears with the first edge, so a relationship
          // type with none written is absent, whereas a node type is reported even with 0.
          report.connections[*rel_name] += 1;
          advance_export_row(reading);
        }
        written += 1;
      }
    }
    report.nodes[type] = written;
  }
  // A failure here fails the whole export even if each write succeeded, and the statement count is
  // read only afterwards.
  if (auto r = writer.finish(); !r.ok()) return std::move(r).failure();
  report.statements = writer.statements();
  return report;
}

}  // namespace tessel::exports
