/*
 * Turns validity declarations and the valid-time default into write-ahead log records, and
 * converts the default to and from its text. Both journal functions return early unless the
 * backend logs writes, and otherwise wrap a JSON text in the same TemporalDeclaration record. The
 * graph's stored default must be set before journal_stored_default runs, since it writes what the
 * graph holds at that moment. In the other direction, logged_default_text cuts the text out of a
 * record and apply_stored_default_text parses such a text into both defaults.
 */
#include "graph/features/temporal/validity_persistence.h"

#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "datatypes/date.h"

#include "graph/features/temporal/validity_journal_record.h"
#include "graph/storage/recording/capture_state.h"
#include "graph/wal/records/wal_record.h"

namespace tessel::temporal {
namespace {

metadata::ValidityConvention stored(Convention c) {
  return c == Convention::HalfOpen ? metadata::ValidityConvention::HalfOpen : metadata::ValidityConvention::Closed;
}
// Only the presence of a value is looked at: whichever one is set becomes ToBeforeFrom.
std::optional<metadata::EmptyWhen> stored(std::optional<EmptyWhen> e) {
  return e ? std::optional(metadata::EmptyWhen::ToBeforeFrom) : std::nullopt;
}

}  // namespace

void journal_validity_declaration(DirGraph& g, const DeclarationTarget& target, const TemporalConfig* config,
                                  std::optional<std::uint64_t> abutting) {
  if (!storage::logs_writes(g.backend)) return;
  metadata::JournaledDeclaration record;
  record.kind = target.relationship ? metadata::DeclarationKind::Relationship : metadata::DeclarationKind::Node;
  record.name = target.name;
  record.source_type = target.source_type;
  // Without a config the record keeps its config empty, which marks an undeclare; the abutting
  // count is then dropped as well.
  if (config)
    record.config = metadata::JournaledConfig{config->valid_from, config->valid_to, stored(config->convention),
                                              stored(config->empty_when), abutting};
  storage::capture_prepared_record(
      g.backend, wal::WalRecord{wal::TemporalDeclaration{metadata::write_journaled_declaration(record)}});
}

namespace {

// These two pieces are what tells a default record from a validity declaration. The writer and
// logged_default_text both match them byte for byte, so even an added space would stop older
// records from being recognised.
constexpr std::string_view kDefaultRecordHead = "{\"valid_time_default\":\"";
constexpr std::string_view kDefaultRecordTail = "\"}";

std::string default_text(const std::optional<Timestamp>& day, bool all) {
  // The flag wins over a day, and neither of them set means today.
  if (all) return "all";
  return day ? format_date_text(day->date) : "today";
}

}  // namespace

std::string effective_default_text(const DirGraph& g) {
  return default_text(g.valid_time_default, g.valid_time_default_all);
}

std::string stored_default_text(const DirGraph& g) {
  return default_text(g.stored_valid_time_default, g.stored_valid_time_default_all);
}

MessageOr<ValidTimeDefault> parse_valid_time_default(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "all") return ValidTimeDefault{ValidTimeDefault::Kind::All};
  if (lower == "today") return ValidTimeDefault{ValidTimeDefault::Kind::Today};
  // The length test holds dates to the full ten characters, so '2024-3-1' with its eight is
  // refused whatever the date parser makes of it.
  if (auto date = parse_date_text(text); date && text.size() == 10)
    return ValidTimeDefault{ValidTimeDefault::Kind::Date, *date};
  return fail_text(fmt::format("valid-time default '{}' is not 'today', 'all' or a YYYY-MM-DD date", text));
}

bool apply_stored_default_text(DirGraph& g, std::string_view text) {
  auto parsed = parse_valid_time_default(text);
  // Parsing comes before the first assignment, so a refused text leaves all four fields as they
  // were.
  if (!parsed.ok()) return false;
  std::optional<Timestamp> day;
  if (parsed->kind == ValidTimeDefault::Kind::Date) day = Timestamp{parsed->date, 0, 0};
  const bool all = parsed->kind == ValidTimeDefault::Kind::All;
  g.valid_time_default = g.stored_valid_time_default = day;
  g.valid_time_default_all = g.stored_valid_time_default_all = all;
  return true;
}

void journal_stored_default(DirGraph& g) {
  if (!storage::logs_writes(g.backend)) return;
  std::string json(kDefaultRecordHead);
  // The text goes in unescaped: it is 'today', 'all' or a formatted date, none of which holds a
  // quote.
  json += stored_default_text(g);
  json += kDefaultRecordTail;
  storage::capture_prepared_record(g.backend, wal::WalRecord{wal::TemporalDeclaration{std::move(json)}});
}

std::optional<std::string> logged_default_text(std::string_view json) {
  // The size test matters because head and tail can share a quote: a 24-character text made of the
  // head and one closing brace passes both matches, yet cutting 23 and then 2 characters would
  // overrun it.
  if (!json.starts_with(kDefaultRecordHead) || !json.ends_with(kDefaultRecordTail) ||
      json.size() < kDefaultRecordHead.size() + kDefaultRecordTail.size())
    return std::nullopt;
  json.remove_prefix(kDefaultRecordHead.size());
  json.remove_suffix(kDefaultRecordTail.size());
  return std::string(json);
}

}  // namespace tessel::temporal
