// An output file of an export: written under a fresh temporary name beside
// its final name (created exclusively, never through a link) through an
// 8192-byte buffer, and renamed over the final name when complete. A link or
// file planted at the final name is replaced, never followed.
#pragma once

#include <string>
#include <string_view>

#include "datatypes/message_or.h"
#include "platform/replace_file.h"

namespace tessel::exports {

class ExportFile {
 public:
  ExportFile() = default;
  ExportFile(ExportFile&&) noexcept = default;
  ExportFile& operator=(ExportFile&&) noexcept = default;
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;
  // Removes the temporary file when the export did not finish it.
  ~ExportFile();

  // Opens a temporary file for `path`; the failure is the system's text.
  static MessageOr<ExportFile> create(const std::string& path);

  MessageOr<void> append(std::string_view text);
  // Flushes, closes and renames over the final name.
  MessageOr<void> finish();

 private:
  MessageOr<void> flush();

  graph_file::TempFile temp_;
  std::string target_;
  std::string buffer_;
  bool finished_ = false;
};

// The system's text of a failed file operation.
std::string io_failure_text(const GraphError& error);

// Writes a whole text to `path` the same way.
MessageOr<void> write_export_text(const std::string& path, std::string_view text);

// `root` joined with a relative path that uses "/".
std::string join_export_path(const std::string& root, std::string_view relative);

}  // namespace tessel::exports
