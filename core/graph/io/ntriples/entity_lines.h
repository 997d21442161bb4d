// Reading Wikidata-style N-Triples lines into one record per subject entity.
//
// Only lines whose subject is an entity IRI (".../entity/Q...") count; of
// those, direct-property statements become properties or edges, rdfs:label
// and schema:description the label and description, and the first P31
// target the entity's class. Everything else is skipped without error:
// dumps are too large to stop at a malformed line. The reader counts the
// lines it skips as malformed and those whose literal it had to repair, so
// that the load can report them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/message_or.h"
#include "datatypes/value.h"

namespace tessel::ntriples {

inline constexpr std::string_view kEntityPrefix = "http://www.wikidata.org/entity/";
// What an accepted line starts with: "<" and the entity prefix and "Q".
inline constexpr std::string_view kEntityLinePrefix = "<http://www.wikidata.org/entity/Q";

// All statements of one run of lines with the same subject.
struct EntityRecord {
  std::string id;                                          // "Q42"
  std::vector<std::pair<std::string, std::string>> edges;  // (property name, target id), in input order
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::string> type;  // the first P31 target
  std::map<std::string, Value, std::less<>> properties;
};

enum class ObjectKind : std::uint8_t { Entity, Plain, Language, Typed, Other };

struct ObjectTerm {
  ObjectKind kind = ObjectKind::Other;
  std::string text;      // entity id or the unescaped lexical form
  std::string_view tag;  // language tag or datatype IRI, a slice of the line
  // A literal read by the parser's repairs: no closing quote, or an escape
  // that N-Triples does not have or that names no Unicode scalar value
  // (kept, or dropped, as the rules below say).
  bool repaired = false;
};

ObjectTerm parse_object_term(std::string_view object);

// A plain literal's text; a language literal's when no language set is given
// or the set holds its tag; nothing otherwise.
std::optional<std::string> accepted_literal_text(const ObjectTerm& term,
                                                 const std::optional<std::set<std::string>>& languages);

// The value of a typed literal: integers, decimals, doubles and booleans
// that parse as their datatype; the lexical form as text otherwise.
Value typed_literal_value(const std::string& lexical, std::string_view datatype);

// "Q" + optional "+" + decimal digits fitting 32 bits: the number.
std::optional<std::uint32_t> q_number_of(std::string_view id);

// The three parts of a line, or none when it does not have the shape
// "<s> <p> object ." (exactly one space after each IRI).
struct SplitLine {
  std::string_view subject;
  std::string_view predicate;
  std::string_view object;
};
std::optional<SplitLine> split_ntriples_line(std::string_view line);

struct EntityReadOptions {
  std::optional<std::set<std::string>> predicates;
  std::optional<std::set<std::string>> languages;
  std::map<std::string, std::string> predicate_labels;
  std::optional<std::uint64_t> max_entities;
  std::optional<std::uint64_t> max_triples;
};

// The lines of one batch grouped into runs of one subject, as the line
// reader would group them, made on any thread. `leading` lines come before
// the first run's first line (lines that name no entity, or malformed
// ones); each run counts its own lines up to the next run's first line.
// Adjacent runs name different subjects. A batch with a line that is not
// valid UTF-8 is only marked: the reader reads it again line by line, so
// that what comes before the bad line and the error are as they were.
struct ParsedLines {
  std::vector<EntityRecord> runs;
  std::vector<std::uint64_t> run_lines;
  std::uint64_t leading = 0;
  std::uint64_t lines = 0;
  // Lines that do not fit the line grammar (skipped), and lines whose
  // literal was taken through a repair (ObjectTerm::repaired).
  std::uint64_t skipped = 0;
  std::uint64_t repaired = 0;
  bool read_again = false;
};

// `starts` are the offsets of the lines in `bytes`; a line ends where the
// next starts, the last at the end of `bytes`.
ParsedLines parse_entity_lines(const EntityReadOptions& options, std::string_view bytes,
                               const std::vector<std::uint32_t>& starts);

// Groups admitted lines into records and hands each finished record to the
// writer, in input order. The writer's error ends the read.
class EntityLineReader {
 public:
  using Writer = std::function<MessageOr<void>(EntityRecord&&)>;

  EntityLineReader(const EntityReadOptions& options, Writer writer) : options_(options), writer_(std::move(writer)) {}

  enum class Admit : std::uint8_t { More, End };
  // One line (its line end may be included). End: a limit was reached and
  // the line was not counted.
  MessageOr<Admit> admit(std::string_view line);
  // Hands over the open record.
  MessageOr<void> finish();

  // Whether a parsed batch can be taken whole: no limit can be reached
  // inside it and every line is valid UTF-8. Otherwise its lines go through
  // admit one by one.
  bool takes_whole(const ParsedLines& batch) const;
  // The batch's lines, as if each had been admitted; `every` lines after
  // the `countdown`th line and each `every` lines after it, `point` runs
  // with the counts of that moment (its error ends the batch). The countdown
  // is left at what is still to go.
  MessageOr<void> admit_parsed(ParsedLines&& batch, std::uint64_t& countdown, std::uint64_t every,
                               const std::function<MessageOr<void>()>& point);

  std::uint64_t triples_scanned() const { return scanned_; }
  std::uint64_t entities_written() const { return written_; }
  // Admitted lines skipped as malformed, and lines read through a repair.
  std::uint64_t lines_skipped() const { return skipped_; }
  std::uint64_t lines_repaired() const { return repaired_; }
  // Whether the last failure was the input's: a line that is not UTF-8.
  bool input_malformed() const { return malformed_; }
  const EntityReadOptions& options() const { return options_; }

 private:
  MessageOr<void> hand_over();
  MessageOr<void> count_lines(std::uint64_t n, std::uint64_t& countdown, std::uint64_t every,
                              const std::function<MessageOr<void>()>& point);

  const EntityReadOptions& options_;
  Writer writer_;
  std::optional<EntityRecord> open_;
  bool stop_ = false;
  bool malformed_ = false;
  std::uint64_t scanned_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t skipped_ = 0;
  std::uint64_t repaired_ = 0;
};

}  // namespace tessel::ntriples
