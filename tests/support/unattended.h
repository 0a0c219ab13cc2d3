// The unattended watch as its systemd units describe it, played without
// systemd: the service's own lines (ExecStart, StandardInputText,
// Environment, WorkingDirectory, the user) start the scripted front end in
// a fresh state folder, and the signals are sent as the units have systemd
// send them. What the journal would get lands in a file, which the test
// reads while the watch runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/components.h"
#include "support/launch.h"
#include "support/temp_dir.h"

namespace quorvel::testing {

// A unit file's settings: "Section.Key" to its values, in file order.
using UnitFile = std::map<std::string, std::vector<std::string>>;

// Reads packaging/<name>; an unreadable file gives no settings.
UnitFile read_unit(const std::string& name);
// The last value of a setting, or "" when it is not set.
std::string setting(const UnitFile& unit, const std::string& key);
// A command line or a list, split at blanks, double quotes kept together.
std::vector<std::string> unit_words(const std::string& value);
// "4min50s", "15s", "5min": a time span in seconds; -1 when malformed.
long unit_seconds(const std::string& value);
// "SIGUSR1", "SIGTERM", ...: the number, or 0 when unknown.
int unit_signal(const std::string& name);

// The signal that the save timer's service sends, with whom it is sent to.
struct SaveRequest {
  int signal_number = 0;
  std::string whom;  // "main": the main process only
};
SaveRequest save_request();

// The alerts a script gives on every cycle: each reading is yellow or red,
// so every entry has its record on standard error.
inline constexpr const char* kUnattendedScript =
    "cpu 95\nmemory 72.4\ndisk 95\nnetwork 0 0 0 0 0 0 0 1\n";

class Unattended {
 public:
  struct Options {
    std::string preload;  // a library to preload, or ""
    // The save request's signal as the watch inherits it at exec.
    enum class Inherited { handled, ignored, blocked } save_signal = Inherited::handled;
    // Standard output to a file that screen() reads, instead of nowhere.
    bool keep_screen = false;
    // The program to start in the service's place; "" for the scripted one.
    std::string program;
    // The state folder to start in (a restart's), or "" for a fresh one.
    std::filesystem::path state;
    // "NAME=value" added to the service's environment.
    std::vector<std::string> environment;
  };
  explicit Unattended(const Options& options);

  pid_t pid() const { return child_->pid(); }
  // The records on "the journal" so far.
  std::string journal() const;
  // The rule records so far: one per entry rated.
  int records() const;
  int records(Component component, Severity severity) const;
  // What went to standard output, with keep_screen.
  std::string screen() const;
  // Entries in the report tree.
  int saved() const;
  int saved(Component component, Severity severity) const;
  // Entries that the program said it lost.
  int lost() const;
  // Error records of failed saves (naming the report tree).
  int failed_saves() const;
  int wait(std::chrono::seconds limit) { return child_->wait(limit); }
  bool ended() const { return child_->ended(); }
  const std::filesystem::path& state() const { return state_; }

 private:
  TempDir scratch_;
  std::filesystem::path state_;
  std::filesystem::path journal_;
  std::filesystem::path screen_;
  std::unique_ptr<Child> child_;
};

// The severity pairs that kUnattendedScript rates.
inline constexpr struct {
  Component component;
  Severity severity;
} kUnattendedRows[] = {{Component::cpu, Severity::red},
                       {Component::memory, Severity::yellow},
                       {Component::disk, Severity::red},
                       {Component::network, Severity::yellow}};

}  // namespace quorvel::testing
