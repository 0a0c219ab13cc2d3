// The entries of a report file's text: the writer's fixed-length lines
// read the other way. Pure functions.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "core/components.h"
#include "history/civil_time.h"

namespace quorvel::history {

// Calls `visit` with the time of each whole entry in `text` whose words are
// the component's and severity's, in file order. Returns the byte offset
// where the first malformed entry starts, or nullopt when the text holds
// whole entries only. An empty text holds none.
std::optional<std::size_t> read_entries(std::string_view text, Component component,
                                        Severity severity,
                                        const std::function<void(CivilSeconds)>& visit);

// Every entry of one component and severity has the same length, so the
// n-th entry of a well-formed file starts at n times it.
std::size_t entry_length(Component component, Severity severity);

}  // namespace quorvel::history
