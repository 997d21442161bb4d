/*
 * Turns a YAML manifest into a checked `WorkspaceManifest`, finds the manifest that belongs to a
 * graph file or a workspace directory, and resolves the source roots it declares. The text becomes
 * a Json tree first; each section parser then takes its part of the tree and returns either a
 * filled structure or a failure text that starts with the manifest's path. Only `skills` is read
 * from the text a second time. Parsing stops at the first broken rule and does not look up the
 * paths it reads. Declared roots stay as written until `resolve_source_roots` checks them against
 * the disk, where a missing one is noted and left out instead of failing.
 */
#include "rivet/server/manifest/manifest.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <utility>

#include <spdlog/spdlog.h>
#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "rivet/server/skills/yaml_value.h"
#include "rivet/server/source/glob.h"
#include "rivet/server/workspace/workspace.h"

namespace tessel::rivet {

namespace fs = std::filesystem;

namespace {

// A key missing from this list is refused before any section parser runs, so a new section has to
// be entered here too. The error text shows the keys in this order.
const std::vector<std::string> kTopLevelKeys = {
    "name",     "instructions", "overview_prefix", "source_root", "source_roots", "trust", "tools",
    "embedder", "builtins",     "env_file",        "workspace",   "extensions",   "skills"};

// Puts a text in double quotes for messages and escapes quotes, backslashes, line feeds, tabs and
// carriage returns, so a value with a line break stays on one line of the message. Other bytes
// pass unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Items joined by a comma and a blank inside brackets, as in `["a", "b"]`; no items give `[]`.
std::string list_form(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quoted(items[i]);
  return out + "]";
}

// Gives an unquoted scalar its type by trying null, boolean, integer, float and infinity in that
// order; what matches none of them is text. So `12` is an integer, `1.5` a double, and `yes` or
// `0x10` stay text.
Json plain_scalar(const std::string& v) {
  static const std::regex kInt("[-+]?[0-9]+");
  // Also matches plain digits, which is why the integer test has to come first.
  static const std::regex kFloat("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") return Json();
  if (v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "false" || v == "False" || v == "FALSE") return false;
  // A number that does not fit its type stays text rather than changing.
  if (std::regex_match(v, kInt)) {
    // The conversions set `errno` on overflow but do not clear it on success, so an old ERANGE
    // would turn a good number into text.
    errno = 0;
    char* end = nullptr;
    if (v[0] == '-') {
      const long long n = std::strtoll(v.c_str(), &end, 10);
      if (errno != ERANGE) return n;
    } else {
      // Numbers without a minus are read as unsigned, which doubles the positive range:
      // 18446744073709551615 is still a number, and one more stays text. The plus sign is stepped
      // over.
      const unsigned long long n = std::strtoull(v.c_str() + (v[0] == '+' ? 1 : 0), &end, 10);
      if (errno != ERANGE) return n;
    }
    return v;
  }
  if (std::regex_match(v, kFloat)) {
    errno = 0;
    const double d = std::strtod(v.c_str(), nullptr);
    // `1e400` matches the pattern but overflows, so the text is returned instead of infinity.
    // Infinity is only reached by the spellings below.
    if (errno == ERANGE || !std::isfinite(d)) return v;
    return d;
  }
  if (v == ".inf" || v == ".Inf" || v == "+.inf") return std::numeric_limits<double>::infinity();
  if (v == "-.inf" || v == "-.Inf") return -std::numeric_limits<double>::infinity();
  return v;
}

// Builds the Json value of one YAML node by recursion, counting the levels from the root.
Json node_to_json(yaml_document_t* doc, yaml_node_t* node, int depth) {
  // An empty document has no root node and becomes null. Nodes below level 128 also become null,
  // which bounds the recursion.
  if (!node || depth > 128) return Json();
  switch (node->type) {
    case YAML_SCALAR_NODE: {
      // Built from pointer and length because a quoted scalar may contain a zero byte.
      const std::string value(reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length);
      // The loader tags every scalar "str" by default, so only the style
      // tells a quoted text from a plain one.
      if (node->data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return value;
      // This is where `name: 1` becomes a number, which `optional_string` later refuses, while
      // `name: "1"` has already been returned as text.
      return plain_scalar(value);
    }
    case YAML_SEQUENCE_NODE: {
      Json out = Json::array();
      // Items are node numbers, not pointers, so each is looked up in the document; `top` is one
      // past the last item in use.
      for (yaml_node_item_t* item = node->data.sequence.items.start; item < node->data.sequence.items.top; ++item) {
        out.push_back(node_to_json(doc, yaml_document_get_node(doc, *item), depth + 1));
      }
      return out;
    }
    case YAML_MAPPING_NODE: {
      Json out = Json::object();
      for (yaml_node_pair_t* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top; ++pair) {
        // Keys go through the same typing as values, so `1:` or `true:` is no string key. It gets
        // a placeholder name, which `check_allowed` then reports as unknown in the mappings it
        // checks.
        Json key = node_to_json(doc, yaml_document_get_node(doc, pair->key), depth + 1);
        const std::string k = key.is_string() ? key.get<std::string>() : "<non-string-key>";
        // A repeated key overwrites the earlier value, so the last one counts.
        out[k] = node_to_json(doc, yaml_document_get_node(doc, pair->value), depth + 1);
      }
      return out;
    }
    default: return Json();
  }
}

// Carries the manifest's path into the section parsers so that their failures name it. It holds
// only a reference: the path string must outlive the reader.
struct Reader {
  const std::string& path;

  FailureText fail(const std::string& message) const { return fail_text(path + ": " + message); }

  // Returns a failure when the mapping has keys outside `allowed`, and nothing when it is fine.
  // The callers check first that the value is an object.
  std::optional<FailureText> check_allowed(const Json& mapping, const std::vector<std::string>& allowed,
                                           const std::string& label) const {
    std::vector<std::string> unknown;
    for (const auto& [key, value] : mapping.items()) {
      if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) unknown.push_back(key);
    }
    if (unknown.empty()) return std::nullopt;
    // Sorted so that the message lists the unknown keys in one fixed order, and all of them at
    // once.
    std::sort(unknown.begin(), unknown.end());
    return fail("unknown " + label + ": " + list_form(unknown) + ". Allowed: " + list_form(allowed));
  }

  // An empty result means no failure, not that a value was found. A missing or null key leaves
  // `out` as it was; an empty string is accepted and stored.
  std::optional<FailureText> optional_string(const Json& top, const char* key, std::optional<std::string>& out) const {
    auto it = top.find(key);
    if (it == top.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return fail(std::string(key) + " must be a string");
    out = it->get<std::string>();
    return std::nullopt;
  }
};

}  // namespace

// Loads exactly one YAML document and converts it. Empty text is not an error here: it gives null.
MessageOr<Json> yaml_to_json(const std::string& text) {
  yaml_parser_t parser;
  yaml_document_t document;
  if (!yaml_parser_initialize(&parser)) return fail_text("YAML parse error: out of memory");
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // After a failed load there is no document to delete, only the parser. The message is put
  // together first because the problem text and its position are read from the parser. Positions
  // count from zero, hence the added one.
  if (!yaml_parser_load(&parser, &document)) {
    std::string message = parser.problem ? parser.problem : "unknown error";
    message += " at line " + std::to_string(parser.problem_mark.line + 1) + " column " +
               std::to_string(parser.problem_mark.column + 1);
    yaml_parser_delete(&parser);
    return fail_text("YAML parse error: " + message);
  }
  // The Json owns copies of the scalars, so the document can be deleted right after.
  Json out = node_to_json(&document, yaml_document_get_root_node(&document), 0);
  yaml_document_delete(&document);
  // A second document is refused rather than left unread.
  yaml_document_t next;
  // At the end of the stream a load succeeds with a document that has no root, which is how the
  // end is told from a second document. A load that fails here is refused with the same message.
  const bool loaded = yaml_parser_load(&parser, &next) != 0;
  const bool another = loaded && yaml_document_get_root_node(&next) != nullptr;
  // Only a document that was loaded may be deleted.
  if (loaded) yaml_document_delete(&next);
  yaml_parser_delete(&parser);
  if (another || !loaded) {
    return fail_text("YAML parse error: deserializing from YAML containing more than one document is not supported");
  }
  return out;
}

namespace {

const std::vector<std::string> kWorkspaceKeys = {"kind",       "root",         "watch",
                                                 "applies_to", "sandbox_root", "adopt_client_roots"};

// A pattern trimmed and without one leading "./", or why it is refused.
MessageOr<std::string> validate_applies_to_pattern(const std::string& written) {
  // Takes an unsigned char because `isspace` is undefined for negative values, which bytes above
  // 127 can be.
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  std::string pattern = written;
  // Leading blanks go first; a text of blanks only is empty after this step, and the next one then
  // has nothing to remove.
  pattern.erase(pattern.begin(), std::find_if_not(pattern.begin(), pattern.end(), space));
  pattern.erase(std::find_if_not(pattern.rbegin(), pattern.rend(), space).base(), pattern.end());
  if (pattern.empty()) return fail_text("workspace.applies_to: pattern must not be empty");
  // Removed once only: `./repo-*` becomes `repo-*`, while `././repo` keeps a slash and is refused
  // below.
  if (pattern.rfind("./", 0) == 0) {
    pattern.erase(0, 2);
    if (pattern.empty())
      return fail_text("workspace.applies_to: pattern must not be empty after stripping `./` prefix");
  }
  if (pattern.find('/') != std::string::npos) {
    return fail_text("workspace.applies_to: pattern " + quoted(written) +
                     " must be a single path segment (no embedded `/`) — parent-walk discovery is bounded to one "
                     "level");
  }
  // Only the exact text is refused; `a..b` is an ordinary name and passes.
  if (pattern == "..") return fail_text("workspace.applies_to: pattern " + quoted(written) + " must not contain `..`");
  // Compiled just to prove the pattern valid. The text is what is kept, so the error shows up at
  // parse time rather than at matching.
  auto glob = Glob::compile(pattern);
  if (!glob.ok())
    return fail_text("workspace.applies_to: invalid glob pattern " + quoted(written) + ": " + glob.message());
  return pattern;
}

// Reads the fields one by one, then checks the rules between them, which need all fields in place.
// A null value counts as not set for every key of this section.
MessageOr<WorkspaceSection> parse_workspace_section(const Reader& r, const Json& value) {
  if (!value.is_object()) return r.fail("workspace must be a mapping");
  if (auto err = r.check_allowed(value, kWorkspaceKeys, "workspace keys")) return std::move(*err);
  WorkspaceSection w;
  if (auto it = value.find("kind"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return r.fail("workspace.kind must be one of " + list_form({"github", "local"}));
    const std::string kind = it->get<std::string>();
    if (kind != "local" && kind != "github") {
      return r.fail("workspace.kind must be one of " + list_form({"github", "local"}) + ", got " + quoted(kind));
    }
    w.local = kind == "local";
  }
  // Pairs each key with the address of its field, so both texts share one check; `root` is
  // reported before `sandbox_root`.
  for (auto [key, field] : {std::pair{"root", &w.root}, std::pair{"sandbox_root", &w.sandbox_root}}) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string() || it->get<std::string>().empty()) {
      return r.fail(std::string("workspace.") + key + " must be a non-empty string");
    }
    *field = it->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"watch", &w.watch}, std::pair{"adopt_client_roots", &w.adopt_client_roots}}) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_boolean()) return r.fail(std::string("workspace.") + key + " must be a bool");
    *field = it->get<bool>();
  }
  // A single pattern becomes a list of one, so readers of `applies_to` see a non-empty list or no
  // value at all. No value means that `discover_manifest` will not use this manifest for a child
  // directory.
  if (auto it = value.find("applies_to"); it != value.end() && !it->is_null()) {
    std::vector<std::string> patterns;
    if (it->is_string()) {
      auto pattern = validate_applies_to_pattern(it->get<std::string>());
      if (!pattern.ok()) return r.fail(pattern.message());
      patterns.push_back(std::move(*pattern));
    } else if (it->is_array()) {
      if (it->empty()) return r.fail("workspace.applies_to: list must contain at least one pattern");
      for (std::size_t i = 0; i < it->size(); ++i) {
        const Json& item = (*it)[i];
        if (!item.is_string()) return r.fail("workspace.applies_to[" + std::to_string(i) + "] must be a string");
        auto pattern = validate_applies_to_pattern(item.get<std::string>());
        // The index leads the user to the bad entry, counting from zero.
        if (!pattern.ok()) return r.fail("workspace.applies_to[" + std::to_string(i) + "]: " + pattern.message());
        patterns.push_back(std::move(*pattern));
      }
    } else {
      return r.fail("workspace.applies_to must be a non-empty string (a pattern) or a list of patterns");
    }
    w.applies_to = std::move(patterns);
  }
  // A local workspace needs a root or must adopt the client's roots, and watching needs the root
  // itself. With `adopt_client_roots` alone the section is valid as long as `watch` is false.
  if (w.local) {
    if (!w.root && !w.adopt_client_roots) return r.fail("workspace.kind: local requires workspace.root to be set");
    if (w.watch && !w.root) {
      return r.fail(
          "workspace.watch requires workspace.root — an adoption-only workspace has nothing to watch at boot");
    }
  } else if (w.watch) {
    return r.fail("workspace.watch is only valid with workspace.kind: local");
  } else if (w.sandbox_root) {
    return r.fail("workspace.sandbox_root is only valid with workspace.kind: local");
  } else if (w.adopt_client_roots) {
    return r.fail("workspace.adopt_client_roots is only valid with workspace.kind: local");
  }
  return w;
}

}  // namespace

namespace {

// Describes a value for an error message: a list or mapping by its type alone, a scalar by type
// and text. A string is quoted, as in `string "soon"`, so it cannot be mistaken for a value of
// another type.
std::string type_tagged(const YamlValue& value) {
  if (value.kind != YamlValue::Kind::Scalar) return value.type_name();
  if (value.is_string()) return "string " + quoted(value.text);
  return std::string(value.type_name()) + " " + value.text;
}

// Reads one skill written out in the manifest. The keys are collected and checked first, then the
// fields are taken from the collection. `item` must be a mapping; the caller has tested that.
MessageOr<InlineSkill> read_inline_skill(const Reader& r, const YamlValue& item, std::size_t i) {
  const std::string at = "skills[" + std::to_string(i) + "]";
  static const std::vector<std::string> kKeys = {"name",     "description", "body", "references_tools",
                                                 "delivery", "applies_when"};
  std::vector<std::string> unknown;
  // Points into `item`, so nothing is copied until a field is accepted. A repeated key keeps its
  // last value.
  std::map<std::string, const YamlValue*> members;
  for (const auto& [key, value] : item.members()) {
    const std::string name = key->kind == YamlValue::Kind::Scalar ? key->text : "<non-string-key>";
    if (std::find(kKeys.begin(), kKeys.end(), name) == kKeys.end()) {
      unknown.push_back(name);
    } else {
      members[name] = value;
    }
  }
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    return r.fail("unknown " + at + " keys: " + list_form(unknown) + ". Allowed: " + list_form(kKeys));
  }
  InlineSkill skill;
  // The three required texts are checked in this order, so a skill lacking all of them is reported
  // for its name. Missing, of another type and empty give the same message.
  for (auto [key, field] :
       {std::pair{"name", &skill.name}, std::pair{"description", &skill.description}, std::pair{"body", &skill.body}}) {
    auto it = members.find(key);
    if (it == members.end() || !it->second->is_string() || it->second->text.empty()) {
      return r.fail(at + ": inline skill `" + key + "` must be a non-empty string");
    }
    *field = it->second->text;
  }
  // Null counts as not set, and an empty list is accepted. The names are not compared with the
  // declared tools here.
  if (auto it = members.find("references_tools"); it != members.end() && !it->second->is_null()) {
    if (it->second->kind != YamlValue::Kind::Sequence) {
      return r.fail(at + ": inline skill `references_tools` must be a list of strings");
    }
    for (const YamlValue& tool : it->second->items) {
      if (!tool.is_string() || tool.text.empty()) {
        return r.fail(at + ": inline skill `references_tools` entries must be non-empty strings");
      }
      skill.references_tools.push_back(tool.text);
    }
  }
  // When the key is absent or null the field keeps its default.
  if (auto it = members.find("delivery"); it != members.end() && !it->second->is_null()) {
    const YamlValue& v = *it->second;
    if (!v.is_string() || (v.text != "eager" && v.text != "lazy")) {
      return r.fail(at + ": inline skill `delivery` must be one of " + list_form({"eager", "lazy"}) + ", got " +
                    type_tagged(v));
    }
    skill.delivery = v.text;
  }
  // The gate has its own reader; its message is wrapped here so that it names the entry, as in
  // `skills[2]`.
  if (auto it = members.find("applies_when"); it != members.end() && !it->second->is_null()) {
    auto gate = read_applies_when(*it->second);
    if (!gate.ok()) return r.fail(at + ": inline skill `applies_when` is invalid: " + gate.message());
    skill.applies_when = std::move(*gate);
  }
  return skill;
}

// The `skills:` value read again from the YAML tree, where quoting and tags
// are still visible.
MessageOr<std::optional<std::vector<ManifestSkillItem>>> parse_skills_declaration(const Reader& r,
                                                                                  const std::string& text) {
  auto document = parse_yaml(text, 128);
  if (!document.ok()) return r.fail(document.message());
  const YamlValue* value = nullptr;
  // Runs through all keys without stopping, so a repeated `skills` takes the last value, as the
  // Json tree does.
  for (const auto& [key, v] : document->members()) {
    if (key->kind == YamlValue::Kind::Scalar && key->text == "skills") value = v;
  }
  using Declaration = std::optional<std::vector<ManifestSkillItem>>;
  // Tested against false here and true on the next line; a value that is no boolean passes both
  // and is looked at by its kind. Absent, null and false all give no declaration.
  if (!value || value->is_null() || value->as_bool() == false) return Declaration();
  // `true` and a single path both become a list of one, so later code handles a list in each case.
  if (value->as_bool() == true) return Declaration(std::vector<ManifestSkillItem>{true});
  if (value->kind == YamlValue::Kind::Scalar) {
    if (value->text.empty()) return r.fail("skills: path must be a non-empty string");
    return Declaration(std::vector<ManifestSkillItem>{value->text});
  }
  if (value->kind != YamlValue::Kind::Sequence) {
    return r.fail(
        "skills must be `false`, `true`, a path string, or a list of (true | path string | inline skill mapping) "
        "entries");
  }
  std::vector<ManifestSkillItem> items;
  // Entries keep their order. The first bad one ends the parse, named by its index.
  for (std::size_t i = 0; i < value->items.size(); ++i) {
    const YamlValue& item = value->items[i];
    const std::string at = "skills[" + std::to_string(i) + "]";
    if (item.kind == YamlValue::Kind::Mapping) {
      auto skill = read_inline_skill(r, item, i);
      if (!skill.ok()) return std::move(skill).failure();
      items.emplace_back(std::move(*skill));
    } else if (item.kind == YamlValue::Kind::Scalar && item.as_bool() == true) {
      items.emplace_back(true);
    } else if (item.kind == YamlValue::Kind::Scalar && item.as_bool() == false) {
      return r.fail(at +
                    ": `false` is not a valid entry in a `skills:` list (only `true` for bundled, or a path "
                    "string)");
    } else if (item.kind == YamlValue::Kind::Scalar && (!item.plain || item.is_string())) {
      if (item.text.empty()) return r.fail(at + ": path must be a non-empty string");
      items.emplace_back(item.text);
    } else {
      return r.fail(at +
                    ": each entry must be `true` (for bundled), a path string, or a mapping declaring an inline "
                    "skill");
    }
  }
  return Declaration(std::move(items));
}

// ASCII letters, digits and underscores, not starting with a digit: `run_2` passes, `2run`,
// `run-2` and the empty text do not.
bool is_identifier(const std::string& text) {
  static const std::regex kIdentifier("^[a-zA-Z_][a-zA-Z0-9_]*$");
  return std::regex_match(text, kIdentifier);
}

// Each entry passes through the same steps: known keys, exactly one kind, the fields of that kind,
// then the name check against the entries before it.
MessageOr<std::vector<ManifestTool>> parse_tools(const Reader& r, const Json& value) {
  static const std::vector<std::string> kToolKeys = {"name",     "description", "parameters", "cypher", "python",
                                                     "function", "bundled",     "hidden",     "rename"};
  if (!value.is_array()) return r.fail("tools must be a list");
  std::vector<ManifestTool> tools;
  std::vector<std::string> claimed;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json& entry = value[i];
    const std::string at = "tools[" + std::to_string(i) + "]";
    if (!entry.is_object()) return r.fail(at + " must be a mapping");
    if (auto err = r.check_allowed(entry, kToolKeys, "tool keys")) return std::move(*err);
    std::vector<std::string> kinds;
    for (const char* kind : {"cypher", "python", "bundled"}) {
      // Presence counts, not value: `cypher:` with nothing after it still claims the kind and
      // fails later on its type. Together with `python:` it counts as two kinds.
      if (entry.contains(kind)) kinds.push_back(kind);
    }
    if (kinds.empty()) return r.fail(at + " needs exactly one of: " + list_form({"cypher", "python", "bundled"}));
    if (kinds.size() > 1) return r.fail(at + " has multiple kinds set (" + list_form(kinds) + "); pick exactly one");
    ManifestTool tool;
    // Like `Reader::optional_string`, but with a message the caller supplies, since the two
    // branches word it differently.
    auto optional_text = [&](const char* key, std::optional<std::string>& out,
                             const std::string& message) -> std::optional<FailureText> {
      auto it = entry.find(key);
      if (it == entry.end() || it->is_null()) return std::nullopt;
      if (!it->is_string()) return r.fail(message);
      out = it->get<std::string>();
      return std::nullopt;
    };
    // An override names a bundled tool and may change only its description, visibility and name.
    // Just the form of the target is checked here, not whether such a tool exists.
    if (kinds[0] == "bundled") {
      tool.kind = ManifestTool::Kind::Bundled;
      const Json& target = entry["bundled"];
      if (!target.is_string() || !is_identifier(target.get<std::string>())) {
        return r.fail(at + " `bundled:` must be a string naming a bundled tool (must match ^[a-zA-Z_][a-zA-Z0-9_]*$)");
      }
      tool.name = target.get<std::string>();
      const std::string q = rivet::quoted(tool.name);
      for (const char* key : {"name", "parameters", "function"}) {
        // Tests presence again, so even `name: null` is refused on an override.
        if (entry.contains(key)) {
          return r.fail(at + " bundled override " + q + " cannot set `" + key +
                        ":` (only `description:`, `hidden:`, and `rename:` are permitted on overrides)");
        }
      }
      if (auto err = optional_text("description", tool.description,
                                   at + " bundled override " + q + ".description must be a string")) {
        return std::move(*err);
      }
      // A null `hidden` or `rename` counts as not set and keeps the field's default.
      if (auto it = entry.find("hidden"); it != entry.end() && !it->is_null()) {
        if (!it->is_boolean()) return r.fail(at + " bundled override " + q + ".hidden must be a bool");
        tool.hidden = it->get<bool>();
      }
      if (auto it = entry.find("rename"); it != entry.end() && !it->is_null()) {
        if (!it->is_string()) return r.fail(at + " bundled override " + q + ".rename must be a string");
        if (!is_identifier(it->get<std::string>())) {
          return r.fail(at + " bundled override " + q +
                        ".rename must be a valid identifier (^[a-zA-Z_][a-zA-Z0-9_]*$), got " +
                        rivet::quoted(it->get<std::string>()));
        }
        tool.rename = it->get<std::string>();
      }
    } else {
      // Bundled was handled above, so only two kinds are left.
      tool.kind = kinds[0] == "cypher" ? ManifestTool::Kind::Cypher : ManifestTool::Kind::Python;
      const auto name = entry.find("name");
      if (name == entry.end() || !name->is_string() || !is_identifier(name->get<std::string>())) {
        return r.fail(at + " needs a string `name:` matching ^[a-zA-Z_][a-zA-Z0-9_]*$");
      }
      tool.name = name->get<std::string>();
      // From here on the messages can carry the tool's name, because it has just been found valid.
      const std::string label = at + " (" + rivet::quoted(tool.name) + ")";
      if (entry.contains("hidden")) return r.fail(label + " `hidden:` is only valid on `bundled:` override entries");
      if (auto err = optional_text("description", tool.description, label + ".description must be a string")) {
        return std::move(*err);
      }
      if (auto it = entry.find("parameters"); it != entry.end() && !it->is_null()) {
        if (!it->is_object()) return r.fail(label + ".parameters must be a mapping");
        // Kept as written; only that it is a mapping is checked, not what it describes.
        tool.parameters = *it;
      }
      if (tool.kind == ManifestTool::Kind::Python) {
        const Json& python = entry["python"];
        if (!python.is_string() || python.get<std::string>().empty()) {
          return r.fail(label + ".python must be a non-empty path string");
        }
        // The path is stored as text and neither resolved nor opened here.
        tool.python = python.get<std::string>();
        const auto function = entry.find("function");
        if (function == entry.end() || !function->is_string() || !is_identifier(function->get<std::string>())) {
          return r.fail(label + " python tools need `function:` set to a valid Python identifier");
        }
        tool.function = function->get<std::string>();
      } else {
        const Json& cypher = entry["cypher"];
        const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
        // The type is tested first because `get_ref` throws on a value that is no string. It gives
        // a reference, so both iterators belong to the same string; two calls of `get` would make
        // two separate copies. Empty text passes `all_of` and is refused too.
        if (!cypher.is_string() || std::all_of(cypher.get_ref<const std::string&>().begin(),
                                               cypher.get_ref<const std::string&>().end(), blank)) {
          return r.fail(label + ".cypher must be a non-empty string");
        }
        tool.cypher = cypher.get<std::string>();
      }
    }
    // For an override the name compared is the bundled target. So two overrides of one tool are
    // refused, and so is a declared tool that has the name of an overridden one.
    if (std::find(claimed.begin(), claimed.end(), tool.name) != claimed.end()) {
      return r.fail("duplicate tool name: " + rivet::quoted(tool.name));
    }
    claimed.push_back(tool.name);
    tools.push_back(std::move(tool));
  }
  return tools;
}

}  // namespace

// Opened as binary so the bytes reach the YAML reader unchanged. The whole content is read before
// parsing because the `skills` section may need the text again.
MessageOr<WorkspaceManifest> parse_manifest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail_text(path + ": read error: " + std::strerror(errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  return parse_manifest_text(path, buffer.str());
}

namespace {

// Stricter about null than most sections: `trust:` with no value is refused, and so is a flag with
// no value. A flag that is absent keeps its default.
MessageOr<TrustSettings> parse_trust(const Reader& r, const Json& value) {
  static const std::vector<std::string> kTrustKeys = {"allow_python_tools", "allow_embedder"};
  if (!value.is_object()) return r.fail("trust must be a mapping");
  if (auto err = r.check_allowed(value, kTrustKeys, "trust keys")) return std::move(*err);
  TrustSettings trust;
  for (auto [key, field] : {std::pair{"allow_python_tools", &trust.allow_python_tools},
                            std::pair{"allow_embedder", &trust.allow_embedder}}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (!it->is_boolean()) return r.fail(std::string("trust.") + key + " must be a bool");
    *field = it->get<bool>();
  }
  return trust;
}

// Has three outcomes: a failure, success with no embedder for null, and success with a filled
// spec. The outer type carries the failure, the inner one the absence.
MessageOr<std::optional<EmbedderSpec>> parse_embedder(const Reader& r, const Json& value) {
  static const std::vector<std::string> kEmbedderKeys = {"module", "class", "kwargs"};
  if (value.is_null()) return std::optional<EmbedderSpec>();
  if (!value.is_object()) return r.fail("embedder must be a mapping");
  if (auto err = r.check_allowed(value, kEmbedderKeys, "embedder keys")) return std::move(*err);
  EmbedderSpec spec;
  const auto module = value.find("module");
  if (module == value.end() || !module->is_string() || module->get<std::string>().empty()) {
    return r.fail("embedder.module must be a non-empty string (path or dotted name)");
  }
  // May be a path or a dotted name; which of the two it is does not get decided here.
  spec.module = module->get<std::string>();
  const auto klass = value.find("class");
  if (klass == value.end() || !klass->is_string() || !is_identifier(klass->get<std::string>())) {
    return r.fail("embedder.class must be a valid identifier matching ^[a-zA-Z_][a-zA-Z0-9_]*$");
  }
  spec.class_name = klass->get<std::string>();
  // Null counts as not set; a mapping is passed on with its contents unchecked.
  if (auto it = value.find("kwargs"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return r.fail("embedder.kwargs must be a mapping");
    spec.kwargs = *it;
  }
  return std::optional<EmbedderSpec>(std::move(spec));
}

// A null section gives the defaults, but a null flag inside it is refused as no boolean.
MessageOr<BuiltinsConfig> parse_builtins(const Reader& r, const Json& value) {
  static const std::vector<std::string> kBuiltinKeys = {"save_graph", "temp_cleanup", "github", "screen_stargazers"};
  BuiltinsConfig b;
  if (value.is_null()) return b;
  if (!value.is_object()) return r.fail("builtins must be a mapping");
  if (auto err = r.check_allowed(value, kBuiltinKeys, "builtins keys")) return std::move(*err);
  for (auto [key, field] : {std::pair{"save_graph", &b.save_graph}, std::pair{"github", &b.github},
                            std::pair{"screen_stargazers", &b.screen_stargazers}}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (!it->is_boolean()) return r.fail(std::string("builtins.") + key + " must be a bool");
    *field = it->get<bool>();
  }
  // Read after the flags. A value of the wrong type and an unknown word give the same list of
  // choices, and only the unknown word is shown back.
  if (auto it = value.find("temp_cleanup"); it != value.end()) {
    const std::string choices = list_form({"never", "on_overview"});
    if (!it->is_string()) return r.fail("builtins.temp_cleanup must be one of " + choices);
    const std::string cleanup = it->get<std::string>();
    if (cleanup != "never" && cleanup != "on_overview") {
      return r.fail("builtins.temp_cleanup must be one of " + choices + ", got " + quoted(cleanup));
    }
    b.temp_cleanup = cleanup;
  }
  return b;
}

}  // namespace

// Does the whole parse on a text already in memory; `path` is used for the messages and stored,
// not opened. On any failure the partly filled manifest is dropped.
MessageOr<WorkspaceManifest> parse_manifest_text(const std::string& path, const std::string& text) {
  const Reader r{path};
  auto parsed = yaml_to_json(text);
  if (!parsed.ok()) return r.fail(parsed.message());
  Json top = std::move(*parsed);
  // A text that is empty or holds only comments counts as a manifest with no keys, so it gives the
  // defaults.
  if (top.is_null()) top = Json::object();
  if (!top.is_object()) return r.fail("top-level must be a mapping");
  if (auto err = r.check_allowed(top, kTopLevelKeys, "top-level keys")) return std::move(*err);

  // Interpreted in a fixed order, the first broken rule ending the parse.
  WorkspaceManifest m;
  m.path = path;
  // Presence is tested, not value, so a null `source_root` next to `source_roots` is refused, and
  // on its own it fails the string check below.
  const bool has_root = top.contains("source_root");
  const bool has_roots = top.contains("source_roots");
  if (has_root && has_roots) return r.fail("specify either source_root (str) or source_roots (list), not both");
  if (has_root) {
    const Json& v = top["source_root"];
    if (!v.is_string() || v.get<std::string>().empty()) return r.fail("source_root must be a non-empty string");
    // One root goes into the same list as several, so later code needs no second case. It is kept
    // as written, relative or not.
    m.source_roots.push_back(v.get<std::string>());
  }
  if (has_roots) {
    const Json& v = top["source_roots"];
    if (!v.is_array()) return r.fail("source_roots must be a list of non-empty strings");
    if (v.empty()) return r.fail("source_roots must be non-empty when set");
    for (const Json& item : v) {
      if (!item.is_string() || item.get<std::string>().empty()) {
        return r.fail("source_roots must be a list of non-empty strings");
      }
      m.source_roots.push_back(item.get<std::string>());
    }
  }
  // Null is handled differently from here on: `trust` and `tools` refuse it, `embedder` and
  // `builtins` accept it themselves, and `workspace` and `extensions` are skipped.
  if (auto it = top.find("trust"); it != top.end()) {
    auto trust = parse_trust(r, *it);
    if (!trust.ok()) return std::move(trust).failure();
    m.trust = *trust;
  }
  if (auto it = top.find("tools"); it != top.end()) {
    auto tools = parse_tools(r, *it);
    if (!tools.ok()) return std::move(tools).failure();
    m.tools = std::move(*tools);
  }
  if (auto it = top.find("embedder"); it != top.end()) {
    auto embedder = parse_embedder(r, *it);
    if (!embedder.ok()) return std::move(embedder).failure();
    m.embedder = std::move(*embedder);
  }
  if (auto it = top.find("builtins"); it != top.end()) {
    auto builtins = parse_builtins(r, *it);
    if (!builtins.ok()) return std::move(builtins).failure();
    m.builtins = std::move(*builtins);
  }
  if (auto it = top.find("workspace"); it != top.end() && !it->is_null()) {
    auto section = parse_workspace_section(r, *it);
    if (!section.ok()) return std::move(section).failure();
    m.workspace = std::move(*section);
  }
  if (auto it = top.find("extensions"); it != top.end() && !it->is_null()) {
    // Only the outer shape is checked; the keys inside are passed on without a list of allowed
    // names.
    if (!it->is_object()) return r.fail("extensions must be a mapping (downstream-binary-specific keys)");
    m.extensions = *it;
  }
  // The Json tree only tells that the key is there, so the text is parsed a second time just for
  // manifests that use it.
  if (top.contains("skills")) {
    auto skills = parse_skills_declaration(r, text);
    if (!skills.ok()) return std::move(skills).failure();
    m.skills = std::move(*skills);
  }
  // Checked last, so a wrong `name` is reported only once all sections are right.
  if (auto err = r.optional_string(top, "name", m.name)) return std::move(*err);
  if (auto err = r.optional_string(top, "instructions", m.instructions)) return std::move(*err);
  if (auto err = r.optional_string(top, "overview_prefix", m.overview_prefix)) return std::move(*err);
  if (auto err = r.optional_string(top, "env_file", m.env_file)) return std::move(*err);
  return m;
}

// The name is built from the graph's: `/data/code.graph` looks for `/data/code_mcp.yaml`. Only the
// last extension is dropped, so `a.b.graph` gives `a.b_mcp.yaml`.
std::optional<std::string> sibling_manifest_path(const std::string& graph_path) {
  const fs::path graph(graph_path);
  // The empty path has neither part, and there is nothing to build a name from.
  if (!graph.has_parent_path() && graph.filename().empty()) return std::nullopt;
  const fs::path candidate = graph.parent_path() / (graph.stem().string() + "_mcp.yaml");
  std::error_code ec;
  // With the error code a path that cannot be examined reads as no manifest instead of throwing.
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate.string();
}

// Looks in the directory itself, then one level up. The parent's manifest is used only when it
// parses and its `applies_to` matches the directory's name; otherwise the result is none and
// nothing fails.
std::optional<std::string> discover_manifest(const std::string& workspace_dir) {
  const fs::path dir(workspace_dir);
  std::error_code ec;
  // The directory's own manifest wins and is returned unparsed, so its errors show up where the
  // caller parses it.
  if (const fs::path direct = dir / "workspace_mcp.yaml"; fs::is_regular_file(direct, ec)) return direct.string();
  const fs::path parent = dir.parent_path();
  // A bare name such as `repo` has an empty parent, and the root directory is its own parent; both
  // end the search.
  if (parent.empty() || parent == dir) return std::nullopt;
  const fs::path canonical_dir = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  const fs::path canonical_parent = fs::canonical(parent, ec);
  // The parent was taken from the spelling alone, and for `/a/repo/.` that gives `/a/repo`, the
  // directory itself. Comparing the resolved paths catches this.
  if (ec || canonical_dir == canonical_parent) return std::nullopt;
  const fs::path candidate = parent / "workspace_mcp.yaml";
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  auto parsed = parse_manifest(candidate.string());
  if (!parsed.ok()) {
    spdlog::warn("parent-walk manifest exists but failed to parse; ignoring (manifest={}, error={})",
                 candidate.string(), parsed.message());
    return std::nullopt;
  }
  // Without a pattern the parent's manifest has not opted in, so it is left alone even though it
  // is valid.
  if (!parsed->workspace || !parsed->workspace->applies_to) {
    spdlog::info(
        "parent-walk manifest does not declare workspace.applies_to; ignoring (set workspace.applies_to: <pattern> "
        "to opt in) (manifest={})",
        candidate.string());
    return std::nullopt;
  }
  // Taken from the resolved path, so a symbolic link is matched by the name of its target.
  const std::string basename = canonical_dir.filename().string();
  if (basename.empty()) return std::nullopt;
  const std::vector<std::string>& patterns = *parsed->workspace->applies_to;
  if (workspace_applies_to_matches(patterns, basename)) {
    spdlog::info(
        "manifest discovered via parent-walk fallback (workspace.applies_to matched) (workspace_dir={}, "
        "manifest={})",
        workspace_dir, candidate.string());
    return candidate.string();
  }
  spdlog::info(
      "parent-walk manifest's workspace.applies_to does not match this workspace_dir's basename; ignoring "
      "(workspace_dir={}, manifest={}, basename={}, patterns={})",
      canonical_dir.string(), candidate.string(), basename, list_form(patterns));
  return std::nullopt;
}

// Each declared root ends up either in `roots` or, with one entry each, in `notes` and
// `unresolved`. The lists keep the declared order.
ResolvedRoots resolve_source_roots(const WorkspaceManifest& manifest) {
  ResolvedRoots out;
  const fs::path base = fs::path(manifest.path).parent_path();
  for (const auto& root : manifest.source_roots) {
    // Relative roots count from the manifest's directory: `src` in `/w/workspace_mcp.yaml` becomes
    // `/w/src`.
    const fs::path joined = fs::path(root).is_absolute() ? fs::path(root) : base / root;
    std::error_code ec;
    const fs::path canonical = fs::canonical(joined, ec);
    // `canonical` fails on a path that does not exist; one that exists but is a plain file is
    // caught by the second test.
    if (ec || !fs::is_directory(canonical, ec)) {
      out.notes.push_back("declared source root " + quoted(root) + " did not resolve: " + quoted(joined.string()) +
                          " is not an existing directory");
      out.unresolved.push_back(quoted(root) + " → " + joined.string());
      spdlog::warn(
          "declared source_root does not resolve — continuing without it; graph tools are unaffected (manifest={}, "
          "declared={}, path={})",
          manifest.path, root, joined.string());
      continue;
    }
    // Links and `..` are resolved in what is returned. Two declarations of the same directory give
    // two equal entries.
    out.roots.push_back(canonical.string());
  }
  return out;
}

}  // namespace tessel::rivet
