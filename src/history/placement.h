// Where a file named on the command line (--svg, --output, --state) may
// be written, decided before anything is read. The report tree is only
// read: nothing is written into it, on the way to it, or over any name of
// a report, and the sort's runs stay out of it too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::history {

// Where a written file goes (--svg, --output, --state), decided before
// anything is read.
struct OutputTarget {
  enum class Kind { standard_output, through, replace } kind;
  std::string path;  // for `through` and `replace`: the name finally written
};

// "-" and standard output's own file go down standard output; a name whose
// final target is a FIFO or a character device is written through; a
// regular file or a free name, through its links, is replaced; anything
// else is refused with the reason.
std::variant<OutputTarget, std::string> output_target(const std::string& path);

// The reader promises never to change the report tree: a picture inside it
// could overwrite a report, or add a file to it.
bool inside_tree(const std::string& path, const std::string& root);

// Before the first save, the root and the folders above it may not exist
// yet: a picture at one of them would stand where the save makes a folder,
// and the save would fail. `path` is the name finally written.
bool on_the_way_to_tree(const std::string& path, const std::string& root);

// Whether a path to be written is, or leads to, a file that a report name
// of the tree is or points to: a report that is a link to elsewhere, its
// target, a hard link of a report anywhere. Files are told apart by device
// and inode, so every other name of them is caught too; a report name
// whose link leads nowhere is compared by the name it leads to. Every
// report name of every folder counts, whatever the filters, and only one
// folder is listed at a time. All the paths are looked for in one listing
// of the tree; the first that leads to a report is returned, by its index
// in `paths`.
std::optional<std::size_t> leads_to_a_report(const std::vector<std::string>& paths,
                                             const std::string& root);

// True when nothing stands at `folder` or at its missing parents, and the
// first that exists is a folder: the monitor's first save would make it.
// A dangling link on the way is not that: the save would fail there.
bool yet_to_be_made(std::string folder);

// Where the exports' sort writes its runs: TMPDIR, or /tmp when it is unset
// or empty. Never inside the report tree, which is only read: a TMPDIR
// there gives way to /tmp, and when /tmp lies inside too (a root of / or
// /tmp, a component folder that leads there), no folder may take them.
std::optional<std::string> sort_folder(const std::string& root);

}  // namespace quorvel::history
