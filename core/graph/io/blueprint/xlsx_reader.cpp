// Reading one sheet of an Excel workbook (.xlsx) into a Frame. The workbook
// is a zip package of XML parts: the workbook (sheet names), its
// relationships (where each sheet's part is), the shared strings, the styles
// (which number formats make a number a date-time or a duration) and the
// worksheet's cells.
//
// A workbook is untrusted input: every part's inflated size is bounded (and
// its inflation ratio), the used range is taken from the cells present (a
// <dimension> element is ignored) and the cells of a sheet are capped, so a
// crafted file fails with a message instead of exhausting memory.
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "datatypes/date.h"
#include "datatypes/utf8_append.h"
#include "graph/io/blueprint/input_source.h"

namespace tessel::blueprint {
namespace {

// 256 shifted left by 20 is 268,435,456 bytes, the 256 MiB that the messages in read_part name as
// fixed text; change both together.
constexpr std::uint64_t kMaxPartBytes = std::uint64_t{256} << 20;
// Parts that inflate to 1 MiB or less skip the ratio check, since small repetitive XML can
// compress very well without costing much memory.
constexpr std::uint64_t kRatioFloorBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxRatio = 500;
// This one cap bounds three different counts: the cells stored by read_cells, the rows times
// columns of the table in load_sheet, and the rows an unpivot produces.
constexpr std::uint64_t kMaxCells = 10'000'000;
// The row and column limits are those of an Excel sheet, whose last cell is XFD1048576. Keeping
// positions below them lets a row and a column share one 64-bit key in load_sheet.
constexpr std::uint32_t kMaxRows = 1'048'576;
constexpr std::uint32_t kMaxColumns = 16'384;

// Discarding closes the archive without writing anything back, which fits a package opened
// read-only.
struct ZipCloser {
  void operator()(zip_t* z) const {
    if (z != nullptr) zip_discard(z);
  }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const {
    if (f != nullptr) zip_fclose(f);
  }
};

// A part's bytes, none when the package has no such part.
MessageOr<std::optional<std::string>> read_part(zip_t* z, const std::string& name) {
  // The sizes checked here come from the package's own directory, so a bad part can be refused
  // before a byte is inflated. An absent part is a value, not a failure: open_workbook goes on
  // without relationships, shared strings or styles, while a missing workbook or worksheet part is
  // turned into a message by the caller.
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(z, name.c_str(), 0, &st) != 0) return std::optional<std::string>{};
  if ((st.valid & ZIP_STAT_SIZE) != 0) {
    if (st.size > kMaxPartBytes)
      return fail_text(
          fmt::format("part '{}' inflates to {} bytes, which exceeds the limit of 256 MiB", name, st.size));
    // Integer division drops the remainder, so a ratio must reach 501 to fail. For example, 2 MiB
    // from 4 KiB is 2,097,152 / 4,096 = 512 and is refused. The max keeps a compressed size of 0
    // from dividing by zero.
    if ((st.valid & ZIP_STAT_COMP_SIZE) != 0 && st.size > kRatioFloorBytes &&
        st.size / std::max<zip_uint64_t>(st.comp_size, 1) > kMaxRatio)
      return fail_text(fmt::format("part '{}' inflates {} bytes to {}, which exceeds the inflation ratio limit of {}",
                                   name, st.comp_size, st.size, kMaxRatio));
  }
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen(z, name.c_str(), 0));
  if (!f) return fail_text(fmt::format("part '{}': {}", name, zip_strerror(z)));
  std::string out;
  char buf[65536];
  while (true) {
    const zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    if (n < 0) return fail_text(fmt::format("part '{}': {}", name, zip_file_strerror(f.get())));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The limit is tested again on the bytes really produced, because the directory may state no
    // size or a wrong one. The text can pass the limit by at most one 64 KiB buffer before the
    // loop stops.
    if (out.size() > kMaxPartBytes)
      return fail_text(fmt::format("part '{}' inflates to more than 256 MiB, which exceeds the limit", name));
  }
  return std::optional<std::string>{std::move(out)};
}

// Producers may bind the spreadsheet namespace to a prefix, so "x:row" and "row" must compare
// equal. The view points into the document's own memory and lives no longer than it.
std::string_view local_name(const char* name) {
  std::string_view n(name);
  const auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Visits direct child elements in document order, skipping text and comments. The callback can't
// end the loop, so a caller that has failed must make its later calls return at once, as
// read_cells does with its failure variable.
template <class F>
void for_children(const pugi::xml_node& node, std::string_view name, F f) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c.name()) == name) f(c);
}

// Returns the first match, or an empty node. pugixml lets an empty node be searched further and
// yields nothing, so lookups can be chained without a test between them.
pugi::xml_node child_named(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
  return {};
}

// An attribute by local name (r:id and id alike).
const char* attr(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
    if (local_name(a.name()) == name) return a.value();
  return nullptr;
}

MessageOr<void> parse_xml(pugi::xml_document& doc, const std::string& bytes, const std::string& part) {
  // By default pugixml drops text made up of whitespace alone. The extra flag keeps it when it is
  // the sole child of its element, so a cell text such as a single space survives. load_buffer
  // copies the bytes, so the caller may free them afterwards.
  const auto res = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!res) return fail_text(fmt::format("part '{}': {} at byte {}", part, res.description(), res.offset));
  return {};
}

// "_x000D_" escapes of spreadsheet texts.
std::string unescape_text(std::string_view text) {
  if (text.find("_x") == std::string_view::npos) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // An escape is seven characters long, so the length test comes first and keeps the reads at i
    // + 1 and i + 6 inside the text.
    if (i + 7 <= text.size() && text[i] == '_' && text[i + 1] == 'x' && text[i + 6] == '_') {
      std::uint32_t cp = 0;
      bool hex = true;
      for (std::size_t k = i + 2; k < i + 6; ++k) {
        const char c = text[k];
        cp <<= 4;
        if (c >= '0' && c <= '9')
          cp |= static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
          cp |= static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
          cp |= static_cast<std::uint32_t>(c - 'A' + 10);
        else
          hex = false;
      }
      // Surrogate codes D800 to DFFF are no characters by themselves and have no valid UTF-8 form,
      // so such an escape stays as written.
      if (hex && (cp < 0xD800 || cp > 0xDFFF)) {
        append_utf8_code_point(out, cp);
        i += 7;
        continue;
      }
    }
    // After a failed match just one character is copied, so an escape that starts within the
    // rejected stretch is still found: "_x_x0041_" becomes "_xA".
    out.push_back(text[i++]);
  }
  return out;
}

// The text of a shared-string item or an inline string: its <t>, or its
// runs' <t> in order (phonetic runs left out).
std::string item_text(const pugi::xml_node& si) {
  // A direct <t> wins, and runs are then not looked at. An item with neither gives an empty
  // string, which still takes its place in the shared list and so keeps later indexes right.
  if (auto t = child_named(si, "t")) return unescape_text(t.text().get());
  std::string out;
  for_children(si, "r", [&](const pugi::xml_node& r) {
    if (auto t = child_named(r, "t")) out += unescape_text(t.text().get());
  });
  return out;
}

enum class NumberStyle : std::uint8_t { Plain, DateTime, Duration };

// Decides from a format code whether a number is shown as a date or an elapsed time. Literal text
// and bracketed parts are removed first, so their letters don't count: 0 "days" is Plain although
// it contains d, y and s, while yyyy-mm-dd is DateTime and [h]:mm is Duration.
NumberStyle classify_format(std::string_view code) {
  std::string stripped;
  bool elapsed = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      const auto end = code.find('"', i + 1);
      // An unclosed quote or bracket ends the scan, and the characters gathered up to there
      // decide.
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == '\\' || c == '_' || c == '*') {
      // Each of these three marks takes the next character as its operand: a literal, a width to
      // leave blank or a fill. That character must be skipped, or \d would look like a day field.
      ++i;
    } else if (c == '[') {
      const auto end = code.find(']', i + 1);
      if (end == std::string_view::npos) break;
      std::string inner(code.substr(i + 1, end - i - 1));
      for (char& ch : inner) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Elapsed time is a bracket holding one letter repeated, such as [h] or [mm]. Colours like
      // [Red] and conditions like [>100] fail this test and are dropped, so the d in [Red] does
      // not make a date.
      if (!inner.empty() && inner.find_first_not_of(inner[0]) == std::string::npos &&
          (inner[0] == 'h' || inner[0] == 'm' || inner[0] == 's'))
        elapsed = true;
      i = end;
    } else {
      stripped.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  // This test comes before the search for date letters, because [h]:mm:ss also leaves m and s in
  // the stripped text and would otherwise count as a date-time.
  if (elapsed) return NumberStyle::Duration;
  if (stripped == "general") return NumberStyle::Plain;
  if (stripped.find_first_of("dmyhs") != std::string::npos) return NumberStyle::DateTime;
  return NumberStyle::Plain;
}

// Built-in formats are known by number and need no code in the styles part, so classify_format
// never sees them. An id outside these ranges is treated as a plain number.
NumberStyle builtin_style(unsigned id) {
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || id == 45 || id == 47 || (id >= 50 && id <= 58))
    return NumberStyle::DateTime;
  if (id == 46) return NumberStyle::Duration;
  return NumberStyle::Plain;
}

enum class CellKind : std::uint8_t { Integer, Float, Text, Boolean, DateTime, IsoText, Error };

// The kind tells which fields hold the value: i for Integer and Boolean, f for Float and DateTime,
// text for Text, IsoText and Error. An Integer fills f too, so that it can become a DateTime
// without a further conversion.
struct SheetCell {
  std::uint32_t row = 0;  // from 0
  std::uint32_t col = 0;  // from 0
  CellKind kind = CellKind::Text;
  bool duration = false;  // DateTime formatted as a duration
  std::int64_t i = 0;
  double f = 0;
  std::string text;
};

// Holds what a sheet's cells refer to, by index: a cell's shared-string number points into shared
// and its style number into styles, so neither list may be reordered or filtered. The archive
// stays open here because read_cells takes the sheet's part from it later.
struct Workbook {
  std::vector<std::pair<std::string, std::string>> sheets;  // name, part
  std::vector<std::string> shared;
  std::vector<NumberStyle> styles;  // per cell format index
  bool date1904 = false;
  ZipHandle zip;
};

// Resolves a relationship target against the folder of the part that owns it. base_dir must be
// empty or end in a slash. With "xl/", the target "worksheets/sheet1.xml" gives
// "xl/worksheets/sheet1.xml" and "../a.xml" gives "a.xml". A leading slash means the package root,
// and the rest is then used unchanged.
std::string join_part(const std::string& base_dir, std::string_view target) {
  if (!target.empty() && target[0] == '/') return std::string(target.substr(1));
  std::vector<std::string> parts;
  std::string path = base_dir + std::string(target);
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (piece == "..") {
      // A ".." above the package root has nothing to remove and is ignored.
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (std::size_t k = 0; k < parts.size(); ++k) out += (k > 0 ? "/" : "") + parts[k];
  return out;
}

// The order of the parts matters: the package relationships locate the workbook, the workbook's
// relationships locate the other parts, and the sheet list needs those targets to be filled
// already. Any part that is present but can't be read or parsed fails the whole open.
MessageOr<Workbook> open_workbook(const std::string& path) {
  Workbook wb;
  int err = 0;
  wb.zip.reset(zip_open(path.c_str(), ZIP_RDONLY, &err));
  if (!wb.zip) {
    // Trouble with reaching the file keeps the library's plain message. Other errors mean the file
    // was reached but is no usable zip package, and are reported as "not an xlsx workbook".
    if (err == ZIP_ER_OPEN || err == ZIP_ER_NOENT || err == ZIP_ER_READ) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, err);
      std::string text = zip_error_strerror(&ze);
      zip_error_fini(&ze);
      return fail_text(text);
    }
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string text = fmt::format("not an xlsx workbook: {}", zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return fail_text(text);
  }
  zip_t* z = wb.zip.get();
  // This usual location is kept when the package has no relationships part or names no office
  // document there.
  std::string workbook_part = "xl/workbook.xml";
  {
    auto rels = read_part(z, "_rels/.rels");
    if (!rels.ok()) return std::move(rels).failure();
    if (*rels) {
      pugi::xml_document doc;
      auto ok = parse_xml(doc, **rels, "_rels/.rels");
      if (!ok.ok()) return std::move(ok).failure();
      for_children(doc.document_element(), "Relationship", [&](const pugi::xml_node& r) {
        const char* type = attr(r, "Type");
        const char* target = attr(r, "Target");
        // Comparing the end of the type covers the different namespace prefixes that variants of
        // the format put before "/officeDocument".
        if (type != nullptr && target != nullptr && std::string_view(type).ends_with("/officeDocument"))
          workbook_part = join_part("", target);
      });
    }
  }
  // Splits "xl/workbook.xml" into "xl/" and "workbook.xml", from which the relationships part
  // becomes "xl/_rels/workbook.xml.rels". A workbook at the package root gives an empty folder.
  const auto slash = workbook_part.rfind('/');
  const std::string base_dir = slash == std::string::npos ? "" : workbook_part.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? workbook_part : workbook_part.substr(slash + 1);
  auto wb_bytes = read_part(z, workbook_part);
  if (!wb_bytes.ok()) return std::move(wb_bytes).failure();
  if (!*wb_bytes) return fail_text(fmt::format("not an xlsx workbook: the package has no part '{}'", workbook_part));
  std::unordered_map<std::string, std::string> targets;
  // Both names are defaults that a relationship of the matching type replaces below. A workbook
  // may lack either part: the shared list or the style list then stays empty.
  std::string shared_part = base_dir + "sharedStrings.xml";
  std::string styles_part = base_dir + "styles.xml";
  {
    const std::string rels_name = base_dir + "_rels/" + file + ".rels";
    auto rels = read_part(z, rels_name);
    if (!rels.ok()) return std::move(rels).failure();
    if (*rels) {
      pugi::xml_document doc;
      auto ok = parse_xml(doc, **rels, rels_name);
      if (!ok.ok()) return std::move(ok).failure();
      for_children(doc.document_element(), "Relationship", [&](const pugi::xml_node& r) {
        const char* id = attr(r, "Id");
        const char* target = attr(r, "Target");
        const char* type = attr(r, "Type");
        if (id == nullptr || target == nullptr) return;
        const std::string part = join_part(base_dir, target);
        targets[id] = part;
        if (type != nullptr && std::string_view(type).ends_with("/sharedStrings")) shared_part = part;
        if (type != nullptr && std::string_view(type).ends_with("/styles")) styles_part = part;
      });
    }
  }
  {
    pugi::xml_document doc;
    auto ok = parse_xml(doc, **wb_bytes, workbook_part);
    if (!ok.ok()) return std::move(ok).failure();
    const pugi::xml_node root = doc.document_element();
    if (auto pr = child_named(root, "workbookPr")) {
      const char* d = attr(pr, "date1904");
      wb.date1904 = d != nullptr && (std::strcmp(d, "1") == 0 || std::strcmp(d, "true") == 0);
    }
    std::size_t n = 0;
    for_children(child_named(root, "sheets"), "sheet", [&](const pugi::xml_node& s) {
      ++n;
      const char* name = attr(s, "name");
      const char* id = attr(s, "id");
      // The part name is first guessed from the sheet's position, counting from 1, and replaced
      // when the sheet's relationship id is known. The sheets keep workbook order, which is the
      // order that a numeric sheet choice counts in.
      std::string part = fmt::format("{}worksheets/sheet{}.xml", base_dir, n);
      if (id != nullptr)
        if (auto it = targets.find(id); it != targets.end()) part = it->second;
      wb.sheets.emplace_back(name != nullptr ? name : "", part);
    });
  }
  {
    auto bytes = read_part(z, shared_part);
    if (!bytes.ok()) return std::move(bytes).failure();
    if (*bytes) {
      pugi::xml_document doc;
      auto ok = parse_xml(doc, **bytes, shared_part);
      if (!ok.ok()) return std::move(ok).failure();
      for_children(doc.document_element(), "si", [&](const pugi::xml_node& si) { wb.shared.push_back(item_text(si)); });
    }
  }
  {
    auto bytes = read_part(z, styles_part);
    if (!bytes.ok()) return std::move(bytes).failure();
    if (*bytes) {
      pugi::xml_document doc;
      auto ok = parse_xml(doc, **bytes, styles_part);
      if (!ok.ok()) return std::move(ok).failure();
      const pugi::xml_node root = doc.document_element();
      // The custom formats must be collected before the cell formats are walked, since each cell
      // format is resolved to its style at once.
      std::unordered_map<unsigned, NumberStyle> custom;
      for_children(child_named(root, "numFmts"), "numFmt", [&](const pugi::xml_node& f) {
        const char* id = attr(f, "numFmtId");
        const char* code = attr(f, "formatCode");
        if (id != nullptr && code != nullptr)
          custom[static_cast<unsigned>(std::strtoul(id, nullptr, 10))] = classify_format(code);
      });
      // A cell's style number counts the entries of cellXfs, so every entry adds exactly one
      // style. One without a number format counts as format 0, which is Plain.
      for_children(child_named(root, "cellXfs"), "xf", [&](const pugi::xml_node& xf) {
        const char* id = attr(xf, "numFmtId");
        const unsigned fmt_id = id != nullptr ? static_cast<unsigned>(std::strtoul(id, nullptr, 10)) : 0;
        auto it = custom.find(fmt_id);
        // A format code written in the workbook takes precedence over the built-in meaning of the
        // same id.
        wb.styles.push_back(it != custom.end() ? it->second : builtin_style(fmt_id));
      });
    }
  }
  return wb;
}

// "B3" -> (row 2, column 1); none when malformed or outside the sheet.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_reference(std::string_view ref) {
  std::size_t p = 0;
  std::uint64_t col = 0;
  while (p < ref.size() && std::isalpha(static_cast<unsigned char>(ref[p])) != 0) {
    col = col * 26 + static_cast<std::uint64_t>(std::toupper(static_cast<unsigned char>(ref[p])) - 'A' + 1);
    if (col > kMaxColumns) return std::nullopt;
    ++p;
  }
  std::uint64_t row = 0;
  const std::size_t digits = p;
  while (p < ref.size() && ref[p] >= '0' && ref[p] <= '9') {
    row = row * 10 + static_cast<std::uint64_t>(ref[p] - '0');
    if (row > kMaxRows) return std::nullopt;
    ++p;
  }
  if (p != ref.size() || col == 0 || p == digits || row == 0) return std::nullopt;
  return std::make_pair(static_cast<std::uint32_t>(row - 1), static_cast<std::uint32_t>(col - 1));
}

// The inverse of the letter part of parse_reference. There is no zero digit, hence the n - 1 in
// both steps: column 27 starts with n = 28, gives B, leaves n = 1, then gives A, so the result is
// AB.
std::string column_letters(std::uint32_t col) {
  std::string out;
  std::uint32_t n = col + 1;
  while (n > 0) {
    const std::uint32_t r = (n - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + r));
    n = (n - 1) / 26;
  }
  return out;
}

// Collects the cells that hold a value, in document order, with positions counted from 0. Cells
// may carry no position, in which case it follows from the one before, so elements must be visited
// in order. The first failure stops further work and its message is returned.
MessageOr<std::vector<SheetCell>> read_cells(const Workbook& wb, const std::string& part) {
  auto bytes = read_part(wb.zip.get(), part);
  if (!bytes.ok()) return std::move(bytes).failure();
  if (!*bytes) return fail_text(fmt::format("the package has no part '{}'", part));
  pugi::xml_document doc;
  auto ok = parse_xml(doc, **bytes, part);
  if (!ok.ok()) return std::move(ok).failure();
  // The parsed document has its own copy, so the raw XML, up to 256 MiB, is freed before the cell
  // list grows.
  bytes->reset();
  std::vector<SheetCell> cells;
  std::optional<std::string> failure;
  // Starts one before the first row, so a first row without a number becomes row 0.
  std::int64_t row_index = -1;
  for_children(child_named(doc.document_element(), "sheetData"), "row", [&](const pugi::xml_node& row) {
    if (failure) return;
    if (const char* r = attr(row, "r")) {
      char* end = nullptr;
      errno = 0;
      const long long n = std::strtoll(r, &end, 10);
      // The checks cover overflow, an empty number, trailing characters and the range, so "12x"
      // and "0" are both refused.
      if (errno != 0 || end == r || *end != '\0' || n < 1 || n > kMaxRows) {
        failure = fmt::format("row number '{}' is outside the sheet", r);
        return;
      }
      row_index = n - 1;
    } else {
      ++row_index;
    }
    std::int64_t col_index = -1;
    for_children(row, "c", [&](const pugi::xml_node& c) {
      if (failure) return;
      std::uint32_t r = static_cast<std::uint32_t>(std::max<std::int64_t>(row_index, 0));
      std::uint32_t col = 0;
      if (const char* ref = attr(c, "r")) {
        auto at = parse_reference(ref);
        if (!at) {
          failure = fmt::format("cell reference '{}' is malformed or outside the sheet", ref);
          return;
        }
        // A cell's own reference decides its position, even where it differs from the number of
        // the row around it.
        r = at->first;
        col = at->second;
      } else {
        col = static_cast<std::uint32_t>(col_index + 1);
        if (col >= kMaxColumns) {
          failure = "a row has more cells than a sheet has columns";
          return;
        }
      }
      // The position is recorded before the returns for cells without a value. An empty cell thus
      // still moves the next unnumbered cell one column on.
      col_index = col;
      const char* type = attr(c, "t");
      const std::string_view t = type != nullptr ? type : "n";
      const pugi::xml_node v = child_named(c, "v");
      SheetCell cell;
      cell.row = r;
      cell.col = col;
      if (t == "inlineStr") {
        const pugi::xml_node is = child_named(c, "is");
        if (!is) return;
        cell.kind = CellKind::Text;
        cell.text = item_text(is);
      } else {
        // Cells without a value, such as those that carry formatting alone, are not stored. They
        // neither count towards the cap nor widen the used range in load_sheet.
        if (!v) return;
        const std::string_view value = v.text().get();
        if (t == "s") {
          const unsigned long idx = std::strtoul(std::string(value).c_str(), nullptr, 10);
          if (idx >= wb.shared.size()) {
            failure = fmt::format("cell {}{}: shared string {} does not exist", column_letters(col), r + 1, value);
            return;
          }
          cell.kind = CellKind::Text;
          cell.text = wb.shared[idx];
        } else if (t == "str") {
          cell.kind = CellKind::Text;
          cell.text = unescape_text(value);
        } else if (t == "b") {
          cell.kind = CellKind::Boolean;
          cell.i = value == "1" || value == "true" ? 1 : 0;
        } else if (t == "e") {
          cell.kind = CellKind::Error;
          cell.text = std::string(value);
        } else if (t == "d") {
          cell.kind = CellKind::IsoText;
          cell.text = std::string(value);
        } else {
          const std::string text(value);
          char* end = nullptr;
          errno = 0;
          const long long as_int = std::strtoll(text.c_str(), &end, 10);
          // A whole number too large for 64 bits sets errno and falls through to the
          // floating-point branch, so 12345678901234567890 is kept as a rounded Float.
          if (!text.empty() && end == text.c_str() + text.size() && errno == 0 &&
              text.find_first_of(".eE") == std::string::npos) {
            cell.kind = CellKind::Integer;
            cell.i = as_int;
            cell.f = static_cast<double>(as_int);
          } else {
            end = nullptr;
            const double d = std::strtod(text.c_str(), &end);
            // A value that is not entirely a number is kept as text instead of failing the sheet.
            if (text.empty() || end != text.c_str() + text.size()) {
              cell.kind = CellKind::Text;
              cell.text = text;
            } else {
              cell.kind = CellKind::Float;
              cell.f = d;
            }
          }
          // Dates are stored as ordinary numbers, and the cell's style alone tells them apart.
          // Text that failed to parse as a number is left out here, since it has no serial in f.
          if (cell.kind == CellKind::Integer || cell.kind == CellKind::Float) {
            const char* s = attr(c, "s");
            const unsigned long style = s != nullptr ? std::strtoul(s, nullptr, 10) : 0;
            const NumberStyle ns = style < wb.styles.size() ? wb.styles[style] : NumberStyle::Plain;
            if (ns != NumberStyle::Plain) {
              cell.kind = CellKind::DateTime;
              cell.duration = ns == NumberStyle::Duration;
            }
          }
        }
      }
      if (cells.size() >= kMaxCells) {
        failure = fmt::format("the sheet holds more than {} cells, which exceeds the limit", kMaxCells);
        return;
      }
      cells.push_back(std::move(cell));
    });
  });
  if (failure) return fail_text(*failure);
  return cells;
}

// Writes 3.0 as "3". The bound is 2 to the power 53, below which a double holds every whole number
// exactly, so the integer conversion loses nothing; larger values and fractions go to
// float_cell_text.
std::string whole_or_float_text(double v) {
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9007199254740992.0)
    return std::to_string(static_cast<std::int64_t>(v));
  return float_cell_text(v);
}

// A date-time serial as "%Y-%m-%d" or "%Y-%m-%dT%H:%M:%S%.f"; none when the
// serial names no calendar day.
std::optional<std::string> serial_date_text(double serial, bool date1904) {
  // Testing for a finite value in range first also makes the conversion to an integer well
  // defined.
  if (!std::isfinite(serial) || serial < 0 || serial > 2958466.0) return std::nullopt;
  std::int64_t day = static_cast<std::int64_t>(std::floor(serial));
  std::int64_t ms = std::llround((serial - static_cast<double>(day)) * 86'400'000.0);
  // Rounding to milliseconds can reach a full day, which has to carry over. Serial 1.9999999999
  // rounds to 86,400,000 ms, becomes day 2 and gives 1900-01-02 instead of an hour of 24.
  if (ms >= 86'400'000) {
    ++day;
    ms -= 86'400'000;
  }
  std::int64_t days = 0;
  if (date1904) {
    days = days_from_civil(1904, 1, 1) + day;
  } else {
    if (day == 60) return std::nullopt;  // the 29 February 1900 that never was
    // Excel's 1900 calendar counts a 29 February 1900, so the base date moves back by one day
    // after it. Serial 59 is 1900-02-28 and serial 61 is 1900-03-01, with 60 rejected above. In
    // the later range, 45000.75 gives 2023-03-15T18:00:00.
    days = day < 60 ? days_from_civil(1899, 12, 31) + day : days_from_civil(1899, 12, 30) + day;
  }
  const CivilDate c = civil_from_days(days);
  if (c.year < 0 || c.year > 9999) return std::nullopt;
  std::string out = fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  if (ms == 0) return out;
  const std::int64_t secs = ms / 1000;
  out += fmt::format("T{:02}:{:02}:{:02}", secs / 3600, (secs / 60) % 60, secs % 60);
  if (ms % 1000 != 0) out += fmt::format(".{:03}", ms % 1000);
  return out;
}

enum class TypeState : std::uint8_t { Unset, IntLike, Float, Bool, Date, Other, Mixed };

// Adds one cell's kind to what is known of its column. Empty cells change nothing, whole numbers
// and floats merge to Float, and any other disagreement gives Mixed, which no later cell can undo.
// For example, IntLike then Float gives Float, and a Bool after that gives Mixed.
void fold_type(TypeState& state, TypeState kind) {
  if (state == TypeState::Mixed || kind == TypeState::Unset) return;
  if (state == TypeState::Unset) {
    state = kind;
    return;
  }
  if (state == kind) return;
  const bool numeric = (state == TypeState::IntLike || state == TypeState::Float) &&
                       (kind == TypeState::IntLike || kind == TypeState::Float);
  state = numeric ? TypeState::Float : TypeState::Mixed;
}

// Unset, Other and Mixed have no code, so load_sheet records no known type for such a column.
std::optional<std::uint8_t> type_code(TypeState s) {
  switch (s) {
    case TypeState::IntLike: return std::uint8_t{1};
    case TypeState::Float: return std::uint8_t{2};
    case TypeState::Bool: return std::uint8_t{4};
    case TypeState::Date: return std::uint8_t{5};
    default: return std::nullopt;
  }
}

// The text of a cell (empty for null) and its kind for type detection.
std::pair<std::string, TypeState> cell_text_and_kind(const SheetCell* cell, bool date1904) {
  if (cell == nullptr) return {"", TypeState::Unset};
  switch (cell->kind) {
    case CellKind::Integer: return {std::to_string(cell->i), TypeState::IntLike};
    case CellKind::Float: {
      const bool whole =
          std::isfinite(cell->f) && std::trunc(cell->f) == cell->f && std::fabs(cell->f) < 9007199254740992.0;
      // A whole-valued float counts as an integer, so a column of 1, 2.0 and 3 stays IntLike and
      // its texts read 1, 2 and 3.
      return {whole_or_float_text(cell->f), whole ? TypeState::IntLike : TypeState::Float};
    }
    case CellKind::Text: return {cell->text, cell->text.empty() ? TypeState::Unset : TypeState::Other};
    case CellKind::Boolean: return {cell->i != 0 ? "true" : "false", TypeState::Bool};
    case CellKind::DateTime: {
      // A duration stays a plain count of days, so 1.5 means 36 hours and is written as a number,
      // not as a calendar date.
      if (cell->duration) return {whole_or_float_text(cell->f), TypeState::Other};
      if (auto text = serial_date_text(cell->f, date1904)) return {*text, TypeState::Date};
      return {whole_or_float_text(cell->f), TypeState::Date};
    }
    case CellKind::IsoText: return {cell->text, cell->text.empty() ? TypeState::Unset : TypeState::Other};
    case CellKind::Error: return {"", TypeState::Unset};
  }
  return {"", TypeState::Unset};
}

std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t k = 0; k < names.size(); ++k) out += (k > 0 ? ", '" : "'") + names[k] + "'";
  return out;
}

// Gathers the error cells of a sheet into one message per column, giving the first such cell and a
// count, so a column full of #DIV/0! gives one line. load_sheet must pass each data cell once, or
// the count would be too high.
struct CellErrors {
  struct Entry {
    std::string column;
    std::string reference;
    std::string error;
    std::uint64_t count = 0;
  };
  std::vector<Entry> entries;
  std::unordered_map<std::uint32_t, std::size_t> by_column;

  void note(const SheetCell* cell, std::uint32_t col, const std::string& column) {
    if (cell == nullptr || cell->kind != CellKind::Error) return;
    // The map stores an index because entries may move in memory as the vector grows. A new entry
    // starts at 0 and the increment below counts it, just as it counts later ones.
    auto [it, fresh] = by_column.try_emplace(col, entries.size());
    if (fresh) entries.push_back({column, fmt::format("{}{}", column_letters(col), cell->row + 1), cell->text, 0});
    ++entries[it->second].count;
  }
  std::vector<std::string> messages(const std::string& label, const std::string& sheet) const {
    std::vector<std::string> out;
    for (const auto& e : entries)
      out.push_back(fmt::format("xlsx {} sheet '{}' column '{}': cell {} is {}{}; stored as null", label, sheet,
                                e.column, e.reference, e.error,
                                e.count >= 2 ? fmt::format(" ({} cells in this column)", e.count) : ""));
    return out;
  }
};

// Every failure writes state.failure and returns before the known types, cell errors and frame are
// stored, so a failed load leaves no partial table behind.
void load_sheet(const XlsxInput& in, XlsxSheetState& state) {
  const std::string& label = in.label;
  auto wb = open_workbook(in.resolved);
  if (!wb.ok()) {
    state.failure = fmt::format("xlsx open {}: {}", label, wb.message());
    return;
  }
  std::vector<std::string> names;
  for (const auto& s : wb->sheets) names.push_back(s.first);
  const std::string having = names.empty() ? "it has none" : "it has " + quoted_name_list(names);
  // The number of sheets serves as the "not found" mark, since it is never a valid position.
  std::size_t chosen = names.size();
  if (const auto* pos = std::get_if<std::uint64_t>(&in.knobs.sheet)) {
    if (*pos < names.size()) chosen = static_cast<std::size_t>(*pos);
    if (chosen == names.size()) {
      state.failure = fmt::format("xlsx {}: no sheet at position {} (counting from 0) — {}.", label, *pos, having);
      return;
    }
  } else {
    const auto& wanted = std::get<std::string>(in.knobs.sheet);
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == wanted) {
        chosen = k;
        break;
      }
    }
    if (chosen == names.size()) {
      state.failure = fmt::format("xlsx {}: no sheet named '{}' — {}.", label, wanted, having);
      return;
    }
  }
  const std::string& sheet = names[chosen];
  auto cells = read_cells(*wb, wb->sheets[chosen].second);
  if (!cells.ok()) {
    state.failure = fmt::format("xlsx {} sheet '{}': {}", label, sheet, cells.message());
    return;
  }
  // Works out the smallest rectangle that contains the stored cells. With no cells everything
  // stays 0, so header row 1 passes the range check below and the sheet is reported as having an
  // empty header.
  std::uint32_t first_row = 0, last_row = 0, first_col = 0, last_col = 0;
  if (!cells->empty()) {
    first_row = first_col = std::numeric_limits<std::uint32_t>::max();
    for (const auto& c : *cells) {
      first_row = std::min(first_row, c.row);
      last_row = std::max(last_row, c.row);
      first_col = std::min(first_col, c.col);
      last_col = std::max(last_col, c.col);
    }
  }
  std::unordered_map<std::uint64_t, std::size_t> at;
  at.reserve(cells->size());
  // The key puts the row in the upper 32 bits and the column in the lower 32. If two cells claim
  // the same position, the later one in the document wins.
  for (std::size_t k = 0; k < cells->size(); ++k) at[(std::uint64_t{(*cells)[k].row} << 32) | (*cells)[k].col] = k;
  const auto cell_at = [&](std::uint32_t row, std::uint32_t col) -> const SheetCell* {
    auto it = at.find((std::uint64_t{row} << 32) | col);
    return it == at.end() ? nullptr : &(*cells)[it->second];
  };
  const std::uint64_t header = in.knobs.header_row;
  // The setting counts from 1 while stored rows count from 0. Refusing values below the first used
  // row also rules out 0, so the subtraction below can't wrap round.
  if (header < std::uint64_t{first_row} + 1 || header > std::uint64_t{last_row} + 1) {
    state.failure = fmt::format("xlsx {} sheet '{}': 'header_row' is {}, but the sheet's rows with content are {}–{}.",
                                label, sheet, header, first_row + 1, last_row + 1);
    return;
  }
  const auto header_at = static_cast<std::uint32_t>(header - 1);
  std::vector<std::pair<std::uint32_t, std::string>> columns;
  for (std::uint32_t col = first_col; col <= last_col && !cells->empty(); ++col) {
    auto [text, kind] = cell_text_and_kind(cell_at(header_at, col), wb->date1904);
    const auto b = text.find_first_not_of(" \t\r\n");
    // A column whose header is blank or an error value is left out together with its data. Each
    // remaining column keeps its sheet position, so gaps between columns do no harm to the
    // lookups.
    if (b == std::string::npos) continue;
    const auto e = text.find_last_not_of(" \t\r\n");
    columns.emplace_back(col, text.substr(b, e - b + 1));
  }
  if (columns.empty()) {
    state.failure = fmt::format(
        "xlsx {} sheet '{}' row {}: the header row is empty — 'header_row' names the physical row the column names "
        "are on, counting from 1.",
        label, sheet, header);
    return;
  }
  // Zero when the header is the last used row, which gives a frame with column names and no rows.
  const std::uint64_t data_rows = last_row > header_at ? last_row - header_at : 0;
  // The stored cells alone don't bound the table: a few of them far apart can span a million rows,
  // and each position in the grid becomes a string.
  if (data_rows * columns.size() > kMaxCells) {
    state.failure = fmt::format("xlsx {} sheet '{}': {} rows of {} columns exceeds the limit of {} cells per sheet",
                                label, sheet, data_rows, columns.size(), kMaxCells);
    return;
  }
  Frame frame;
  CellErrors errors;
  std::vector<std::string> header_names;
  for (const auto& c : columns) header_names.push_back(c.second);
  if (!in.knobs.unpivot) {
    frame.column_names = header_names;
    std::vector<TypeState> types(columns.size(), TypeState::Unset);
    for (std::uint64_t k = 1; k <= data_rows; ++k) {
      const auto row = static_cast<std::uint32_t>(header_at + k);
      std::vector<std::string> out(columns.size());
      for (std::size_t c = 0; c < columns.size(); ++c) {
        const SheetCell* cell = cell_at(row, columns[c].first);
        errors.note(cell, columns[c].first, columns[c].second);
        auto [text, kind] = cell_text_and_kind(cell, wb->date1904);
        fold_type(types[c], kind);
        out[c] = std::move(text);
      }
      frame.rows.push_back(std::move(out));
      // The line number counts data rows from 1 below the header. Blank rows inside the used range
      // are kept as rows of empty texts, so the numbers match the sheet.
      frame.lines.push_back(k);
    }
    for (std::size_t c = 0; c < columns.size(); ++c)
      if (auto code = type_code(types[c])) state.known.emplace(columns[c].second, *code);
  } else {
    const UnpivotSpec& spec = *in.knobs.unpivot;
    std::vector<std::size_t> id_at;
    for (const auto& id : spec.id_columns) {
      // With repeated header names the first match is taken, and the other columns of that name
      // are treated as value columns.
      auto it = std::find(header_names.begin(), header_names.end(), id);
      if (it == header_names.end()) {
        state.failure = fmt::format(
            "xlsx {} sheet '{}': 'unpivot' names id column '{}', which the header row does not have — it has {}.",
            label, sheet, id, quoted_name_list(header_names));
        return;
      }
      id_at.push_back(static_cast<std::size_t>(it - header_names.begin()));
    }
    std::vector<std::size_t> value_at;
    for (std::size_t c = 0; c < columns.size(); ++c)
      if (std::find(id_at.begin(), id_at.end(), c) == id_at.end()) value_at.push_back(c);
    if (value_at.empty()) {
      state.failure = fmt::format(
          "xlsx {} sheet '{}': 'unpivot' lists every column as an id column, so there is nothing left to turn into "
          "rows.",
          label, sheet);
      return;
    }
    frame.column_names = spec.id_columns;
    frame.column_names.push_back(spec.name_to);
    frame.column_names.push_back(spec.value_to);
    std::vector<TypeState> id_types(id_at.size(), TypeState::Unset);
    TypeState value_type = TypeState::Unset;
    // Each data row gives one output row per filled value column, with the id texts repeated. With
    // id region and columns Q1 and Q2, a row of north, 10 and an empty cell gives the single row
    // north, Q1, 10.
    for (std::uint64_t k = 1; k <= data_rows; ++k) {
      const auto row = static_cast<std::uint32_t>(header_at + k);
      std::vector<std::string> ids;
      for (std::size_t i = 0; i < id_at.size(); ++i) {
        const auto& column = columns[id_at[i]];
        const SheetCell* cell = cell_at(row, column.first);
        errors.note(cell, column.first, column.second);
        auto [text, kind] = cell_text_and_kind(cell, wb->date1904);
        fold_type(id_types[i], kind);
        ids.push_back(std::move(text));
      }
      for (std::size_t c : value_at) {
        const SheetCell* cell = cell_at(row, columns[c].first);
        errors.note(cell, columns[c].first, columns[c].second);
        auto [text, kind] = cell_text_and_kind(cell, wb->date1904);
        // Empty values make no row. Error cells also have empty text, which is why they are noted
        // before this test. A data row without any values disappears, ids included.
        if (text.empty()) continue;
        fold_type(value_type, kind);
        std::vector<std::string> out = ids;
        out.push_back(columns[c].second);
        out.push_back(std::move(text));
        frame.rows.push_back(std::move(out));
        // Output rows from the same sheet row share its number.
        frame.lines.push_back(k);
        if (frame.rows.size() > kMaxCells) {
          state.failure = fmt::format("xlsx {} sheet '{}': the unpivoted table exceeds the limit of {} rows", label,
                                      sheet, kMaxCells);
          return;
        }
      }
    }
    for (std::size_t i = 0; i < id_at.size(); ++i)
      if (auto code = type_code(id_types[i])) state.known.emplace(spec.id_columns[i], *code);
    // All value columns end in one output column, so their kinds are folded into a single type:
    // whole numbers in one and true or false in another give Mixed, and no type is recorded.
    if (auto code = type_code(value_type)) state.known.emplace(spec.value_to, *code);
  }
  state.cell_errors = errors.messages(label, sheet);
  state.frame = std::make_shared<const Frame>(std::move(frame));
}

}  // namespace

// Loads the sheet on the first call and hands every caller the same state, while threads that
// arrive during the load wait for it. A failed load is kept as well and not tried again, so
// callers have to look at the failure. input.sheet must not be null.
const XlsxSheetState& xlsx_sheet(const XlsxInput& input) {
  XlsxSheetState& state = *input.sheet;
  std::call_once(state.once, [&] {
    load_sheet(input, state);
    // Set after the load has filled the state, failure or not. The release order means that a
    // thread which reads true with acquire order also sees everything the load wrote.
    state.loaded.store(true, std::memory_order_release);
  });
  return state;
}

}  // namespace tessel::blueprint
