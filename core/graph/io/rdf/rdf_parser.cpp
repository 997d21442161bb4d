/*
 * Resolves relative IRIs against a base and connects the public parser class to its
 * implementation. resolve_iri splits both IRIs into parts, picks each part from the reference or
 * the base, cleans the path of dot segments and joins the result. The parser object itself just
 * fills in an Impl and forwards to it, and parse_rdf_text drives such a parser over a text in
 * memory until it reports the end or an error.
 */
#include "graph/io/rdf/rdf_parser.h"

#include "graph/io/rdf/rdf_parser_impl.h"

#include <cstring>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "datatypes/utf8_append.h"

namespace tessel::rdf {

namespace {

// Looks no further than the scheme: a letter, then letters, digits, plus, minus or dot up to a
// colon. What follows the colon is not checked.
bool is_absolute_iri(std::string_view iri) {
  if (iri.empty() || !is_alpha(static_cast<unsigned char>(iri[0]))) return false;
  for (std::size_t i = 1; i < iri.size(); ++i) {
    const int c = static_cast<unsigned char>(iri[i]);
    if (c == ':') return true;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// Moves the path from in to out segment by segment; every round shortens in, so the loop ends. For
// "/a/b/../c", out grows to "/a/b", the ".." cuts it back to "/a", and the result is "/a/c".
std::string remove_dot_segments(std::string_view path) {
  std::string in(path);
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string("/") : in.substr(3);
      auto cut = out.rfind('/');
      // With nothing left to remove, a ".." has no effect beyond the root.
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      std::size_t start = in[0] == '/' ? 1 : 0;
      std::size_t next = in.find('/', start);
      if (next == std::string::npos) next = in.size();
      out.append(in, 0, next);
      in.erase(0, next);
    }
  }
  return out;
}

// An absent part differs from an empty one: "p?" has an empty query, and its question mark
// survives the joining. The views point into the string given to split_iri.
struct IriParts {
  std::optional<std::string_view> scheme, authority, query, fragment;
  std::string_view path;
};

IriParts split_iri(std::string_view s) {
  IriParts p;
  if (auto colon = s.find(':'); colon != std::string_view::npos && is_absolute_iri(s.substr(0, colon + 1))) {
    p.scheme = s.substr(0, colon);
    s.remove_prefix(colon + 1);
  }
  // The fragment is cut off before the query, so in "p?x#y?z" the query is x and the fragment y?z.
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    p.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    auto slash = s.find('/');
    p.authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  p.path = s;
  return p;
}

}  // namespace

std::string resolve_iri(std::string_view base, std::string_view reference) {
  const IriParts r = split_iri(reference);
  const IriParts b = split_iri(base);
  std::string scheme, authority, path;
  std::optional<std::string_view> authority_part, query;
  if (r.scheme) {
    scheme = std::string(*r.scheme);
    authority_part = r.authority;
    path = remove_dot_segments(r.path);
    query = r.query;
  } else {
    scheme = b.scheme ? std::string(*b.scheme) : std::string();
    if (r.authority) {
      authority_part = r.authority;
      path = remove_dot_segments(r.path);
      query = r.query;
    } else {
      authority_part = b.authority;
      if (r.path.empty()) {
        path = std::string(b.path);
        // A reference without a path keeps that of the base, and also its query unless it has one:
        // "s:/a/b?q" with "#f" gives "s:/a/b?q#f".
        query = r.query ? r.query : b.query;
      } else {
        if (r.path.front() == '/') {
          path = remove_dot_segments(r.path);
        } else {
          std::string merged;
          if (b.authority && b.path.empty()) {
            merged = "/" + std::string(r.path);
          } else {
            auto cut = b.path.rfind('/');
            // Replaces what follows the last slash of the base path. Base path "/a/b" with "../c"
            // gives "/a/../c", which the next step reduces to "/c".
            merged = cut == std::string_view::npos ? std::string(r.path)
                                                   : std::string(b.path.substr(0, cut + 1)) + std::string(r.path);
          }
          path = remove_dot_segments(merged);
        }
        query = r.query;
      }
    }
  }
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (authority_part) out += "//" + std::string(*authority_part);
  out += path;
  if (query) out += "?" + std::string(*query);
  if (r.fragment) out += "#" + std::string(*r.fragment);
  return out;
}

RdfParser::RdfParser(RdfSyntax syntax, std::string source_name, RdfReadFn read, std::optional<std::string> base)
    : impl_(std::make_unique<Impl>()) {
  impl_->syntax = syntax;
  impl_->source = std::move(source_name);
  impl_->read = std::move(read);
  impl_->base = std::move(base);
}

// Defined here because unique_ptr needs the complete Impl to destroy it, and the public header
// only declares that type.
RdfParser::~RdfParser() = default;

MessageOr<bool> RdfParser::next(Statement& out) { return impl_->next(out); }

const std::vector<std::pair<std::string, std::string>>& RdfParser::prefixes() const { return impl_->prefix_list; }

MessageOr<std::vector<Statement>> parse_rdf_text(RdfSyntax syntax, std::string_view text,
                                                 std::optional<std::string> base) {
  std::size_t offset = 0;
  RdfParser parser(
      syntax, "<text>",
      [&](char* data, std::size_t size) -> MessageOr<std::size_t> {
        // Once offset reaches the end this yields 0 bytes, which the parser takes as the end of
        // input.
        const std::size_t n = std::min(size, text.size() - offset);
        std::memcpy(data, text.data() + offset, n);
        offset += n;
        return n;
      },
      std::move(base));
  std::vector<Statement> out;
  for (;;) {
    Statement st;
    auto got = parser.next(st);
    if (!got.ok()) return std::move(got).failure();
    if (!*got) return out;
    out.push_back(std::move(st));
  }
}

}  // namespace tessel::rdf
