/*
 * Turns the manifest's codec list into the engine's codec values, checking everything while
 * parsing. The list function walks the entries in order and passes each one with its index to the
 * entry function, which checks the shared fields first and then those of the chosen kind. The
 * first failure ends the whole parse, so a caller gets either every codec or one message, never a
 * partial list. Messages begin with the entry's position, such as "value_codecs[2]", to lead back
 * to the manifest.
 */
#include "mcp-server/boot/value_codecs.h"

#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "datatypes/typed_json.h"

namespace tessel::mcp {

using rivet::Json;

namespace {

// Dumping as JSON adds the quotes and escapes embedded quotes and control characters, so manifest
// text stays on one line in a message.
std::string codec_quoted(const std::string& text) { return Json(text).dump(); }

// Treats a missing key and a non-string value alike, as null. The pointer refers into `object` and
// must not outlive it.
const Json* text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

MessageOr<cypher::ValueCodec> parse_value_codec(std::size_t index, const Json& entry) {
  const std::string at = "value_codecs[" + std::to_string(index) + "]";
  if (!entry.is_object()) return fail_text(at + " must be a mapping");
  const Json* property = text_member(entry, "property");
  if (!property) return fail_text(at + ".property (string) is required");
  const Json* kind = text_member(entry, "kind");
  if (!kind) return fail_text(at + ".kind is required (prefix | map | regex)");
  const std::string kind_text = kind->get<std::string>();

  cypher::ValueCodec codec;
  codec.property = property->get<std::string>();
  if (kind_text == "prefix") {
    const Json* prefix = text_member(entry, "prefix");
    if (!prefix) return fail_text(at + " (prefix) requires `prefix` (string)");
    cypher::PrefixCodec p;
    p.prefix = prefix->get<std::string>();
    // Int stands unless the entry names another type; an explicit "int" passes the checks below
    // and leaves it unchanged.
    p.stored_type = cypher::CodecStoredType::Int;
    if (const Json* stored = text_member(entry, "stored_type")) {
      const std::string t = stored->get<std::string>();
      if (t == "float") {
        p.stored_type = cypher::CodecStoredType::Float;
      } else if (t == "str") {
        p.stored_type = cypher::CodecStoredType::Str;
      } else if (t != "int") {
        return fail_text(at + ".stored_type = " + codec_quoted(t) + " invalid (int | float | str)");
      }
    }
    codec.kind = std::move(p);
  } else if (kind_text == "map") {
    auto it = entry.find("map");
    if (it == entry.end() || !it->is_object()) {
      return fail_text(at + " (map) requires `map` (mapping of string → value)");
    }
    // Ascending key order, so the refusal names the same pair every time.
    std::map<std::string, Json> ordered;
    for (const auto& item : it->items()) ordered.emplace(item.key(), item.value());
    std::vector<std::pair<std::string, Value>> pairs;
    for (const auto& [key, value] : ordered) pairs.emplace_back(key, value_coerce_from_json(value));
    // Decoding needs unique keys, encoding needs unique values: {"open": 1, "closed": 1} is
    // refused because a stored 1 could be encoded as either word.
    auto made = cypher::MapCodec::make(pairs);
    if (!made.ok()) {
      return fail_text(at +
                       ".map is not bijective — two keys map to the same value, so the result-side encode would be "
                       "ambiguous");
    }
    codec.kind = std::move(*made);
  } else if (kind_text == "regex") {
    const Json* match = text_member(entry, "match");
    if (!match) return fail_text(at + " (regex) requires `match` (regex string)");
    // Compiling here means a bad pattern is reported with its manifest position, and the codec
    // carries a ready regex instead of text.
    auto compiled = cypher::CodecRegex::compile(match->get<std::string>());
    if (!compiled.ok()) {
      return fail_text(at + ".match " + codec_quoted(match->get<std::string>()) +
                       " is not a valid regex: " + compiled.error().to_string());
    }
    const Json* decode = text_member(entry, "decode");
    if (!decode) return fail_text(at + " (regex) requires `decode` (replacement template)");
    cypher::RegexCodec r{std::move(*compiled), decode->get<std::string>(), std::nullopt};
    // The encode direction is optional, and an explicit null counts as absent; `r.encode` then
    // stays nullopt. Once given, it needs both `match` and `replace`, since neither has a default.
    if (auto enc = entry.find("encode"); enc != entry.end() && !enc->is_null()) {
      if (!enc->is_object()) return fail_text(at + ".encode must be a mapping {match, replace}");
      const Json* enc_match = text_member(*enc, "match");
      if (!enc_match) return fail_text(at + ".encode.match (regex) is required");
      const Json* replace = text_member(*enc, "replace");
      if (!replace) return fail_text(at + ".encode.replace (template) is required");
      auto enc_compiled = cypher::CodecRegex::compile(enc_match->get<std::string>());
      if (!enc_compiled.ok()) {
        return fail_text(at + ".encode.match " + codec_quoted(enc_match->get<std::string>()) +
                         " is not valid: " + enc_compiled.error().to_string());
      }
      r.encode = cypher::RegexCodec::Encode{std::move(*enc_compiled), replace->get<std::string>()};
    }
    codec.kind = std::move(r);
  } else {
    return fail_text(at + ".kind = " + codec_quoted(kind_text) + " is not supported (prefix | map | regex)");
  }
  return codec;
}

// An empty list succeeds with no codecs. Entries keep their manifest order, and several entries
// for one property are all kept.
MessageOr<std::vector<cypher::ValueCodec>> parse_value_codecs(const Json& value) {
  if (!value.is_array()) return fail_text("extensions.value_codecs must be a list of codec mappings");
  std::vector<cypher::ValueCodec> out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto codec = parse_value_codec(i, value[i]);
    // The failure is moved out and returned on its own because the entry's result type differs
    // from the list's; codecs already collected are dropped.
    if (!codec.ok()) return std::move(codec).failure();
    out.push_back(std::move(*codec));
  }
  return out;
}

}  // namespace tessel::mcp
