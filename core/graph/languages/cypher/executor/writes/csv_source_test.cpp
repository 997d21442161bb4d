/*
 * Runs open_load_csv_source against a real directory tree, rebuilt for each test, with one file
 * inside the import directory, one outside it and a link leading from the first place to the
 * second. One test covers refusals by source form and by a disabled grant, the other how an import
 * directory confines paths. Many checks compare only the start of a message, using rfind(text, 0)
 * == 0, which holds just when the message begins with that text.
 */
#include "graph/languages/cypher/executor/writes/csv_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tessel::cypher::exec {
namespace {

namespace fs = std::filesystem;

class CsvSource : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory is made canonical because the expected paths are compared with
    // resolved ones, and it may itself be a link. The process id keeps parallel runs apart.
    root = fs::canonical(fs::temp_directory_path()) / ("tessel_csv_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "import");
    std::ofstream(root / "import" / "a.csv") << "x\n";
    std::ofstream(root / "outside.csv") << "x\n";
    // Its name lies inside the import directory but its target does not, so only a check on the
    // resolved path refuses it.
    fs::create_symlink(root / "outside.csv", root / "import" / "link.csv");
  }
  void TearDown() override { fs::remove_all(root); }

  // Success gives an empty string, so a source that is accepted by mistake fails the comparison
  // instead of reading a missing error.
  std::string error_of(std::string_view source, const CsvImportAccess& access) {
    auto r = open_load_csv_source(source, access);
    return r.ok() ? "" : failure_message(r.error());
  }

  fs::path root;
};

TEST_F(CsvSource, RefusedSources) {
  // The default grant is Unrestricted, so the refusals that follow come from the source itself.
  CsvImportAccess any;
  EXPECT_EQ(
      error_of("s3://bucket/a.csv", any).rfind("LOAD CSV does not support the `s3:` URL scheme: s3://bucket/a.csv.", 0),
      0u);
  EXPECT_EQ(error_of("HTTPS://x/a.csv", any).rfind("LOAD CSV cannot read over HTTP(S): HTTPS://x/a.csv.", 0), 0u);
  EXPECT_EQ(error_of("file://server/share/a.csv", any).rfind("LOAD CSV does not support host-qualified file URLs", 0),
            0u);
  // Nothing follows the prefix, so this gets the host-qualified refusal, not the empty-path one.
  EXPECT_EQ(error_of("file://", any).rfind("LOAD CSV does not support host-qualified file URLs", 0), 0u);
  EXPECT_EQ(error_of("", any), "LOAD CSV FROM was given an empty path");
  // A drive letter is no scheme: the path is simply missing here.
  EXPECT_EQ(error_of("C:\\data\\a.csv", any).rfind("LOAD CSV cannot open C:\\data\\a.csv: ", 0), 0u);
  CsvImportAccess off{CsvImportAccess::Disabled{}};
  // The file exists and its path is well formed, which leaves the grant as the only reason to
  // refuse.
  const std::string disabled = error_of((root / "import" / "a.csv").string(), off);
  EXPECT_EQ(disabled, kLoadCsvDisabled);
  // The message spells the option out in its own text, so this catches a rename of the constant
  // alone.
  EXPECT_NE(disabled.find(std::string(kCsvImportDirOption) + " <DIR>"), std::string::npos);
}

TEST_F(CsvSource, ImportDirectoryConfinesPaths) {
  const std::string dir = (root / "import").string();
  CsvImportAccess access{CsvImportAccess::ImportDirectory{dir}};
  auto relative = open_load_csv_source("a.csv", access);
  ASSERT_TRUE(relative.ok()) << failure_message(relative.error());
  EXPECT_EQ(*relative, dir + "/a.csv");
  auto url = open_load_csv_source("FILE://" + dir + "/a.csv", access);
  ASSERT_TRUE(url.ok()) << failure_message(url.error());
  EXPECT_EQ(*url, dir + "/a.csv");
  const std::string outside = (root / "outside.csv").string();
  // The refusal names the resolved path, not the one given, so the dot-dot path and the link
  // produce the same text.
  const std::string refusal = "LOAD CSV is restricted to " + dir + " on this server, and " + outside +
                              " resolves outside it. Move the file into the import directory.";
  EXPECT_EQ(error_of("../outside.csv", access), refusal);
  EXPECT_EQ(error_of("link.csv", access), refusal);
  // A sibling whose name merely starts with the directory's is outside it.
  fs::create_directories(root / "import2");
  std::ofstream(root / "import2" / "b.csv") << "x\n";
  EXPECT_EQ(error_of((root / "import2" / "b.csv").string(), access).rfind("LOAD CSV is restricted to", 0), 0u);
  // The directory is resolved before the file, so the error names the directory and not a.csv.
  CsvImportAccess missing{CsvImportAccess::ImportDirectory{(root / "nope").string()}};
  EXPECT_EQ(
      error_of("a.csv", missing)
          .rfind("the configured LOAD CSV import directory " + (root / "nope").string() + " is not readable: ", 0),
      0u);
}

}  // namespace
}  // namespace tessel::cypher::exec
