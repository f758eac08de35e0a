// The image relevance test: decorative or not, from the URL text alone.
#include "pipeline/stages.hpp"
#include "platform/text/text.hpp"

namespace vellgard::pipeline {
namespace {

// Matched as plain substrings anywhere in the URL, host and query included.
constexpr std::string_view kDecorativeKeywords[] = {"logo",   "icon",   "favicon", "avatar",     "badge",     "button",
                                                    "banner", "hero",   "background", "wallpaper", "decoration"};

// `dir` occurs in `url` with the same separator, '/' or '\', right before
// and right after it. An empty `dir` is two separators in a row.
bool enclosed_in_separators(std::string_view url, std::string_view dir) {
  // The search starts at 1 so that a character exists before each match, and stops where no
  // character can follow it. For example, "a/assets/b.png" with "assets" matches at 2, between two
  // '/'. A directory at the very start or end of the URL never matches, and mixed separators do
  // not count.
  for (std::size_t at = url.find(dir, 1); at != std::string_view::npos && at + dir.size() < url.size();
       at = url.find(dir, at + 1)) {
    const char before = url[at - 1];
    if ((before == '/' || before == '\\') && url[at + dir.size()] == before) return true;
  }
  return false;
}

}  // namespace

// Directory rules are checked first, then keywords, then the .ico and .svg endings. The URL must
// already be lower-cased, and the configured directories are compared as given.
bool is_decorative_image(const config::ImagePipelineConfig& config, std::string_view lowered_url) {
  for (const std::string& dir : config.ignored_directories) {
    if (enclosed_in_separators(lowered_url, dir)) return true;
  }
  for (std::string_view keyword : kDecorativeKeywords) {
    if (lowered_url.find(keyword) != std::string_view::npos) return true;
  }
  return lowered_url.ends_with(".ico") || lowered_url.ends_with(".svg");
}

std::vector<ImageResult> run_image_stage(const config::ImagePipelineConfig& config,
                                         std::span<const types::ImageUrl> images) {
  std::vector<ImageResult> out;
  out.reserve(images.size());
  for (const types::ImageUrl& image : images) {
    // With drop_decorative off every image passes, and a kept image keeps its own URL as its
    // compressed output.
    const bool drop = config.drop_decorative && is_decorative_image(config, platform::text::to_lower(image.url));
    if (drop) {
      out.push_back(ImageResult{image.url, "Decorative image (logo/icon/favicon)", std::nullopt, std::nullopt,
                                std::nullopt, ImageAction::Dropped});
    } else {
      out.push_back(ImageResult{image.url, "Image passed relevance check, using compressed format", std::nullopt,
                                std::nullopt, image.url, ImageAction::Compressed});
    }
  }
  return out;
}

}  // namespace vellgard::pipeline
