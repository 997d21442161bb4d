/*
 * Turns the extra keys of one files entry into a DelimitedKnobs or an XlsxKnobs, or into a message
 * that names the entry and says what is wrong. Both parsers fetch a key through knob, then check
 * its type, its range and its conflicts with other keys before storing it. The first failure
 * returns, so the order of the checks decides which message a document with several mistakes gets.
 * Apart from the required delimiter, an absent key keeps the result's default. A key written as
 * null counts as present and is refused for its type.
 */
#include "graph/io/blueprint/input_knobs.h"

#include "datatypes/debug_quoted.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tessel::blueprint {
namespace {

using nlohmann::json;

// A knob's value: its parsed JSON and the text the document wrote.
struct Knob {
  json value;
  std::string text;
};

// An empty result means the key is absent, not that its value is bad. Callers rely on this to tell
// "use the default" from "report an error".
std::optional<Knob> knob(const ExtraMap& extra, std::string_view key) {
  const JsonText* raw = ordered_find(extra, key);
  if (raw == nullptr) return std::nullopt;
  // With exceptions turned off, malformed JSON gives a discarded value instead of a throw. That
  // value fails each is_string, is_number or similar test that callers run first. The raw text is
  // kept beside it because the parsed number no longer shows how it was spelled.
  return Knob{json::parse(*raw, nullptr, false), *raw};
}

std::string kind_word(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a list";
    case json::value_t::object: return "an object";
    // Signed, unsigned and floating numbers are separate types in the JSON library and share this
    // one wording.
    default: return "a number";
  }
}

std::string must_be_string(const std::string& entry, std::string_view key, const json& v) {
  return fmt::format("files '{}': '{}' must be a string, but it is {}.", entry, key, kind_word(v));
}

// A sign, decimal point, exponent or space makes this false, and so does empty text.
bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Has three outcomes: an absent key succeeds with an empty optional, a non-empty string succeeds
// with its text, and any other value fails. Callers can therefore store the result directly in an
// optional field.
MessageOr<std::optional<std::string>> nonempty_text(const std::string& entry, const ExtraMap& extra,
                                                    std::string_view key) {
  auto k = knob(extra, key);
  if (!k) return std::optional<std::string>{};
  if (!k->value.is_string()) return fail_text(must_be_string(entry, key, k->value));
  std::string s = k->value.get<std::string>();
  if (s.empty())
    return fail_text(
        fmt::format("files '{}': '{}' is empty — drop the key instead, an empty one matches every line.", entry, key));
  return std::optional<std::string>{std::move(s)};
}

// On success the inner optional is set, which lets callers dereference the result twice without a
// test. An empty list passes here; callers that need at least one name must check for that
// themselves.
MessageOr<std::optional<std::vector<std::string>>> column_list(const std::string& entry, const json& v,
                                                               std::string_view key) {
  if (!v.is_array())
    return fail_text(
        fmt::format("files '{}': '{}' must be a list of column names, but it is {}.", entry, key, kind_word(v)));
  std::vector<std::string> out;
  for (const json& item : v) {
    if (!item.is_string())
      return fail_text(fmt::format("files '{}': every entry of '{}' must be a column name, but one is {}.", entry, key,
                                   kind_word(item)));
    out.push_back(item.get<std::string>());
  }
  return std::optional<std::vector<std::string>>{std::move(out)};
}

// Absent gives an empty optional, so the caller chooses the default. For example 3 is accepted,
// while -1, 3.0 and 1e3 pass the number test but fail the spelling test, and their message quotes
// the text as written.
MessageOr<std::optional<std::uint64_t>> whole_number(const std::string& entry, const ExtraMap& extra,
                                                     std::string_view key, std::string_view unit) {
  auto k = knob(extra, key);
  if (!k) return std::optional<std::uint64_t>{};
  if (!k->value.is_number())
    return fail_text(fmt::format("files '{}': '{}' must be a whole number of {}, but it is {}.", entry, key, unit,
                                 kind_word(k->value)));
  // Both tests are needed. The digit test refuses 3.0 and 1e3. The unsigned test refuses a digit
  // string too large for 64 bits, such as 18446744073709551616, which the JSON library turns into
  // a floating number.
  if (!is_digits(k->text) || !k->value.is_number_unsigned())
    return fail_text(fmt::format("files '{}': '{}' must be a whole number of {} that is not negative, but it is {}.",
                                 entry, key, unit, k->text));
  return std::optional<std::uint64_t>{k->value.get<std::uint64_t>()};
}

// The pointer refers into the given vector, so it holds only while that vector is alive and
// unchanged. For a, b, a it points at the third element; null means the names are distinct.
const std::string* first_repeat(const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (names[j] == names[i]) return &names[i];
  return nullptr;
}

// Lower case with every space, hyphen and underscore removed.
std::string normalise_encoding(std::string_view word) {
  std::string out;
  for (char c : word) {
    if (c == ' ' || c == '-' || c == '_') continue;
    // The cast to unsigned char is required because tolower is undefined for negative values,
    // which a plain char can hold for bytes from 0x80 up.
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace

std::string debug_escape(std::string_view text) {
  std::string out;
  append_debug_escaped(out, text, true);
  return out;
}

// The delimiter is settled first because the quote check depends on its length. The header flag
// comes before the column checks for the same reason: whether columns are required or forbidden
// depends on it.
MessageOr<DelimitedKnobs> parse_delimited_knobs(const std::string& entry, const ExtraMap& extra) {
  DelimitedKnobs k;
  auto delimiter = knob(extra, "delimiter");
  if (!delimiter)
    return fail_text(fmt::format(
        "files '{}': a 'delimited' input needs a 'delimiter' — the text between two fields, e.g. \"\\t\" or "
        "\"\\t|\\t\".",
        entry));
  if (!delimiter->value.is_string()) return fail_text(must_be_string(entry, "delimiter", delimiter->value));
  k.delimiter = delimiter->value.get<std::string>();
  if (k.delimiter.empty())
    return fail_text(
        fmt::format("files '{}': 'delimiter' is empty — there is no text between two fields to split on.", entry));

  if (auto quote = knob(extra, "quote")) {
    if (!quote->value.is_string()) return fail_text(must_be_string(entry, "quote", quote->value));
    const std::string q = quote->value.get<std::string>();
    // The size counts bytes, so é, which is two bytes in UTF-8, is refused along with the empty
    // string. This shape test comes before the delimiter conflict, so a bad quote is reported as
    // such whatever the delimiter is.
    if (q.size() == 1 && static_cast<unsigned char>(q[0]) < 0x80) {
      if (k.delimiter.size() > 1)
        return fail_text(fmt::format(
            "files '{}': 'quote' cannot be used with the multi-character delimiter '{}' — a file split on a "
            "multi-character separator is read line by line, with no quoting. Drop 'quote'.",
            entry, debug_escape(k.delimiter)));
      k.quote = q[0];
    } else {
      return fail_text(fmt::format("files '{}': 'quote' must be a single ASCII character, but it is '{}'.", entry, q));
    }
  }

  // The flag is not stored in the result. It only decides whether columns must or must not be
  // given, so on return a set k.columns marks a file without a header row.
  bool header = true;
  if (auto h = knob(extra, "header")) {
    if (!h->value.is_boolean())
      return fail_text(
          fmt::format("files '{}': '{}' must be true or false, but it is {}.", entry, "header", kind_word(h->value)));
    header = h->value.get<bool>();
  }

  if (auto c = knob(extra, "columns")) {
    auto list = column_list(entry, c->value, "columns");
    if (!list.ok()) return std::move(list).failure();
    // The first dereference opens the MessageOr, the second the optional that column_list fills on
    // success.
    k.columns = std::move(**list);
  }
  // A headerless file needs a list that is present, non-empty and free of repeats, tested in that
  // order. With a header row, even an empty list is refused.
  if (!header) {
    if (!k.columns)
      return fail_text(fmt::format(
          "files '{}': \"header\": false needs 'columns' — a file with no header row has nothing to name its "
          "columns.",
          entry));
    if (k.columns->empty())
      return fail_text(
          fmt::format("files '{}': 'columns' is empty — a headerless file needs one name per column.", entry));
    if (const std::string* twice = first_repeat(*k.columns))
      return fail_text(fmt::format(
          "files '{}': 'columns' names '{}' twice — a spec asking for that column would always read the first one.",
          entry, *twice));
  } else if (k.columns) {
    return fail_text(fmt::format(
        "files '{}': 'columns' is set together with \"header\": true — the file's own header row would name the "
        "columns and 'columns' would be ignored. Set \"header\": false to name them here.",
        entry));
  }

  auto comment = nonempty_text(entry, extra, "comment_prefix");
  if (!comment.ok()) return std::move(comment).failure();
  k.comment_prefix = std::move(*comment);
  auto suffix = nonempty_text(entry, extra, "line_suffix");
  if (!suffix.ok()) return std::move(suffix).failure();
  k.line_suffix = std::move(*suffix);

  if (auto p = knob(extra, "prefix_strip")) {
    if (!p->value.is_object())
      return fail_text(fmt::format("files '{}': '{}' must be an object of column name → text, but it is {}.", entry,
                                   "prefix_strip", kind_word(p->value)));
    // A parsed object iterates its keys in byte order.
    for (const auto& [column, prefix] : p->value.items()) {
      if (!prefix.is_string())
        return fail_text(fmt::format("files '{}': '{}' entry '{}' must be text, but it is {}.", entry, "prefix_strip",
                                     column, kind_word(prefix)));
      k.prefix_strip.emplace_back(column, prefix.get<std::string>());
    }
    // Emptiness is checked in a second pass, so a wrong type anywhere in the object is reported
    // before an empty prefix. With {"a": "", "b": 1} the message is about b.
    for (const auto& [column, prefix] : k.prefix_strip) {
      if (prefix.empty())
        return fail_text(fmt::format(
            "files '{}': 'prefix_strip' entry '{}' is empty — every cell starts with an empty prefix, so there is "
            "nothing to strip.",
            entry, column));
    }
  }

  auto skip = whole_number(entry, extra, "skip_lines", "lines");
  if (!skip.ok()) return std::move(skip).failure();
  k.skip_lines = skip->value_or(0);

  if (auto e = knob(extra, "encoding")) {
    if (!e->value.is_string()) return fail_text(must_be_string(entry, "encoding", e->value));
    const std::string word = e->value.get<std::string>();
    // Spelling variants fold together: "UTF-8" and "utf_8" become "utf8", and "ISO-8859-1" becomes
    // "iso88591". The original word is kept for the error message.
    const std::string norm = normalise_encoding(word);
    if (norm == "utf8") {
      k.encoding = delimited::TextEncoding::Utf8;
    } else if (norm == "latin1" || norm == "iso88591") {
      k.encoding = delimited::TextEncoding::Latin1;
    } else {
      return fail_text(fmt::format(
          "files '{}': unknown encoding '{}' — this build decodes 'utf-8' (the default) and 'latin-1'.", entry, word));
    }
  }
  return k;
}

MessageOr<XlsxKnobs> parse_xlsx_knobs(const std::string& entry, const ExtraMap& extra) {
  XlsxKnobs k;
  if (auto s = knob(extra, "sheet")) {
    // The JSON type separates a name from a position: "0" in quotes selects a sheet called 0,
    // while a bare 0 selects the first sheet. Without the key the position stays 0.
    if (s->value.is_string()) {
      k.sheet = s->value.get<std::string>();
    } else if (s->value.is_number() && is_digits(s->text) && s->value.is_number_unsigned()) {
      k.sheet = s->value.get<std::uint64_t>();
    } else {
      return fail_text(
          fmt::format("files '{}': 'sheet' must be a sheet name, or its position counting from 0, but it is {}.", entry,
                      s->value.is_number() ? s->text : kind_word(s->value)));
    }
  }
  auto header_row = whole_number(entry, extra, "header_row", "rows");
  if (!header_row.ok()) return std::move(header_row).failure();
  // Rows count from 1 although sheet positions count from 0. An explicit 0 is refused, and an
  // absent key keeps the default of 1.
  if (*header_row) {
    if (**header_row == 0)
      return fail_text(fmt::format(
          "files '{}': 'header_row' counts rows from 1, the way the spreadsheet does, so 0 is not a row. The first "
          "row is 1.",
          entry));
    k.header_row = **header_row;
  }
  if (auto u = knob(extra, "unpivot")) {
    if (!u->value.is_object())
      return fail_text(fmt::format(
          "files '{}': 'unpivot' must be an object with 'id_columns', 'name_to' and 'value_to', but it is {}.", entry,
          kind_word(u->value)));
    // Unknown keys are refused before missing ones are looked for, so a misspelt "id_column" is
    // named in the message instead of being reported as a missing 'id_columns'.
    for (const auto& [key, value] : u->value.items()) {
      if (key != "id_columns" && key != "name_to" && key != "value_to")
        return fail_text(
            fmt::format("files '{}': 'unpivot' has no key '{}' — it reads 'id_columns', 'name_to', "
                        "'value_to'.",
                        entry, key));
    }
    UnpivotSpec spec;
    if (!u->value.contains("id_columns"))
      return fail_text(fmt::format(
          "files '{}': 'unpivot' needs 'id_columns' — the columns that stay columns; every other column becomes rows.",
          entry));
    // The contains test must come first: on a non-const object, operator[] would insert a null for
    // a missing key.
    auto ids = column_list(entry, u->value["id_columns"], "id_columns");
    if (!ids.ok()) return std::move(ids).failure();
    spec.id_columns = std::move(**ids);
    if (spec.id_columns.empty())
      return fail_text(fmt::format(
          "files '{}': 'unpivot' has an empty 'id_columns' — every column would become rows and no row would carry "
          "what it is about.",
          entry));
    if (const std::string* twice = first_repeat(spec.id_columns))
      return fail_text(fmt::format("files '{}': 'unpivot' names '{}' twice in 'id_columns'.", entry, *twice));
    for (const char* key : {"name_to", "value_to"}) {
      if (!u->value.contains(key))
        return fail_text(fmt::format("files '{}': 'unpivot' needs '{}' — it names an output column.", entry, key));
      const json& v = u->value[key];
      if (!v.is_string()) return fail_text(must_be_string(entry, key, v));
      std::string s = v.get<std::string>();
      if (s.empty())
        return fail_text(
            fmt::format("files '{}': 'unpivot' has an empty '{}' — it names an output column.", entry, key));
      (std::string_view(key) == "name_to" ? spec.name_to : spec.value_to) = std::move(s);
    }
    // The three checks on names keep the output columns distinct: no repeat among the id columns,
    // two different new names, and neither new name equal to an id column. With id_columns
    // ["region"], a name_to of "region" fails in the loop below.
    if (spec.name_to == spec.value_to)
      return fail_text(fmt::format(
          "files '{}': 'unpivot' gives 'name_to' and 'value_to' the same name '{}' — one column cannot hold both the "
          "header and the cell.",
          entry, spec.name_to));
    for (const std::string* out : {&spec.name_to, &spec.value_to}) {
      if (std::find(spec.id_columns.begin(), spec.id_columns.end(), *out) != spec.id_columns.end())
        return fail_text(fmt::format(
            "files '{}': 'unpivot' writes '{}', which is already an id column — the output would carry that name "
            "twice.",
            entry, *out));
    }
    k.unpivot = std::move(spec);
  }
  return k;
}

}  // namespace tessel::blueprint
