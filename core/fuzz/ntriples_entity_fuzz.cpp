// libFuzzer target: any bytes as the entity lines of an N-Triples dump, read
// into entity records. The read either refuses invalid UTF-8 with its fixed
// text or counts every line, and the records hold only entity ids and the
// four literal kinds.
//
//   build/fuzz/core/fuzz/ntriples_entity_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/ntriples_entity_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "graph/io/ntriples/entity_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel;
  using namespace tessel::ntriples;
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
  std::uint64_t lines = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = end == std::string_view::npos ? text : text.substr(0, end + 1);
    text.remove_prefix(line.size());
    auto admitted = reader.admit(line);
    if (!admitted.ok()) {
      if (!admitted.message().starts_with("N-Triples input contains invalid UTF-8")) std::abort();
      return 0;
    }
    lines += 1;
  }
  if (!reader.finish().ok() || reader.triples_scanned() != lines || reader.entities_written() != records) std::abort();
  (void)parse_object_term(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
