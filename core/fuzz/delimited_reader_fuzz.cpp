// libFuzzer target: any bytes as a comma-separated file (first byte even) or
// as a delimited one with knobs chosen by the first byte (odd): quoting, a
// multi-character separator, skipped lines, comments, a suffix and Latin-1.
// Every record must read or the read must fail with a message; never crash
// or hang. Run it as
//   build/fuzz/core/fuzz/delimited_reader_fuzz -max_total_time=180 corpus/
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "graph/io/delimited/delimited_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using tessel::delimited::DelimitedKnobs;
  const std::uint8_t selector = data[0];
  char path[] = "/tmp/delimited_fuzz_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  if (write(fd, data + 1, size - 1) < 0) {
    close(fd);
    unlink(path);
    return 0;
  }
  close(fd);
  std::optional<DelimitedKnobs> knobs;
  if (selector & 1) {
    DelimitedKnobs k;
    k.delimiter = (selector & 2) ? "::" : "\t";
    if (!(selector & 2) && (selector & 4)) k.quote = '\'';
    if (selector & 8) k.skip_lines = 1;
    if (selector & 16) k.comment_prefix = "#";
    if (selector & 32) k.line_suffix = ";";
    if (selector & 64) k.encoding = tessel::delimited::TextEncoding::Latin1;
    if (selector & 128) k.columns = std::vector<std::string>{"a", "b"};
    knobs = std::move(k);
  }
  auto reader = tessel::delimited::RecordReader::open(path, "fuzz", knobs);
  if (reader.ok()) {
    std::vector<std::string> fields;
    while (true) {
      auto got = (*reader)->next(fields);
      if (!got.ok() || !*got) break;
    }
  }
  unlink(path);
  return 0;
}
