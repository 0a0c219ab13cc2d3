#include "alertlog/diagnostics.h"

#include <cerrno>

namespace quorvel {

namespace {

int g_output_failure = 0;

const char* level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warning:
      return "WARNING";
    case Level::info:
      return "INFO";
  }
  return "ERROR";
}

}  // namespace

void write_record(std::FILE* err, Level level, std::string_view message, std::FILE* out) {
  if (level == Level::info) return;  // the threshold is the warning level
  // On a shared terminal a record must not overtake the lines printed before it.
  (void)flush_output(out);
  std::fprintf(err, "%s:root:%.*s\n", level_name(level), static_cast<int>(message.size()),
               message.data());
  std::fflush(err);
}

bool flush_output(std::FILE* out) {
  errno = 0;
  if (std::fflush(out) == 0 && std::ferror(out) == 0) return true;
  // A failed write inside an earlier call leaves only the error flag; the
  // stream's own reason is then gone, and EIO stands in.
  if (g_output_failure == 0) g_output_failure = errno != 0 ? errno : EIO;
  return false;
}

int output_failure() { return g_output_failure; }

}  // namespace quorvel
