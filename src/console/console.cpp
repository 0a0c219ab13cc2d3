#include "console/console.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "alertlog/alertlog.h"
#include "alertlog/diagnostics.h"
#include "checks/cpu_percent.h"
#include "checks/readings.h"
#include "checks/rules.h"
#include "console/line_input.h"
#include "console/signals.h"

namespace quorvel {

void initialization(std::FILE* err) {
  for (Component component : kComponents) {
    for (Severity severity : kSeverities) {
      std::string folder = "Quorvel/logs/";
      folder += component_name(component);
      folder += "/";
      folder += severity_name(severity);
      if (auto failed = make_folders(folder)) write_record(err, Level::error, *failed);
    }
  }
}

int menu_choice(std::string_view line) {
  if (line.size() != 1 || line[0] < '1' || line[0] > '6') return 0;
  return line[0] - '0';
}

namespace {

// The one alert store of the process and where the output goes.
struct Session {
  AlertStore alerts;
  RuleSink sink;
};

void print_line(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
}

// ---- Component blocks: take the reading, print it, rate it. ----

// Returns false when the run must stop. A reading that failed is reported
// and skipped; one taken while a stop arrived is dropped unrated. Output
// that fails stops the run too: its entry is rated, so it is saved.
template <class T, class Use>
bool finish_block(Session& session, const Result<T>& reading, Use use) {
  if (signals::stop_requested()) return false;
  if (!reading) {
    write_record(session.sink.err, Level::error, reading.error(), session.sink.out);
    return true;
  }
  use(*reading);
  // Shown at once, before the next block's or the pause's wait.
  return flush_output(session.sink.out);
}

void print_percent(Session& session, const char* label, double percent) {
  std::fprintf(session.sink.out, "%s%.1f%%\n", label, percent);
}

bool cpu_block(Session& session, const char* label) {
  return finish_block(session, cpu_percent(signals::pause_for), [&](double percent) {
    print_percent(session, label, percent);
    cpu_alerts(percent, session.sink);
  });
}

bool memory_block(Session& session, const char* label) {
  return finish_block(session, memory_usage(), [&](const UsageReading& reading) {
    print_percent(session, label, reading.percent);
    memory_alerts(reading, session.sink);
  });
}

bool disk_block(Session& session, const char* label) {
  return finish_block(session, disk_usage(), [&](const UsageReading& reading) {
    print_percent(session, label, reading.percent);
    disk_alerts(reading, session.sink);
  });
}

struct CounterLine {
  const char* label;
  std::uint64_t NetworkCounters::*counter;
};

constexpr std::array<CounterLine, 8> kCounterLines{{
    {"BYTES SENT FROM DEVICE:  ", &NetworkCounters::bytes_sent},
    {"BYTES RECEIVED ON DEVICE:  ", &NetworkCounters::bytes_recv},
    {"PACKETS SENT FROM DEVICE:  ", &NetworkCounters::packets_sent},
    {"PACKETS RECEIVED ON DEVICE:  ", &NetworkCounters::packets_recv},
    {"NUMBER OF INCOMING PACKETS WITH ERRORS:  ", &NetworkCounters::errin},
    {"NUMBER OF OUTGOING PACKETS WITH ERRORS:  ", &NetworkCounters::errout},
    {"INCOMING PACKAGES DROPPED:  ", &NetworkCounters::dropin},
    {"OUTGOING PACKAGES DROPPED:  ", &NetworkCounters::dropout},
}};

bool network_block(Session& session, const char* /*label*/) {
  return finish_block(session, network_usage(), [&](const NetworkCounters& counters) {
    for (const CounterLine& line : kCounterLines) {
      std::fprintf(session.sink.out, "%s%llu\n", line.label,
                   static_cast<unsigned long long>(counters.*line.counter));
    }
    network_alerts(counters, session.sink);
  });
}

using BlockFn = bool (*)(Session&, const char*);
// Indexed by Component.
constexpr std::array<BlockFn, 4> kBlocks{cpu_block, memory_block, disk_block, network_block};

// ---- The monitoring runs. ----

struct Block {
  Component component;
  const char* label;  // unused by the network block
};

struct Run {
  std::vector<Block> blocks;
  const char* prompt;
  std::vector<Component> save_list;
};

const char* const kLowerPrompt = "Press Ctrl + C to exit to main menu";

// One cycle: the blocks in order, a one-second pause, the prompt line.
bool run_cycle(const Run& run, Session& session) {
  for (const Block& block : run.blocks) {
    if (!kBlocks[static_cast<std::size_t>(block.component)](session, block.label)) return false;
  }
  if (!signals::pause_for(std::chrono::seconds(1))) return false;
  print_line(session.sink.out, run.prompt);
  return flush_output(session.sink.out);
}

bool listed(const std::vector<Component>& list, Component component) {
  return std::find(list.begin(), list.end(), component) != list.end();
}

// Each component's entries go to its own folders. Entries that an earlier
// save failed to write get another try here too.
void save(const Run& run, Session& session) {
  (void)flush_output(session.sink.out);
  for (Component component : run.save_list) {
    filealerts(session.alerts, component, session.sink.err);
  }
  for (Component component : kComponents) {
    if (!listed(run.save_list, component)) filealerts(session.alerts, component, session.sink.err);
  }
}

void monitor(const Run& run, Session& session) {
  while (run_cycle(run, session)) {
  }
  save(run, session);
  signals::forget_interrupt();  // a second press while saving is ignored
  // Once the output has failed, nothing more is written to it.
  if (output_failure() != 0) return;
  print_line(session.sink.out, "Saved Log Report --> Returning to main menu");
}

void cpu_data(Session& session) {
  static const Run run{
      {{Component::cpu, "CPU USAGE:  "}}, "Press Ctrl + C to exit to Main Menu", {Component::cpu}};
  monitor(run, session);
}

void memory_data(Session& session) {
  static const Run run{{{Component::memory, "Memory Usage:  "}}, kLowerPrompt, {Component::memory}};
  monitor(run, session);
}

void disk_data(Session& session) {
  static const Run run{{{Component::disk, "Disk Usage:  "}}, kLowerPrompt, {Component::disk}};
  monitor(run, session);
}

void network_data(Session& session) {
  static const Run run{{{Component::network, ""}}, kLowerPrompt, {Component::network}};
  monitor(run, session);
}

void all_data(Session& session) {
  static const Run run{{{Component::cpu, "CPU USAGE:  "},
                        {Component::memory, "Memory USAGE:  "},
                        {Component::disk, "Disk USAGE:  "},
                        {Component::network, ""}},
                       kLowerPrompt,
                       {Component::cpu, Component::memory, Component::disk, Component::network}};
  monitor(run, session);
}

// ---- The menu. ----

// Indexed by the menu number less one.
constexpr std::array<void (*)(Session&), 5> kRuns{cpu_data, memory_data, disk_data, network_data,
                                                  all_data};

constexpr std::array<std::string_view, 7> kMenuLines{
    "1. Monitor CPU Only",        "2. Monitor Memory Usage",   "3. Monitor Disk Usage",
    "4. Monitor Network Usage",   "5. Monitor ALL Components", "6. Exit",
    "THANK YOU FOR USING QUORVEL"};

InputLine ask_choice(std::FILE* out, LineInput& input) {
  for (std::string_view line : kMenuLines) print_line(out, line);
  std::fputs("Enter your choice (1-6): ", out);
  // A failed prompt is a stop request, which the input then answers.
  (void)flush_output(out);
  return input.next();
}

// Returns true after the farewell, false when a stop request ended it.
bool menu_loop(Session& session) {
  std::FILE* out = session.sink.out;
  LineInput input(STDIN_FILENO);
  for (;;) {
    const InputLine choice = ask_choice(out, input);
    if (choice.kind == InputLine::Kind::stopped) return false;
    // End of input can never bring another choice, so it ends like "6".
    const int picked = choice.kind == InputLine::Kind::end_of_input ? 6 : menu_choice(choice.text);
    if (picked == 6) {
      print_line(out,
                 "Thank you for using Quorvel! - refer to /logs in /Quorvel for system issues");
      return flush_output(out);
    }
    if (picked == 0) {
      print_line(out, "Error - Please try again");
      continue;
    }
    kRuns[static_cast<std::size_t>(picked - 1)](session);
    if (signals::terminating_signal() != 0 || output_failure() != 0) return false;
  }
}

// Entries still unsaved after a failed save get one last try.
void save_before_exit(Session& session) {
  if (session.alerts.size() == 0) return;
  for (Component component : kComponents) {
    filealerts(session.alerts, component, session.sink.err);
  }
  const std::size_t lost = session.alerts.size();
  if (lost == 0) return;
  write_record(session.sink.err, Level::error,
               std::to_string(lost) + (lost == 1 ? " alert entry" : " alert entries") +
                   " could not be saved and will be lost");
}

// Ends the program the way its stop request would have ended it: by the
// signal, or, when the output failed, as the failed write would have. A
// closed pipe is SIGPIPE's; anything else gets a record and status 1.
int end_after_stop() {
  if (signals::terminating_signal() != 0) signals::die_of(signals::terminating_signal());
  const int failure = output_failure();
  if (failure == 0) signals::die_of(SIGINT);
  if (failure == EPIPE) signals::die_of(SIGPIPE);
  write_record(stderr, Level::error, std::string("stdout: ") + std::strerror(failure));
  return 1;
}

}  // namespace

int run_console() {
  if (!open_standard_streams()) return 1;
  // Output is flushed where the program waits or writes a record, so a
  // cycle takes a few writes rather than one per line.
  static char output_buffer[8192];
  (void)std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
  const std::string signal_error = signals::install();
  print_line(stdout, entry_time(std::time(nullptr)));
  Session session{{}, {session.alerts, stdout, stderr, colour_wanted()}};
  if (!signal_error.empty()) write_record(stderr, Level::error, signal_error);
  initialization(stderr);
  print_line(stdout, "================QUORVEL MACOS MONITER/LOGGER================");
  const bool said_farewell = menu_loop(session);
  save_before_exit(session);
  return said_farewell ? 0 : end_after_stop();
}

}  // namespace quorvel
