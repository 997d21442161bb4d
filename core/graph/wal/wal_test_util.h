// Helpers shared by the write-ahead log tests: a private directory, whole-file
// reads and writes, and frames built by hand.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "graph/wal/records/wal_record.h"
#include "graph/wal/wal_format.h"
#include "platform/file_system.h"

namespace tessel::wal::testing {

using Bytes = std::vector<std::uint8_t>;

class WalDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessel-wal-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/g.tsl-wal";
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  static Bytes read_bytes(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  static void write_bytes(const std::string& p, const Bytes& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Names in the directory other than the log itself.
  std::vector<std::string> siblings() const {
    auto names = platform::file_system().list_dir(dir_);
    std::vector<std::string> out;
    for (auto& n : names.value())
      if (n != "g.tsl-wal") out.push_back(n);
    return out;
  }

  std::string dir_;
  std::string log_;
};

inline Bytes header(std::uint8_t version = kWalVersion) { return {'T', 'W', 'A', 'L', version}; }

// A frame holding one RemoveNode record of `type` with id `lsn`.
inline Bytes frame_for(std::uint64_t lsn, const std::string& type = "T") {
  std::vector<WalRecord> records{WalRecord{RemoveNode{type, Value(static_cast<std::int64_t>(lsn))}}};
  return build_frame(encode_wal_frame_payload(lsn, records));
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace tessel::wal::testing
