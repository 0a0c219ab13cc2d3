// An external sort of entry times, for the exports of files whose times
// do not run forward (backwards, shuffled, saw-tooth): their entries are
// kept as (time, file) pairs, sorted in runs of bounded size, and read
// back merged. Every run that fills up while more entries come is written
// to one temporary file; the last one, full or not, stays in memory, so
// entries that fit in one run need no temporary space. Memory stays
// bounded whatever the number of entries or their order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "history/civil_time.h"
#include "history/problem.h"

namespace quorvel::history {

struct SpilledEntry {
  CivilSeconds when;
  std::uint32_t file;
};

class SpillSort {
 public:
  // 2^19 entries of 16 bytes: 8 MiB sorted in memory at once, and as much
  // again while they are sorted; 64 runs of 64 KiB buffers merged at once,
  // 4 MiB more.
  static constexpr std::size_t kRunEntries = std::size_t{1} << 19;
  static constexpr std::size_t kFanIn = 64;

  SpillSort() : SpillSort(kRunEntries, kFanIn) {}
  SpillSort(std::size_t run_entries, std::size_t fan_in);
  ~SpillSort();
  SpillSort(SpillSort&& other) noexcept;
  SpillSort& operator=(SpillSort&&) = delete;
  SpillSort(const SpillSort&) = delete;
  SpillSort& operator=(const SpillSort&) = delete;

  // Where the runs go: `folder`, or, when none may take them, nowhere, and
  // the sort fails with "TMPDIR: lies inside the report tree" once a run
  // has to be written. Until set: TMPDIR, or /tmp when unset or empty.
  void set_folder(std::optional<std::string> folder);

  // Adds an entry. Entries of one file are added in file order; they come
  // back in order of time, then file, then the order they were added in.
  void add(CivilSeconds when, std::uint32_t file);
  bool empty() const { return added_ == 0; }
  std::uint64_t size() const { return added_; }
  // The runs written to the temporary file so far.
  std::size_t runs_on_disk() const { return runs_.size(); }
  // "folder: reason" once a run could not be written or read back; the
  // entries are then lost, and nothing more comes back.
  const std::optional<Problem>& problem() const { return problem_; }
  // The problem as the run reports it: which space failed, and how many
  // of the entries added were not given back.
  std::optional<Problem> loss() const;

  // Takes the entries back in order, once they have all been added.
  // Returns false at the end, or on a failure (see problem()).
  bool next(SpilledEntry& entry);

 private:
  struct Item {
    CivilSeconds when;
    std::uint32_t file;
  };
  struct Run {
    std::uint64_t offset;  // in the temporary file, in bytes
    std::uint64_t count;
  };
  struct Reader {
    Run run{};
    std::uint64_t taken = 0;   // entries taken from the run
    std::vector<char> buffer;  // records read, not yet taken
    std::size_t at = 0;        // the next record in the buffer
    std::vector<Item> memory;  // the last run, when it stayed in memory
    bool in_memory = false;
    SpilledEntry head{};
  };

  void fail(int error);
  void fail(Problem problem);
  void write_run();
  bool open_file();
  bool append(const char* bytes, std::size_t size);
  void start_merge(std::vector<Run> runs, std::vector<Item> memory);
  void sort_items();
  bool comes_later(std::size_t a, std::size_t b) const;
  bool advance(Reader& reader);
  bool merge_next(SpilledEntry& entry);
  void merge_to_one_run();

  std::size_t run_entries_;
  std::size_t fan_in_;
  std::vector<Item> items_;  // entries of the run being filled
  std::vector<Run> runs_;    // written, in the order they were filled
  std::uint64_t added_ = 0;
  std::uint64_t given_ = 0;  // taken back by next()
  int fd_ = -1;
  std::uint64_t file_size_ = 0;
  std::optional<Problem> problem_;
  std::string folder_;    // empty: TMPDIR's, or /tmp
  bool refused_ = false;  // no folder may take the runs
  // The merge: one reader per run, in run order, and a heap of their places.
  bool merging_ = false;
  std::vector<Reader> readers_;
  std::vector<std::size_t> heap_;
};

}  // namespace quorvel::history
