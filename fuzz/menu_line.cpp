// Any bytes typed at the menu: the line reader must hand back exactly the
// bytes it was given, line by line, and only a bare digit 1 to 6 may pick
// a menu entry.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "console/console.h"
#include "console/line_input.h"

namespace {

int expected_choice(std::string_view line) {
  for (int number = 1; number <= 6; ++number) {
    if (line == std::to_string(number)) return number;
  }
  return 0;
}

// Feeds the bytes through a pipe, as standard input would bring them.
int reader_on(std::string_view bytes) {
  int ends[2];
  if (::pipe(ends) != 0) std::abort();
  if (::write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }
  ::close(ends[1]);
  return ends[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A pipe holds 64 KiB; longer inputs would block the write.
  if (size > 60000) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const int fd = reader_on(bytes);
  quorvel::LineInput input(fd);
  std::string rebuilt;
  for (;;) {
    const quorvel::InputLine line = input.next();
    if (line.kind == quorvel::InputLine::Kind::end_of_input) break;
    if (line.kind != quorvel::InputLine::Kind::line) std::abort();
    if (quorvel::menu_choice(line.text) != expected_choice(line.text)) std::abort();
    rebuilt += line.text;
    rebuilt += '\n';
  }
  ::close(fd);
  // The last line may lack its line end.
  if (rebuilt != bytes && rebuilt != std::string(bytes) + '\n') std::abort();
  return 0;
}
