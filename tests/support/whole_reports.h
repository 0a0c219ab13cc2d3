// What a save may leave in the report tree.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvel::testing {

// Nothing but whole reports below `top`: no empty file, no temporary name.
inline void expect_only_whole_reports(const std::filesystem::path& top) {
  if (!std::filesystem::exists(top)) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_GT(entry.file_size(), 0u) << entry.path();
    EXPECT_FALSE(entry.path().filename().string().starts_with(".quorvel")) << entry.path();
  }
}

}  // namespace quorvel::testing
