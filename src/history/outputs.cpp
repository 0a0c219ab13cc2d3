// The text outputs: the summary table with its timeline, JSON Lines and CSV.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/colours.h"
#include "core/components.h"
#include "core/entry_time.h"
#include "history/merge.h"
#include "history/outputs.h"
#include "history/timeline.h"

namespace quorvel::history {

namespace {

constexpr std::string_view kReset = kColourReset;
constexpr const char* kDim = "\x1b[2m";
// The timeline's labels: the longest component name and two blanks.
constexpr std::size_t kLabelWidth = kLongestComponentName + 2;
// The table's component column: its heading or the longest name, and two
// blanks; 11 for "component".
constexpr int kComponentColumn =
    static_cast<int>(std::max(std::string_view("component").size(), kLongestComponentName)) + 2;

// The counts' column is as wide as its heading, or as the widest count.
void write_table(Sink& out, const Tally& tally) {
  int width = 7;  // "entries"
  for (const auto& counts : tally.entries) {
    for (std::uint64_t count : counts) {
      width = std::max(width, static_cast<int>(std::to_string(count).size()));
    }
  }
  out.format("%-*s%-11s%*s  %-19s  %s\n", kComponentColumn, "component", "severity", width,
             "entries", "first", "last");
  for (Component component : kComponents) {
    for (Severity severity : kSeverities) {
      const auto c = static_cast<std::size_t>(component);
      const auto s = static_cast<std::size_t>(severity);
      if (tally.entries[c][s] == 0) continue;
      out.format("%-*s%-11s%*llu  %s  %s\n", kComponentColumn,
                 std::string(component_name(component)).c_str(),
                 std::string(severity_name(severity)).c_str(), width,
                 static_cast<unsigned long long>(tally.entries[c][s]),
                 entry_time_text(tally.first[c][s]).c_str(),
                 entry_time_text(tally.last[c][s]).c_str());
    }
  }
}

// One cell per slice: the worst severity's letter, or '.' for none. With
// colour, runs of equal cells share one colour sequence.
void write_strip(Sink& out, const std::vector<Slice>& slices, Component component, bool colour) {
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
  out.put(line);
}

bool has_entries(const Tally& tally, Component component) {
  for (std::uint64_t count : tally.entries[static_cast<std::size_t>(component)]) {
    if (count != 0) return true;
  }
  return false;
}

void write_timeline(Sink& out, const Gathered& gathered, bool colour, std::size_t width) {
  const std::size_t cells = width > kLabelWidth + 1 ? width - kLabelWidth - 1 : 1;
  const std::vector<Slice> slices = gathered.histogram.slices(cells);
  for (Component component : kComponents) {
    if (!has_entries(gathered.tally, component)) continue;
    out.format("%-*s", static_cast<int>(kLabelWidth),
               std::string(component_name(component)).c_str());
    write_strip(out, slices, component, colour);
    out.put("\n");
  }
  // The axis: the first time under the strip's start, the last ending
  // under its end, or after a blank when the strip is too short for both.
  // A terminal too narrow for that gets the two times on lines of their own.
  const std::string first = entry_time_text(gathered.histogram.first());
  const std::string last = entry_time_text(gathered.histogram.last());
  if (kLabelWidth + first.size() + 1 + last.size() > width) {
    out.format("%s\n%s\n", first.c_str(), last.c_str());
    return;
  }
  const std::size_t gap =
      slices.size() > first.size() + last.size() ? slices.size() - first.size() - last.size() : 1;
  out.format("%*s%s%*s%s\n", static_cast<int>(kLabelWidth), "", first.c_str(),
             static_cast<int>(gap), "", last.c_str());
}

}  // namespace

void write_summary(Sink& out, const Gathered& gathered, bool colour, std::size_t width) {
  if (gathered.tally.total() == 0) {
    out.put("no alert entries\n");
    return;
  }
  write_table(out, gathered.tally);
  out.put("\n");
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

// Writes one line per entry, in the merge's order: the time, then the
// words that only depend on the entry's component and severity, made once
// for each (`head`), then the file's path as a field (`field`), then
// `after_file`. Nothing is kept for each file: a tree of many files costs
// no more memory here than one of a few.
template <class Head, class Field>
void write_entries(Sink& out, Gathered& gathered, const Options& options, const std::string& root,
                   const char* before_time, const char* after_file, Head head, Field field) {
  std::array<std::array<std::string, kSeverities.size()>, kComponents.size()> heads;
  for (Component component : kComponents) {
    for (Severity severity : kSeverities) {
      heads[static_cast<std::size_t>(component)][static_cast<std::size_t>(severity)] =
          head(component, severity);
    }
  }
  // The last file's path as a field, made again only when the file changes:
  // entries mostly come in runs of one file.
  std::string path;
  std::optional<std::uint32_t> path_of;
  merge_entries(gathered, options, root, [&](const MergedEntry& entry) {
    out.put(before_time);
    // The time as stored, but for a leap second, which is written as the
    // second it counts as.
    if (entry.time_text.ends_with(":60")) {
      out.put(entry_time_text(entry.when));
    } else {
      out.put(entry.time_text);
    }
    const ExportFile& file = gathered.files[entry.file];
    out.put(
        heads[static_cast<std::size_t>(file.component)][static_cast<std::size_t>(file.severity)]);
    if (path_of != entry.file) {
      path.clear();
      field(path, file.relative);
      path_of = entry.file;
    }
    out.put(path);
    out.put(after_file);
    return !out.failed();  // nothing more is read once the output has failed
  });
}

}  // namespace

// The time needs no escaping: it is digits and separators only.
void write_jsonl(Sink& out, Gathered& gathered, const Options& options, const std::string& root) {
  write_entries(
      out, gathered, options, root, "{\"time\":\"", "}\n",
      [](Component component, Severity severity) {
        std::string head = "\",\"component\":";
        append_json_string(head, component_name(component));
        head += ",\"severity\":";
        append_json_string(head, severity_name(severity));
        head += ",\"text\":";
        append_json_string(head, entry_text(component, severity));
        head += ",\"file\":";
        return head;
      },
      append_json_string);
}

// Nor in CSV: it holds no comma, quote or line break.
void write_csv(Sink& out, Gathered& gathered, const Options& options, const std::string& root) {
  out.put("time,component,severity,text,file\r\n");
  write_entries(
      out, gathered, options, root, "", "\r\n",
      [](Component component, Severity severity) {
        std::string head;
        for (std::string_view field : {component_name(component), severity_name(severity),
                                       entry_text(component, severity)}) {
          head += ',';
          append_csv_field(head, field);
        }
        head += ',';
        return head;
      },
      append_csv_field);
}

}  // namespace quorvel::history
