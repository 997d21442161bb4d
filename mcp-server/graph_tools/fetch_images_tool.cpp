/*
 * Reads the image caps from a manifest, then answers each call by turning a list of root-relative
 * paths into base64 image blocks plus a text summary. The route's handler asks for the current
 * source roots on each call and passes them with the fixed caps to the call handler. There the
 * arguments are checked as a whole first, then each item runs through an ordered chain of refusals
 * that ends in reading the file. One running byte total is shared by the items, so their order
 * decides which ones fit. The answer is built only after the last item is settled.
 */
#include "mcp-server/graph_tools/fetch_images_tool.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include <absl/strings/escaping.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "rivet/response_budget/response_budget.h"
#include "rivet/server/source/source_tools.h"

namespace tessel::mcp {

using rivet::Json;
using rivet::RpcAnswer;

namespace {

constexpr std::string_view kPathsOnly = "`fetch_images` takes vault-relative paths or `Image` node ids";
constexpr std::string_view kDeliveredTypes = "only png, jpeg, gif and webp are delivered";

// A row with `delivered` false marks a type that is recognised but refused, so the refusal can
// name its MIME type. An extension with no row at all is refused by its extension instead.
struct ImageType {
  std::string_view extension;
  std::string_view mime;
  bool delivered;
};

constexpr std::array<ImageType, 13> kImageTypes = {{
    {"png", "image/png", true},
    {"jpg", "image/jpeg", true},
    {"jpeg", "image/jpeg", true},
    {"gif", "image/gif", true},
    {"webp", "image/webp", true},
    {"svg", "image/svg+xml", false},
    {"pdf", "application/pdf", false},
    {"bmp", "image/bmp", false},
    {"tif", "image/tiff", false},
    {"tiff", "image/tiff", false},
    {"avif", "image/avif", false},
    {"heic", "image/heic", false},
    {"ico", "image/vnd.microsoft.icon", false},
}};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The tilde counts as absolute, and so does a drive prefix such as `C:/x` or `C:\x`. The size test
// has to come before `item[1]` and `item[2]` are read. The answer depends on the text alone, not
// on the platform's own path rules.
bool is_absolute_item(std::string_view item) {
  if (item.empty()) return false;
  if (item[0] == '/' || item[0] == '\\' || item[0] == '~') return true;
  return item.size() >= 3 && is_ascii_letter(item[0]) && item[1] == ':' && (item[2] == '/' || item[2] == '\\');
}

// Compares whole segments and splits on both slash kinds, so `a/../b` and `a\..\b` match while
// `a..b/c.png` does not. The loop allows `start` to equal the size because a trailing slash leaves
// one last empty segment, and `substr` accepts that position.
bool has_dotdot_segment(std::string_view item) {
  std::size_t start = 0;
  while (start <= item.size()) {
    const std::size_t end = item.find_first_of("/\\", start);
    const std::string_view segment = item.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// The part of the last component after its last dot; none without a dot or
// for a name whose only dot leads it.
std::optional<std::string> extension_of(std::string_view item) {
  const std::size_t slash = item.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? item : item.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // For `img/faults.PNG` the result is `PNG`, with its case kept for the caller to lower. A name
  // such as `.png` gives none, while `faults.` gives an empty string, so callers have to test for
  // both.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::string trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// An empty `refusal` is the only mark of a delivered item, so a refusal has to carry a non-empty
// reason. `mime` and `bytes` are filled only on delivery.
struct Outcome {
  std::string item;
  std::string mime;     // delivered
  std::string bytes;    // delivered
  std::string refusal;  // refused when not empty
};

Json error_answer(std::string text) { return rivet::text_tool_result(std::move(text), true); }

}  // namespace

MessageOr<FetchImagesCaps> read_fetch_images_caps(const Json& extensions) {
  FetchImagesCaps caps;
  auto it = extensions.find("fetch_images");
  if (it == extensions.end()) return caps;
  if (!it->is_object()) return fail_text("extensions.fetch_images must be a mapping of cap names to integers");
  // Copying into a sorted map makes the first error reported depend on key order, not on the order
  // in the manifest.
  std::map<std::string, Json> ordered;
  for (const auto& item : it->items()) ordered.emplace(item.key(), item.value());
  for (const auto& [key, value] : ordered) {
    // Signed and unsigned JSON numbers are tested separately, so that a negative value is refused
    // before the unsigned read below could turn it into a huge cap. Fractions, strings and
    // booleans fail both tests, so 4.0 is refused too.
    const bool positive = value.is_number_unsigned() ? value.get<std::uint64_t>() > 0
                                                     : value.is_number_integer() && value.get<std::int64_t>() > 0;
    if (!positive) {
      return fail_text("extensions.fetch_images." + key + " must be a positive integer; found " + value.dump());
    }
    const std::uint64_t n = value.get<std::uint64_t>();
    if (key == "max_items") {
      caps.max_items = n;
    } else if (key == "max_bytes_per_image") {
      caps.max_bytes_per_image = n;
    } else if (key == "max_total_bytes") {
      caps.max_total_bytes = n;
    } else {
      return fail_text("extensions.fetch_images: unknown key `" + key +
                       "` (max_items, max_bytes_per_image, max_total_bytes)");
    }
  }
  return caps;
}

Json handle_fetch_images(const Json& arguments, const FetchImagesCaps& caps, const std::vector<std::string>& roots) {
  // Arguments that are not an object are treated as an empty one, so they end in the `items`
  // refusal below.
  const Json args = arguments.is_object() ? arguments : Json::object();
  auto items_it = args.find("items");
  if (items_it == args.end() || !items_it->is_array()) {
    return error_answer("fetch_images: `items` must be a list of vault-relative paths or `Image` ids");
  }
  if (items_it->empty()) return error_answer("fetch_images: `items` must name at least one image");
  // One entry that is not a string refuses the whole call before any file is touched, unlike the
  // per-item refusals further down, which leave the other items alone.
  for (const Json& e : *items_it) {
    if (!e.is_string()) return error_answer("fetch_images: `items` entries must be strings; found " + e.dump());
  }
  std::uint64_t per_image = caps.max_bytes_per_image;
  if (auto m = args.find("max_bytes"); m != args.end() && !m->is_null()) {
    const bool positive =
        m->is_number_unsigned() ? m->get<std::uint64_t>() > 0 : m->is_number_integer() && m->get<std::int64_t>() > 0;
    if (!positive) return error_answer("fetch_images: `max_bytes` must be a positive integer; found " + m->dump());
    // The caller can only lower the cap: with the default 4194304, a `max_bytes` of 1000000 gives
    // 1000000, while 9000000 leaves 4194304.
    per_image = std::min(per_image, m->get<std::uint64_t>());
  }

  std::vector<Outcome> outcomes;
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < items_it->size(); ++k) {
    Outcome out;
    out.item = (*items_it)[k].get<std::string>();
    const std::string& item = out.item;
    // Both `refuse` and `item` refer into `out`, so neither may be used once `out` has been moved
    // into `outcomes` at the end of the loop body.
    auto refuse = [&out](std::string reason) { out.refusal = std::move(reason); };
    const std::optional<std::string> ext = extension_of(item);
    std::string lower = ext.value_or("");
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    const auto type = std::find_if(kImageTypes.begin(), kImageTypes.end(), [&lower](const ImageType& t) {
      return !t.extension.empty() && t.extension == lower;
    });
    // The limit counts positions, not deliveries. With `max_items` 4 the fifth item is refused
    // even if the first four were refused as well. The tests after this one go from text checks to
    // file access, so a bad path never reaches the resolver.
    if (k >= caps.max_items) {
      refuse("over the per-call limit of " + std::to_string(caps.max_items) + " images; request it in another call");
    } else if (trimmed(item).empty()) {
      refuse("empty path: " + std::string(kPathsOnly));
    } else if (item.rfind("file:", 0) == 0) {
      refuse("`file:` URLs are refused: " + std::string(kPathsOnly));
    } else if (is_absolute_item(item)) {
      refuse("absolute paths are refused: " + std::string(kPathsOnly));
    } else if (has_dotdot_segment(item)) {
      refuse("`..` path segments are refused: " + std::string(kPathsOnly));
    } else if (!ext || ext->empty()) {
      refuse("no file extension, so the type is unknown: " + std::string(kDeliveredTypes));
    } else if (type != kImageTypes.end() && !type->delivered) {
      // The end test has to come first here, since `type` may only be dereferenced when a row was
      // found. Unknown extensions fall to the next branch, and past that one `type` is known to be
      // valid.
      refuse("`" + std::string(type->mime) + "` is not delivered: " + std::string(kDeliveredTypes));
    } else if (type == kImageTypes.end()) {
      refuse("`." + lower + "` is not a delivered image type: " + std::string(kDeliveredTypes));
    } else if (auto path = rivet::resolve_source_file(item, roots); !path) {
      refuse("not found under the server's source root (paths are vault-relative)");
    } else {
      struct stat st {};
      if (::stat(path->c_str(), &st) != 0) {
        refuse("cannot be read: " + std::error_code(errno, std::system_category()).message());
      } else if (!S_ISREG(st.st_mode)) {
        // Directories and other non-regular files share the EISDIR text. They are turned away
        // before the open, which could block on a pipe, for example.
        refuse("cannot be read: " + std::error_code(EISDIR, std::system_category()).message());
      } else if (static_cast<std::uint64_t>(st.st_size) > per_image) {
        // Both size caps are tested on the `stat` size, so an oversized file is refused without
        // being loaded into memory.
        refuse(std::to_string(st.st_size) + " bytes exceeds the per-image cap of " + std::to_string(per_image) +
               " bytes");
      } else if (total + static_cast<std::uint64_t>(st.st_size) > caps.max_total_bytes) {
        // A refusal here does not end the call, and a smaller later item may still fit. With
        // 10000000 bytes delivered and the default total of 12582912, a 3000000-byte file is
        // refused but a following 2000000-byte one is delivered.
        refuse(std::to_string(st.st_size) + " bytes would take this call past the " +
               std::to_string(caps.max_total_bytes) + "-byte total cap (" + std::to_string(total) +
               " bytes already delivered)");
      } else {
        std::ifstream in(*path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        // A failed open sets the fail bit, so neither `good` nor `eof` holds and the item is
        // refused. EIO stands in when errno carries no code.
        if (!in.good() && !in.eof()) {
          refuse("cannot be read: " + std::error_code(errno ? errno : EIO, std::system_category()).message());
        } else {
          out.bytes = std::move(bytes).str();
          out.mime = std::string(type->mime);
          // The total grows by the bytes actually read, and only for delivered items, so refused
          // ones use up none of it.
          total += out.bytes.size();
          spdlog::info("fetch_images delivered (path={}, bytes={})", item, out.bytes.size());
        }
      }
    }
    outcomes.push_back(std::move(out));
  }

  std::size_t delivered = 0;
  for (const Outcome& o : outcomes) delivered += o.refusal.empty() ? 1 : 0;
  // The answer is an error only when nothing was delivered. One delivered image makes it a
  // success, with the refusals listed in the summary.
  if (delivered == 0) {
    std::string text = "fetch_images: no image was delivered.\n";
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (i) text += "\n";
      text += "- refused `" + outcomes[i].item + "`: " + outcomes[i].refusal;
    }
    return error_answer(std::move(text));
  }
  Json content = Json::array();
  std::string summary = "fetch_images: " + std::to_string(delivered) + " delivered, " +
                        std::to_string(outcomes.size() - delivered) + " refused.\n";
  for (const Outcome& o : outcomes) {
    if (o.refusal.empty()) {
      // The caps measure raw file bytes, while base64 turns every 3 bytes into 4 characters:
      // 12582912 bytes become 16777216 characters, or slightly more with padding across several
      // images.
      content.push_back({{"type", "image"}, {"data", absl::Base64Escape(o.bytes)}, {"mimeType", o.mime}});
      summary += "- delivered `" + o.item + "` (" + o.mime + ", " + std::to_string(o.bytes.size()) + " bytes)\n";
    } else {
      summary += "- refused `" + o.item + "`: " + o.refusal + "\n";
    }
  }
  // The summary goes last, after the image blocks, which keep the order of the requested items.
  content.push_back({{"type", "text"}, {"text", std::move(summary)}});
  return Json{{"content", std::move(content)}, {"isError", false}};
}

rivet::ToolRoute fetch_images_route(FetchImagesCaps caps, std::function<std::vector<std::string>()> source_roots) {
  Json props = Json::object();
  props["items"] = {{"type", "array"},
                    {"items", {{"type", "string"}}},
                    {"minItems", 1},
                    {"description",
                     "Vault-relative image paths or `Image` node ids (identical under the vault model), e.g. "
                     "'img/faults.png'. Absolute paths and `..` segments are refused."}};
  props["max_bytes"] = {{"type", Json::array({"integer", "null"})},
                        {"minimum", 1},
                        {"description",
                         "Lower the per-image byte cap for this call. Cannot raise the server's "
                         "configured cap."}};
  rivet::ToolRoute route;
  route.definition = {
      {"name", "fetch_images"},
      {"description",
       "Fetch image files as image content blocks. Takes vault-relative paths or `Image` node ids — "
       "query `Image` nodes with `cypher_query` first and fetch only the ones you need. At most " +
           std::to_string(caps.max_items) + " per call, " + std::to_string(caps.max_bytes_per_image / 1048576) +
           " MiB each, " + std::to_string(caps.max_total_bytes / 1048576) +
           " MiB total; png, jpeg, gif and webp only. Over-cap or non-image items are refused with "
           "the reason named, never resized or truncated."},
      {"inputSchema", {{"type", "object"}, {"properties", std::move(props)}, {"required", {"items"}}}}};
  route.path_arguments = {"items"};
  route.handler = [caps, source_roots](const std::string&, Json arguments, const rivet::RequestContext&) {
    // The roots are fetched anew on each call, so a change of source root takes effect without
    // rebuilding the route. An unset callback gives an empty list.
    const std::vector<std::string> roots = source_roots ? source_roots() : std::vector<std::string>{};
    return RpcAnswer::ok(handle_fetch_images(arguments, caps, roots));
  };
  return route;
}

}  // namespace tessel::mcp
