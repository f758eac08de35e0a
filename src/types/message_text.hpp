#pragma once
// Formatting a MessageContent writes its text (MessageContent::text), so
// fmt::format("{}", content) equals content.text().
#include <fmt/format.h>

#include <string>

#include "types/chat.hpp"

template <>
struct fmt::formatter<vellgard::types::MessageContent> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const vellgard::types::MessageContent& c, FormatContext& ctx) const {
    std::string text;
    c.write_text(text);
    return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
  }
};
