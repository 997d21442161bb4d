/*
 * Lines become records along two paths that have to agree. admit takes one line at a time and
 * keeps the current subject's record open until another subject arrives, while parse_entity_lines
 * groups a whole batch using no reader state, so that admit_parsed can fold the result into the
 * reader later. Both split a line, test its subject with entity_id_of and apply the statement with
 * add_statement. The reader's open record is what links neighbouring calls and batches, so finish
 * has to follow the last line or that record is not handed to the writer.
 */
#include "graph/io/ntriples/entity_lines.h"

#include <charconv>
#include <cstdlib>

#include "datatypes/utf8.h"
#include "datatypes/utf8_append.h"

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
  // The size test comes first so that indexing the character after the prefix stays in range.
  if (iri.size() < kEntityPrefix.size() + 1 || !iri.starts_with(kEntityPrefix) || iri[kEntityPrefix.size()] != 'Q')
    return std::nullopt;
  return iri.substr(kEntityPrefix.size());
}

// Takes an optional sign and decimal digits and nothing else. A value beyond 64 bits gives
// nothing, so typed_literal_value can keep it as text or try a double.
std::optional<std::int64_t> signed_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t v = 0;
  // from_chars accepts a minus but not a plus, so a leading plus is stepped over. The digits test
  // above has already ruled out an empty text.
  const char* first = text.data() + (text.front() == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> float_of(const std::string& text) {
  // strtod would skip leading whitespace by itself, so " 1" has to be refused here. The empty test
  // also covers the front() call below.
  if (text.empty() || is_line_space(text.front())) return std::nullopt;
  const std::string_view t = text;
  // Spelled-out specials read as their values; hexadecimal forms do not.
  std::string_view body = t.front() == '+' || t.front() == '-' ? t.substr(1) : t;
  if (body.starts_with("0x") || body.starts_with("0X")) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // Requiring strtod to stop at the very end refuses trailing characters, as in "1.5x", and text
  // without any number.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// A hexadecimal code of `digits` characters at text[i], when it is a scalar value.
std::optional<char32_t> escaped_code(std::string_view hex) {
  // A plus is tolerated here because from_chars would refuse it; parse_object_term then marks the
  // literal as repaired.
  if (!hex.empty() && hex.front() == '+') hex.remove_prefix(1);
  if (hex.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  if (ec != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
  // Surrogates and values above 0x10FFFF have no UTF-8 form, so the caller appends nothing for
  // them.
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(v);
}

// One statement of the record's subject; true when its literal was read
// through a repair.
bool add_statement(EntityRecord& r, const EntityReadOptions& options, std::string_view predicate,
                   std::string_view object) {
  if (predicate.size() > kDirectProperty.size() && predicate.starts_with(kDirectProperty) &&
      predicate[kDirectProperty.size()] == 'P') {
    const std::string property(predicate.substr(kDirectProperty.size()));
    // The filter looks at the raw property id, before any renaming. A P31 that is filtered out
    // therefore sets no type either.
    if (options.predicates && !options.predicates->contains(property)) return false;
    auto label = options.predicate_labels.find(property);
    std::string name = label == options.predicate_labels.end() ? property : label->second;
    ObjectTerm term = parse_object_term(object);
    switch (term.kind) {
      case ObjectKind::Entity:
        // The type is copied before the next line moves the same text into the edge. It keeps the
        // target id, and later P31 targets add edges without changing it.
        if (property == "P31" && !r.type) r.type = term.text;
        r.edges.emplace_back(std::move(name), std::move(term.text));
        return false;
      case ObjectKind::Plain:
        r.properties.insert_or_assign(std::move(name), Value(std::move(term.text)));
        return term.repaired;
      case ObjectKind::Language:
        if (auto text = accepted_literal_text(term, options.languages)) {
          r.properties.insert_or_assign(std::move(name), Value(std::move(*text)));
          return term.repaired;
        }
        // A literal in an unwanted language reports no repair, even if it had one, because nothing
        // of it was stored.
        return false;
      case ObjectKind::Typed:
        r.properties.insert_or_assign(std::move(name), typed_literal_value(term.text, term.tag));
        return term.repaired;
      case ObjectKind::Other: return false;
    }
    return false;
  }
  if (predicate == kLabel || predicate == kDescription) {
    const ObjectTerm term = parse_object_term(object);
    // Typed literals and entity objects yield no text here, so they leave an earlier label or
    // description in place.
    if (auto text = accepted_literal_text(term, options.languages)) {
      (predicate == kLabel ? r.label : r.description) = std::move(*text);
      return term.repaired;
    }
  }
  return false;
}

// A later run of the same subject joins the record as its lines would have
// one by one: later values replace earlier ones, edges follow, the first
// class stays.
void join_run(EntityRecord& into, EntityRecord&& later) {
  for (auto& [name, value] : later.properties) into.properties.insert_or_assign(name, std::move(value));
  for (auto& edge : later.edges) into.edges.push_back(std::move(edge));
  // Tested first so that a later run without a label does not erase the one already read.
  if (later.label) into.label = std::move(later.label);
  if (later.description) into.description = std::move(later.description);
  if (!into.type) into.type = std::move(later.type);
}

}  // namespace

std::optional<std::uint32_t> q_number_of(std::string_view id) {
  if (id.size() < 2 || id.front() != 'Q') return std::nullopt;
  // The length test above guarantees at least one character here, so front() is valid even for the
  // shortest ids.
  std::string_view digits = id.substr(1);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Leading zeros are accepted, so "Q007" and "Q7" give the same number. 4294967296 is one past
  // the 32-bit range and gives nothing.
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Decides the kind from the first character, then for literals from what follows the closing
// quote. The text is an owned copy with escapes resolved, but the tag points into `object`, so the
// line has to outlive the term.
ObjectTerm parse_object_term(std::string_view object) {
  ObjectTerm term;
  if (object.empty()) return term;
  if (object.front() == '<') {
    while (!object.empty() && object.front() == '<') object.remove_prefix(1);
    while (!object.empty() && object.back() == '>') object.remove_suffix(1);
    // An IRI that names no entity, such as a property or an outside page, stays Other, and
    // add_statement drops it.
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
    // A backslash as the last character has nothing to escape. It is dropped, and since no closing
    // quote was met the literal counts as repaired.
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
        // Near the end of the line fewer characters may remain than the escape asks for, so the
        // slice is clipped.
        const std::string_view hex = object.substr(i, std::min(width, object.size() - i));
        i += hex.size();
        const std::optional<char32_t> cp = escaped_code(hex);
        if (cp) append_utf8_code_point(text, *cp);
        // Short, signed, or naming no scalar value (a lone surrogate).
        if (!cp || hex.size() != width || hex.front() == '+') term.repaired = true;
        break;
      }
      default:
        text.push_back('\\');
        text.push_back(e);
        term.repaired = true;
    }
  }
  if (!closed) term.repaired = true;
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
    // Reached when nothing follows the quote, and also when what follows is neither a tag nor a
    // datatype IRI; that remainder is ignored.
    term.kind = ObjectKind::Plain;
  }
  return term;
}

std::optional<std::string> accepted_literal_text(const ObjectTerm& term,
                                                 const std::optional<std::set<std::string>>& languages) {
  if (term.kind == ObjectKind::Plain) return term.text;
  // Tags are compared exactly, so a set holding "en" does not admit "en-GB". An empty set refuses
  // every tagged literal, unlike an absent one.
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
      // Whole decimals become integers, so "++7" gives 7. What signed_integer refuses, such as
      // "1.5" or a number beyond 64 bits, is tried as a double next.
      if (auto v = signed_integer(m)) return Value(*v);
      if (auto f = float_of(std::string(m))) return Value(*f);
    } else if (local == "double" || local == "float") {
      if (auto f = float_of(lexical)) return Value(*f);
    } else if (local == "boolean") {
      // The match is case-sensitive: "TRUE" falls through to the text at the end.
      if (lexical == "true" || lexical == "1") return Value(true);
      if (lexical == "false" || lexical == "0") return Value(false);
    }
  }
  return Value(lexical);
}

std::optional<SplitLine> split_ntriples_line(std::string_view line) {
  line = trim_line(line);
  SplitLine out;
  // Each call consumes its IRI and the one space after it from `line`, so subject and predicate
  // have to be read in that order.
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
  // Both an object glued to the final dot and a missing object are refused: "<a> <b> ." leaves
  // nothing before the dot.
  if (end == line.size() || end == 0) return std::nullopt;
  out.object = line.substr(0, end);
  return out;
}

MessageOr<EntityLineReader::Admit> EntityLineReader::admit(std::string_view line) {
  // This check precedes the limits, so an invalid line fails the read even when a limit has
  // already been reached.
  if (auto bad = storage::utf8_check(line)) {
    malformed_ = true;
    return fail_text("N-Triples input contains invalid UTF-8 in an accepted entity line: " + bad->to_string());
  }
  if (stop_ && !open_) return Admit::End;
  if (options_.max_triples && scanned_ >= *options_.max_triples) return Admit::End;
  scanned_ += 1;
  auto split = split_ntriples_line(line);
  std::optional<std::string_view> id;
  if (split) id = entity_id_of(split->subject);
  if (!id) {
    // Such a line still counts as scanned, and it leaves the open record open, so the same subject
    // may continue after it.
    skipped_ += 1;
    return Admit::More;
  }
  if (open_ && open_->id == *id) {
    if (add_statement(*open_, options_, split->predicate, split->object)) repaired_ += 1;
    return Admit::More;
  }
  if (open_) TESSEL_TRY_MSG(hand_over());
  // Tested after the hand-over, which raises written_. With a limit of 1, the first line of the
  // second subject is counted but starts no record, and the next valid line gets End.
  if (options_.max_entities && written_ >= *options_.max_entities) {
    stop_ = true;
    return Admit::More;
  }
  open_.emplace();
  // The id is copied because the view points into the caller's line, which need not outlive this
  // call.
  open_->id = std::string(*id);
  if (add_statement(*open_, options_, split->predicate, split->object)) repaired_ += 1;
  return Admit::More;
}

MessageOr<void> EntityLineReader::finish() {
  // Nothing is open after a second finish, after a stop, or when no entity line was read, so these
  // all succeed without calling the writer.
  if (!open_) return {};
  return hand_over();
}

MessageOr<void> EntityLineReader::hand_over() {
  EntityRecord done = std::move(*open_);
  // The record is closed and counted before the writer runs, so a failed write is still counted
  // and is not handed over again by finish.
  open_.reset();
  written_ += 1;
  return writer_(std::move(done));
}

ParsedLines parse_entity_lines(const EntityReadOptions& options, std::string_view bytes,
                               const std::vector<std::uint32_t>& starts) {
  ParsedLines out;
  out.lines = starts.size();
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t from = starts[i];
    const std::size_t to = i + 1 < starts.size() ? starts[i + 1] : bytes.size();
    const std::string_view line = bytes.substr(from, to - from);
    if (storage::utf8_check(line)) {
      // What was grouped so far is thrown away, since the reader will admit these same lines
      // itself. The line count survives.
      out = ParsedLines{};
      out.lines = starts.size();
      out.read_again = true;
      return out;
    }
    auto split = split_ntriples_line(line);
    std::optional<std::string_view> id;
    if (split) id = entity_id_of(split->subject);
    if (!id) {
      (out.runs.empty() ? out.leading : out.run_lines.back()) += 1;
      out.skipped += 1;
      continue;
    }
    // Compared with the last run alone, so Q1, Q2, Q1 makes three runs. runs and run_lines grow
    // together and share indexes.
    if (out.runs.empty() || out.runs.back().id != *id) {
      out.runs.emplace_back().id = std::string(*id);
      out.run_lines.push_back(0);
    }
    if (add_statement(out.runs.back(), options, split->predicate, split->object)) out.repaired += 1;
    out.run_lines.back() += 1;
  }
  return out;
}

bool EntityLineReader::takes_whole(const ParsedLines& batch) const {
  if (batch.read_again || stop_) return false;
  // Landing exactly on the limit is allowed, because End is due only at the line after it.
  if (options_.max_triples && scanned_ + batch.lines > *options_.max_triples) return false;
  // Taking n runs can hand over the open record and all but the last run, n in total. With 3
  // written, a limit of 5 and 2 runs, written_ would reach 5 before the last run opens, where
  // admit would stop, so the batch is refused.
  if (options_.max_entities && written_ + batch.runs.size() >= *options_.max_entities) return false;
  return true;
}

MessageOr<void> EntityLineReader::count_lines(std::uint64_t n, std::uint64_t& countdown, std::uint64_t every,
                                              const std::function<MessageOr<void>()>& point) {
  // With n 12 and both countdown and every 5, the steps are 5, 5 and 2: point runs twice and
  // countdown ends at 3. `every` must not be zero, or the loop would not end.
  while (n > 0) {
    const std::uint64_t step = std::min(n, countdown);
    scanned_ += step;
    countdown -= step;
    n -= step;
    if (countdown > 0) continue;
    countdown = every;
    TESSEL_TRY_MSG(point());
  }
  return {};
}

// Checks no limits itself, so takes_whole has to have accepted the batch against the reader's
// current state.
MessageOr<void> EntityLineReader::admit_parsed(ParsedLines&& batch, std::uint64_t& countdown, std::uint64_t every,
                                               const std::function<MessageOr<void>()>& point) {
  skipped_ += batch.skipped;
  repaired_ += batch.repaired;
  TESSEL_TRY_MSG(count_lines(batch.leading, countdown, every, point));
  for (std::size_t k = 0; k < batch.runs.size(); ++k) {
    // A run's first line hands over the open record or joins it; the
    // count and a progress point follow, as after any admitted line.
    scanned_ += 1;
    EntityRecord& run = batch.runs[k];
    if (open_ && open_->id == run.id) {
      // Happens when a subject's lines cross a batch border; within a batch, neighbouring runs
      // differ in subject.
      join_run(*open_, std::move(run));
    } else {
      if (open_) TESSEL_TRY_MSG(hand_over());
      open_.emplace(std::move(run));
    }
    // The first line was counted early so that the writer sees the same scanned_ as under admit.
    // It is taken back because count_lines adds the run's full length.
    scanned_ -= 1;
    TESSEL_TRY_MSG(count_lines(batch.run_lines[k], countdown, every, point));
  }
  return {};
}

}  // namespace tessel::ntriples
