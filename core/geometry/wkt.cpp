/*
 * Converts between WKT text and Geometry in both directions. For reading, tokenize cuts the text
 * into a token list that Reader walks forward once, looking one token ahead, and the first token
 * that does not fit ends the parse with a failure passed up to the caller of parse_wkt. Reader
 * keeps its place and the dimension marker of the geometry being read as state, so its methods
 * must run in the order of the text. For writing, the put_ functions append to one shared string,
 * with the empty cases spelled so that Reader can take them back.
 */
#include "geometry/wkt.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

namespace tessel::geo {
namespace {

enum class Tok { Word, Number, Open, Close, Comma, Invalid, End };

struct Token {
  Tok kind = Tok::End;
  // A view into the text given to parse_wkt, not a copy, so that text must outlive the tokens.
  std::string_view text;
};

// Bytes from 0x80 up count as letters so that a non-ASCII word stays in one token and geometry()
// can refuse it with its own message. What starts a word must also pass word_char, or the loop in
// tokenize would stop advancing; number_start and number_char are tied in the same way.
bool word_start(unsigned char c) { return std::isalpha(c) != 0 || c >= 0x80; }
bool word_char(unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c >= 0x80; }
bool number_start(unsigned char c) { return std::isdigit(c) != 0 || c == '-' || c == '+' || c == '.'; }
// Signs are taken anywhere so that "1e-5" stays one token. The price is that "10-5" is one token
// too, which number() then refuses because the conversion stops at the second sign.
bool number_char(unsigned char c) {
  return std::isdigit(c) != 0 || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
}

// Does not fail: an unknown character becomes a one-character Invalid token, and the reader
// refuses it on reaching it. No End token is stored, since peek() supplies one.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (std::isspace(c) != 0) {
      ++i;
      continue;
    }
    std::size_t start = i;
    Tok kind = Tok::Invalid;
    if (c == '(') {
      kind = Tok::Open, ++i;
    } else if (c == ')') {
      kind = Tok::Close, ++i;
    } else if (c == ',') {
      kind = Tok::Comma, ++i;
    } else if (word_start(c)) {
      kind = Tok::Word;
      while (i < s.size() && word_char(static_cast<unsigned char>(s[i]))) ++i;
    } else if (number_start(c)) {
      kind = Tok::Number;
      while (i < s.size() && number_char(static_cast<unsigned char>(s[i]))) ++i;
    } else {
      ++i;
    }
    out.push_back(Token{kind, s.substr(start, i - start)});
  }
  return out;
}

FailureText invalid(std::string_view why) { return fail_text(fmt::format("Invalid WKT: InvalidWKT(\"{}\")", why)); }

// The cast to unsigned char matters because the EMPTY and marker checks pass words that may hold
// bytes from 0x80 up, and toupper is undefined for negative values other than EOF.
std::string upper_ascii(std::string_view w) {
  std::string out(w);
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// Unstated means the text gave no marker, so coord() decides by how many numbers follow.
enum class Dim { Unstated, XY, Z, M, ZM };

class Reader {
 public:
  explicit Reader(std::vector<Token> toks) : toks_(std::move(toks)) {}

  // Reads one geometry starting at the current token and calls itself for collection members. The
  // outermost call has depth 0, which also selects the message when the first token is not a word,
  // as with empty text.
  MessageOr<Geometry> geometry(int depth) {
    const Token& t = peek();
    if (t.kind != Tok::Word)
      return invalid(depth == 0 ? "Invalid WKT format" : "Expected a word in GEOMETRYCOLLECTION");
    ++pos_;
    for (char ch : t.text)
      if (static_cast<unsigned char>(ch) >= 0x80) return invalid("Encountered non-ascii word");
    std::string word = upper_ascii(t.text);
    static constexpr std::string_view kKinds[] = {"GEOMETRYCOLLECTION", "MULTILINESTRING", "MULTIPOLYGON", "MULTIPOINT",
                                                  "LINESTRING",         "POLYGON",         "POINT"};
    std::string_view kind;
    // None of these names is a prefix of another, so at most one can match and the loop stops
    // there. "POINTZM" leaves "ZM" and is accepted; "POINTX" leaves "X", so kind stays empty and
    // the type is refused.
    for (std::string_view k : kKinds) {
      if (word.size() >= k.size() && std::string_view(word).substr(0, k.size()) == k) {
        std::string_view rest = std::string_view(word).substr(k.size());
        if (rest.empty() || rest == "Z" || rest == "M" || rest == "ZM") {
          kind = k;
          dim_ = rest.empty() ? Dim::Unstated : rest == "Z" ? Dim::Z : rest == "M" ? Dim::M : Dim::ZM;
        }
        break;
      }
    }
    if (kind.empty()) return invalid("Invalid type encountered");
    // A separate marker is looked for only when none was attached. In "POINTZ M(1 2 3)" the M is
    // left in place and open() fails on it.
    if (dim_ == Dim::Unstated && peek().kind == Tok::Word) {
      std::string marker = upper_ascii(peek().text);
      if (marker == "Z" || marker == "M" || marker == "ZM") {
        dim_ = marker == "Z" ? Dim::Z : marker == "M" ? Dim::M : Dim::ZM;
        ++pos_;
      }
    }
    bool empty = false;
    if (peek().kind == Tok::Word && upper_ascii(peek().text) == "EMPTY") {
      ++pos_;
      empty = true;
    }
    if (kind == "POINT") {
      // put_geometry reads coords[0] of a Point, so a Point must have a coordinate; this value is
      // written back as MULTIPOINT EMPTY.
      if (empty) return Geometry::multi_point({});
      TESSEL_TRY_MSG(open());
      Coord c = TESSEL_TRY_MSG(coord());
      TESSEL_TRY_MSG(close());
      return Geometry::point(c);
    }
    if (kind == "LINESTRING") {
      if (empty) return Geometry::line_string({});
      return Geometry::line_string(TESSEL_TRY_MSG(coord_list()));
    }
    if (kind == "POLYGON") {
      if (empty) return Geometry::polygon({});
      return Geometry::polygon(TESSEL_TRY_MSG(polygon_body()));
    }
    if (kind == "MULTIPOINT") {
      if (empty) return Geometry::multi_point({});
      return Geometry::multi_point(TESSEL_TRY_MSG(multi_point_body()));
    }
    if (kind == "MULTILINESTRING") {
      std::vector<Ring> lines;
      if (!empty) {
        TESSEL_TRY_MSG(open());
        // At least one member is required after the parenthesis, so "MULTILINESTRING()" is
        // refused, while "MULTILINESTRING(EMPTY)" gives one empty line.
        do lines.push_back(TESSEL_TRY_MSG(coord_list()));
        while (comma());
        TESSEL_TRY_MSG(close());
      }
      return Geometry::multi_line_string(std::move(lines));
    }
    if (kind == "MULTIPOLYGON") {
      std::vector<Polygon> polys;
      if (!empty) {
        TESSEL_TRY_MSG(open());
        do polys.push_back(TESSEL_TRY_MSG(polygon_body()));
        while (comma());
        TESSEL_TRY_MSG(close());
      }
      return Geometry::multi_polygon(std::move(polys));
    }
    // GEOMETRYCOLLECTION
    std::vector<Geometry> members;
    if (!empty) {
      // Limits the recursion. With a limit of 64, non-empty collections may stand at depths 0 to
      // 63; one at depth 64 would need members at 65 and is refused, though an EMPTY one there
      // still reads.
      if (depth + 1 > kMaxCollectionDepth) return invalid("GEOMETRYCOLLECTION nested too deeply");
      TESSEL_TRY_MSG(open());
      do {
        Dim saved = dim_;
        // A member does not inherit the collection's marker: in "GEOMETRYCOLLECTION Z(POINT(1 2))"
        // the point is read as unmarked and two numbers are enough.
        dim_ = Dim::Unstated;
        Geometry member = TESSEL_TRY_MSG(geometry(depth + 1));
        dim_ = saved;
        members.push_back(std::move(member));
      } while (comma());
      TESSEL_TRY_MSG(close());
    }
    return Geometry::collection(std::move(members));
  }

 private:
  // Past the last token this gives a static End token, so callers need no bounds check and cut-off
  // text fails as a missing token.
  const Token& peek() const {
    static const Token kEnd{};
    return pos_ < toks_.size() ? toks_[pos_] : kEnd;
  }
  MessageOr<void> open() {
    if (peek().kind != Tok::Open) return invalid("Missing open parenthesis for type");
    ++pos_;
    return {};
  }
  MessageOr<void> close() {
    if (peek().kind != Tok::Close) return invalid("Missing closing parenthesis for type");
    ++pos_;
    return {};
  }
  // A missing comma is not an error here; it ends the caller's list, and the close() that follows
  // reports anything unexpected.
  bool comma() {
    if (peek().kind != Tok::Comma) return false;
    ++pos_;
    return true;
  }
  MessageOr<double> number(std::string_view axis) {
    const Token& t = peek();
    if (t.kind != Tok::Number) return invalid(fmt::format("Expected a number for the {} coordinate", axis));
    ++pos_;
    std::string_view s = t.text;
    // from_chars does not accept a leading plus sign.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0.0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole token must convert, so "1.5.2" fails on its leftover ".2" and "1e400" fails as out
    // of range. Words such as "nan" never become Number tokens, so coordinates read here are
    // finite.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty())
      return invalid("Unable to parse input number as the desired output type");
    return v;
  }
  // A stated marker fixes the count: "POINT Z(1 2)" fails for want of a third number. Unmarked
  // tuples take two to four numbers, and a fifth is left for close() to refuse.
  MessageOr<Coord> coord() {
    Coord c;
    c.x = TESSEL_TRY_MSG(number("X"));
    c.y = TESSEL_TRY_MSG(number("Y"));
    bool z = dim_ == Dim::Z || dim_ == Dim::ZM;
    bool m = dim_ == Dim::M || dim_ == Dim::ZM;
    if (dim_ == Dim::Unstated) {
      // Without a marker the tuple may still carry a height and a measure.
      if (peek().kind == Tok::Number) TESSEL_TRY_MSG(number("Z"));
      if (peek().kind == Tok::Number) TESSEL_TRY_MSG(number("M"));
      return c;
    }
    if (z) TESSEL_TRY_MSG(number("Z"));
    if (m) TESSEL_TRY_MSG(number("M"));
    return c;
  }
  MessageOr<std::vector<Coord>> coord_list() {
    if (peek().kind == Tok::Word && upper_ascii(peek().text) == "EMPTY") {
      ++pos_;
      return std::vector<Coord>{};
    }
    TESSEL_TRY_MSG(open());
    std::vector<Coord> out;
    do out.push_back(TESSEL_TRY_MSG(coord()));
    while (comma());
    TESSEL_TRY_MSG(close());
    return out;
  }
  MessageOr<Polygon> polygon_body() {
    if (peek().kind == Tok::Word && upper_ascii(peek().text) == "EMPTY") {
      ++pos_;
      return Polygon{};
    }
    TESSEL_TRY_MSG(open());
    Polygon p;
    p.exterior = TESSEL_TRY_MSG(coord_list());
    while (comma()) p.interiors.push_back(TESSEL_TRY_MSG(coord_list()));
    TESSEL_TRY_MSG(close());
    // The rings are closed by make_polygon, so the text may leave out the repeated last
    // coordinate.
    return make_polygon(std::move(p.exterior), std::move(p.interiors));
  }
  // Members may be bare or parenthesised, even mixed, as in "(1 2,(3 4))". An EMPTY member is
  // refused because the flat coordinate list has no entry for a point without coordinates.
  MessageOr<std::vector<Coord>> multi_point_body() {
    TESSEL_TRY_MSG(open());
    std::vector<Coord> out;
    do {
      if (peek().kind == Tok::Word && upper_ascii(peek().text) == "EMPTY") {
        return fail_text("Invalid WKT: PointConversionError");
      }
      if (peek().kind == Tok::Open) {
        ++pos_;
        out.push_back(TESSEL_TRY_MSG(coord()));
        TESSEL_TRY_MSG(close());
      } else {
        out.push_back(TESSEL_TRY_MSG(coord()));
      }
    } while (comma());
    TESSEL_TRY_MSG(close());
    return out;
  }

  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  Dim dim_ = Dim::Unstated;
};

// Whole values print without a fraction, 1.0 as "1", and large ones may print like "1e+20", which
// number_char keeps in one token.
void put_coord(std::string& out, Coord c) { fmt::format_to(std::back_inserter(out), "{} {}", c.x, c.y); }

// An empty ring or line inside a larger geometry is written as EMPTY, the form
// the reader takes back; "()" would not read.
void put_coords(std::string& out, const std::vector<Coord>& cs) {
  if (cs.empty()) {
    out += "EMPTY";
    return;
  }
  out += '(';
  for (std::size_t i = 0; i < cs.size(); ++i) {
    if (i > 0) out += ',';
    put_coord(out, cs[i]);
  }
  out += ')';
}

// Writes only the parenthesised rings, without the type word, so that polygons, rectangles,
// triangles and MULTIPOLYGON members can share it.
void put_polygon(std::string& out, const Polygon& p) {
  out += '(';
  put_coords(out, p.exterior);
  for (const Ring& r : p.interiors) {
    out += ',';
    put_coords(out, r);
  }
  out += ')';
}

void put_geometry(std::string& out, const Geometry& g) {
  switch (g.kind) {
    case GeometryKind::Point:
      out += "POINT(";
      put_coord(out, g.coords[0]);
      out += ')';
      return;
    case GeometryKind::Line:
    case GeometryKind::LineString:
      // Handled before put_coords, which adds EMPTY without a space: "LINESTRINGEMPTY" would be
      // refused as an unknown type. The MultiPoint case needs its check for the same reason.
      if (g.coords.empty()) {
        out += "LINESTRING EMPTY";
        return;
      }
      out += "LINESTRING";
      put_coords(out, g.coords);
      return;
    case GeometryKind::Polygon:
      // A polygon with no exterior counts as empty even if it has interiors, and those are not
      // written.
      if (g.polygons.empty() || g.polygons[0].exterior.empty()) {
        out += "POLYGON EMPTY";
        return;
      }
      out += "POLYGON";
      put_polygon(out, g.polygons[0]);
      return;
    case GeometryKind::Rect:
      out += "POLYGON";
      put_polygon(out, rect_polygon(g.coords[0], g.coords[1]));
      return;
    case GeometryKind::Triangle:
      out += "POLYGON";
      put_polygon(out, make_polygon(Ring{g.coords[0], g.coords[1], g.coords[2]}));
      return;
    case GeometryKind::MultiPoint:
      if (g.coords.empty()) {
        out += "MULTIPOINT EMPTY";
        return;
      }
      out += "MULTIPOINT";
      put_coords(out, g.coords);
      return;
    case GeometryKind::MultiLineString:
      // Without this check the loop would write "MULTILINESTRING()", which the reader refuses; the
      // MultiPolygon and GeometryCollection cases do likewise.
      if (g.lines.empty()) {
        out += "MULTILINESTRING EMPTY";
        return;
      }
      out += "MULTILINESTRING(";
      for (std::size_t i = 0; i < g.lines.size(); ++i) {
        if (i > 0) out += ',';
        put_coords(out, g.lines[i]);
      }
      out += ')';
      return;
    case GeometryKind::MultiPolygon:
      if (g.polygons.empty()) {
        out += "MULTIPOLYGON EMPTY";
        return;
      }
      out += "MULTIPOLYGON(";
      for (std::size_t i = 0; i < g.polygons.size(); ++i) {
        if (i > 0) out += ',';
        put_polygon(out, g.polygons[i]);
      }
      out += ')';
      return;
    case GeometryKind::GeometryCollection:
      if (g.members.empty()) {
        out += "GEOMETRYCOLLECTION EMPTY";
        return;
      }
      out += "GEOMETRYCOLLECTION(";
      for (std::size_t i = 0; i < g.members.size(); ++i) {
        if (i > 0) out += ',';
        put_geometry(out, g.members[i]);
      }
      out += ')';
      return;
  }
}

}  // namespace

MessageOr<Geometry> parse_wkt(std::string_view text) {
  Reader reader(tokenize(text));
  return reader.geometry(0);
}

std::string format_wkt(const Geometry& g) {
  std::string out;
  put_geometry(out, g);
  return out;
}

}  // namespace tessel::geo
