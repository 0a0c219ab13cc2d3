// What quorvel-report writes: the summary with its timeline, the exports
// (JSON Lines, CSV) and the SVG picture.
#pragma once

#include <cstddef>
#include <string>

#include "history/gather.h"
#include "history/options.h"
#include "history/sink.h"

namespace quorvel::history {

// The outputs; the exports stop at the first failed write.
void write_summary(Sink& out, const Gathered& gathered, bool colour, std::size_t width);
void write_jsonl(Sink& out, Gathered& gathered, const Options& options, const std::string& root);
void write_csv(Sink& out, Gathered& gathered, const Options& options, const std::string& root);
std::string svg_picture(const Gathered& gathered);

}  // namespace quorvel::history
