#include "core/escaping.h"

namespace quorvel {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`
// (its first byte 0x80 or above), and its code point; 0 when the bytes
// there are no such sequence: a lone continuation byte, a cut-off
// sequence, an overlong form, a surrogate, or past U+10FFFF. The ranges
// are those of the Unicode standard's table of well-formed byte sequences.
std::size_t utf8_sequence(std::string_view text, char32_t& code) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the second byte's range
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0fu;
    if (lead == 0xe0) low = 0xa0;   // no overlong forms
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07u;
    if (lead == 0xf0) low = 0x90;   // no overlong forms
    if (lead == 0xf4) high = 0x8f;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t at = 1; at < length; ++at) {
    const unsigned char next = byte(at);
    if (next < (at == 1 ? low : 0x80) || next > (at == 1 ? high : 0xbf)) return 0;
    code = code << 6 | (next & 0x3fu);
  }
  return length;
}

void append_hex(std::string& line, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    line += "\\x";
    line += kHex[byte >> 4];
    line += kHex[byte & 0xf];
  }
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  // Outside text (a path or an argument may hold a line end or an escape
  // sequence): what could end the line or steer the terminal is written
  // as a C escape, so a record or a message stays one line. That is the C0
  // controls and DEL; the C1 controls (U+0080 to U+009F), which terminals
  // take as escape sequences too; the line and paragraph separators
  // (U+2028, U+2029); and every byte that is not part of well-formed UTF-8,
  // such as a lone 0x9b, the one-byte form of CSI. The backslash itself is
  // doubled, so a path holding the two characters "\n" cannot pass for an
  // escaped line end. Other UTF-8 (an accent in a path) stays as it is.
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      char32_t code = 0;
      const std::size_t length = utf8_sequence(text.substr(at), code);
      const std::string_view bytes = text.substr(at, length == 0 ? 1 : length);
      const bool shown =
          length != 0 && !(code >= 0x80 && code <= 0x9f) && code != 0x2028 && code != 0x2029;
      if (shown) {
        out += bytes;
      } else {
        append_hex(out, bytes);
      }
      at += bytes.size();
      continue;
    }
    ++at;
    if (c == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      append_hex(out, std::string_view(&c, 1));
    }
  }
}

std::string escaped(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

}  // namespace quorvel
