/*
 * Picks constant escape strings by severity, and looks the environment up afresh at each colour
 * query.
 */
#include "core/colours.h"

#include <cstdlib>

namespace quorvel {

const char* colour_code(Severity severity) {
  switch (severity) {
    case Severity::red:
      return "\x1b[31m";
    case Severity::yellow:
      return "\x1b[33m";
    case Severity::green:
      return "\x1b[32m";
  }
  // Reached only by a value outside the three enumerators.
  return "";
}

bool colour_wanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || no_colour[0] == '\0';
}

}  // namespace quorvel
