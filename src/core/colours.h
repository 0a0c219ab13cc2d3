// The severity colours on a terminal, and whether they are wanted.
#pragma once

#include <string_view>

#include "core/components.h"

namespace quorvel {

// The severity's ECMA-48 SGR foreground colour; kColourReset ends it.
const char* colour_code(Severity severity);
inline constexpr std::string_view kColourReset = "\x1b[0m";
// Colour sequences are written unless NO_COLOR is set to something.
bool colour_wanted();

}  // namespace quorvel
