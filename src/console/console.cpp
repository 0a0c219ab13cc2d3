#include "console/console.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alertlog/alertlog.h"
#include "checks/cpu_usage.h"
#include "checks/readings.h"
#include "console/line_input.h"
#include "console/signals.h"
#include "core/colours.h"
#include "core/components.h"
#include "core/entry_time.h"
#include "core/paths.h"
#include "core/records.h"
#include "core/report_names.h"

namespace quorvel {

namespace {

// Makes `folder`; a folder that cannot be made gets one record, and the
// ones below it are not tried: they would fail for the same cause, and
// twelve records would hide that it is one.
bool make_folder(Output& output, const std::string& folder) {
  const std::optional<std::string> failed = make_folders(folder);
  if (failed) output.record(Level::error, *failed);
  return !failed;
}

}  // namespace

void initialization(Output& output) {
  const std::string logs = "Quorvel/logs";
  if (!make_folder(output, "Quorvel") || !make_folder(output, logs)) return;
  for (Component component : kComponents) {
    if (!make_folder(output, logs + "/" + std::string(component_name(component)))) continue;
    for (Severity severity : kSeverities) {
      (void)make_folder(output, report_folder(logs, component, severity));
    }
  }
}

int menu_choice(std::string_view line) {
  if (line.size() != 1 || line[0] < '1' || line[0] > '0' + kExitChoice) return 0;
  return line[0] - '0';
}

void show_outcome(Output& output, const Outcome& outcome, bool colour) {
  const auto verdict = [&] {
    if (colour) output.text(colour_code(outcome.severity));
    output.text(outcome.verdict_text);
    if (colour) output.text(kColourReset);
    output.text("\n");
  };
  if (outcome.verdict_first) verdict();
  output.record(outcome.level, outcome.message);
  if (!outcome.verdict_first) verdict();
}

namespace {

// The one alert store of the process and where the output goes.
struct Session {
  AlertStore alerts;
  Output& output;
  bool colour;                   // off when NO_COLOR is set and not empty
  bool short_of_memory = false;  // an allocation failed: the exit status is 1
  LockPolicy locks{};            // as main() made it
};

// What an allocation that failed is reported as. Records are written
// without allocating (see Output), so these texts always reach the user.
void note_short_of_memory(Session& session, std::string_view what) {
  session.short_of_memory = true;
  session.output.record(Level::error, what);
}

// Stores the entry with the time of rating, then shows the outcome. An
// entry that finds no memory is counted lost, and said so at once.
void rate(Session& session, const Outcome& outcome) {
  if (!session.alerts.append(outcome.severity, outcome.component, std::time(nullptr))) {
    note_short_of_memory(session, "out of memory: an alert entry could not be kept and is lost");
  }
  show_outcome(session.output, outcome, session.colour);
}

// ---- Component blocks: take the reading, print it, rate it. ----

// Returns false when the run must stop. A reading that failed is reported
// and skipped; one taken while a stop arrived is dropped unrated. Output
// that fails stops the run too: its entry is rated, so it is saved.
template <class T, class Use>
bool finish_block(Session& session, const Result<T>& reading, Use use) {
  if (signals::stop_requested()) return false;
  if (!reading) {
    session.output.record(Level::error, reading.error());
    return true;
  }
  use(*reading);
  // Shown at once, before the next block's or the pause's wait.
  return session.output.flush();
}

void print_percent(Session& session, std::string_view label, double percent) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*s%.1f%%", static_cast<int>(label.size()), label.data(),
                percent);
  session.output.line(text);
}

bool cpu_block(Session& session, std::string_view label) {
  return finish_block(session, cpu_usage(signals::pause_for), [&](double percent) {
    print_percent(session, label, percent);
    rate(session, cpu_outcome(percent));
  });
}

bool memory_block(Session& session, std::string_view label) {
  return finish_block(session, memory_usage(), [&](const UsageReading& reading) {
    print_percent(session, label, reading.percent);
    rate(session, memory_outcome(reading));
  });
}

bool disk_block(Session& session, std::string_view label) {
  return finish_block(session, disk_usage(), [&](const UsageReading& reading) {
    print_percent(session, label, reading.percent);
    rate(session, disk_outcome(reading));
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

bool network_block(Session& session) {
  return finish_block(session, network_usage(), [&](const NetworkCounters& counters) {
    for (const CounterLine& line : kCounterLines) {
      session.output.text(line.label);
      session.output.line(std::to_string(counters.*line.counter));
    }
    rate(session, network_outcome(counters));
  });
}

// ---- The monitoring runs. ----

struct Block {
  Component component;
  std::string_view label;  // of the percentage line; the network block has eight of its own
};

bool run_block(Session& session, const Block& block) {
  switch (block.component) {
    case Component::cpu:
      return cpu_block(session, block.label);
    case Component::memory:
      return memory_block(session, block.label);
    case Component::disk:
      return disk_block(session, block.label);
    case Component::network:
      return network_block(session);
  }
  return false;
}

struct Run {
  std::vector<Block> blocks;
  std::string_view prompt;
  std::vector<Component> save_list;
};

bool save(const Run& run, Session& session);

// One cycle: the blocks in order, a one-second pause, the prompt line. A
// save asked for meanwhile (SIGUSR1) follows, as the interrupt key's would,
// but the run goes on and nothing is printed on standard output: its
// failures are error records, and their entries wait for the next save.
bool run_cycle(const Run& run, Session& session) {
  for (const Block& block : run.blocks) {
    if (!run_block(session, block)) return false;
  }
  if (!signals::pause_for(std::chrono::seconds(1))) return false;
  session.output.line(run.prompt);
  if (!session.output.flush()) return false;
  if (signals::take_save_request()) (void)save(run, session);
  return true;
}

bool listed(const std::vector<Component>& list, Component component) {
  return std::find(list.begin(), list.end(), component) != list.end();
}

// When the lock waits after a termination end: one stop tick after the
// first lock wait that finds it, for every save still to come. A static set
// on the first call, since the tick is one for the whole process: the
// run's save and the last save before the exit share it, and only a wait
// that sees the termination calls this, so the tick starts there.
std::chrono::steady_clock::time_point termination_lock_deadline() {
  static const std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + signals::kStopTick;
  return deadline;
}

// The wait of one save for its report files' locks: locks.per_run in all,
// however many files are locked, so that Ctrl+C comes back within it even
// with every severity of every component locked elsewhere. The interrupt
// key pressed again after the save began ends it at once; the entries are
// then kept for the next save. Termination leaves one stop tick of waiting
// in all, across the saves that follow it: enough for a sibling's lock of
// a few microseconds, or the reader's while it reads, and no more than a
// stalled write is given, so the stop is never held up longer.
Wait save_wait(const LockPolicy& locks) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + locks.per_run;
  const int presses = signals::presses();
  return [deadline, presses](std::chrono::milliseconds duration) {
    for (;;) {
      const bool terminating = signals::terminating_signal() != 0;
      const Clock::time_point end =
          terminating ? std::min(deadline, termination_lock_deadline()) : deadline;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      if (terminating) {
        signals::pause_through(std::min(duration, left));
        return true;
      }
      if (signals::pause_unless_stopped_again(std::min(duration, left), presses)) return true;
      // A second press ends the wait; a termination leaves its tick.
      if (signals::terminating_signal() == 0) return false;
    }
  };
}

// Saves one component's entries; returns whether all were saved. Short of
// memory, the entries not yet written stay in the store, as after any
// failed save: each file's entries leave the store only once written.
bool save_component(Session& session, Component component, const Wait& wait) {
  try {
    const std::vector<std::string> failures = filealerts(session.alerts, component, wait);
    for (const std::string& failed : failures) session.output.record(Level::error, failed);
    return failures.empty();
  } catch (...) {
    note_short_of_memory(session,
                         "out of memory while saving; the entries are kept for the next save");
    return false;
  }
}

// Clears what killed saves left in the report folders (see
// remove_leftovers); short of memory that is said, like every failed
// allocation, and the rest waits for the next save.
void clear_leftovers(Session& session) {
  if (!remove_leftovers_at_home()) {
    note_short_of_memory(session, "out of memory while clearing what killed saves left");
  }
}

// Made without allocating, like every record here: memory may be short.
// "<K> unsaved, <D> dropped from the full store (<G> green, <Y> yellow,
// <R> red)", the words both the failed save's record and the last one end with.
void kept_and_dropped(const AlertStore& alerts, char (&text)[160]) {
  const auto count = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
  std::snprintf(
      text, sizeof text,
      "%llu unsaved, %llu dropped from the full store (%llu green, %llu yellow, %llu red)",
      count(alerts.size()), count(alerts.dropped()), count(alerts.dropped(Severity::green)),
      count(alerts.dropped(Severity::yellow)), count(alerts.dropped(Severity::red)));
}

// After a failed save: what is held for the next one, and what a full
// store has had to let go so far, so that a long outage is never silent.
void say_kept(Session& session) {
  char counts[160];
  kept_and_dropped(session.alerts, counts);
  char text[224];
  std::snprintf(text, sizeof text, "alert entries kept for the next save: %s", counts);
  session.output.record(Level::error, text);
}

// Each component's entries go to its own folders. Entries that an earlier
// save failed to write get another try here too. Returns whether every
// entry was saved. The report files' locks are waited for while the
// interrupt key that ended the run is still noted (see save_wait()).
// Nothing is written to the terminal first: a job in its background would
// be stopped by the write before its entries were saved (records still keep
// their order after the text already shown, see Output::record()).
bool save(const Run& run, Session& session) {
  // The wait first: a second Ctrl+C while the leftovers are cleared counts
  // as one during the save.
  const Wait wait = save_wait(session.locks);
  // A temporary of a killed save would make its report look hard-linked.
  clear_leftovers(session);
  bool saved = true;
  const auto save_one = [&](Component component) {
    if (!save_component(session, component, wait)) saved = false;
  };
  for (Component component : run.save_list) save_one(component);
  for (Component component : kComponents) {
    if (!listed(run.save_list, component)) save_one(component);
  }
  if (!saved) say_kept(session);
  return saved;
}

void monitor(const Run& run, Session& session) {
  while (run_cycle(run, session)) {
  }
  const bool saved = save(run, session);
  signals::forget_interrupt();  // a second press has ended the save's wait
  // Once the output has failed, nothing more is written to it. After a
  // termination the program ends instead of returning to the menu, so
  // neither closing line would be true: none is printed; the records of a
  // failed save and the exit status tell the outcome.
  if (session.output.failure() != 0 || signals::terminating_signal() != 0) return;
  // Saying "Saved" after a failed save would claim what did not happen.
  session.output.line(
      saved ? "Saved Log Report --> Returning to main menu"
            : "Log Report NOT saved (see the errors above) --> Returning to main menu");
}

// A component's own run: its block alone, its prompt, its entries saved first.
Run own_run(const ComponentRow& row) {
  return Run{{{row.component, row.reading_label}}, row.run_prompt, {row.component}};
}

// Every component in the table's order, each under its label in this run.
Run all_run() {
  Run run{{}, kRunPrompt, {}};
  for (const ComponentRow& row : kComponentTable) {
    run.blocks.push_back({row.component, row.reading_label_all});
    run.save_list.push_back(row.component);
  }
  return run;
}

// Indexed by the menu number less one: one run per component, then all.
const std::vector<Run>& menu_runs() {
  static const std::vector<Run> runs = [] {
    std::vector<Run> made;
    made.reserve(kComponentCount + 1);
    for (const ComponentRow& row : kComponentTable) made.push_back(own_run(row));
    made.push_back(all_run());
    return made;
  }();
  return runs;
}

// A line per component from the table, then the run of all, the exit and
// the farewell, and the prompt naming the range of choices. Made without
// allocating, as the menu always was: it must show when memory is short.
InputLine ask_choice(Output& output, LineInput& input) {
  char line[96];
  int number = 0;
  for (const ComponentRow& row : kComponentTable) {
    std::snprintf(line, sizeof line, "%d. %.*s", ++number, static_cast<int>(row.menu_label.size()),
                  row.menu_label.data());
    output.line(line);
  }
  std::snprintf(line, sizeof line, "%d. Monitor ALL Components", ++number);
  output.line(line);
  std::snprintf(line, sizeof line, "%d. Exit", ++number);
  output.line(line);
  output.line("THANK YOU FOR USING QUORVEL");
  std::snprintf(line, sizeof line, "Enter your choice (1-%d): ", kExitChoice);
  output.text(line);
  // A failed prompt is a stop request, which the input then answers.
  (void)output.flush();
  return input.next();
}

enum class MenuEnd { farewell, stopped, input_failed, short_of_memory };

MenuEnd menu_loop(Session& session) {
  Output& output = session.output;
  LineInput input(STDIN_FILENO);
  for (;;) {
    const InputLine choice = ask_choice(output, input);
    if (choice.kind == InputLine::Kind::stopped) return MenuEnd::stopped;
    if (choice.kind == InputLine::Kind::failed) {
      output.record(Level::error, failure("stdin", choice.error));
      return MenuEnd::input_failed;
    }
    // End of input can never bring another choice, so it ends like "6".
    const int picked =
        choice.kind == InputLine::Kind::end_of_input ? kExitChoice : menu_choice(choice.text);
    if (picked == kExitChoice) {
      output.line("Thank you for using Quorvel! - refer to /logs in /Quorvel for system issues");
      return output.flush() ? MenuEnd::farewell : MenuEnd::stopped;
    }
    if (picked == 0) {
      output.line("Error - Please try again");
      continue;
    }
    monitor(menu_runs()[static_cast<std::size_t>(picked - 1)], session);
    if (signals::terminating_signal() != 0 || output.failure() != 0) return MenuEnd::stopped;
  }
}

// Entries still unsaved after a failed save get one last try. Returns
// whether none were lost.
bool save_before_exit(Session& session) {
  if (session.alerts.size() != 0) {
    const Wait wait = save_wait(session.locks);
    clear_leftovers(session);
    for (Component component : kComponents) (void)save_component(session, component, wait);
  }
  // Entries dropped from a full store never reach a file: lost too.
  const std::uint64_t lost =
      session.alerts.size() + session.alerts.lost() + session.alerts.dropped();
  if (lost == 0) return true;
  // Made without allocating: memory may be what ran out.
  char counts[160];
  kept_and_dropped(session.alerts, counts);
  char text[320];
  std::snprintf(text, sizeof text,
                "%llu %s could not be saved and will be lost: %s, %llu without memory",
                static_cast<unsigned long long>(lost), lost == 1 ? "alert entry" : "alert entries",
                counts, static_cast<unsigned long long>(session.alerts.lost()));
  session.output.record(Level::error, text);
  return false;
}

// Ends the program the way its stop request would have ended it: by the
// signal, or, when the output failed, as the failed write would have. A
// closed pipe is SIGPIPE's; anything else gets a record and status 1.
int end_after_stop(Output& output) {
  // Bounded: a pending stop cuts a blocked write short.
  (void)output.flush();
  if (signals::terminating_signal() != 0) signals::die_of(signals::terminating_signal());
  const int failure = output.failure();
  if (failure == 0) signals::die_of(SIGINT);
  if (failure == EPIPE) signals::die_of(SIGPIPE);
  char text[160];
  std::snprintf(text, sizeof text, "stdout: %s", std::strerror(failure));
  output.record(Level::error, text);
  return 1;
}

}  // namespace

int run_console(const ConsoleSettings& settings) {
  Output& output = standard_output();
  if (!open_standard_streams()) {
    output.record(Level::error, std::string("stdout: ") + std::strerror(EBADF));
    return 1;
  }
  const std::string signal_error = signals::install();
  const std::time_t start = std::time(nullptr);
  const std::string start_time = entry_time(start);
  // A clock the time format cannot hold is said, not shown as a malformed time.
  if (start_time.empty()) output.record(Level::error, time_failure(start));
  if (!start_time.empty()) output.line(start_time);
  Session session{AlertStore(settings.unsaved_entries), output, colour_wanted()};
  session.locks = settings.locks;
  if (!signal_error.empty()) output.record(Level::error, signal_error);
  initialization(output);
  // What an earlier instance killed in mid-save left behind.
  clear_leftovers(session);
  output.line("================QUORVEL MACOS MONITER/LOGGER================");
  MenuEnd end = MenuEnd::stopped;
  try {
    end = menu_loop(session);
  } catch (...) {
    // Short of memory in the menu or a run: what was rated is saved below.
    note_short_of_memory(session, "out of memory; the program ends after saving");
    end = MenuEnd::short_of_memory;
  }
  const bool nothing_lost = save_before_exit(session);
  if (output.dropped_text()) {
    note_short_of_memory(session, "out of memory: some output could not be shown");
  }
  // One rule for the exit: a program stopped by a signal (or by its failed
  // output) ends that way once its entries are saved or counted lost, even
  // when the stop came during this last save; one that ends on its own
  // says with status 1 that entries were lost or its input failed.
  // A run cut short by memory ends with status 1, unless a termination
  // came too, whose way of ending stands.
  const bool stopped = end == MenuEnd::short_of_memory ? signals::terminating_signal() != 0
                                                       : signals::stop_requested();
  if (end == MenuEnd::stopped || stopped) return end_after_stop(output);
  (void)output.flush();
  // Lost entries, or an input that could not be read, are a failure,
  // whatever else went well.
  return nothing_lost && end == MenuEnd::farewell && !session.short_of_memory ? 0 : 1;
}

}  // namespace quorvel
