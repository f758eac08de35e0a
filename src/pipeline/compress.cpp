// Context compression: user messages cut to a number of lines.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "pipeline/stages.hpp"

namespace vellgard::pipeline {
namespace {

// The length of the first `n` pieces with their line feeds, or nothing when
// the text has no more than `n` pieces; `pieces` gets the count then.
std::optional<std::size_t> kept_length(std::string_view text, std::uint64_t n, std::uint64_t& pieces) {
  const std::uint64_t feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  pieces = feeds + 1;
  if (pieces <= n) return std::nullopt;
  // pieces > n, so the text holds at least n line feeds.
  const char* p = text.data();
  const char* const end = p + text.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))) + 1;
  }
  return static_cast<std::size_t>(p - text.data());
}

std::string truncated(std::string_view text, std::size_t kept, std::uint64_t pieces, std::uint64_t n) {
  std::string out;
  out.reserve(kept + 64);
  fmt::format_to(std::back_inserter(out), "[Output truncated: {} lines -> showing first {}]\n", pieces, n);
  out.append(text.data(), kept);
  return out;
}

// truncate_lines on a text the caller owns already: unchanged texts are
// moved rather than copied.
std::string truncate_owned(std::string text, std::uint64_t n) {
  std::uint64_t pieces = 0;
  const auto kept = kept_length(text, n, pieces);
  if (!kept) return text;
  return truncated(text, *kept, pieces, n);
}

using Parts = std::vector<types::ContentPart>;

bool is_image(const types::ContentPart& p) { return std::holds_alternative<types::ContentPart::ImageUrl>(p.value); }

// A part list leaves as a plain string holding its cut text, unless it
// holds images: those are what the user sent for the model to look at, and
// flattening the list would drop them from the forwarded request. Such a
// list keeps its image parts where they are, and its cut text as one text
// part in the place of its first text part; without any text part there is
// nothing to cut and the list is kept as it is.
types::MessageContent compress_parts(const types::MessageContent& content, std::uint64_t limit) {
  const Parts& parts = std::get<Parts>(content.value);
  std::string text = truncate_owned(content.text(), limit);
  if (std::none_of(parts.begin(), parts.end(), is_image)) return types::MessageContent{std::move(text)};
  Parts out;
  out.reserve(parts.size());
  bool text_placed = false;
  for (const types::ContentPart& p : parts) {
    if (is_image(p)) {
      out.push_back(p);
    } else if (!text_placed) {
      out.push_back(types::ContentPart{types::ContentPart::Text{std::move(text)}});
      text_placed = true;
    }
  }
  return types::MessageContent{std::move(out)};
}

}  // namespace

std::string truncate_lines(std::string_view text, std::uint64_t max_lines) {
  std::uint64_t pieces = 0;
  const auto kept = kept_length(text, max_lines, pieces);
  if (!kept) return std::string(text);
  return truncated(text, *kept, pieces, max_lines);
}

Result<std::vector<types::ChatMessage>, AppError> compress_messages(const config::TextCompressionConfig& config,
                                                                    std::span<const types::ChatMessage> messages) {
  const std::uint64_t limit = config.max_files_in_listing;
  std::vector<types::ChatMessage> out;
  out.reserve(messages.size());
  for (const types::ChatMessage& m : messages) {
    if (m.role != types::Role::User) {
      out.push_back(m);
      continue;
    }
    types::MessageContent content;
    if (const auto* plain = std::get_if<std::string>(&m.content.value)) {
      content.value = truncate_lines(*plain, limit);
    } else {
      content = compress_parts(m.content, limit);
    }
    out.push_back(types::ChatMessage{types::Role::User, std::move(content), m.name, m.tool_call_id, m.tool_calls});
  }
  return out;
}

}  // namespace vellgard::pipeline
