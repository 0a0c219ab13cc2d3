// A wait that a stop can cut short, handed down to the parts that wait
// (the CPU window, a report file's lock) by the console, which owns the
// signals.
#pragma once

#include <chrono>
#include <functional>

namespace quorvel {

// Waits the given time; returns false when the wait was cut short.
using Wait = std::function<bool(std::chrono::milliseconds)>;

}  // namespace quorvel
