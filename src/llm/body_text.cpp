// Decoding a reply body into text by the charset its content type names.
#include <unicode/ucnv.h>

#include <memory>
#include <string>

#include "llm/llm_client.hpp"
#include "platform/text/ascii.hpp"

namespace vellgard::llm {
namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of the charset parameter of a content type, lower-cased, its
// quotes removed; empty when there is none.
std::string charset_of(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    content_type.remove_prefix(semi + 1);
    semi = content_type.find(';');
    std::string_view param = trim_blanks(content_type.substr(0, semi));
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!platform::text::ascii_equals_lower(trim_blanks(param.substr(0, eq)), "charset")) continue;
    std::string_view value = trim_blanks(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return platform::text::ascii_lowered(value);
  }
  return {};
}

// Labels read the way web clients read them: the Latin-1 and ASCII names
// mean windows-1252, a bare "utf-16" means little-endian. Other labels go
// to ICU as they are.
std::string converter_name(std::string label) {
  static constexpr std::string_view kWindows1252[] = {
      "ansi_x3.4-1968", "ascii",   "cp1252",  "cp819",    "csisolatin1", "ibm819",          "iso-8859-1",
      "iso-ir-100",     "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
      "us-ascii",       "windows-1252", "x-cp1252"};
  for (std::string_view l : kWindows1252) {
    if (label == l) return "windows-1252";
  }
  if (label == "utf-16" || label == "csunicode" || label == "iso-10646-ucs-2" || label == "ucs-2" ||
      label == "unicode" || label == "unicodefeff") {
    return "UTF-16LE";
  }
  return label;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

Converter open_converter(const std::string& name) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* c = ucnv_open(name.c_str(), &err);
  if (U_FAILURE(err)) {
    ucnv_close(c);
    return nullptr;
  }
  return Converter(c);
}

// Converts with `cnv` into UTF-8; invalid and unmappable input becomes the
// substitution character (ICU's default callback). Empty on an ICU failure.
std::string to_utf8(UConverter* cnv, std::string_view bytes) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX / 4)) return {};
  // Three UTF-8 bytes per input byte cover every single-byte charset and
  // UTF-16; a converter that needs more asks for it.
  std::string out(bytes.size() * 3 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t len = ucnv_toAlgorithmic(UCNV_UTF8, cnv, out.data(), static_cast<int32_t>(out.size()),
                                           bytes.data(), static_cast<int32_t>(bytes.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(len) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) return {};
    out.resize(static_cast<std::size_t>(len));
    return out;
  }
  return {};
}

}  // namespace

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  std::string name;
  if (body.starts_with("\xEF\xBB\xBF")) {
    name = "UTF-8";
    body.remove_prefix(3);
  } else if (body.starts_with("\xFF\xFE")) {
    name = "UTF-16LE";
    body.remove_prefix(2);
  } else if (body.starts_with("\xFE\xFF")) {
    name = "UTF-16BE";
    body.remove_prefix(2);
  } else if (content_type) {
    name = converter_name(charset_of(*content_type));
  }
  Converter cnv = name.empty() ? nullptr : open_converter(name);
  if (!cnv) cnv = open_converter("UTF-8");
  if (!cnv) return {};
  return to_utf8(cnv.get(), body);
}

}  // namespace vellgard::llm
