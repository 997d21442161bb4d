// libFuzzer target: any valid UTF-8 bytes as a note body. The block parse
// keeps every span inside the body and on character boundaries, and the link
// scan runs under each dialect's settings.
//
//   build/fuzz/core/fuzz/vault_note_body_fuzz -max_total_time=180 corpus/
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "graph/vault/build/vault_options.h"
#include "graph/vault/notes/note_blocks.h"
#include "graph/vault/notes/note_links.h"
#include "graph/vault/notes/text_scan.h"

namespace {

void check_span(std::string_view body, tessel::vault::ByteSpan span) {
  const auto boundary = [&](std::size_t at) {
    return at == body.size() || (static_cast<unsigned char>(body[at]) & 0xC0) != 0x80;
  };
  if (span.start > span.end || span.end > body.size() || !boundary(span.start) || !boundary(span.end)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel::vault;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (!is_valid_utf8(body)) return 0;
  const NoteBlocks blocks = parse_note_blocks(body);
  for (const HeadingBlock& h : blocks.headings) {
    check_span(body, h.span);
    check_span(body, h.body);
  }
  for (const Block& b : blocks.blocks) check_span(body, b.span);
  for (const ByteSpan& c : blocks.comments) check_span(body, c);
  for (const ByteSpan& c : blocks.code_spans) check_span(body, c);
  for (const BlockIdMark& m : blocks.block_ids) check_span(body, m.span);
  for (Dialect d : {Dialect::Mdv, Dialect::Loose, Dialect::Obsidian}) {
    const BodyScan scan = scan_note_body(body, blocks, "a/b", default_vault_config(d).config);
    for (const VaultLink& link : scan.links)
      if (link.target.empty() || !is_valid_utf8(link.target)) std::abort();
  }
  return 0;
}
