// The command line of quorvel-report, read into what the run needs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/components.h"
#include "history/civil_time.h"

namespace quorvel::history {

enum class Format { summary, jsonl, csv, openmetrics };

struct Options {
  std::string root;                   // empty: the monitor's own report root
  std::optional<CivilSeconds> since;  // inclusive
  std::optional<CivilSeconds> until;  // exclusive
  std::vector<Component> components;  // in walking order; all when none was asked for
  std::vector<Severity> severities;
  Format format = Format::summary;
  std::string svg_path;     // empty: no picture
  std::string output_path;  // empty: standard output
  std::string state_path;   // empty: no state kept (openmetrics only)
  // --label NAME=VALUE, in the order given: put on every sample of the
  // exposition, so that two trees' files on one machine never clash.
  std::vector<std::pair<std::string, std::string>> labels;
  // --lock-wait SECONDS: what the run waits in all for files that another
  // process keeps locked; empty: the default budget.
  std::optional<std::chrono::seconds> lock_wait;
  // --time-limit SECONDS: how long a refresh with --state reads before it
  // keeps what it read for the next run; empty: the default budget.
  std::optional<std::chrono::seconds> time_limit;
};

struct Command {
  enum class Kind { run, help, version, usage_error } kind = Kind::run;
  Options options;
  std::string error;  // for usage_error: the one-line reason
};

extern const char* const kUsage;

Command parse_command(int argc, char** argv);

}  // namespace quorvel::history
