// Outside text made safe for a terminal and for one-line records: control
// characters and malformed UTF-8 written as C escapes (\n, \r, \t, \xHH).
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// For outside text in any message that ends up on a terminal (an argument,
// a path, HOME), and for the records' messages.
void append_escaped(std::string& out, std::string_view text);
std::string escaped(std::string_view text);

}  // namespace quorvel
