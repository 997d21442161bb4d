/*
 * Writes a file under a temporary name and gives it the final name only when its content is
 * complete. The calls run create, then append as often as needed, then finish; write_export_text
 * does all three for one text. Small pieces gather in a buffer and large ones go straight to the
 * file. Failures are returned as messages, and the destructor clears away a temporary file that is
 * still open.
 */
#include "graph/io/export/export_file.h"

#include "platform/file_system.h"
#include "platform/temp_files.h"

namespace tessel::exports {

namespace {
constexpr std::size_t kBufferBytes = 8192;
}

std::string io_failure_text(const GraphError& error) {
  if (const auto* io = error.as<GraphError::FileIo>()) return io->error.message;
  return failure_message(error);
}

ExportFile::~ExportFile() {
  if (!finished_ && temp_.file.is_open()) {
    (void)temp_.file.close();
    (void)platform::file_system().unlink(temp_.path);
  }
}

MessageOr<ExportFile> ExportFile::create(const std::string& path) {
  auto temp = graph_file::create_temp_file(path, graph_file::graph_write_counter());
  if (!temp.ok()) return fail_text(io_failure_text(temp.error()));
  ExportFile f;
  f.temp_ = std::move(temp).value();
  f.target_ = path;
  f.buffer_.reserve(kBufferBytes);
  return f;
}

MessageOr<void> ExportFile::flush() {
  if (buffer_.empty()) return {};
  auto wrote = platform::file_system().write_all(temp_.file.fd(), buffer_.data(), buffer_.size());
  // Cleared before the result is checked, so a failed write is not repeated by a later flush.
  buffer_.clear();
  if (!wrote.ok()) return fail_text(io_failure_text(wrote.error()));
  return {};
}

MessageOr<void> ExportFile::append(std::string_view text) {
  // With 8000 bytes buffered, 300 more would make 8300, so the 8000 are written first and the 300
  // start a new buffer.
  if (buffer_.size() + text.size() > kBufferBytes) {
    if (auto f = flush(); !f.ok()) return f;
    // A text of 8192 bytes or more skips the buffer. Having flushed first keeps the bytes in
    // order.
    if (text.size() >= kBufferBytes) {
      auto wrote = platform::file_system().write_all(temp_.file.fd(), text.data(), text.size());
      if (!wrote.ok()) return fail_text(io_failure_text(wrote.error()));
      return {};
    }
  }
  buffer_.append(text);
  return {};
}

MessageOr<void> ExportFile::finish() {
  if (auto f = flush(); !f.ok()) return f;
  auto& fs = platform::file_system();
  if (auto closed = temp_.file.close(); !closed.ok()) return fail_text(io_failure_text(closed.error()));
  if (auto renamed = fs.rename(temp_.path, target_); !renamed.ok()) {
    (void)fs.unlink(temp_.path);
    (void)temp_.hold.close();
    // The temporary file is already unlinked, so the destructor has nothing left to remove.
    finished_ = true;
    return fail_text(io_failure_text(renamed.error()));
  }
  (void)temp_.hold.close();
  finished_ = true;
  return {};
}

MessageOr<void> write_export_text(const std::string& path, std::string_view text) {
  auto file = ExportFile::create(path);
  if (!file.ok()) return std::move(file).failure();
  if (auto a = file->append(text); !a.ok()) return a;
  return file->finish();
}

std::string join_export_path(const std::string& root, std::string_view relative) {
  // An empty root leaves the relative path as it is, and a trailing slash is not doubled.
  if (root.empty() || root.back() == '/') return root + std::string(relative);
  return root + "/" + std::string(relative);
}

}  // namespace tessel::exports
