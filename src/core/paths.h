// Where the report files live, and folders made as the writer and the
// start-up tree need them. Plain POSIX calls, not std::filesystem: the C++
// library's file calls are built with 32-bit times on 32-bit ARM.
#pragma once

#include <optional>
#include <string>

namespace quorvel {

// "path: reason", the system's words for the errno.
std::string failure(const std::string& path, int error_number);

// HOME, or the account database's entry when HOME is unset or empty.
std::optional<std::string> home_directory();
// <home>/Desktop/Quorvel/logs
std::string report_root(const std::string& home);

// Creates the folder with all its missing parents; one that exists is
// accepted. Returns "folder: reason" on failure.
std::optional<std::string> make_folders(const std::string& folder);

// Makes descriptors 0 to 2 safe before anything else is opened: a closed
// standard input or error is replaced by /dev/null, so that no pipe or file
// of the program's own can take its number. Returns false when standard
// output was closed; the caller then says so and ends with status 1.
bool open_standard_streams();

}  // namespace quorvel
