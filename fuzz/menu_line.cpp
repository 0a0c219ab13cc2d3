// Any bytes typed at the menu: the line reader must hand back exactly the
// bytes it was given, line by line, each cut to its first kMaxLine bytes,
// and only a bare digit 1 to 6 may pick a menu entry. The input's first
// byte says how often the rest is repeated (1 to 16 times), so that short
// inputs reach lines past the cut.
#include <stdio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "console/line_input.h"

namespace {

int expected_choice(std::string_view line) {
  for (int number = 1; number <= 6; ++number) {
    if (line == std::to_string(number)) return number;
  }
  return 0;
}

// Feeds the bytes through a file, which holds any length, as standard
// input redirected from a file would bring them.
int reader_on(const std::string& bytes) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
      std::fflush(file) != 0) {
    std::abort();
  }
  const int fd = ::dup(::fileno(file));
  std::fclose(file);
  if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  return fd;
}

// The lines that the reader must give: split at each line end, a last line
// without one included, each cut to kMaxLine bytes.
std::vector<std::string> expected_lines(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view line = bytes.substr(0, end);
    lines.emplace_back(line.substr(0, quorvel::LineInput::kMaxLine));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string bytes;
  for (int copy = 0; copy <= data[0] % 16; ++copy) bytes += rest;
  const int fd = reader_on(bytes);
  quorvel::LineInput input(fd);
  std::vector<std::string> lines;
  for (;;) {
    const quorvel::InputLine line = input.next();
    if (line.kind == quorvel::InputLine::Kind::end_of_input) break;
    if (line.kind != quorvel::InputLine::Kind::line) std::abort();
    if (line.text.size() > quorvel::LineInput::kMaxLine) std::abort();
    if (quorvel::menu_choice(line.text) != expected_choice(line.text)) std::abort();
    lines.push_back(line.text);
  }
  ::close(fd);
  if (lines != expected_lines(bytes)) std::abort();
  return 0;
}
