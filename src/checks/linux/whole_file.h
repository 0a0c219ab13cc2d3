// Reading a whole small file: the kernel's statistics files, a few
// kilobytes each, read afresh for every reading.
#pragma once

#include <optional>
#include <string>

namespace quorvel {

// Replaces `text` with the file's contents; returns "path: reason" on
// failure. `text` keeps its capacity, so one buffer can serve many files.
std::optional<std::string> read_whole_file(const std::string& path, std::string& text);

}  // namespace quorvel
