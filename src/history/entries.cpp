/*
 * Steps through a text in fixed strides of time, separator and words, handing each time to the
 * caller and stopping at the first mismatch.
 */
#include "history/entries.h"
#include "core/components.h"
#include "core/entry_time.h"

#include <algorithm>

namespace quorvel::history {

namespace {

constexpr std::size_t kTimeLength = kEntryTimeLength;

}  // namespace

std::optional<std::size_t> read_entries(std::string_view text, Component component,
                                        Severity severity,
                                        const std::function<void(CivilSeconds)>& visit) {
  const std::string_view words = entry_text(component, severity);
  EntryTimeReader times;
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view rest = text.substr(at);
    const std::optional<CivilSeconds> when = times.read(rest.substr(0, kTimeLength));
    // substr() throws when it starts past the end, so a last entry cut inside its time needs the
    // min; its short time has already failed to parse.
    const std::string_view tail = rest.substr(std::min(kTimeLength, rest.size()));
    if (!when || !tail.starts_with(kEntrySeparator) ||
        !tail.substr(kEntrySeparator.size()).starts_with(words)) {
      // The entries before this offset have already been visited.
      return at;
    }
    visit(*when);
    at += kTimeLength + kEntrySeparator.size() + words.size();
  }
  return std::nullopt;
}

std::size_t entry_length(Component component, Severity severity) {
  return kTimeLength + kEntrySeparator.size() + entry_text(component, severity).size();
}

}  // namespace quorvel::history
