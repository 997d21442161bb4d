// libFuzzer target: any bytes as the property log of an N-Triples bulk build
// ("properties.log.zst"). The first byte picks the form, modulo 2:
//   0: the rest is the log's decompressed bytes, compressed here into one
//      zstd frame, so the records themselves are explored;
//   1: the rest is the file as it lies on disk (frames, damage and all).
// The log opens or is refused with a message; its records read until the
// end or a message. Every record that reads is written again by the log's
// own writer and must read back with the same key, node and values.
//
//   build/fuzz/core/fuzz/property_log_fuzz -max_total_time=180 corpus/ core/fuzz/seeds/property_log
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <zstd.h>

#include "datatypes/value_binary.h"
#include "graph/io/ntriples/property_log.h"

namespace {

using namespace tessel;
using ntriples::PropertyLogReader;
using ntriples::PropertyLogRecord;
using ntriples::PropertyLogWriter;

// Enough records to reach every branch; a long log adds nothing.
constexpr std::size_t kMaxRecords = 256;

void put(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
    std::abort();
}

std::vector<std::uint8_t> encoded(const Value& v) {
  std::vector<std::uint8_t> out;
  encode_value_binary(v, out);
  return out;
}

bool same(const PropertyLogRecord& a, const PropertyLogRecord& b) {
  if (a.type_key != b.type_key || a.node != b.node || a.properties.size() != b.properties.size()) return false;
  if (encoded(a.id) != encoded(b.id) || encoded(a.title) != encoded(b.title)) return false;
  for (std::size_t i = 0; i < a.properties.size(); ++i) {
    if (a.properties[i].first != b.properties[i].first) return false;
    if (encoded(a.properties[i].second) != encoded(b.properties[i].second)) return false;
  }
  return true;
}

std::vector<PropertyLogRecord> read_all(const std::string& path) {
  std::vector<PropertyLogRecord> records;
  auto log = PropertyLogReader::open(path);
  if (!log.ok()) {
    if (log.message().empty()) std::abort();
    return records;
  }
  while (records.size() < kMaxRecords) {
    auto next = log->next();
    if (!next.ok()) {
      if (next.message().empty()) std::abort();
      break;
    }
    if (!next->has_value()) break;
    records.push_back(std::move(**next));
  }
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::string dir = [] {
    std::string tmpl = "/tmp/tessel_property_log_fuzz_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  const std::string input = dir + "/in.zst";
  const std::string again = dir + "/again.zst";
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    std::string frame(ZSTD_compressBound(rest.size()), '\0');
    const std::size_t n = ZSTD_compress(frame.data(), frame.size(), rest.data(), rest.size(), 1);
    if (ZSTD_isError(n)) std::abort();
    frame.resize(n);
    put(input, frame);
  } else {
    put(input, rest);
  }

  const std::vector<PropertyLogRecord> records = read_all(input);
  ::unlink(again.c_str());
  auto writer = PropertyLogWriter::create(again);
  if (!writer.ok()) std::abort();
  for (const auto& r : records)
    if (!writer->append(r).ok()) std::abort();
  if (!writer->finish().ok()) std::abort();
  const std::vector<PropertyLogRecord> back = read_all(again);
  if (back.size() != records.size()) std::abort();
  for (std::size_t i = 0; i < records.size(); ++i)
    if (!same(records[i], back[i])) std::abort();
  return 0;
}
