/*
 * Gives the text views of a MessageContent: a plain string serves as is, while a list of parts
 * contributes only its text parts, joined by line feeds. joined_size computes that length without
 * building the text, for both text_size and the reservation in append_joined_text, so both must
 * keep one separator rule. text builds through write_text, and contains searches the joined text.
 */
#include "types/message_text.hpp"

#include "platform/text/text.hpp"

namespace vellgard::types {
namespace {

using Parts = std::vector<ContentPart>;

// The length of the text parts joined by line feeds.
std::size_t joined_size(const Parts& parts) {
  std::size_t size = 0;
  bool any = false;
  for (const auto& p : parts) {
    if (const auto* t = std::get_if<ContentPart::Text>(&p.value)) {
      // A separator is counted before every text part but the first: parts "ab", an image, "", "c"
      // give 2, then 0 + 1, then 1 + 1, so 5 bytes, the length of "ab\n\nc".
      size += t->text.size() + (any ? 1 : 0);
      any = true;
    }
  }
  return size;
}

void append_joined_text(std::string& out, const Parts& parts) {
  out.reserve(out.size() + joined_size(parts));
  bool any = false;
  // Every text part is a piece, empty ones included, so their separators
  // remain; image parts add nothing, not even a separator.
  for (const auto& p : parts) {
    if (const auto* t = std::get_if<ContentPart::Text>(&p.value)) {
      if (any) out.push_back('\n');
      out.append(t->text);
      any = true;
    }
  }
}

}  // namespace

std::string MessageContent::text() const {
  std::string out;
  write_text(out);
  return out;
}

std::size_t MessageContent::text_size() const {
  if (const auto* s = std::get_if<std::string>(&value)) return s->size();
  return joined_size(std::get<Parts>(value));
}

void MessageContent::write_text(std::string& out) const {
  if (const auto* s = std::get_if<std::string>(&value)) {
    out.append(*s);
  } else {
    append_joined_text(out, std::get<Parts>(value));
  }
}

bool MessageContent::contains(std::string_view needle) const {
  if (const auto* s = std::get_if<std::string>(&value)) {
    return std::string_view(*s).find(needle) != std::string_view::npos;
  }
  // Searching the joined text lets a needle match across two parts and their line feed, such as
  // "b\nc" in parts "ab" and "c".
  const std::string joined = text();
  return std::string_view(joined).find(needle) != std::string_view::npos;
}

MessageContent MessageContent::to_lower() const {
  if (const auto* s = std::get_if<std::string>(&value)) {
    return MessageContent{platform::text::to_lower(*s)};
  }
  const auto& parts = std::get<Parts>(value);
  Parts lowered;
  lowered.reserve(parts.size());
  for (const auto& p : parts) {
    if (const auto* t = std::get_if<ContentPart::Text>(&p.value)) {
      lowered.push_back(ContentPart{ContentPart::Text{platform::text::to_lower(t->text)}});
    } else {
      lowered.push_back(p);
    }
  }
  return MessageContent{std::move(lowered)};
}

}  // namespace vellgard::types
