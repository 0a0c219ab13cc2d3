#include "core/words.h"

#include <cstdio>
#include <cstdlib>

namespace quorvel {

std::string_view component_name(Component component) {
  static constexpr std::array<std::string_view, 4> names{"cpu", "memory", "disk", "network"};
  return names[static_cast<std::size_t>(component)];
}

std::string_view severity_name(Severity severity) {
  static constexpr std::array<std::string_view, 3> names{"red", "yellow", "green"};
  return names[static_cast<std::size_t>(severity)];
}

// The C library writes %Y without padding (year 7 as "7"), which would
// break the fixed layout that report names sort by and the reader relies
// on; the year is written here with four digits, the rest by strftime,
// field by field. Past the years the layout holds, or where localtime_r()
// fails (its fields would then be zeros, day 00), nothing is written: a
// malformed time would pass for a real one.
std::size_t time_text(std::time_t when, std::string_view format, char (&out)[kTimeTextRoom]) {
  std::tm parts{};
  if (localtime_r(&when, &parts) == nullptr) return 0;
  const long long year = static_cast<long long>(parts.tm_year) + 1900;
  if (year < 0 || year > 9999) return 0;
  std::size_t length = 0;
  for (std::size_t at = 0; at < format.size(); ++at) {
    char field[3] = {format[at], '\0', '\0'};
    if (format[at] == '%' && at + 1 < format.size()) field[1] = format[++at];
    std::size_t written = 0;
    if (field[0] != '%') {
      if (length + 1 < kTimeTextRoom) out[length] = field[0];
      written = 1;
    } else if (field[1] == 'Y') {
      written = static_cast<std::size_t>(
          std::snprintf(out + length, kTimeTextRoom - length, "%04lld", year));
    } else {
      written = std::strftime(out + length, kTimeTextRoom - length, field, &parts);
      if (written == 0) return 0;
    }
    length += written;
    if (length >= kTimeTextRoom) return 0;
  }
  out[length] = '\0';
  return length;
}

namespace {

std::string local_time_text(std::time_t when, std::string_view format) {
  char text[kTimeTextRoom];
  return std::string(text, time_text(when, format, text));
}

}  // namespace

std::string entry_time(std::time_t when) { return local_time_text(when, kEntryTimeFormat); }

std::string file_time(std::time_t when) { return local_time_text(when, kFileTimeFormat); }

std::string time_failure(std::time_t when) {
  return "clock: the local time of " + std::to_string(static_cast<long long>(when)) +
         " (seconds since 1970) is outside the years 0000 to 9999";
}

std::string report_name(Component component, Severity severity, std::string_view stamp) {
  std::string name(component_name(component));
  name += '_';
  name += severity_name(severity);
  name += '_';
  name += stamp;
  name += kReportSuffix;
  return name;
}

std::string_view entry_text(Component component, Severity severity) {
  static constexpr std::array<std::string_view, kComponents.size() * kSeverities.size()> words{
      "cpu usage exceeds 90%",    "CPU usage between 60% and 90%", "CPU USAGE NORMAL",
      "Memory usage alert: RED",  "Memory usage alert: YELLOW",    "Memory USAGE NORMAL",
      "Disk usage alert: RED",    "Disk usage alert: YELLOW",      "DISK USAGE NORMAL",
      "Network usage alert: RED", "Network usage alert: YELLOW",   "Network usage normal"};
  return words[static_cast<std::size_t>(component) * kSeverities.size() +
               static_cast<std::size_t>(severity)];
}

void append_entry_line(std::string& out, std::string_view time, std::string_view words) {
  (void)put_entry_line(
      [&out](std::string_view piece) {
        out += piece;
        return true;
      },
      time, words);
}

const char* colour_code(Severity severity) {
  switch (severity) {
    case Severity::red:
      return "\x1b[31m";
    case Severity::yellow:
      return "\x1b[33m";
    case Severity::green:
      return "\x1b[32m";
  }
  return "";
}

bool colour_wanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || no_colour[0] == '\0';
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warning:
      return "WARNING";
    case Level::info:
      return "INFO";
  }
  return "ERROR";
}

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

std::string record_line(Level level, std::string_view message) {
  std::string line(level_name(level));
  line += ":root:";
  append_escaped(line, message);
  line += '\n';
  return line;
}

}  // namespace quorvel
