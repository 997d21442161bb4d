/*
 * Writes a graph, or a selection of it, as GraphML or GEXF text. Each exporter gives
 * walk_export_graph one callback for nodes and one for edges, and both append to the string of a
 * shared XmlDocument. Text from the graph is escaped first; if it holds a character XML cannot
 * carry, the callback returns false and the exporter returns the stored message in place of the
 * unfinished document. The nodes have to come before the first edge, because GEXF closes its node
 * list when that edge arrives.
 */
#include "graph/io/export/xml_exports.h"

#include <fmt/format.h>

#include "datatypes/value_text.h"
#include "graph/io/export/d3_json.h"
#include "graph/storage/backend/backend_iter.h"
#include "graph/storage/node_view/node_access.h"

namespace tessel::exports {

namespace {

// The code point starting at text[i] and its length in bytes; a byte that
// starts no well-formed sequence reads as itself, one byte long.
std::pair<char32_t, std::size_t> xml_decode_at(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  // Bytes 0x80 to 0xBF can only continue a sequence, so they get length 0 and read as themselves.
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  // Text cut off in the middle of a character stops here, before the loop below could read past
  // its end.
  if (len == 0 || i + len > text.size()) return {b0, 1};
  // The mask drops the lead byte's length bits. For C3 A9, len is 2 and the mask 0x1F, which
  // leaves 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    // Only the lead byte is given up, so the byte that broke the sequence is decoded afresh on the
    // next call.
    if ((b & 0xC0) != 0x80) return {b0, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

// Tab, newline and carriage return give false here although XML allows them: xml_export_escape
// deals with them before it asks, and any other caller would have to do the same.
bool xml_can_carry(char32_t cp) {
  return (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// A key the interner does not know gives an empty name, not an error.
std::string xml_type_name(const DirGraph& g, InternedKey key) {
  const std::string* name = g.interner->find(key);
  return name ? *name : std::string();
}

// Builds one document; the first text that cannot be escaped ends it.
struct XmlDocument {
  std::string out;
  // The first refusal's message. Once it is set, `out` is an unfinished document and must not be
  // returned.
  std::optional<std::string> failure;

  XmlDocument() { out.reserve(64 * 1024); }

  // Appends the escaped text; false once anything was refused.
  bool escaped(std::string_view text) {
    if (failure) return false;
    auto done = xml_export_escape(text);
    if (!done.ok()) {
      failure = done.message();
      return false;
    }
    out += *done;
    return true;
  }
};

// A missing value is written just as a null one is.
std::string node_text(const std::optional<Value>& value) { return value_to_text(value.value_or(Value::null())); }

// The key ids must match the data elements export_graphml writes. The graphml and graph elements
// stay open for the exporter to close.
constexpr std::string_view kGraphmlHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<graphml xmlns=\"http://graphml.graphdrawing.org/xmlns\"\n"
    "         xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
    "         xsi:schemaLocation=\"http://graphml.graphdrawing.org/xmlns\n"
    "         http://graphml.graphdrawing.org/xmlns/1.0/graphml.xsd\">\n"
    "  <key id=\"node_type\" for=\"node\" attr.name=\"type\" attr.type=\"string\"/>\n"
    "  <key id=\"node_title\" for=\"node\" attr.name=\"title\" attr.type=\"string\"/>\n"
    "  <key id=\"node_id\" for=\"node\" attr.name=\"id\" attr.type=\"string\"/>\n"
    "  <key id=\"node_label\" for=\"node\" attr.name=\"label\" attr.type=\"string\"/>\n"
    "  <key id=\"node_properties\" for=\"node\" attr.name=\"properties\" attr.type=\"string\"/>\n"
    "  <key id=\"edge_type\" for=\"edge\" attr.name=\"connection_type\" attr.type=\"string\"/>\n"
    "  <key id=\"edge_properties\" for=\"edge\" attr.name=\"properties\" attr.type=\"string\"/>\n"
    "  <key id=\"edge_label\" for=\"edge\" attr.name=\"label\" attr.type=\"string\"/>\n"
    "  <graph id=\"G\" edgedefault=\"directed\">\n";

// Node and edge attributes are numbered separately, so id 0 is the type on a node and the
// connection type on an edge. The attvalue elements in export_gexf refer to these numbers.
constexpr std::string_view kGexfHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<gexf xmlns=\"http://www.gexf.net/1.2draft\"\n"
    "      xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
    "      xsi:schemaLocation=\"http://www.gexf.net/1.2draft http://www.gexf.net/1.2draft/gexf.xsd\"\n"
    "      version=\"1.2\">\n"
    "  <meta>\n"
    "    <creator>tessel</creator>\n"
    "    <description>Exported from KnowledgeGraph</description>\n"
    "  </meta>\n"
    "  <graph mode=\"static\" defaultedgetype=\"directed\">\n"
    "    <attributes class=\"node\">\n"
    "      <attribute id=\"0\" title=\"type\" type=\"string\"/>\n"
    "      <attribute id=\"1\" title=\"title\" type=\"string\"/>\n"
    "    </attributes>\n"
    "    <attributes class=\"edge\">\n"
    "      <attribute id=\"0\" title=\"connection_type\" type=\"string\"/>\n"
    "    </attributes>\n";

// {"name":value,...} in plain JSON.
template <class Pairs, class NameOf>
std::string properties_object(const Pairs& pairs, NameOf&& name_of) {
  // The result is escaped for JSON only. Callers still pass it through XML escaping, which turns
  // {"a":1} into {&quot;a&quot;:1}. `name_of` is there because node pairs already carry names
  // while edge properties carry interned keys.
  std::string json = "{";
  bool first = true;
  for (const auto& [key, value] : pairs) {
    if (!first) json.push_back(',');
    first = false;
    append_plain_json_string(json, name_of(key));
    json += ":" + value_to_plain_json(value);
  }
  json.push_back('}');
  return json;
}

}  // namespace

MessageOr<std::string> xml_export_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len] = xml_decode_at(text, i);
    switch (cp) {
      // Written as references because an XML parser turns a raw tab or line break inside an
      // attribute value into a space.
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default:
        // The length tells a stray byte from a real character: a lone 0xFF decodes to U+00FF,
        // which XML could carry, but the true U+00FF takes two bytes in UTF-8.
        if (!xml_can_carry(cp) || (len == 1 && cp >= 0x80))
          return fail_text(
              fmt::format("XML export cannot represent character U+{:04X}", static_cast<std::uint32_t>(cp)));
        out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

MessageOr<std::string> export_graphml(const DirGraph& g, const fluent::Selection* selection) {
  XmlDocument doc;
  doc.out += kGraphmlHeader;
  std::uint64_t count = 0;
  walk_export_graph(
      g, selection,
      [&](NodeIndex n) {
        // Fetched once and written twice, as the title and as the label.
        const std::string title = node_text(storage::backend_node_title(g.backend, n));
        doc.out += fmt::format("    <node id=\"n{}\">\n      <data key=\"node_type\">", n);
        if (!doc.escaped(xml_type_name(g, *storage::backend_node_type(g.backend, n)))) return false;
        doc.out += "</data>\n      <data key=\"node_title\">";
        if (!doc.escaped(title)) return false;
        doc.out += "</data>\n      <data key=\"node_label\">";
        if (!doc.escaped(title)) return false;
        doc.out += "</data>\n      <data key=\"node_id\">";
        if (!doc.escaped(node_text(storage::backend_node_id(g.backend, n)))) return false;
        doc.out += "</data>\n";
        // A node without properties gets no element at all, not an empty object.
        if (auto view = storage::resolve_node_view(g.backend, n)) {
          const auto pairs = storage::node_property_pairs(*view, *g.interner);
          if (!pairs.empty()) {
            doc.out += "      <data key=\"node_properties\">";
            if (!doc.escaped(properties_object(pairs, [](const std::string& name) { return name; }))) return false;
            doc.out += "</data>\n";
          }
        }
        doc.out += "    </node>\n";
        return true;
      },
      [&](NodeIndex from, std::uint64_t, NodeIndex to, std::uint64_t, const storage::EdgeRecord& record) {
        const std::string type = xml_type_name(g, record.connection_type);
        // The endpoints repeat the "n" plus storage index used as node ids above, so the two
        // formats must change together.
        doc.out += fmt::format("    <edge id=\"e{}\" source=\"n{}\" target=\"n{}\">\n", count++, from, to);
        doc.out += "      <data key=\"edge_type\">";
        if (!doc.escaped(type)) return false;
        doc.out += "</data>\n      <data key=\"edge_label\">";
        if (!doc.escaped(type)) return false;
        doc.out += "</data>\n";
        if (!record.properties.empty()) {
          doc.out += "      <data key=\"edge_properties\">";
          if (!doc.escaped(
                  properties_object(record.properties, [&](InternedKey key) { return xml_type_name(g, key); })))
            return false;
          doc.out += "</data>\n";
        }
        doc.out += "    </edge>\n";
        return true;
      });
  // A callback that stopped the walk left its reason here; this is what keeps a cut-short document
  // from being closed and returned.
  if (doc.failure) return fail_text(std::move(*doc.failure));
  doc.out += "  </graph>\n</graphml>\n";
  // A member is not moved implicitly on return, so without std::move the whole document would be
  // copied.
  return std::move(doc.out);
}

MessageOr<std::string> export_gexf(const DirGraph& g, const fluent::Selection* selection) {
  XmlDocument doc;
  doc.out += kGexfHeader;
  doc.out += "    <nodes>\n";
  std::uint64_t count = 0;
  bool edges_open = false;
  // Switches from the node list to the edge list once, however often it is called.
  auto open_edges = [&] {
    if (edges_open) return;
    edges_open = true;
    doc.out += "    </nodes>\n    <edges>\n";
  };
  walk_export_graph(
      g, selection,
      [&](NodeIndex n) {
        auto title = xml_export_escape(node_text(storage::backend_node_title(g.backend, n)));
        // The title is escaped outside the document because it is used twice. On a refusal the
        // same text goes through doc.escaped, which fails again but also records the message and
        // returns false.
        if (!title.ok()) return doc.escaped(node_text(storage::backend_node_title(g.backend, n)));
        doc.out += fmt::format("      <node id=\"{}\" label=\"{}\">\n", n, *title);
        doc.out += "        <attvalues>\n          <attvalue for=\"0\" value=\"";
        if (!doc.escaped(xml_type_name(g, *storage::backend_node_type(g.backend, n)))) return false;
        // *title is already escaped; a second pass would turn &amp; into &amp;amp;.
        doc.out += "\"/>\n          <attvalue for=\"1\" value=\"" + *title + "\"/>\n";
        doc.out += "        </attvalues>\n      </node>\n";
        return true;
      },
      [&](NodeIndex from, std::uint64_t, NodeIndex to, std::uint64_t, const storage::EdgeRecord& record) {
        open_edges();
        doc.out += fmt::format("      <edge id=\"{}\" source=\"{}\" target=\"{}\">\n", count++, from, to);
        doc.out += "        <attvalues>\n          <attvalue for=\"0\" value=\"";
        if (!doc.escaped(xml_type_name(g, record.connection_type))) return false;
        doc.out += "\"/>\n        </attvalues>\n      </edge>\n";
        return true;
      });
  if (doc.failure) return fail_text(std::move(*doc.failure));
  // With no edges in the walk, the node list is still open; this closes it and starts an empty
  // edge list.
  open_edges();
  doc.out += "    </edges>\n  </graph>\n</gexf>\n";
  return std::move(doc.out);
}

}  // namespace tessel::exports
