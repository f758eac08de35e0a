#pragma once
// The pipeline's in-memory stages: context compression for the remote
// routes, the image relevance test, and command planning for the local
// route. All are pure functions of their arguments.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "error/app_error.hpp"
#include "intent/intent.hpp"
#include "platform/result.hpp"
#include "types/chat.hpp"

namespace vellgard::pipeline {

// ---- context compression

// Cuts `text` to its first `max_lines` line-feed-separated pieces. A text of
// P pieces (a final line feed leaves an empty last piece; carriage returns
// are part of the pieces) with P <= max_lines comes back unchanged;
// otherwise "[Output truncated: P lines -> showing first N]\n" followed by
// the first N pieces, each with its line feed.
std::string truncate_lines(std::string_view text, std::uint64_t max_lines);

// Every user message is cut to `max-files-in-listing` lines by
// truncate_lines of its text, its name, tool call id and tool calls kept:
// a plain string stays one, a part list without images becomes a plain
// string, and a part list with images keeps its image parts in place with
// the cut text as one text part where its first text part was (a list of
// images only is kept as it is). Other messages are copied unchanged.
// Never fails.
Result<std::vector<types::ChatMessage>, AppError> compress_messages(const config::TextCompressionConfig& config,
                                                                    std::span<const types::ChatMessage> messages);

// ---- images

enum class ImageAction { Compressed, Dropped };

struct ImageResult {
  std::string url;
  std::string note;
  std::optional<std::string> ocr_text;        // always absent
  std::optional<std::string> caption;         // always absent
  std::optional<std::string> compressed_url;  // the URL again for a retained image
  ImageAction action = ImageAction::Compressed;
  bool operator==(const ImageResult&) const = default;
};

// Tells from a lower-cased URL alone whether an image is decorative: an
// entry of `ignored-directories` between slashes or between backslashes
// (entries are used as configured, not lower-cased), a decorative keyword
// anywhere ("logo", "icon", ...), or the ending ".ico" or ".svg".
bool is_decorative_image(const config::ImagePipelineConfig& config, std::string_view lowered_url);

// One result per image, in order: Dropped for a decorative image when
// `drop-decorative` is on, Compressed otherwise. Nothing is fetched.
std::vector<ImageResult> run_image_stage(const config::ImagePipelineConfig& config,
                                         std::span<const types::ImageUrl> images);

// ---- command planning (nothing ever runs a planned command)

struct PlannedCommand {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> output;  // always absent
  bool executed = false;              // always false
  bool operator==(const PlannedCommand&) const = default;
};

// At most a listing ("ls -la src" or "ls -la tests") and then a count
// ("find . -type f"), from phrases of the latest user message, for Shell
// and for SimpleCode above 0.8; nothing when tool execution is disabled.
std::vector<PlannedCommand> plan_commands(const config::ToolExecutionConfig& config,
                                          const intent::IntentClassification& classification,
                                          std::span<const types::ChatMessage> messages);

}  // namespace vellgard::pipeline
