/*
 * Turns the argument vector into a Command that says whether to run, print help or the version, or
 * report a usage error. A first pass over the words refuses anything in single-dash form, then
 * getopt_long walks the same table of options and hands each match to a helper that checks the
 * value and stores it. The first bad word ends parsing, and its error comes back in a fresh
 * Command, so half-filled options never reach the caller.
 */
#include "tidy/options.h"

#include <getopt.h>

#include <limits>
#include <string_view>

namespace quorvel::tidy {

const char* const kUsage =
    "usage: quorvel-tidy [--root DIR] [--keep-days N] [--keep-green-days N]\n"
    "                    [--max-size SIZE] [--grace-seconds N]\n"
    "       quorvel-tidy --help | --version\n"
    "N is a count of days; SIZE is bytes, or a number followed by K, M or G.\n";

namespace {

// Starts at 1 so that no value meets getopt_long's own results: -1 for the end, ':' and '?' for
// errors.
enum Option { kRoot = 1, kKeepDays, kKeepGreen, kMaxSize, kGrace, kHelp, kVersion };

constexpr option kOptions[] = {
    {"root", required_argument, nullptr, kRoot},
    {"keep-days", required_argument, nullptr, kKeepDays},
    {"keep-green-days", required_argument, nullptr, kKeepGreen},
    {"max-size", required_argument, nullptr, kMaxSize},
    {"grace-seconds", required_argument, nullptr, kGrace},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// Decimal digits only, so that "-1", "+3" and "0x10" are refused.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap unseen: after 1844674407370955161
    // a final 5 still fits, and a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A count of days: at most the calendar's ten thousand years.
std::optional<std::int64_t> parse_days(std::string_view text) {
  const auto count = parse_count(text);
  // Bounds --grace-seconds too, which is read through this same function.
  constexpr std::uint64_t kMostDays = 3660000;
  if (!count || *count > kMostDays) return std::nullopt;
  return static_cast<std::int64_t>(*count);
}

// "--name" of an option that takes its value from the next word.
bool takes_value(std::string_view word) {
  for (const option& known : kOptions) {
    // Only the exact spelling counts: "--root=DIR" carries its value itself, so the word after it
    // must still be checked.
    if (known.name != nullptr && known.has_arg == required_argument && word.starts_with("--") &&
        word.substr(2) == known.name) {
      return true;
    }
  }
  return false;
}

Command usage_error(std::string reason) {
  Command command;
  command.kind = Command::Kind::usage_error;
  command.error = std::move(reason);
  return command;
}

// Stores one option's value and returns the reason it was refused, or an empty string when it was
// accepted.
std::string apply(Command& command, int option, std::string_view argument) {
  Options& options = command.options;
  switch (option) {
    case kRoot:
      options.root = argument;
      // An empty root in Options means the default tree, so an explicit empty one is refused
      // rather than taken for it.
      return argument.empty() ? "--root: an empty folder name" : "";
    case kKeepDays:
    case kKeepGreen:
    case kGrace: {
      const auto days = parse_days(argument);
      if (!days) {
        if (option == kGrace)
          return "--grace-seconds: not a whole number of seconds: " + std::string(argument);
        return std::string(option == kKeepDays ? "--keep-days" : "--keep-green-days") +
               ": not a whole number of days: " + std::string(argument);
      }
      if (option == kKeepDays) options.keep_days = days;
      if (option == kKeepGreen) options.keep_green = days;
      if (option == kGrace) options.grace_seconds = *days;
      return "";
    }
    case kMaxSize:
      options.max_size = parse_size(argument);
      return options.max_size ? "" : "not a size: " + std::string(argument);
    case kHelp:
      // Parsing goes on after this: a later bad option still gives a usage error, and of --help
      // and --version the last one wins.
      command.kind = Command::Kind::help;
      return "";
    case kVersion:
      command.kind = Command::Kind::version;
      return "";
    default:
      return "unknown option";
  }
}

}  // namespace

std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
        unit = std::uint64_t{1} << 10;
        break;
      case 'M':
        unit = std::uint64_t{1} << 20;
        break;
      case 'G':
        unit = std::uint64_t{1} << 30;
        break;
      default:
        break;
    }
  }
  // A lone "K" leaves an empty count, which parse_count refuses.
  const auto count = parse_count(unit == 1 ? text : text.substr(0, text.size() - 1));
  // Keeps the product within 64 bits: 17179869183G is the largest size in G that passes.
  if (!count || *count > std::numeric_limits<std::uint64_t>::max() / unit) return std::nullopt;
  return *count * unit;
}

Command parse_command(int argc, char** argv) {
  Command command;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") break;
    // An option's value is the option's to judge: "--keep-days -1" is a
    // bad count, not an unknown option.
    if (takes_value(word)) {
      // May step past the end when the value is missing; getopt_long then reports that below.
      ++i;
      continue;
    }
    // There are no short options; a lone dash pasted where "--" belongs
    // is named whole rather than read letter by letter.
    if (word.size() > 1 && word[0] == '-' && word[1] != '-') {
      return usage_error("unknown option: " + std::string(word));
    }
  }
  opterr = 0;  // the reasons below are ours
  optind = 1;
  for (;;) {
    // The leading ':' makes a missing value return ':' instead of '?', which keeps the two
    // messages apart.
    const int option = getopt_long(argc, argv, ":", kOptions, nullptr);
    if (option == -1) break;
    if (option == ':') return usage_error(std::string("missing argument: ") + argv[optind - 1]);
    if (option == '?') return usage_error(std::string("unknown option: ") + argv[optind - 1]);
    const std::string error = apply(command, option, optarg != nullptr ? optarg : "");
    if (!error.empty()) return usage_error(error);
  }
  if (optind < argc) return usage_error(std::string("unexpected argument: ") + argv[optind]);
  return command;
}

}  // namespace quorvel::tidy
