// A fresh folder under the system's temporary directory, removed afterwards.
#pragma once

#include <stdlib.h>
#include <unistd.h>  // mkdtemp on macOS

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace quorvel::testing {

class TempDir {
 public:
  TempDir() {
    std::error_code no_folder;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(no_folder);
    if (no_folder) throw std::runtime_error("TMPDIR: " + no_folder.message());
    std::string pattern = (folder / "quorvel-XXXXXX").string();
    // The test fails with the folder and the reason, instead of crashing.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error(folder.string() + ": " + std::strerror(errno));
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvel::testing
