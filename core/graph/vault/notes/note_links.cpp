/*
 * Finds the links, attachment references and inline tags of a note body and collects them in a
 * BodyScan. scan_note_body cuts the body at block boundaries, drops code fences and comments,
 * works out the section of each piece and passes it to the tag scanner and to
 * extract_segment_links, which sends the matches in text order to the image, Markdown and wiki
 * handlers. Matching runs on text whose code spans are masked, while the words are read from the
 * original at the same offsets, so the two must keep the same length. Several of the path and name
 * helpers also serve the directive comments.
 */
#include "graph/vault/notes/note_links.h"

#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <set>

#include "datatypes/unicode_chars.h"
#include "datatypes/value_text.h"
#include "graph/vault/notes/text_scan.h"
#include "graph/vault/yaml/scalar_text.h"

namespace tessel::vault {
namespace {

// A fixed pattern compiled once per process (UTF, Unicode classes, JIT when
// available) and matched with a bounded effort.
class LinkGrammar {
 public:
  // A pattern that fails to compile leaves code_ null, and all() then finds nothing. Neither code_
  // nor context_ is freed by this class, which suits the function-local statics that hold it for
  // the life of the process.
  explicit LinkGrammar(const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &error,
                          &offset, nullptr);
    if (code_ != nullptr) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    context_ = pcre2_match_context_create(nullptr);
    if (context_ != nullptr) pcre2_set_match_limit(context_, 1'000'000);
  }
  LinkGrammar(const LinkGrammar&) = delete;
  LinkGrammar& operator=(const LinkGrammar&) = delete;

  struct Match {
    std::size_t start = 0, end = 0;
    // Indexed by the pattern's group number, so slot 0 stays unset and slots 1 to 3 hold text,
    // destination and title.
    std::optional<ByteSpan> groups[4];
  };

  // Successive non-overlapping matches over the text.
  std::vector<Match> all(std::string_view text) const {
    std::vector<Match> out;
    if (code_ == nullptr) return out;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    std::size_t start = 0;
    while (start <= text.size()) {
      const int rc =
          pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, data.get(), context_);
      // A negative code is either no match or an error such as the match limit being reached; both
      // end the loop and keep the matches found so far.
      if (rc < 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
      Match m;
      m.start = ov[0];
      m.end = ov[1];
      // rc is one more than the highest group that matched. A link without a title gives 3, so
      // only groups 1 and 2 are read and groups[3] stays empty.
      for (int g = 1; g < std::min(rc, 4); ++g)
        if (ov[2 * g] != PCRE2_UNSET) m.groups[g] = ByteSpan{ov[2 * g], ov[2 * g + 1]};
      out.push_back(m);
      // An empty match moves on by one byte, since restarting at the same offset would loop
      // forever.
      start = m.end > m.start ? m.end : m.end + 1;
    }
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_context* context_ = nullptr;
};

// Link text may hold whole images, so "[![a](b.png)](c.md)" matches once, with text "![a](b.png)"
// and destination "c.md". An image outside a link matches too, from its "[", and the caller
// recognises it by the "!" in front.
const LinkGrammar& markdown_link_grammar() {
  static const LinkGrammar grammar(
      R"re(\[((?:!\[[^\]]*\]\([^)\s]*(?:\s+"[^"]*")?\)|[^\]])*)\]\(([^)\s]+)(?:\s+"([^"]*)")?\))re");
  return grammar;
}
const LinkGrammar& image_grammar() {
  static const LinkGrammar grammar(R"re(!\[([^\]]*)\]\(([^)\s]+)(?:\s+"([^"]*)")?\))re");
  return grammar;
}

struct WikiMatch {
  std::size_t start = 0, end = 0;
  ByteSpan target;
  std::optional<ByteSpan> alias;
};

// [[target|alias]]: the target holds no "]", "|" or line feed, the alias no
// "]" or line feed.
std::vector<WikiMatch> wiki_matches(std::string_view text) {
  std::vector<WikiMatch> out;
  std::size_t i = 0;
  while (true) {
    const std::size_t open = text.find("[[", i);
    if (open == std::string_view::npos) break;
    std::size_t j = open + 2;
    while (j < text.size() && text[j] != ']' && text[j] != '|' && text[j] != '\n') ++j;
    // An empty target such as "[[]]" is no link. The search resumes one byte after open, not after
    // the text already read, so a "[[" inside a failed candidate is still found.
    if (j == open + 2) {
      i = open + 1;
      continue;
    }
    WikiMatch m{open, 0, {open + 2, j}, std::nullopt};
    // Only the first "|" separates: in "[[A|b|c]]" the target is "A" and the alias "b|c".
    if (j < text.size() && text[j] == '|') {
      std::size_t k = j + 1;
      while (k < text.size() && text[k] != ']' && text[k] != '\n') ++k;
      m.alias = ByteSpan{j + 1, k};
      j = k;
    }
    if (text.substr(j, 2) != "]]") {
      i = open + 1;
      continue;
    }
    m.end = j + 2;
    out.push_back(m);
    i = m.end;
  }
  return out;
}

std::string_view slice(std::string_view text, ByteSpan span) { return text.substr(span.start, span.end - span.start); }

std::string_view trim_ws(std::string_view s) { return trim_unicode_space(s); }

std::vector<std::pair<std::string, Value>> link_edge_properties(const VaultConfig& config,
                                                                const std::optional<std::string>& section,
                                                                const std::optional<std::string>& anchor,
                                                                const std::optional<std::string>& label) {
  // The order section, anchor, label is part of a link's identity, because operator== compares
  // properties by position.
  std::vector<std::pair<std::string, Value>> props;
  if (!config.switches.link_properties) return props;
  if (section) props.emplace_back("section", Value(*section));
  if (anchor && !anchor->empty()) props.emplace_back("anchor", Value(*anchor));
  if (label && !label->empty() && config.has_structure) props.emplace_back("label", Value(*label));
  return props;
}

struct LinkContext {
  std::optional<std::string> section_edge_type;
  std::string_view note_dir;
  const VaultConfig* config = nullptr;
  std::optional<std::string> section_heading;
};

void record_attachment_ref(const LinkContext& ctx, std::string_view dest, std::optional<std::string_view> alt,
                           BodyScan& scan) {
  if (!ctx.config->switches.collect_attachments) return;
  // A colon at offset 2 or later may end a URL scheme, and such a destination is not recorded.
  // "mailto:x" is dropped, "C:/a.png" goes on because its colon is at offset 1, and "img/a:b.png"
  // goes on because "/" cannot be part of a scheme.
  const std::size_t colon = dest.find(':');
  if (colon != std::string_view::npos && colon >= 2 && is_ascii_alpha(dest[0])) {
    bool scheme = true;
    for (char c : dest.substr(0, colon)) scheme = scheme && (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.');
    if (scheme) return;
  }
  // Query and fragment are cut first, so "a.png?x#y" is recorded as "a.png". A name without an
  // extension counts as a note and is not recorded.
  const std::string_view path = trim_ws(dest.substr(0, dest.find_first_of("?#")));
  if (path.empty() || is_note_reference(path)) return;
  AttachmentRef ref;
  ref.path = std::string(path);
  if (alt) {
    const std::string_view a = trim_ws(*alt);
    if (!a.empty()) ref.alt = std::string(a);
  }
  ref.section = ctx.section_heading;
  scan.attachment_refs.push_back(std::move(ref));
}

// Accepts "DEPENDS_ON" or "V2" as an edge type; "See also" and "Depends" remain ordinary titles.
bool is_upper_type_title(std::string_view title) {
  if (title.empty() || title[0] < 'A' || title[0] > 'Z') return false;
  for (char c : title)
    if (!((c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '_')) return false;
  return true;
}

// Group 2 must be set. The match may come from either grammar, since both number the alt text 1
// and the destination 2.
void handle_image(const LinkContext& ctx, std::string_view plain, const LinkGrammar::Match& m, BodyScan& scan) {
  const std::string source = percent_decode(slice(plain, *m.groups[2]));
  if (ctx.config->switches.path_checks) check_link_path(scan.path_findings, source, ctx.note_dir);
  std::optional<std::string_view> alt;
  if (m.groups[1]) alt = slice(plain, *m.groups[1]);
  record_attachment_ref(ctx, source, alt, scan);
}

void handle_markdown_link(const LinkContext& ctx, std::string_view scan_text, std::string_view plain,
                          const LinkGrammar::Match& m, BodyScan& scan) {
  const std::string dest = percent_decode(slice(plain, *m.groups[2]));
  // Images inside the link text.
  const ByteSpan text_span = m.groups[1].value_or(ByteSpan{m.start + 1, m.start + 1});
  const std::string_view inner_scan = slice(scan_text, text_span);
  const std::string_view inner_plain = slice(plain, text_span);
  std::optional<std::string> alt;
  const auto images = image_grammar().all(inner_scan);
  for (const auto& image : images) handle_image(ctx, inner_plain, image, scan);
  const std::string_view trimmed_text = trim_ws(inner_scan);
  // When the link text is one image and nothing else, its alt text also describes the linked file:
  // with attachments collected, "[![Plan](a.png)](b.pdf)" records both a.png and b.pdf with the
  // alt text "Plan".
  if (images.size() == 1 && !trimmed_text.empty()) {
    const std::size_t lead = static_cast<std::size_t>(trimmed_text.data() - inner_scan.data());
    if (images[0].start == lead && images[0].end == lead + trimmed_text.size() && images[0].groups[1])
      alt = std::string(slice(inner_plain, *images[0].groups[1]));
  }
  const bool web = dest.starts_with("http://") || dest.starts_with("https://");
  if (!web && ctx.config->switches.path_checks) check_link_path(scan.path_findings, dest, ctx.note_dir);
  std::string edge_type;
  // An upper-case title goes ahead of the section's type, so [x](a.md "CITES") is a CITES edge
  // under any heading.
  const std::string_view title = m.groups[3] ? trim_ws(slice(plain, *m.groups[3])) : std::string_view();
  if (is_upper_type_title(title))
    edge_type = std::string(title);
  else if (ctx.section_edge_type)
    edge_type = *ctx.section_edge_type;
  else
    edge_type = "LINKS_TO";
  std::optional<std::string> anchor;
  const std::size_t hash = dest.find('#');
  if (hash != std::string::npos) {
    std::string a = dest.substr(hash + 1);
    a = a.substr(0, a.find('?'));
    if (!a.empty()) anchor = std::move(a);
  }
  auto props = link_edge_properties(*ctx.config, ctx.section_heading, anchor, std::nullopt);
  // A web link keeps its whole destination as the target, query and fragment included, and is
  // marked external.
  if (web) {
    push_unique_link(scan.links, VaultLink{dest, edge_type, std::move(props), true, false});
    return;
  }
  const std::string_view path = std::string_view(dest).substr(0, dest.find_first_of("?#"));
  if (path.empty() || path.find("://") != std::string_view::npos || path.starts_with("mailto:") ||
      !path.ends_with(".md")) {
    record_attachment_ref(ctx, dest, alt ? std::optional<std::string_view>(*alt) : std::nullopt, scan);
    return;
  }
  const std::string_view stem = path.substr(0, path.size() - 3);
  std::string target;
  // A leading "/" counts from the vault root, anything else from the note's folder. For a note in
  // "docs/api", "../intro.md" gives the parts docs, api, .., intro and so the target "docs/intro".
  if (!stem.empty() && stem.front() == '/') {
    target = normalise_vault_path(path_components(stem.substr(1)));
  } else {
    std::vector<std::string_view> parts;
    if (!ctx.note_dir.empty()) parts = path_components(ctx.note_dir);
    for (std::string_view p : path_components(stem)) parts.push_back(p);
    target = normalise_vault_path(parts);
  }
  if (target.empty()) {
    record_attachment_ref(ctx, dest, alt ? std::optional<std::string_view>(*alt) : std::nullopt, scan);
    return;
  }
  push_unique_link(scan.links, VaultLink{target, edge_type, std::move(props), false, false});
}

// Unlike a Markdown destination, the name is neither percent-decoded nor joined to note_dir; it
// becomes the target as written, less a final ".md".
void handle_wiki_link(const LinkContext& ctx, std::string_view scan_text, std::string_view plain, const WikiMatch& m,
                      BodyScan& scan) {
  const bool embed = m.start > 0 && scan_text[m.start - 1] == '!';
  std::optional<std::string_view> alias_text;
  if (m.alias) alias_text = slice(plain, *m.alias);
  const WikiTarget target = parse_wiki_target(slice(plain, m.target), alias_text);
  // "[[#Heading]]" points into the note itself and has no name, so it makes no link.
  if (target.name.empty()) return;
  const DialectSwitches& sw = ctx.config->switches;
  const bool note_ref = is_note_reference(target.name);
  if (sw.path_checks) {
    if ((embed && !note_ref) || target.name.find('/') != std::string::npos || is_absolute_path(target.name))
      check_link_path(scan.path_findings, target.name, ctx.note_dir);
  }
  std::string stem = target.name;
  if (stem.ends_with(".md")) stem.resize(stem.size() - 3);
  if (stem.empty()) return;  // "[[.md]]" names no note
  std::string edge_type;
  if (embed) {
    if (!note_ref) {
      record_attachment_ref(ctx, target.name,
                            target.alias ? std::optional<std::string_view>(*target.alias) : std::nullopt, scan);
      return;
    }
    if (!sw.embed_edges) return;
    edge_type = "EMBEDS";
  } else {
    std::optional<std::string> typed;
    // The brace must follow "]]" at once and close on the same line. "[[A]]{works-with}" gives
    // WORKS_WITH; "[[A]]{works with}" holds a space, so it is reported and the type falls back to
    // the section's or LINKS_TO. An unclosed brace is prose and causes no finding.
    if (sw.typed_links && m.end < scan_text.size() && scan_text[m.end] == '{') {
      std::size_t close = m.end + 1;
      while (close < scan_text.size() && scan_text[close] != '}' && scan_text[close] != '\n') ++close;
      if (close < scan_text.size() && scan_text[close] == '}') {
        const std::string_view content = plain.substr(m.end + 1, close - m.end - 1);
        const std::string name = relation_type_name(content);
        bool has_space = false;
        for (std::size_t at = 0; at < content.size();) {
          auto [cp, n] = decode_at(content, at);
          has_space = has_space || is_unicode_space(cp);
          at += n;
        }
        if (!has_space && !name.empty() && !is_ascii_digit(name[0])) {
          typed = name;
        } else {
          std::string finding = "`" + std::string(slice(plain, ByteSpan{m.start, m.end})) +
                                std::string(plain.substr(m.end, close - m.end + 1)) +
                                "`: a link type holds no whitespace and must normalise to a name that does not start "
                                "with a digit — the brace is left as prose";
          if (std::find(scan.link_type_findings.begin(), scan.link_type_findings.end(), finding) ==
              scan.link_type_findings.end())
            scan.link_type_findings.push_back(std::move(finding));
        }
      }
    }
    edge_type = typed ? *typed : ctx.section_edge_type ? *ctx.section_edge_type : "LINKS_TO";
  }
  auto props = link_edge_properties(*ctx.config, ctx.section_heading, target.heading, target.alias);
  push_unique_link(scan.links, VaultLink{stem, edge_type, std::move(props), false, false});
}

void extract_segment_links(const LinkContext& ctx, std::string_view scan_text, std::string_view plain, BodyScan& scan) {
  struct Found {
    std::size_t start;
    bool wiki;
    std::size_t index;
  };
  const auto markdown = markdown_link_grammar().all(scan_text);
  std::vector<WikiMatch> wiki;
  if (ctx.config->switches.wiki_links) wiki = wiki_matches(scan_text);
  std::vector<Found> found;
  for (std::size_t i = 0; i < markdown.size(); ++i) found.push_back({markdown[i].start, false, i});
  for (std::size_t i = 0; i < wiki.size(); ++i) found.push_back({wiki[i].start, true, i});
  // Merging both kinds by offset puts links and attachments in reading order, whichever syntax
  // they use.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.start < b.start; });
  for (const Found& f : found) {
    if (f.wiki) {
      handle_wiki_link(ctx, scan_text, plain, wiki[f.index], scan);
      continue;
    }
    const auto& m = markdown[f.index];
    if (m.start > 0 && scan_text[m.start - 1] == '!') {
      if (m.groups[2]) {
        LinkGrammar::Match image = m;
        handle_image(ctx, plain, image, scan);
      }
      continue;
    }
    if (m.groups[2]) handle_markdown_link(ctx, scan_text, plain, m, scan);
  }
}

// Configured headings go first and must equal the whole heading once both are lowered. The
// built-in words match anywhere, and their order decides: "Related references" gives REFERENCES
// because that test comes before the one for "related".
std::optional<std::string> section_edge_type(const VaultConfig& config, std::string_view heading) {
  for (const auto& [key, edge] : config.heading_edges)
    if (ascii_lowered(key) == ascii_lowered(heading)) return edge;
  const std::string lowered = ascii_lowered(heading);
  if (lowered.find("citation") != std::string::npos) return "CITES";
  if (lowered.find("join") != std::string::npos) return "JOINS_WITH";
  if (lowered.find("reference") != std::string::npos) return "REFERENCES";
  if (lowered.find("related") != std::string::npos) return "RELATED";
  if (lowered.find("depend") != std::string::npos) return "DEPENDS_ON";
  return std::nullopt;
}

// Inline "#tags" of one segment of the scan text, offsets in the body.
void scan_inline_tags(std::string_view segment, std::size_t base, BodyScan& scan) {
  std::size_t line_start = 0;
  while (line_start < segment.size()) {
    std::size_t line_end = segment.find('\n', line_start);
    line_end = line_end == std::string_view::npos ? segment.size() : line_end + 1;
    std::string line(segment.substr(line_start, line_end - line_start));
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] != '`') {
        ++i;
        continue;
      }
      // Code is blanked byte for byte, so offsets in line still fit the segment. A backtick run
      // with no closing run blanks only itself, and the text after it can still hold tags.
      std::size_t run = 0;
      while (i + run < line.size() && line[i + run] == '`') ++run;
      const std::size_t close = find_backtick_run(line, i + run, run);
      const std::size_t stop = close == std::string_view::npos ? i + run : close + run;
      std::fill(line.begin() + static_cast<std::ptrdiff_t>(i), line.begin() + static_cast<std::ptrdiff_t>(stop), '\0');
      i = stop;
    }
    std::size_t i = 0;
    // The start of a line, and so of a segment, counts as after a space. "a#b" is no tag, and
    // neither is "##x", because the first "#" clears the flag.
    bool after_space = true;
    while (i < line.size()) {
      auto [cp, n] = decode_at(line, i);
      if (cp == '#' && after_space) {
        std::size_t j = i + 1;
        bool letter = false;
        while (j < line.size()) {
          auto [c2, m2] = decode_at(line, j);
          if (!(is_unicode_alnum(c2) || c2 == '-' || c2 == '/' || c2 == '_')) break;
          letter = letter || is_unicode_alphabetic(c2);
          j += m2;
        }
        // At least one letter is needed: "#2024" is no tag, "#2024-plan" is one.
        if (j > i + 1 && letter) {
          // The span covers the "#", the tag text does not. With base 100 and a first line "see
          // #ab", i is 4 and j is 7, so "ab" gets the span 104 to 107.
          scan.tag_spans.push_back({line.substr(i + 1, j - i - 1), base + line_start + i, base + line_start + j});
          after_space = false;
          i = j;
          continue;
        }
      }
      after_space = is_unicode_space(cp);
      i += n;
    }
    line_start = line_end;
  }
}

}  // namespace

// Equal properties in another order compare unequal. push_unique_link relies on this comparison,
// so two links that differ only in their section property are both kept.
bool operator==(const VaultLink& a, const VaultLink& b) {
  if (a.target != b.target || a.edge_type != b.edge_type || a.external != b.external || a.reversed != b.reversed ||
      a.properties.size() != b.properties.size())
    return false;
  for (std::size_t i = 0; i < a.properties.size(); ++i)
    if (a.properties[i].first != b.properties[i].first || !(a.properties[i].second == b.properties[i].second))
      return false;
  return true;
}

WikiTarget parse_wiki_target(std::string_view target, std::optional<std::string_view> alias) {
  // In a table the "|" of a link is written "\|", which leaves a backslash at the end of the
  // target. It is removed only when an alias follows.
  if (alias && !target.empty() && target.back() == '\\') target.remove_suffix(1);
  WikiTarget out;
  const std::size_t hash = target.find('#');
  if (hash == std::string_view::npos) {
    out.name = std::string(trim_ws(target));
  } else {
    // The first "#" splits, so "A#B#C" is the note "A" with heading "B#C". "A#" sets an empty
    // heading, which is not the same as none.
    out.name = std::string(trim_ws(target.substr(0, hash)));
    out.heading = std::string(trim_ws(target.substr(hash + 1)));
  }
  if (alias) {
    const std::string_view a = trim_ws(*alias);
    if (!a.empty()) out.alias = std::string(a);
  }
  return out;
}

std::optional<WikiTarget> first_wiki_link(std::string_view text) {
  for (const WikiMatch& m : wiki_matches(text)) {
    if (m.start > 0 && text[m.start - 1] == '!') continue;
    std::optional<std::string_view> alias;
    if (m.alias) alias = slice(text, *m.alias);
    return parse_wiki_target(slice(text, m.target), alias);
  }
  return std::nullopt;
}

std::optional<WikiTarget> whole_value_wiki_link(std::string_view text) {
  const std::string_view t = trim_ws(text);
  // Five bytes is the shortest link, "[[a]]". The tests for "]" further down reject "[[a]] and
  // [[b]]", which also starts and ends with the right brackets.
  if (!t.starts_with("[[") || !t.ends_with("]]") || t.size() < 5) return std::nullopt;
  const std::string_view inner = t.substr(2, t.size() - 4);
  const std::size_t bar = inner.find('|');
  const std::string_view target = inner.substr(0, bar);
  if (target.empty() || target.find(']') != std::string_view::npos) return std::nullopt;
  std::optional<std::string_view> alias;
  if (bar != std::string_view::npos) {
    alias = inner.substr(bar + 1);
    if (alias->find(']') != std::string_view::npos) return std::nullopt;
  }
  return parse_wiki_target(target, alias);
}

// Each run of other characters becomes one "_", written only when a further letter or digit
// follows, so none leads or trails: "--works / with--" gives "WORKS_WITH" in upper case.
std::string alnum_runs_joined(std::string_view text, bool upper) {
  std::string out;
  bool separator = false;
  for (std::size_t at = 0; at < text.size();) {
    auto [cp, n] = decode_at(text, at);
    if (is_unicode_alnum(cp)) {
      if (separator && !out.empty()) out += '_';
      separator = false;
      const std::string_view piece = text.substr(at, n);
      out += upper ? cypher::exec::to_upper_full(piece) : cypher::exec::to_lower_full(piece);
    } else {
      separator = true;
    }
    at += n;
  }
  return out;
}

std::string relation_type_name(std::string_view name) { return alnum_runs_joined(name, true); }

// Empty parts are kept: "a//b" gives three parts and an empty string gives one. The views point
// into s, which must outlive them.
std::vector<std::string_view> path_components(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t slash = s.find('/', from);
    parts.push_back(s.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return parts;
}

// Looks at the last component only. "plans/v2" has no dot and counts as a note, "a.MD" does too,
// and "photo.png" does not.
bool is_note_reference(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return true;
  const std::string_view ext = last.substr(dot + 1);
  return ext.size() == 2 && ascii_lower(ext[0]) == 'm' && ascii_lower(ext[1]) == 'd';
}

// Broken escapes stay as written, as in "50%" or "%zz", while "%41" becomes 4 * 16 + 1 = 65, the
// letter "A". If the decoded bytes are not valid UTF-8, the whole input is returned undecoded.
std::string percent_decode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  const auto hex = [](char c) -> int {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return is_valid_utf8(out) ? out : std::string(text);
}

// A leading "/" does not count as absolute, since links use it for the vault root.
bool is_absolute_path(std::string_view path) {
  if (path.size() >= 3 && path[1] == ':' && is_ascii_alpha(path[0]) && (path[2] == '/' || path[2] == '\\')) return true;
  if (path.starts_with('\\')) return true;
  if (path == "~" || path.starts_with("~/")) return true;
  return path.size() >= 5 && ascii_lowered(path.substr(0, 5)) == "file:";
}

void check_link_path(std::vector<std::string>& findings, std::string_view path, std::string_view note_dir) {
  std::string finding;
  if (is_absolute_path(path)) {
    finding = "`" + std::string(path) + "` is an absolute filesystem path";
  } else {
    // depth counts the folders below the vault root, starting from the note's folder, or from 0
    // after a leading "/". From "docs/api", the path "../../../x" runs 2, 1, 0, -1 and is
    // reported.
    long depth = 0;
    if (!path.starts_with('/'))
      for (std::string_view part : path_components(note_dir))
        if (!part.empty()) ++depth;
    std::size_t from = 0;
    while (from <= path.size()) {
      const std::size_t cut = path.find_first_of("/\\", from);
      const std::string_view part =
          path.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from);
      if (part == "..")
        --depth;
      else if (!part.empty() && part != ".")
        ++depth;
      // Tested after each part, so a path that leaves the root and comes back in is still
      // reported.
      if (depth < 0) {
        finding = "`" + std::string(path) + "` escapes the vault root";
        break;
      }
      if (cut == std::string_view::npos) break;
      from = cut + 1;
    }
  }
  if (!finding.empty() && std::find(findings.begin(), findings.end(), finding) == findings.end())
    findings.push_back(std::move(finding));
}

void push_unique_link(std::vector<VaultLink>& links, VaultLink link) {
  if (std::find(links.begin(), links.end(), link) == links.end()) links.push_back(std::move(link));
}

// A ".." with nothing left to remove is dropped, so the parts a, .., .., x give "x".
// check_link_path is what reports such an escape, when path checks are on.
std::string normalise_vault_path(const std::vector<std::string_view>& components) {
  std::vector<std::string_view> kept;
  for (std::string_view c : components) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(c);
  }
  std::string out;
  for (std::string_view c : kept) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

BodyScan scan_note_body(std::string_view body, const NoteBlocks& blocks, std::string_view note_dir,
                        const VaultConfig& config, const std::vector<ByteSpan>& directive_spans) {
  BodyScan scan;
  std::string scan_copy;
  std::string_view scan_text = body;
  if (!blocks.code_spans.empty()) {
    scan_copy = std::string(body);
    // Each masked character becomes one NUL, so offsets hold. "[`a[0]`](x.md)" matches as a link
    // because the "]" inside the code is gone.
    for (const ByteSpan& span : blocks.code_spans)
      for (std::size_t i = span.start; i < span.end && i < scan_copy.size(); ++i)
        if (std::string_view("!#()[]").find(scan_copy[i]) != std::string_view::npos) scan_copy[i] = '\0';
    scan_text = scan_copy;
  }
  // Neighbouring cut points bound the segments, so a link cannot run across two table cells, list
  // items or blocks.
  std::set<std::size_t> cuts = {0, body.size()};
  std::vector<ByteSpan> excluded;
  for (const HeadingBlock& h : blocks.headings) cuts.insert({h.span.start, h.span.end});
  for (const Block& b : blocks.blocks) {
    cuts.insert({b.span.start, b.span.end});
    if (const auto* list = std::get_if<ListBlock>(&b.kind)) {
      std::vector<ByteSpan> items;
      collect_list_item_bounds(*list, items);
      for (const ByteSpan& s : items) cuts.insert({s.start, s.end});
    } else if (const auto* table = std::get_if<TableKind>(&b.kind)) {
      for (const TableCell& c : table->header) cuts.insert({c.span.start, c.span.end});
      for (const auto& row : table->rows)
        for (const TableCell& c : row) cuts.insert({c.span.start, c.span.end});
    } else if (std::holds_alternative<CodeFenceKind>(b.kind)) {
      excluded.push_back(b.span);
    }
  }
  for (const ByteSpan& c : blocks.comments) {
    cuts.insert({c.start, c.end});
    excluded.push_back(c);
  }
  for (const ByteSpan& d : directive_spans) {
    cuts.insert({d.start, d.end});
    excluded.push_back(d);
  }
  std::vector<std::size_t> points(cuts.begin(), cuts.end());
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    const std::size_t a = points[i], b = std::min(points[i + 1], body.size());
    if (a >= b) continue;
    bool drop = false;
    // Both ends of each excluded span are cut points, so a segment lies wholly inside or wholly
    // outside it and this test is enough.
    for (const ByteSpan& e : excluded) drop = drop || (e.start <= a && b <= e.end);
    if (drop) continue;
    LinkContext ctx;
    ctx.note_dir = note_dir;
    ctx.config = &config;
    // Needs the headings sorted by start. It finds the last one that starts at or before a,
    // whatever its level, so a link under "### 2020" takes no edge type from a "## Citations"
    // above it. Links in a heading's own line belong to that heading.
    const auto after = std::upper_bound(blocks.headings.begin(), blocks.headings.end(), a,
                                        [](std::size_t at, const HeadingBlock& h) { return at < h.span.start; });
    if (after != blocks.headings.begin()) {
      const HeadingBlock& h = *(after - 1);
      if (!h.text.empty()) ctx.section_heading = h.text;
      ctx.section_edge_type = section_edge_type(config, h.text);
    }
    if (config.switches.inline_tags) scan_inline_tags(scan_text.substr(a, b - a), a, scan);
    extract_segment_links(ctx, scan_text.substr(a, b - a), body.substr(a, b - a), scan);
  }
  // tag_spans keeps each occurrence; tags lists a name once, in order of first use.
  for (const TagSpan& t : scan.tag_spans)
    if (std::find(scan.tags.begin(), scan.tags.end(), t.tag) == scan.tags.end()) scan.tags.push_back(t.tag);
  return scan;
}

}  // namespace tessel::vault
