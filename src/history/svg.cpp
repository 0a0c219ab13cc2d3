// The timeline as a standalone SVG picture: one lane per component with
// entries, one mark per time slice with entries in the colour of its worst
// severity, a time axis and a legend. The picture's width, not the number
// of entries, bounds the number of marks.
#include <string>

#include "history/outputs.h"
#include "history/timeline.h"

namespace quorvel::history {

namespace {

constexpr int kWidth = 960;
constexpr int kLeft = 90;  // room for the lanes' labels
constexpr int kRight = 30;
constexpr int kTop = 50;  // room for the title and the legend
constexpr int kLane = 34;
constexpr int kMarkHeight = 24;
constexpr int kAxis = 60;
constexpr int kPlotWidth = kWidth - kLeft - kRight;
constexpr int kMinMarkWidth = 4;  // at most kPlotWidth / 4 marks per lane
constexpr int kTicks = 5;

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

void add_style(std::string& svg) {
  svg +=
      "<style>\n"
      "  text { font-family: sans-serif; font-size: 13px; fill: #222; }\n"
      "  .title { font-size: 16px; font-weight: bold; }\n"
      "  .axis { stroke: #888; stroke-width: 1; }\n"
      "  .lane { fill: #f2f2f2; }\n"
      "  .red { fill: #d62728; }\n"
      "  .yellow { fill: #f2b600; }\n"
      "  .green { fill: #2ca02c; }\n"
      "</style>\n";
}

void add_legend(std::string& svg) {
  int x = kWidth - kRight - 270;
  for (Severity severity : kSeverities) {
    const std::string name(severity_name(severity));
    svg += "<rect class=\"" + name + "\" x=\"" + std::to_string(x) + "\" y=\"14\" width=\"14\" " +
           "height=\"14\"/><text x=\"" + std::to_string(x + 20) + "\" y=\"26\">" + name +
           "</text>\n";
    x += 90;
  }
}

// "<start> to <end>" and the counts per severity, for a mark's tooltip.
std::string tooltip(CivilSeconds start, CivilSeconds end, const Counts& counts,
                    Component component) {
  std::string text = entry_time_text(start) + " to " + entry_time_text(end - 1);
  for (Severity severity : kSeverities) {
    text += "&#10;" + std::string(severity_name(severity)) + ": " +
            std::to_string(
                counts[static_cast<std::size_t>(component)][static_cast<std::size_t>(severity)]);
  }
  return text;
}

// One mark per run of cells drawn in the same severity (see drawn_cells),
// its tooltip counting exactly the entries of those cells.
void add_lane(std::string& svg, const std::vector<Slice>& slices, Component component, int y,
              double mark_width) {
  const std::string name(component_name(component));
  svg +=
      "<text x=\"10\" y=\"" + std::to_string(y + kMarkHeight / 2 + 5) + "\">" + name + "</text>\n";
  svg += "<rect class=\"lane\" x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(y) +
         "\" width=\"" + std::to_string(kPlotWidth) + "\" height=\"" + std::to_string(kMarkHeight) +
         "\"/>\n";
  const std::vector<std::optional<Severity>> cells = drawn_cells(slices, component);
  for (std::size_t first = 0; first < cells.size();) {
    std::size_t end = first + 1;
    while (end < cells.size() && cells[end] == cells[first]) ++end;
    if (cells[first]) {
      Counts counts{};
      for (std::size_t i = first; i < end; ++i) {
        for (std::size_t s = 0; s < kSeverities.size(); ++s) {
          counts[static_cast<std::size_t>(component)][s] +=
              slices[i].counts[static_cast<std::size_t>(component)][s];
        }
      }
      svg += "<rect class=\"" + std::string(severity_name(*cells[first])) + "\" x=\"" +
             number(kLeft + static_cast<double>(first) * mark_width) + "\" y=\"" +
             std::to_string(y) + "\" width=\"" +
             number(static_cast<double>(end - first) * mark_width) + "\" height=\"" +
             std::to_string(kMarkHeight) + "\"><title>" +
             tooltip(slices[first].start, slices[end - 1].end, counts, component) +
             "</title></rect>\n";
    }
    first = end;
  }
}

// A line under the lanes with up to kTicks labels. The marks share the
// plot's width out over [first, last + 1), each second from its start, so
// the ticks stand at whole seconds on that same scale.
void add_axis(std::string& svg, CivilSeconds first, CivilSeconds last, int y) {
  svg += "<line class=\"axis\" x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(y) +
         "\" x2=\"" + std::to_string(kLeft + kPlotWidth) + "\" y2=\"" + std::to_string(y) +
         "\"/>\n";
  const CivilSeconds span = last + 1 - first;
  std::optional<CivilSeconds> previous;
  for (int tick = 0; tick < kTicks; ++tick) {
    const CivilSeconds offset = (span * tick + (kTicks - 1) / 2) / (kTicks - 1);
    if (previous == offset) continue;  // a short span has fewer seconds than ticks
    previous = offset;
    const double share = static_cast<double>(offset) / static_cast<double>(span);
    const std::string x = number(kLeft + share * kPlotWidth);
    // By place, not by tick: a short span skips ticks, and its last label
    // must still end at the right edge.
    const char* anchor = offset == 0 ? "start" : offset == span ? "end" : "middle";
    // The right edge is the end of the last entry's second, labelled with
    // that second: the one past it may lie beyond year 9999.
    const std::string text = entry_time_text(offset == span ? last : first + offset);
    const std::size_t blank = text.find(' ');
    svg += "<line class=\"axis\" x1=\"" + x + "\" y1=\"" + std::to_string(y) + "\" x2=\"" + x +
           "\" y2=\"" + std::to_string(y + 6) + "\"/>\n";
    svg += "<text x=\"" + x + "\" y=\"" + std::to_string(y + 22) + "\" text-anchor=\"" + anchor +
           "\">" + text.substr(0, blank) + "</text>\n";
    svg += "<text x=\"" + x + "\" y=\"" + std::to_string(y + 38) + "\" text-anchor=\"" + anchor +
           "\">" + text.substr(blank + 1) + "</text>\n";
  }
}

}  // namespace

std::string svg_picture(const Gathered& gathered) {
  const std::vector<Slice> slices =
      gathered.histogram.slices(static_cast<std::size_t>(kPlotWidth / kMinMarkWidth));
  std::vector<Component> lanes;
  for (Component component : kComponents) {
    for (const Slice& slice : slices) {
      if (worst(slice.counts, component)) {
        lanes.push_back(component);
        break;
      }
    }
  }
  const int height = kTop + static_cast<int>(lanes.size()) * kLane + kAxis;
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) +
         "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(kWidth) +
         " " + std::to_string(height) + "\">\n";
  add_style(svg);
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  svg += "<text class=\"title\" x=\"10\" y=\"26\">Quorvel alerts</text>\n";
  add_legend(svg);
  const double mark_width =
      slices.empty() ? 0.0 : static_cast<double>(kPlotWidth) / static_cast<double>(slices.size());
  for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
    add_lane(svg, slices, lanes[lane], kTop + static_cast<int>(lane) * kLane, mark_width);
  }
  if (!slices.empty()) {
    add_axis(svg, gathered.histogram.first(), gathered.histogram.last(),
             kTop + static_cast<int>(lanes.size()) * kLane + 4);
  } else {
    // As the text output says it.
    svg += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(kTop + 24) +
           "\">no alert entries</text>\n";
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace quorvel::history
