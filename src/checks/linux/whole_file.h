// Reading a whole small file: the kernel's statistics files, a few
// kilobytes each, read afresh for every reading.
#pragma once

#include <optional>
#include <string>

namespace quorvel {

// Replaces `text` with the file's contents; returns "path: reason" on
// failure. The Linux readings pass a fresh string each time: the files are
// a few kilobytes, read once a second, and one allocation is no cost there.
std::optional<std::string> read_whole_file(const std::string& path, std::string& text);

}  // namespace quorvel
