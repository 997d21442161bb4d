/*
 * Feeds small literal notes through parse_note_blocks and checks the headings, blocks, ids and
 * markers it finds, then hands the parsed blocks to scan_note_body to check links, tags and
 * attachments. Positions are byte spans into the body, so many expectations cut a span back out of
 * the text and compare the two. The link cases run as a table, with links flattened to strings so
 * that a whole scan compares in one line.
 */
#include <gtest/gtest.h>

#include "graph/vault/build/vault_options.h"
#include "graph/vault/notes/note_blocks.h"
#include "graph/vault/notes/note_links.h"

namespace tessel::vault::note_parse_test {
namespace {

// The result is a view into body, which has to outlive it; span.end is exclusive.
std::string_view cut(std::string_view body, ByteSpan span) { return body.substr(span.start, span.end - span.start); }

TEST(NoteBlocksTest, HeadingsCarryPathsSectionsAndTexts) {
  // The closing hash of "# A #" is dropped from text but kept in raw_text, while the one in "C#"
  // touches its letter and stays. The hash lines inside the comment and the code fence are no
  // headings, which leaves three.
  const std::string body = "# A #\n\ntext\n\n## B\n\nmore\n\n# C#\n\n%%\n# Hidden\n%%\n\n```\n# not a heading\n```\n";
  const NoteBlocks blocks = parse_note_blocks(body);
  ASSERT_EQ(blocks.headings.size(), 3u);
  EXPECT_EQ(blocks.headings[0].text, "A");
  EXPECT_EQ(blocks.headings[0].raw_text, "A #");
  EXPECT_EQ(blocks.headings[1].path, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(blocks.headings[2].text, "C#");
  // A's body runs on through the deeper B and stops at C#, the next heading of the same level.
  EXPECT_EQ(blocks.headings[0].body.end, blocks.headings[2].span.start);
  EXPECT_EQ(blocks.headings[1].body.end, blocks.headings[2].span.start);
  EXPECT_EQ(blocks.headings[2].body.end, body.size());
  ASSERT_EQ(blocks.comments.size(), 1u);
  EXPECT_TRUE(cut(body, blocks.comments[0]).starts_with("%%\n# Hidden"));
  const auto fence = std::find_if(blocks.blocks.begin(), blocks.blocks.end(),
                                  [](const Block& b) { return std::holds_alternative<CodeFenceKind>(b.kind); });
  ASSERT_NE(fence, blocks.blocks.end());
  EXPECT_EQ(cut(body, std::get<CodeFenceKind>(fence->kind).content), "# not a heading\n");
  // The section is an index into headings, so 2 is C#, the last heading before the fence.
  EXPECT_EQ(fence->section, std::optional<std::size_t>(2));
}

TEST(NoteBlocksTest, ANulByteShiftsNoPositionAfterIt) {
  // The explicit length of 28 is needed because the literal holds two NUL bytes; built from the
  // pointer alone, the string would end after "code".
  const std::string body = std::string("\tcode\0\nline \0 one\n\n# T\xC3\xA9tle\n", 28);
  const NoteBlocks blocks = parse_note_blocks(body);
  ASSERT_EQ(blocks.headings.size(), 1u);
  EXPECT_EQ(blocks.headings[0].text, "T\xC3\xA9tle");
  EXPECT_TRUE(cut(body, blocks.headings[0].span).starts_with("# T\xC3\xA9tle"));
}

TEST(NoteBlocksTest, SetextHeadingsEndAtTheirUnderline) {
  // The first "=" is paragraph text and the second its underline, so four lines make two headings
  // of three bytes each.
  const std::string body = "=\n=\n=\n=";
  const NoteBlocks blocks = parse_note_blocks(body);
  ASSERT_EQ(blocks.headings.size(), 2u);
  EXPECT_EQ(cut(body, blocks.headings[0].span), "=\n=");
  EXPECT_EQ(blocks.headings[0].body.end, blocks.headings[1].span.start);
  EXPECT_LE(blocks.headings[0].body.start, blocks.headings[0].body.end);
  EXPECT_EQ(cut(body, blocks.headings[1].span), "=\n=");
  // Lines may also end at a lone CR, as the parser ends them.
  const std::string cr = "T\r===\rnext\r\r# U\rmore";
  const NoteBlocks cr_blocks = parse_note_blocks(cr);
  ASSERT_EQ(cr_blocks.headings.size(), 2u);
  EXPECT_EQ(cut(cr, cr_blocks.headings[0].span), "T\r===");
  EXPECT_EQ(cut(cr, cr_blocks.headings[1].span), "# U");
  EXPECT_EQ(cr_blocks.headings[0].body.end, cr_blocks.headings[1].span.start);
  // A span never stops inside a character.
  const std::string mark = "\xD6\x9F\n\v\n-\v";
  // A UTF-8 continuation byte has the top bits 10, so masking it with 0xC0 gives 0x80. A span may
  // end at the end of the text or before a byte that starts a character.
  for (const Block& b : parse_note_blocks(mark).blocks)
    EXPECT_TRUE(b.span.end == mark.size() || (static_cast<unsigned char>(mark[b.span.end]) & 0xC0) != 0x80);
}

TEST(NoteBlocksTest, CalloutsBlockIdsMarkersTablesAndLists) {
  const std::string body =
      "> [!NOTE]- Read me\n> inside\n\nSome text ^abc-1\n\n^solo\n\n<!-- tessel type: Person -->\n\n"
      "<!-- tessel:x -->\n\n| h1 | h2 |\n| --- | --- |\n| [[T]] | `a|b` |\n\n- one ^s1\n- two\n  - nested\n";
  const NoteBlocks blocks = parse_note_blocks(body);
  const Block& quote = blocks.blocks[0];
  const auto& callout = std::get<QuoteKind>(quote.kind).callout;
  ASSERT_TRUE(callout.has_value());
  // The kind is lower-cased by the parser: the body spells it NOTE.
  EXPECT_EQ(callout->kind, "note");
  EXPECT_EQ(callout->fold, std::optional<char>('-'));
  EXPECT_EQ(callout->title, std::optional<std::string>("Read me"));
  EXPECT_EQ(cut(body, std::get<QuoteKind>(quote.kind).body), "> inside");

  ASSERT_GE(blocks.block_ids.size(), 3u);
  EXPECT_EQ(blocks.block_ids[0].id, "abc-1");
  // An id at the end of a paragraph's text is not standalone; one that fills a paragraph of its
  // own is.
  EXPECT_FALSE(blocks.block_ids[0].standalone);
  EXPECT_EQ(blocks.block_ids[1].id, "solo");
  EXPECT_TRUE(blocks.block_ids[1].standalone);
  EXPECT_EQ(blocks.block_ids[1].target, blocks.block_ids[0].target);  // the paragraph before it
  EXPECT_EQ(blocks.block_ids[2].id, "s1");

  // The body has two HTML comments, but the one with "tessel:x" gives no marker.
  ASSERT_EQ(blocks.markers.size(), 1u);
  EXPECT_EQ(blocks.markers[0].key, "type");
  EXPECT_EQ(blocks.markers[0].value, std::optional<std::string>("Person"));

  const auto table = std::find_if(blocks.blocks.begin(), blocks.blocks.end(),
                                  [](const Block& b) { return std::holds_alternative<TableKind>(b.kind); });
  ASSERT_NE(table, blocks.blocks.end());
  const TableKind& t = std::get<TableKind>(table->kind);
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.header[1].text, "h2");
  EXPECT_EQ(t.rows[0][0].text, "[[T]]");
  // The pipe inside the backticks does not split the cell.
  EXPECT_EQ(t.rows[0][1].text, "`a|b`");

  const auto list = std::find_if(blocks.blocks.begin(), blocks.blocks.end(),
                                 [](const Block& b) { return std::holds_alternative<ListBlock>(b.kind); });
  ASSERT_NE(list, blocks.blocks.end());
  const ListBlock& l = std::get<ListBlock>(list->kind);
  ASSERT_EQ(l.items.size(), 2u);
  // The nested bullet belongs to the second item, so the outer list counts two items, not three.
  EXPECT_EQ(l.items[1].sublists.size(), 1u);
  // The lead starts after the bullet and keeps the trailing id mark.
  EXPECT_EQ(cut(body, *l.items[0].lead), "one ^s1");
}

TEST(NoteBlocksTest, PromotesTheLineAfterAHeadingMarker) {
  const std::string body = "## Top\n\n<!-- tessel heading -->\n**Setup**\nmore\n\n<!-- tessel heading -->\n\n## Next\n";
  const NoteBlocks blocks = parse_note_blocks(body);
  ASSERT_EQ(blocks.headings.size(), 3u);
  EXPECT_EQ(blocks.headings[1].text, "Setup");
  // A promoted heading goes one level below the heading it stands under: 2 for "Top" gives 3.
  EXPECT_EQ(blocks.headings[1].level, 3);
  EXPECT_EQ(blocks.headings[1].path, (std::vector<std::string>{"Top", "Setup"}));
  // The second marker has no text line before the next heading, so it promotes nothing and leaves
  // the warning.
  EXPECT_EQ(blocks.warnings.size(), 1u);
}

VaultConfig config_of(Dialect d) { return default_vault_config(d).config; }

// Keeps the order of the scan, so a comparison also checks the order of the links, but not their
// properties or flags.
std::vector<std::string> targets(const BodyScan& scan) {
  std::vector<std::string> out;
  for (const VaultLink& l : scan.links) out.push_back(l.edge_type + ":" + l.target);
  return out;
}

TEST(NoteLinksTest, ExtractsLinksWithTheirEdgeTypes) {
  struct Case {
    const char* body;
    const char* note_dir;
    Dialect dialect;
    std::vector<std::string> links;
  };
  // Relative targets resolve against note_dir, so b.md in "d" becomes d/b, and a path that climbs
  // above the root still yields x. A link title sets the edge type when written in capitals;
  // "references" in lower case does not. A section heading can set it too, as "Adjoining rooms"
  // gives JOINS_WITH. Wiki links are ignored in the Mdv dialect, and in Obsidian a {type} directly
  // after the link overrides the default unless it is unusable, like {2nd}.
  const std::vector<Case> cases = {
      {"[a](b.md)", "", Dialect::Mdv, {"LINKS_TO:b"}},
      {"[a](b.md)", "d", Dialect::Mdv, {"LINKS_TO:d/b"}},
      {"[[b]]", "", Dialect::Mdv, {}},
      {"[[b]]", "", Dialect::Loose, {"LINKS_TO:b"}},
      {"[t](x.md \"REFERENCES\") [u](y.md \"references\")", "", Dialect::Mdv, {"REFERENCES:x", "LINKS_TO:y"}},
      {"[t](../../x.md) [u](/top/x.md)", "a", Dialect::Mdv, {"LINKS_TO:x", "LINKS_TO:top/x"}},
      {"[t](https://h/p?q#frag) [m](mailto:a) [f](ftp://h/f.md)", "", Dialect::Mdv, {"LINKS_TO:https://h/p?q#frag"}},
      {"## References\n\n[a](a.md)\n\n## Adjoining rooms\n\n[b](b.md)\n\n## Notes\n\n[c](c.md)\n",
       "",
       Dialect::Mdv,
       {"REFERENCES:a", "JOINS_WITH:b", "LINKS_TO:c"}},
      {"[[Dir/Page.md]] [[#Only heading]] [[ ]] [[.md]] ![[.md]] [[Note\\|alias]]",
       "",
       Dialect::Loose,
       {"LINKS_TO:Dir/Page", "LINKS_TO:Note"}},
      {"[[X]]{depends-on} [[Y]]{2nd} [[Z]] {a} ![[Other]] ![[pic.png|Fig]]",
       "",
       Dialect::Obsidian,
       {"DEPENDS_ON:X", "LINKS_TO:Y", "LINKS_TO:Z", "EMBEDS:Other"}},
      {"```\n[a](a.md)\n```\n\n%% [b](b.md) %%\n\n`[[c]]` [[d]]\n", "", Dialect::Loose, {"LINKS_TO:d"}},
  };
  for (const Case& c : cases) {
    const NoteBlocks blocks = parse_note_blocks(c.body);
    // Streaming the body names the failing row, since the loop shares one expectation.
    EXPECT_EQ(targets(scan_note_body(c.body, blocks, c.note_dir, config_of(c.dialect))), c.links) << c.body;
  }
}

TEST(NoteLinksTest, FindingsAttachmentsAndTags) {
  const std::string body =
      "[t](../../x.md) ![d](img/a%20b.png) [![i](i.png)](doc.pdf) ![x](C:/img.png) [[X]]{2nd}\n"
      "#project/alpha and #2024 x#y #-draft `#code`\n";
  const BodyScan scan = scan_note_body(body, parse_note_blocks(body), "a", config_of(Dialect::Obsidian));
  EXPECT_EQ(scan.path_findings, (std::vector<std::string>{"`../../x.md` escapes the vault root",
                                                          "`C:/img.png` is an absolute filesystem path"}));
  ASSERT_EQ(scan.attachment_refs.size(), 4u);
  EXPECT_EQ(scan.attachment_refs[0].path, "img/a b.png");
  EXPECT_EQ(scan.attachment_refs[0].alt, std::optional<std::string>("d"));
  EXPECT_EQ(scan.attachment_refs[1].path, "i.png");
  EXPECT_EQ(scan.attachment_refs[2].path, "doc.pdf");
  // The label of this link is itself an image, so the image's alt text becomes the alt of the
  // linked file.
  EXPECT_EQ(scan.attachment_refs[2].alt, std::optional<std::string>("i"));
  EXPECT_EQ(scan.link_type_findings.size(), 1u);
  // A number alone, a hash inside a word and a hash in inline code give no tag, while a leading
  // dash is allowed.
  EXPECT_EQ(scan.tags, (std::vector<std::string>{"project/alpha", "-draft"}));
  EXPECT_EQ(relation_type_name("depends on"), "DEPENDS_ON");
  EXPECT_EQ(relation_type_name("--a b--"), "A_B");
  // Upper-casing is the full Unicode mapping, in which one sharp s becomes two letters.
  EXPECT_EQ(relation_type_name("straße"), "STRASSE");
  EXPECT_TRUE(is_note_reference("a/Note.MD") && is_note_reference("Note") && !is_note_reference("a.mdx"));
  EXPECT_EQ(percent_decode("%zz"), "%zz");
  EXPECT_EQ(percent_decode("%ff"), "%ff");  // decodes to invalid UTF-8: unchanged
}

}  // namespace
}  // namespace tessel::vault::note_parse_test
