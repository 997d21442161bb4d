// libFuzzer target: any bytes as the XML parts of a workbook. The input is
// cut at its first NUL byte into a worksheet part and a shared-strings part
// (the rest), packed with a fixed workbook, relationships and styles into a
// temporary .xlsx file, and read as a sheet. It must load or fail with an
// "xlsx " message; a loaded sheet's rows are as wide as its header.
#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "graph/io/blueprint/input_source.h"

namespace {

constexpr std::string_view kWorkbook =
    R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)";
constexpr std::string_view kRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)";
constexpr std::string_view kStyles =
    R"(<styleSheet><numFmts><numFmt numFmtId="164" formatCode="[h]:mm"/></numFmts>)"
    R"(<cellXfs><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/></cellXfs></styleSheet>)";

bool add(zip_t* z, const char* name, std::string_view bytes) {
  zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
  if (src == nullptr) return false;
  if (zip_file_add(z, name, src, ZIP_FL_OVERWRITE) < 0) {
    zip_source_free(src);
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\0');
  const std::string sheet(input.substr(0, cut));
  const std::string shared(cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1));
  char path[] = "/tmp/xlsx_sheet_fuzz_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  close(fd);
  int err = 0;
  zip_t* z = zip_open(path, ZIP_TRUNCATE, &err);
  if (z == nullptr) {
    unlink(path);
    return 0;
  }
  const bool ok = add(z, "xl/workbook.xml", kWorkbook) && add(z, "xl/_rels/workbook.xml.rels", kRels) &&
                  add(z, "xl/styles.xml", kStyles) && add(z, "xl/worksheets/sheet1.xml", sheet) &&
                  add(z, "xl/sharedStrings.xml", shared);
  if (!ok || zip_close(z) != 0) {
    if (!ok) zip_discard(z);
    unlink(path);
    return 0;
  }
  tessel::blueprint::XlsxInput in{path, "f.xlsx", {}};
  in.knobs.header_row = 1;
  const auto& state = tessel::blueprint::xlsx_sheet(in);
  unlink(path);
  if (state.failure) {
    if (!state.failure->starts_with("xlsx ")) std::abort();
    return 0;
  }
  for (const auto& row : state.frame->rows)
    if (row.size() != state.frame->column_names.size()) std::abort();
  return 0;
}
