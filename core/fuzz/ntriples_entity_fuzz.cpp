// libFuzzer target: any bytes as the entity lines of an N-Triples dump, read
// into entity records. The read either refuses invalid UTF-8 with its fixed
// text or counts every line, and the records hold only entity ids and the
// four literal kinds. The same lines read batch by batch, as the parsing
// threads group them, give the same records, counts, progress points and
// error as read line by line, under a triple or entity limit too.
//
//   build/fuzz/core/fuzz/ntriples_entity_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/ntriples_entity_fuzz
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/io/ntriples/entity_lines.h"

namespace {

using namespace tessel;
using namespace tessel::ntriples;

constexpr std::uint64_t kEvery = 3;  // lines between progress points

struct Trace {
  std::vector<EntityRecord> records;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> points;
  std::uint64_t scanned = 0;
  std::optional<std::string> error;
};

bool same_records(const EntityRecord& a, const EntityRecord& b) {
  return a.id == b.id && a.edges == b.edges && a.label == b.label && a.description == b.description &&
         a.type == b.type && a.properties == b.properties;
}

bool same_trace(const Trace& a, const Trace& b) {
  if (a.scanned != b.scanned || a.points != b.points || a.error != b.error) return false;
  if (a.records.size() != b.records.size()) return false;
  for (std::size_t i = 0; i < a.records.size(); ++i)
    if (!same_records(a.records[i], b.records[i])) return false;
  return true;
}

// Reads `lines` in batches of `batch` lines, each parsed apart and taken
// whole where the reader allows it (`by_batch`), or every line one by one.
Trace read_lines(const std::vector<std::string_view>& lines, const EntityReadOptions& options, std::size_t batch,
                 bool by_batch) {
  Trace trace;
  EntityLineReader reader(options, [&](EntityRecord&& r) -> MessageOr<void> {
    trace.records.push_back(std::move(r));
    return {};
  });
  std::uint64_t countdown = kEvery;
  auto point = [&]() -> MessageOr<void> {
    trace.points.emplace_back(reader.triples_scanned(), reader.entities_written());
    return {};
  };
  auto run = [&]() -> MessageOr<void> {
    for (std::size_t first = 0; first < lines.size(); first += batch) {
      const std::size_t last = std::min(lines.size(), first + batch);
      if (by_batch) {
        std::string bytes;
        std::vector<std::uint32_t> starts;
        for (std::size_t i = first; i < last; ++i) {
          starts.push_back(static_cast<std::uint32_t>(bytes.size()));
          bytes += lines[i];
        }
        ParsedLines parsed = parse_entity_lines(options, bytes, starts);
        if (reader.takes_whole(parsed)) {
          TESSEL_TRY_MSG(reader.admit_parsed(std::move(parsed), countdown, kEvery, point));
          continue;
        }
      }
      for (std::size_t i = first; i < last; ++i) {
        auto admitted = TESSEL_TRY_MSG(reader.admit(lines[i]));
        if (admitted == EntityLineReader::Admit::End) return reader.finish();
        if (--countdown > 0) continue;
        countdown = kEvery;
        TESSEL_TRY_MSG(point());
      }
    }
    return reader.finish();
  };
  if (auto done = run(); !done.ok()) trace.error = done.message();
  trace.scanned = reader.triples_scanned();
  return trace;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  EntityReadOptions options;
  if (!text.empty() && text.front() == '!') options.languages = std::set<std::string>{"en"};
  std::size_t records = 0;
  EntityLineReader reader(options, [&](EntityRecord&& r) -> MessageOr<void> {
    if (!r.id.starts_with("Q")) std::abort();
    for (const auto& [name, value] : r.properties) {
      const ValueTag tag = value.tag();
      if (tag != ValueTag::String && tag != ValueTag::Int64 && tag != ValueTag::Float64 && tag != ValueTag::Boolean)
        std::abort();
    }
    for (const auto& [name, target] : r.edges)
      if (!target.starts_with("Q")) std::abort();
    records += 1;
    return {};
  });
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    lines.push_back(end == std::string_view::npos ? rest : rest.substr(0, end + 1));
    rest.remove_prefix(lines.back().size());
  }
  bool refused = false;
  std::uint64_t counted = 0;
  for (std::string_view line : lines) {
    auto admitted = reader.admit(line);
    if (!admitted.ok()) {
      if (!admitted.message().starts_with("N-Triples input contains invalid UTF-8")) std::abort();
      refused = true;
      break;
    }
    counted += 1;
  }
  if (!refused &&
      (!reader.finish().ok() || reader.triples_scanned() != counted || reader.entities_written() != records))
    std::abort();

  // The batch route against the line route: the batch size and a limit
  // come from the input's last byte.
  const std::uint8_t knob = size == 0 ? 0 : data[size - 1];
  const std::size_t batch = 1 + knob % 9;
  if (knob & 0x10) options.max_triples = knob % 23;
  if (knob & 0x20) options.max_entities = knob % 5;
  if (!same_trace(read_lines(lines, options, batch, false), read_lines(lines, options, batch, true))) std::abort();

  (void)parse_object_term(text);
  return 0;
}
