// history/: quorvel-report, its report-file reader included; uses core/
// only. It reads the monitor's report tree back as a summary with a
// timeline, as JSON Lines or CSV, and as an SVG picture.
#pragma once

namespace quorvel::history {

// The whole command; returns the exit status.
int run(int argc, char** argv);

}  // namespace quorvel::history
