// The command line of quorvel-tidy, read into what the run needs. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::tidy {

struct Options {
  std::string root;                        // empty: the monitor's own report root
  std::optional<std::int64_t> keep_days;   // --keep-days
  std::optional<std::int64_t> keep_green;  // --keep-green-days; else keep_days
  std::optional<std::uint64_t> max_size;   // --max-size, in bytes
  std::int64_t grace_seconds = 60;         // --grace-seconds
};

struct Command {
  enum class Kind { run, help, version, usage_error } kind = Kind::run;
  Options options;
  std::string error;  // for usage_error: the one-line reason
};

extern const char* const kUsage;

Command parse_command(int argc, char** argv);

// "400M" and the like: a count of bytes with an optional K, M or G
// (powers of 1024); nullopt for anything else or past 64 bits.
std::optional<std::uint64_t> parse_size(std::string_view text);

}  // namespace quorvel::tidy
