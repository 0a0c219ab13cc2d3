// The text outputs: the summary table with its timeline, JSON Lines and CSV.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/history.h"

namespace quorvel::history {

namespace {

constexpr std::string_view kReset = kColourReset;
constexpr const char* kDim = "\x1b[2m";
constexpr std::size_t kLabelWidth = 9;  // "network" and a blank or two

void put(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

void write_table(std::FILE* out, const Tally& tally) {
  std::fprintf(out, "%-11s%-11s%7s  %-19s  %s\n", "component", "severity", "entries", "first",
               "last");
  for (Component component : kComponents) {
    for (Severity severity : kSeverities) {
      const auto c = static_cast<std::size_t>(component);
      const auto s = static_cast<std::size_t>(severity);
      if (tally.entries[c][s] == 0) continue;
      std::fprintf(out, "%-11s%-11s%7u  %s  %s\n", std::string(component_name(component)).c_str(),
                   std::string(severity_name(severity)).c_str(), tally.entries[c][s],
                   entry_time_text(tally.first[c][s]).c_str(),
                   entry_time_text(tally.last[c][s]).c_str());
    }
  }
}

// One cell per slice: the worst severity's letter, or '.' for none. With
// colour, runs of equal cells share one colour sequence.
void write_strip(std::FILE* out, const std::vector<Slice>& slices, Component component,
                 bool colour) {
  std::string line;
  int previous = -1;
  for (const std::optional<Severity>& severity : drawn_cells(slices, component)) {
    const int kind = severity ? static_cast<int>(*severity) : 3;
    if (colour && kind != previous) {
      if (previous != -1) line += kReset;
      line += severity ? colour_code(*severity) : kDim;
    }
    static constexpr char kLetters[] = {'R', 'Y', 'G', '.'};
    line += kLetters[kind];
    previous = kind;
  }
  if (colour && previous != -1) line += kReset;
  put(out, line);
}

bool has_entries(const Tally& tally, Component component) {
  for (std::uint32_t count : tally.entries[static_cast<std::size_t>(component)]) {
    if (count != 0) return true;
  }
  return false;
}

void write_timeline(std::FILE* out, const Gathered& gathered, bool colour, std::size_t width) {
  const std::size_t cells = width > kLabelWidth + 1 ? width - kLabelWidth - 1 : 1;
  const std::vector<Slice> slices = gathered.histogram.slices(cells);
  for (Component component : kComponents) {
    if (!has_entries(gathered.tally, component)) continue;
    std::fprintf(out, "%-*s", static_cast<int>(kLabelWidth),
                 std::string(component_name(component)).c_str());
    write_strip(out, slices, component, colour);
    put(out, "\n");
  }
  // The axis: the first time under the strip's start, the last ending
  // under its end, or after a blank when the strip is too short for both.
  // A terminal too narrow for that gets the two times on lines of their own.
  const std::string first = entry_time_text(gathered.histogram.first());
  const std::string last = entry_time_text(gathered.histogram.last());
  if (kLabelWidth + first.size() + 1 + last.size() > width) {
    std::fprintf(out, "%s\n%s\n", first.c_str(), last.c_str());
    return;
  }
  const std::size_t gap =
      slices.size() > first.size() + last.size() ? slices.size() - first.size() - last.size() : 1;
  std::fprintf(out, "%*s%s%*s%s\n", static_cast<int>(kLabelWidth), "", first.c_str(),
               static_cast<int>(gap), "", last.c_str());
}

}  // namespace

void write_summary(std::FILE* out, const Gathered& gathered, bool colour, std::size_t width) {
  if (gathered.tally.total() == 0) {
    put(out, "no alert entries\n");
    return;
  }
  write_table(out, gathered.tally);
  put(out, "\n");
  write_timeline(out, gathered, colour, width);
}

namespace {

// Every text written is ASCII from the alert log's own tables and file
// names of the report form, but escaping keeps the output valid whatever.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

// RFC 4180: a field with a comma, a quote or a line break is quoted, and
// its quotes doubled.
void append_csv_field(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Writes the clock of `seconds` into the day (0 to 86399) over the
// "HH:MM:SS" at the end of an entry time.
void set_clock(std::string& time, CivilSeconds seconds) {
  const CivilSeconds parts[] = {seconds / 3600, seconds / 60 % 60, seconds % 60};
  char* clock = time.data() + time.size() - 8;
  for (const CivilSeconds part : parts) {
    clock[0] = static_cast<char>('0' + part / 10);
    clock[1] = static_cast<char>('0' + part % 10);
    clock += 3;
  }
}

// Writes one line per entry, in key order: the time, then the part of the
// line that only depends on the entry's file (its component, severity,
// words and path), which `rest_of_line` makes once per file.
template <class RestOfLine>
void write_entries(std::FILE* out, const Gathered& gathered, const char* before_time,
                   RestOfLine rest_of_line) {
  std::vector<std::string> rests(gathered.files.size());
  std::string buffer;
  std::string time;
  std::optional<CivilSeconds> time_of_text;
  std::optional<CivilSeconds> day_of_text;
  for (std::uint64_t key : gathered.keys) {
    const KeyedEntry entry = decode_key(key);
    // The keys are in time order, so a second's entries share one text,
    // and a day's share its date; only the clock is written anew.
    if (time_of_text != entry.when) {
      const CivilSeconds day = entry.when >= 0 ? entry.when / 86400 : (entry.when - 86399) / 86400;
      if (day_of_text != day) {
        time.clear();
        append_entry_time(time, day * 86400);
        day_of_text = day;
      }
      set_clock(time, entry.when - day * 86400);
      time_of_text = entry.when;
    }
    std::string& rest = rests[entry.file];
    if (rest.empty()) rest = rest_of_line(entry);
    buffer += before_time;
    buffer += time;
    buffer += rest;
    if (buffer.size() >= 1 << 16) {
      put(out, buffer);
      buffer.clear();
    }
  }
  put(out, buffer);
}

}  // namespace

// The time needs no escaping: it is digits and separators only.
void write_jsonl(std::FILE* out, const Gathered& gathered) {
  write_entries(out, gathered, "{\"time\":\"", [&](KeyedEntry entry) {
    std::string rest = "\",\"component\":";
    append_json_string(rest, component_name(entry.component));
    rest += ",\"severity\":";
    append_json_string(rest, severity_name(entry.severity));
    rest += ",\"text\":";
    append_json_string(rest, entry_text(entry.component, entry.severity));
    rest += ",\"file\":";
    append_json_string(rest, gathered.files[entry.file]);
    rest += "}\n";
    return rest;
  });
}

// Nor in CSV: it holds no comma, quote or line break.
void write_csv(std::FILE* out, const Gathered& gathered) {
  put(out, "time,component,severity,text,file\r\n");
  write_entries(out, gathered, "", [&](KeyedEntry entry) {
    std::string rest;
    for (std::string_view field : {component_name(entry.component), severity_name(entry.severity),
                                   entry_text(entry.component, entry.severity),
                                   std::string_view(gathered.files[entry.file])}) {
      rest += ',';
      append_csv_field(rest, field);
    }
    rest += "\r\n";
    return rest;
  });
}

}  // namespace quorvel::history
