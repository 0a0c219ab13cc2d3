#include <getopt.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "history/options.h"

namespace quorvel::history {

const char* const kUsage =
    "usage: quorvel-report [--root DIR] [--since TIME] [--until TIME]\n"
    "                      [--component NAME]... [--severity NAME]...\n"
    "                      [--format summary|jsonl|csv|openmetrics] [--svg FILE]\n"
    "                      [--output FILE] [--state FILE] [--label NAME=VALUE]...\n"
    "                      [--lock-wait SECONDS] [--time-limit SECONDS]\n"
    "       quorvel-report --help | --version\n"
    "TIME is YYYY-mm-dd, YYYY-mm-dd HH:MM or YYYY-mm-dd HH:MM:SS, local time.\n"
    "NAME is cpu, memory, disk or network, and red, yellow or green.\n";

namespace {

// --since and --until: a day, a minute or a second, as entry times are written.
std::optional<CivilSeconds> parse_time_option(std::string_view text) {
  for (std::string_view format : {"%Y-%m-%d", "%Y-%m-%d %H:%M", "%Y-%m-%d %H:%M:%S"}) {
    if (const auto when = parse_civil_time(text, format)) return when;
  }
  return std::nullopt;
}

// Adds the named member of `all` once, keeping the walking order.
template <class Names, class Name>
bool add_name(std::vector<Name>& chosen, const Names& all, std::string_view (*name_of)(Name),
              std::string_view text) {
  const auto found =
      std::find_if(all.begin(), all.end(), [&](Name name) { return name_of(name) == text; });
  if (found == all.end()) return false;
  if (std::find(chosen.begin(), chosen.end(), *found) == chosen.end()) chosen.push_back(*found);
  std::sort(chosen.begin(), chosen.end());
  return true;
}

std::optional<Format> parse_format(std::string_view text) {
  if (text == "summary") return Format::summary;
  if (text == "jsonl") return Format::jsonl;
  if (text == "csv") return Format::csv;
  if (text == "openmetrics") return Format::openmetrics;
  return std::nullopt;
}

enum Option {
  kRoot = 1,
  kSince,
  kUntil,
  kComponent,
  kSeverity,
  kFormat,
  kSvg,
  kOutput,
  kState,
  kLabel,
  kLockWait,
  kTimeLimit,
  kHelp,
  kVersion
};

constexpr option kOptions[] = {
    {"root", required_argument, nullptr, kRoot},
    {"since", required_argument, nullptr, kSince},
    {"until", required_argument, nullptr, kUntil},
    {"component", required_argument, nullptr, kComponent},
    {"severity", required_argument, nullptr, kSeverity},
    {"format", required_argument, nullptr, kFormat},
    {"svg", required_argument, nullptr, kSvg},
    {"output", required_argument, nullptr, kOutput},
    {"state", required_argument, nullptr, kState},
    {"label", required_argument, nullptr, kLabel},
    {"lock-wait", required_argument, nullptr, kLockWait},
    {"time-limit", required_argument, nullptr, kTimeLimit},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// --label NAME=VALUE: a name as the exposition format allows one, not one
// of the exposition's own or reserved (le and quantile mean buckets and
// quantiles to every query tool), given once; a value of printable ASCII
// (a user or host name), which is written with '\\' and '"' escaped. An
// empty value is refused: Prometheus takes it for no label at all, and
// the series it should keep apart would meet again.
std::string add_label(Options& options, std::string_view argument) {
  const std::size_t equals = argument.find('=');
  if (equals == std::string_view::npos) return "--label: not NAME=VALUE: " + std::string(argument);
  const std::string_view name = argument.substr(0, equals);
  const std::string_view value = argument.substr(equals + 1);
  const auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool well_formed =
      !name.empty() && letter(name[0]) &&
      std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || digit(c); });
  if (!well_formed || name.substr(0, 2) == "__" || name == "component" || name == "severity" ||
      name == "le" || name == "quantile") {
    return "--label: not a label name of its own: " + std::string(name);
  }
  if (value.empty()) return "--label: an empty value: " + std::string(name);
  const bool printable =
      std::all_of(value.begin(), value.end(), [](char c) { return c >= ' ' && c <= '~'; });
  if (!printable) return "--label: not printable ASCII: " + std::string(name);
  for (const auto& [given, ignored] : options.labels) {
    if (given == name) return "--label: given twice: " + std::string(name);
  }
  options.labels.emplace_back(name, value);
  return "";
}

// --lock-wait and --time-limit SECONDS: a whole number of seconds, 0 to
// 3600 (0: a file that another process has locked is not waited for at
// all; a refresh reads one file not yet remembered, then stops).
std::optional<std::chrono::seconds> parse_seconds(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  int seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds > 3600) return std::nullopt;
  return std::chrono::seconds(seconds);
}

Command usage_error(std::string reason) {
  Command command;
  command.kind = Command::Kind::usage_error;
  command.error = std::move(reason);
  return command;
}

// Applies one option with its argument; returns an error text, empty if fine.
std::string apply(Command& command, int option, std::string_view argument) {
  Options& options = command.options;
  switch (option) {
    case kRoot:
      options.root = argument;
      return argument.empty() ? "--root: an empty folder name" : "";
    case kSince:
    case kUntil: {
      const std::optional<CivilSeconds> when = parse_time_option(argument);
      (option == kSince ? options.since : options.until) = when;
      return when ? "" : "not a time: " + std::string(argument);
    }
    case kComponent:
      return add_name(options.components, kComponents, component_name, argument)
                 ? ""
                 : "not a component: " + std::string(argument);
    case kSeverity:
      return add_name(options.severities, kSeverities, severity_name, argument)
                 ? ""
                 : "not a severity: " + std::string(argument);
    case kFormat: {
      const std::optional<Format> format = parse_format(argument);
      if (format) options.format = *format;
      return format ? "" : "not a format: " + std::string(argument);
    }
    case kSvg:
      options.svg_path = argument;
      return argument.empty() ? "--svg: an empty file name" : "";
    case kOutput:
      options.output_path = argument;
      return argument.empty() ? "--output: an empty file name" : "";
    case kState:
      options.state_path = argument;
      return argument.empty() || argument == "-"
                 ? "--state: not a file name: " + std::string(argument)
                 : "";
    case kLabel:
      return add_label(options, argument);
    case kLockWait:
      options.lock_wait = parse_seconds(argument);
      return options.lock_wait ? ""
                               : "--lock-wait: not 0 to 3600 seconds: " + std::string(argument);
    case kTimeLimit:
      options.time_limit = parse_seconds(argument);
      return options.time_limit ? ""
                                : "--time-limit: not 0 to 3600 seconds: " + std::string(argument);
    case kHelp:
      command.kind = Command::Kind::help;
      return "";
    case kVersion:
      command.kind = Command::Kind::version;
      return "";
    default:
      return "unknown option";
  }
}

// What getopt_long() could not take, named by the word just passed: a long
// option that is unknown, ambiguous (a prefix of several), or lacks its
// argument. Short options never reach it: see short_option_word().
std::string option_problem(int failure, char** argv) {
  const std::string given = argv[optind - 1];
  if (failure == ':') return "missing argument: " + given;
  const std::size_t equals = given.find('=');
  const std::string_view name = std::string_view(given).substr(
      2, equals == std::string::npos ? std::string::npos : equals - 2);
  std::string matches;
  for (const ::option& candidate : kOptions) {
    if (candidate.name != nullptr && std::string_view(candidate.name).starts_with(name)) {
      matches += matches.empty() ? " (--" : ", --";
      matches += candidate.name;
    }
  }
  if (!name.empty() && matches.find(',') != std::string::npos) {
    return "ambiguous option: " + given + matches + ")";
  }
  return "unknown option: " + given;
}

// Whether the long option word ("--sin", "--since") takes the next word as
// its argument: every option that it may abbreviate takes one.
bool takes_next_word(std::string_view word) {
  if (word.find('=') != std::string_view::npos) return false;
  const std::string_view name = word.substr(2);
  bool any = false;
  for (const ::option& candidate : kOptions) {
    if (candidate.name == nullptr || !std::string_view(candidate.name).starts_with(name)) continue;
    if (candidate.has_arg != required_argument) return false;
    any = true;
  }
  return any;
}

// The first word that is a short option: there are none, so each is named
// whole ("-x", or a dash pasted where "--" belongs), whatever bytes it
// holds.
// Words that are an option's argument are passed over.
std::optional<std::string> short_option_word(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") break;
    if (word.starts_with("--")) {
      if (takes_next_word(word)) ++i;
    } else if (word.size() > 1 && word[0] == '-') {
      return std::string(word);
    }
  }
  return std::nullopt;
}

// The exposition's counters count every entry of the tree: a counter over
// a window or a part of the tree would fall back whenever the window moves
// on, and read as a reset. Its state is kept for it alone.
std::string openmetrics_problem(const Options& options) {
  if (options.format != Format::openmetrics) {
    if (!options.labels.empty()) return "--label goes with --format openmetrics only";
    return options.state_path.empty() ? "" : "--state goes with --format openmetrics only";
  }
  if (options.time_limit && options.state_path.empty()) {
    return "--time-limit goes with --state only: without one, nothing read could be kept";
  }
  const char* refused = options.since                 ? "--since"
                        : options.until               ? "--until"
                        : !options.components.empty() ? "--component"
                        : !options.severities.empty() ? "--severity"
                        : !options.svg_path.empty()   ? "--svg"
                                                      : nullptr;
  return refused == nullptr ? ""
                            : std::string(refused) +
                                  " does not go with --format openmetrics, which counts the "
                                  "whole tree";
}

}  // namespace

Command parse_command(int argc, char** argv) {
  Command command;
  if (const auto word = short_option_word(argc, argv)) {
    return usage_error("unknown option: " + *word);
  }
  opterr = 0;  // the reasons below are ours
  optind = 1;
  for (;;) {
    const int option = getopt_long(argc, argv, ":", kOptions, nullptr);
    if (option == -1) break;
    if (option == '?' || option == ':') return usage_error(option_problem(option, argv));
    const std::string error = apply(command, option, optarg != nullptr ? optarg : "");
    if (!error.empty()) return usage_error(error);
  }
  if (optind < argc) return usage_error(std::string("unexpected argument: ") + argv[optind]);
  Options& options = command.options;
  if (command.kind == Command::Kind::run) {
    const std::string refused = openmetrics_problem(options);
    if (!refused.empty()) return usage_error(refused);
  }
  if (options.components.empty()) options.components.assign(kComponents.begin(), kComponents.end());
  if (options.severities.empty()) options.severities.assign(kSeverities.begin(), kSeverities.end());
  return command;
}

}  // namespace quorvel::history
