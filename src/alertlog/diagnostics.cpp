#include "alertlog/diagnostics.h"

namespace quorvel {

namespace {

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
  std::fflush(out);
  std::fprintf(err, "%s:root:%.*s\n", level_name(level), static_cast<int>(message.size()),
               message.data());
  std::fflush(err);
}

}  // namespace quorvel
