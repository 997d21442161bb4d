#include "graph/io/ntriples/entity_lines.h"

#include <charconv>
#include <cstdlib>

#include "datatypes/utf8_append.h"
#include "graph/storage/utf8.h"

namespace tessel::ntriples {

namespace {

constexpr std::string_view kDirectProperty = "http://www.wikidata.org/prop/direct/";
constexpr std::string_view kLabel = "http://www.w3.org/2000/01/rdf-schema#label";
constexpr std::string_view kDescription = "http://schema.org/description";
constexpr std::string_view kXsd = "http://www.w3.org/2001/XMLSchema#";

bool is_line_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && is_line_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_line_space(s.back())) s.remove_suffix(1);
  return s;
}

// The id from "Q" on when the IRI names an entity.
std::optional<std::string_view> entity_id_of(std::string_view iri) {
  if (iri.size() < kEntityPrefix.size() + 1 || !iri.starts_with(kEntityPrefix) || iri[kEntityPrefix.size()] != 'Q')
    return std::nullopt;
  return iri.substr(kEntityPrefix.size());
}

std::optional<std::int64_t> signed_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t v = 0;
  const char* first = text.data() + (text.front() == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> float_of(const std::string& text) {
  if (text.empty() || is_line_space(text.front())) return std::nullopt;
  const std::string_view t = text;
  // Spelled-out specials read as their values; hexadecimal forms do not.
  std::string_view body = t.front() == '+' || t.front() == '-' ? t.substr(1) : t;
  if (body.starts_with("0x") || body.starts_with("0X")) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// A hexadecimal code of `digits` characters at text[i], when it is a scalar value.
std::optional<char32_t> escaped_code(std::string_view hex) {
  if (!hex.empty() && hex.front() == '+') hex.remove_prefix(1);
  if (hex.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  if (ec != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(v);
}

}  // namespace

std::optional<std::uint32_t> q_number_of(std::string_view id) {
  if (id.size() < 2 || id.front() != 'Q') return std::nullopt;
  std::string_view digits = id.substr(1);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

ObjectTerm parse_object_term(std::string_view object) {
  ObjectTerm term;
  if (object.empty()) return term;
  if (object.front() == '<') {
    while (!object.empty() && object.front() == '<') object.remove_prefix(1);
    while (!object.empty() && object.back() == '>') object.remove_suffix(1);
    if (auto id = entity_id_of(object)) {
      term.kind = ObjectKind::Entity;
      term.text = std::string(*id);
    }
    return term;
  }
  if (object.front() != '"') return term;
  std::size_t i = 1;
  std::string text;
  bool closed = false;
  while (i < object.size()) {
    const char c = object[i];
    if (c == '"') {
      closed = true;
      ++i;
      break;
    }
    if (c != '\\') {
      text.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= object.size()) {
      i = object.size();
      break;
    }
    const char e = object[i + 1];
    i += 2;
    switch (e) {
      case '"': text.push_back('"'); break;
      case '\\': text.push_back('\\'); break;
      case 'n': text.push_back('\n'); break;
      case 'r': text.push_back('\r'); break;
      case 't': text.push_back('\t'); break;
      case 'u':
      case 'U': {
        const std::size_t width = e == 'u' ? 4 : 8;
        const std::string_view hex = object.substr(i, std::min(width, object.size() - i));
        i += hex.size();
        if (auto cp = escaped_code(hex)) append_utf8_code_point(text, *cp);
        break;
      }
      default: text.push_back('\\'); text.push_back(e);
    }
  }
  (void)closed;
  const std::string_view rest = object.substr(std::min(i, object.size()));
  term.text = std::move(text);
  if (rest.starts_with("@")) {
    term.kind = ObjectKind::Language;
    term.tag = rest.substr(1);
  } else if (rest.size() > 2 && rest.starts_with("^^<")) {
    term.kind = ObjectKind::Typed;
    term.tag = rest.substr(3);
    while (!term.tag.empty() && term.tag.back() == '>') term.tag.remove_suffix(1);
  } else {
    term.kind = ObjectKind::Plain;
  }
  return term;
}

std::optional<std::string> accepted_literal_text(const ObjectTerm& term,
                                                 const std::optional<std::set<std::string>>& languages) {
  if (term.kind == ObjectKind::Plain) return term.text;
  if (term.kind == ObjectKind::Language && (!languages || languages->contains(std::string(term.tag)))) return term.text;
  return std::nullopt;
}

Value typed_literal_value(const std::string& lexical, std::string_view datatype) {
  if (datatype.starts_with(kXsd)) {
    const std::string_view local = datatype.substr(kXsd.size());
    if (local == "integer") {
      if (auto v = signed_integer(lexical)) return Value(*v);
    } else if (local == "decimal") {
      std::string_view m = lexical;
      while (!m.empty() && m.front() == '+') m.remove_prefix(1);
      if (auto v = signed_integer(m)) return Value(*v);
      if (auto f = float_of(std::string(m))) return Value(*f);
    } else if (local == "double" || local == "float") {
      if (auto f = float_of(lexical)) return Value(*f);
    } else if (local == "boolean") {
      if (lexical == "true" || lexical == "1") return Value(true);
      if (lexical == "false" || lexical == "0") return Value(false);
    }
  }
  return Value(lexical);
}

std::optional<SplitLine> split_ntriples_line(std::string_view line) {
  line = trim_line(line);
  SplitLine out;
  auto iri = [&](std::string_view& into) {
    if (line.empty() || line.front() != '<') return false;
    const std::size_t close = line.find('>');
    if (close == std::string_view::npos || close + 1 >= line.size() || line[close + 1] != ' ') return false;
    into = line.substr(1, close - 1);
    line.remove_prefix(close + 2);
    return true;
  };
  if (!iri(out.subject) || !iri(out.predicate)) return std::nullopt;
  // The object runs up to the whitespace before the final ".".
  if (line.empty() || line.back() != '.') return std::nullopt;
  line.remove_suffix(1);
  std::size_t end = line.size();
  while (end > 0 && is_line_space(line[end - 1])) --end;
  if (end == line.size() || end == 0) return std::nullopt;
  out.object = line.substr(0, end);
  return out;
}

MessageOr<EntityLineReader::Admit> EntityLineReader::admit(std::string_view line) {
  if (auto bad = storage::utf8_check(line))
    return fail_text("N-Triples input contains invalid UTF-8 in an accepted entity line: " + bad->to_string());
  if (stop_ && !open_) return Admit::End;
  if (options_.max_triples && scanned_ >= *options_.max_triples) return Admit::End;
  scanned_ += 1;
  auto split = split_ntriples_line(line);
  if (!split) return Admit::More;
  auto id = entity_id_of(split->subject);
  if (!id) return Admit::More;
  if (open_ && open_->id == *id) {
    add(split->predicate, split->object);
    return Admit::More;
  }
  if (open_) {
    EntityRecord done = std::move(*open_);
    open_.reset();
    written_ += 1;
    if (auto w = writer_(std::move(done)); !w.ok()) return std::move(w).failure();
  }
  if (options_.max_entities && written_ >= *options_.max_entities) {
    stop_ = true;
    return Admit::More;
  }
  open_.emplace();
  open_->id = std::string(*id);
  add(split->predicate, split->object);
  return Admit::More;
}

MessageOr<void> EntityLineReader::finish() {
  if (!open_) return {};
  EntityRecord done = std::move(*open_);
  open_.reset();
  written_ += 1;
  return writer_(std::move(done));
}

void EntityLineReader::add(std::string_view predicate, std::string_view object) {
  EntityRecord& r = *open_;
  if (predicate.size() > kDirectProperty.size() && predicate.starts_with(kDirectProperty) &&
      predicate[kDirectProperty.size()] == 'P') {
    const std::string property(predicate.substr(kDirectProperty.size()));
    if (options_.predicates && !options_.predicates->contains(property)) return;
    auto label = options_.predicate_labels.find(property);
    std::string name = label == options_.predicate_labels.end() ? property : label->second;
    ObjectTerm term = parse_object_term(object);
    switch (term.kind) {
      case ObjectKind::Entity:
        if (property == "P31" && !r.type) r.type = term.text;
        r.edges.emplace_back(std::move(name), std::move(term.text));
        return;
      case ObjectKind::Plain: r.properties.insert_or_assign(std::move(name), Value(std::move(term.text))); return;
      case ObjectKind::Language:
        if (auto text = accepted_literal_text(term, options_.languages))
          r.properties.insert_or_assign(std::move(name), Value(std::move(*text)));
        return;
      case ObjectKind::Typed:
        r.properties.insert_or_assign(std::move(name), typed_literal_value(term.text, term.tag));
        return;
      case ObjectKind::Other: return;
    }
    return;
  }
  if (predicate == kLabel || predicate == kDescription) {
    if (auto text = accepted_literal_text(parse_object_term(object), options_.languages))
      (predicate == kLabel ? r.label : r.description) = std::move(*text);
  }
}

}  // namespace tessel::ntriples
