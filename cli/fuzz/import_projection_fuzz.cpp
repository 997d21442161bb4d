// The `.import` projection on arbitrary CSV text: the header, whatever it
// holds, comes back out of the generated statement as exactly the names that
// went in, each inside one backtick-quoted name, and nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cli/shell/csv_import.h"

namespace {

// The statement with every quoted name replaced by "N", and the names.
std::string skeleton(const std::string& statement, std::vector<std::string>& names) {
  std::string out;
  std::size_t i = 0;
  while (i < statement.size()) {
    if (statement[i] != '`') {
      out += statement[i++];
      continue;
    }
    std::string name;
    ++i;
    while (true) {
      if (i >= statement.size()) std::abort();  // an unterminated name
      if (statement[i] == '`') {
        if (i + 1 < statement.size() && statement[i + 1] == '`') {
          name += '`';
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      name += statement[i++];
    }
    names.push_back(name);
    out += 'N';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tessel::cli::CsvReader reader(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<std::string> header, record;
  std::string error;
  if (!reader.next(header, error) || header.empty()) return 0;
  while (reader.next(record, error)) {
  }
  const std::optional<std::string> id = header.size() > 1 ? std::optional<std::string>(header[1]) : std::nullopt;
  const std::optional<std::string> title = header.front();
  const std::string statement =
      tessel::cli::import_statement("T", tessel::cli::import_property_assignments(header, id, title));
  std::vector<std::string> names;
  const std::string shape = skeleton(statement, names);

  std::string expected_shape = "UNWIND $rows AS r CREATE (:N {";
  std::vector<std::string> expected_names = {"T"};
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (i > 0) expected_shape += ", ";
    if (id && header[i] == *id) {
      expected_shape += "id: r.N";
    } else if (header[i] == *title) {
      expected_shape += "title: r.N";
    } else {
      expected_shape += "N: r.N";
      expected_names.push_back(header[i]);
    }
    expected_names.push_back(header[i]);
  }
  expected_shape += "})";
  if (shape != expected_shape || names != expected_names) std::abort();
  return 0;
}
