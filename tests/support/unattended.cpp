/*
 * Starts a program the way the service's unit file describes, with the installation's paths moved
 * into a scratch folder, and counts what the run logged and saved. Small parsers turn unit files
 * into settings, words, seconds and signal numbers. The constructor checks the settings it relies
 * on and throws on a mismatch, then prepares input, script, environment, user and signal state,
 * and starts the child last. The counting methods read the journal file and the state folder
 * afresh at each call, so their results can grow while the child runs.
 */
#include "support/unattended.h"

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "checks/rules.h"
#include "support/file_text.h"
#include "support/pty_session.h"
#include "support/verdicts.h"

namespace quorvel::testing {

namespace fs = std::filesystem;

// Keys are section and name joined by a dot, and repeated settings collect in file order. The cut
// is at the first equals sign: under [Service], Environment=A=1 is stored as "Service.Environment"
// with the value "A=1". Lines without an equals sign are passed over, and a file that cannot be
// opened gives an empty map.
UnitFile read_unit(const std::string& name) {
  UnitFile unit;
  std::ifstream file(std::string(QUORVEL_UNITS) + "/" + name);
  std::string line;
  std::string section;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    unit[section + "." + line.substr(0, equals)].push_back(line.substr(equals + 1));
  }
  return unit;
}

// The last assignment wins, and a missing key reads as empty text. Settings that may be given
// several times are taken from the map itself instead.
std::string setting(const UnitFile& unit, const std::string& key) {
  const auto found = unit.find(key);
  return found == unit.end() || found->second.empty() ? "" : found->second.back();
}

// Quotes group blanks and are dropped, and may open in the middle of a word. The any flag tells an
// empty quoted word from no word at all: a "b c" "" gives three words, the last one empty, while a
// run of blanks adds none.
std::vector<std::string> unit_words(const std::string& value) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool any = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

// The parts must follow each other without a gap and reach the end of the value, or the result is
// -1. In 1min30s the first part gives 60 and moves at to 4, the second starts there and makes 90.
// A bare 90 has no unit and "1min 30s" has a gap, so both give -1.
long unit_seconds(const std::string& value) {
  static const std::regex part("(\\d+)(min|s)");
  long seconds = 0;
  std::size_t at = 0;
  for (std::sregex_iterator it(value.begin(), value.end(), part), end; it != end; ++it) {
    if (static_cast<std::size_t>(it->position()) != at) return -1;
    seconds += std::stol((*it)[1]) * ((*it)[2] == "min" ? 60 : 1);
    at += static_cast<std::size_t>(it->length());
  }
  return at == value.size() && at > 0 ? seconds : -1;
}

// A name outside the table gives 0, which is no signal's number.
int unit_signal(const std::string& name) {
  static const std::map<std::string, int> kSignals{{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT},
                                                   {"SIGHUP", SIGHUP},   {"SIGUSR1", SIGUSR1},
                                                   {"SIGUSR2", SIGUSR2}, {"SIGKILL", SIGKILL}};
  const auto found = kSignals.find(name);
  return found == kSignals.end() ? 0 : found->second;
}

SaveRequest save_request() {
  SaveRequest request;
  const UnitFile unit = read_unit("quorvel-save.service");
  for (const std::string& word : unit_words(setting(unit, "Service.ExecStart"))) {
    if (word.starts_with("--signal=")) request.signal_number = unit_signal(word.substr(9));
    if (word.starts_with("--kill-who=")) request.whom = word.substr(11);
  }
  return request;
}

namespace {

// Mode 0755: a folder needs the execute bits for another user to reach the files in it.
void open_to_all(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace

Unattended::Unattended(const Options& options) {
  const UnitFile service = read_unit("quorvel.service");
  const std::vector<std::string> command = unit_words(setting(service, "Service.ExecStart"));
  // The installed program, without arguments: the scripted front end
  // stands in for it.
  if (command != std::vector<std::string>{"/usr/bin/quorvel"}) {
    throw std::runtime_error("quorvel.service: ExecStart=" + setting(service, "Service.ExecStart"));
  }
  const std::string state_folder = "/var/lib/" + setting(service, "Service.StateDirectory");
  state_ = options.state.empty() ? scratch_.path() / "state" : options.state;
  fs::create_directories(state_);
  // The slash in the test keeps out siblings that merely share the beginning: with /var/lib/a as
  // the state folder, /var/lib/a/b becomes b under state_, while /var/lib/ab throws.
  const auto in_state = [&](const std::string& path) {
    if (path != state_folder && !path.starts_with(state_folder + "/")) {
      throw std::runtime_error("quorvel.service: " + path + " is outside " + state_folder);
    }
    return state_.string() + path.substr(state_folder.size());
  };

  LaunchOptions launch;
  launch.program = options.program.empty() ? QUORVEL_SCRIPTED : options.program;
  std::string input;
  for (const std::string& text : service.count("Service.StandardInputText") != 0
                                     ? service.at("Service.StandardInputText")
                                     : std::vector<std::string>{}) {
    input += text + "\n";  // systemd ends every line of the text
  }
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // child is started.
  std::ofstream(scratch_.path() / "input") << input;
  launch.in = Stream::file((scratch_.path() / "input").string());
  if (setting(service, "Service.StandardOutput") != "null") {
    throw std::runtime_error("quorvel.service: standard output is not null");
  }
  screen_ = scratch_.path() / "screen";
  launch.out = Stream::file(options.keep_screen ? screen_.string() : "/dev/null");
  if (setting(service, "Service.StandardError") != "journal") {
    throw std::runtime_error("quorvel.service: standard error is not the journal");
  }
  journal_ = scratch_.path() / "journal";
  launch.err = Stream::file(journal_.string());
  if (service.count("Service.Environment") != 0) {
    for (const std::string& line : service.at("Service.Environment")) {
      for (const std::string& entry : unit_words(line)) {
        const std::size_t equals = entry.find('=');
        std::string value = entry.substr(equals + 1);
        // Only values that begin with /var/lib/ are moved; one that lies there but outside the
        // state folder makes in_state throw.
        if (value.starts_with("/var/lib/")) value = in_state(value);
        launch.environment.push_back(entry.substr(0, equals + 1) + value);
      }
    }
  }
  // A unit without a working directory throws here too, as the empty path is not in the state
  // folder.
  launch.cwd = in_state(setting(service, "Service.WorkingDirectory"));
  std::ofstream(scratch_.path() / "script") << kUnattendedScript;
  launch.environment.push_back("QUORVEL_SCRIPT=" + (scratch_.path() / "script").string());
  launch.environment.insert(launch.environment.end(), options.environment.begin(),
                            options.environment.end());
  if (!options.preload.empty()) {
    // The copy sits in the scratch folder, which is opened to the other user below; the library's
    // own folder may be closed to that user.
    const fs::path copy = scratch_.path() / fs::path(options.preload).filename();
    fs::copy_file(options.preload, copy);
    open_to_all(copy);
    launch.environment.push_back("LD_PRELOAD=" + copy.string());
    // A sanitized program otherwise refuses to start when a preloaded library comes before the
    // sanitizer's runtime.
    launch.environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  }
  // A dynamic user: nobody stands in for it, and owns the state folder as
  // systemd's StateDirectory= makes it.
  if (setting(service, "Service.DynamicUser") == "yes" && ::geteuid() == 0) {
    launch.run_as = 65534;
    // mkdtemp makes a folder that its owner alone can enter; without this the other user could not
    // reach the script or the input.
    open_to_all(scratch_.path());
    fs::permissions(scratch_.path() / "script", fs::perms(0644));
    fs::permissions(scratch_.path() / "input", fs::perms(0644));
    if (::chown(state_.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown state");
  }
  const int request = save_request().signal_number;
  // Both an ignored signal and a blocked one survive exec, so what is set up in prepare is what
  // the program inherits. The number comes from the save unit, so it is the signal that unit would
  // send.
  if (options.save_signal == Options::Inherited::ignored) {
    launch.prepare = [request] { std::signal(request, SIG_IGN); };
  } else if (options.save_signal == Options::Inherited::blocked) {
    launch.prepare = [request] {
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, request);
      ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    };
  }
  child_ = std::make_unique<Child>(launch);
}

std::string Unattended::journal() const { return file_text(journal_); }

std::string Unattended::screen() const { return file_text(screen_); }

int Unattended::records(Component component, Severity severity) const {
  // The expected row supplies level and message, so only records with exactly that text count.
  const Outcome& row = outcome_for(component, severity);
  return occurrences(journal(), record_line(row.level, row.message));
}

int Unattended::records() const {
  int all = 0;
  for (const auto& row : kUnattendedRows) all += records(row.component, row.severity);
  return all;
}

int Unattended::saved(Component component, Severity severity) const {
  return entries_saved(state_ / "Desktop/Quorvel/logs", component, severity);
}

int Unattended::saved() const { return all_entries_saved(state_ / "Desktop/Quorvel/logs"); }

int Unattended::lost() const { return entries_lost(journal()); }

int Unattended::failed_saves() const {
  // The pattern stays within one line and takes its newline, so a failed save counts once however
  // often the path appears in it, and a line still being written does not count yet.
  static const std::regex failed("ERROR:root:[^\n]*Desktop/Quorvel/logs[^\n]*\n");
  // The iterators point into this string, so it needs a name that outlives the count.
  const std::string text = journal();
  return static_cast<int>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), failed), {}));
}

}  // namespace quorvel::testing
