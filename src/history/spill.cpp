#include "history/spill.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/paths.h"
#include "core/report_files.h"

namespace quorvel::history {

namespace {

// A record on disk: the time, then the file's number, in this machine's
// byte order; the file lives no longer than the run.
constexpr std::size_t kRecord = sizeof(CivilSeconds) + sizeof(std::uint32_t);
constexpr std::size_t kPieceRecords = kPieceSize / kRecord;

void put_record(char* out, const SpilledEntry& entry) {
  std::memcpy(out, &entry.when, sizeof entry.when);
  std::memcpy(out + sizeof entry.when, &entry.file, sizeof entry.file);
}

SpilledEntry get_record(const char* in) {
  SpilledEntry entry{};
  std::memcpy(&entry.when, in, sizeof entry.when);
  std::memcpy(&entry.file, in + sizeof entry.when, sizeof entry.file);
  return entry;
}

}  // namespace

SpillSort::SpillSort(std::size_t run_entries, std::size_t fan_in)
    : run_entries_(std::max<std::size_t>(run_entries, 1)),
      fan_in_(std::max<std::size_t>(fan_in, 2)) {}

SpillSort::~SpillSort() {
  if (fd_ >= 0) ::close(fd_);
}

SpillSort::SpillSort(SpillSort&& other) noexcept
    : run_entries_(other.run_entries_),
      fan_in_(other.fan_in_),
      items_(std::move(other.items_)),
      runs_(std::move(other.runs_)),
      added_(std::exchange(other.added_, 0)),
      given_(std::exchange(other.given_, 0)),
      fd_(std::exchange(other.fd_, -1)),
      file_size_(std::exchange(other.file_size_, 0)),
      problem_(std::move(other.problem_)),
      folder_(std::move(other.folder_)),
      refused_(other.refused_),
      merging_(std::exchange(other.merging_, false)),
      readers_(std::move(other.readers_)),
      heap_(std::move(other.heap_)) {}

void SpillSort::fail(int error) {
  fail(Problem::system(folder_.empty() ? "TMPDIR" : folder_, error));
}

void SpillSort::fail(Problem problem) {
  if (!problem_) problem_ = std::move(problem);
  std::vector<Item>().swap(items_);
  runs_.clear();
  readers_.clear();
  heap_.clear();
}

void SpillSort::set_folder(std::optional<std::string> folder) {
  refused_ = !folder;
  folder_ = folder ? std::move(*folder) : std::string();
}

void SpillSort::add(CivilSeconds when, std::uint32_t file) {
  ++added_;  // counted even once the sort has failed: they are left out
  if (problem_ || merging_) return;
  // A full run is written only when another entry comes: entries that fill
  // one run exactly need no temporary space.
  if (items_.size() == run_entries_) write_run();
  if (problem_) return;
  if (items_.empty()) items_.reserve(run_entries_);
  items_.push_back({when, file});
}

// The temporary file is unlinked as soon as it is made, so that no way out
// of the program (a signal, a crash) can leave it behind; the signals wait
// the few microseconds in between.
bool SpillSort::open_file() {
  if (refused_) {
    fail(Problem::of(Problem::Kind::sort_refused, "TMPDIR"));
    return false;
  }
  if (folder_.empty()) {
    folder_ = temporary_folder();
  }
  std::string pattern = folder_ + "/quorvel-report-XXXXXX";
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, &before);
  fd_ = ::mkstemp(pattern.data());
  const int error = errno;
  if (fd_ >= 0) ::unlink(pattern.c_str());
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  if (fd_ < 0) {
    fail(error);
    return false;
  }
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  return true;
}

bool SpillSort::append(const char* bytes, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t written =
        ::pwrite(fd_, bytes + done, size - done, static_cast<off_t>(file_size_ + done));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      fail(written == 0 ? ENOSPC : errno);
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  file_size_ += size;
  return true;
}

// A stable radix sort by time, eleven bits a pass, over the span of the
// run's times only: entries are added in the order of their files and of
// their places, so a stable sort by time gives the order of time, file and
// place. A run of one day's times takes two passes.
void SpillSort::sort_items() {
  if (items_.size() < 2) return;
  const auto [low, high] = std::minmax_element(
      items_.begin(), items_.end(), [](const Item& a, const Item& b) { return a.when < b.when; });
  const CivilSeconds origin = low->when;
  // Times lie within years 0000 to 9999, so the span needs no more than 39 bits.
  const auto span = static_cast<std::uint64_t>(high->when - origin);
  constexpr unsigned kBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  std::vector<Item> sorted(items_.size());
  std::vector<std::size_t> places(kBuckets);
  for (unsigned shift = 0; shift < 64 && (span >> shift) != 0; shift += kBits) {
    std::fill(places.begin(), places.end(), 0);
    const auto digit = [&](const Item& item) {
      return static_cast<std::size_t>((static_cast<std::uint64_t>(item.when - origin) >> shift) &
                                      (kBuckets - 1));
    };
    for (const Item& item : items_) ++places[digit(item)];
    std::size_t start = 0;
    for (std::size_t& place : places) start += std::exchange(place, start);
    for (const Item& item : items_) sorted[places[digit(item)]++] = item;
    items_.swap(sorted);
  }
}

void SpillSort::write_run() {
  if (fd_ < 0 && !open_file()) return;
  sort_items();
  const Run run{file_size_, items_.size()};
  std::vector<char> piece(kPieceRecords * kRecord);
  for (std::size_t first = 0; first < items_.size(); first += kPieceRecords) {
    const std::size_t count = std::min(kPieceRecords, items_.size() - first);
    for (std::size_t i = 0; i < count; ++i) {
      put_record(piece.data() + i * kRecord, {items_[first + i].when, items_[first + i].file});
    }
    if (!append(piece.data(), count * kRecord)) return;
  }
  items_.clear();
  runs_.push_back(run);
  if (runs_.size() >= fan_in_) merge_to_one_run();
}

// Too many runs to merge at once: they become one, written after them.
// Runs are merged in the order they were filled, so ties keep it.
void SpillSort::merge_to_one_run() {
  std::vector<Run> runs;
  runs.swap(runs_);
  start_merge(std::move(runs), {});
  const Run merged{file_size_, 0};
  std::uint64_t count = 0;
  std::vector<char> piece(kPieceRecords * kRecord);
  std::size_t held = 0;
  SpilledEntry entry{};
  for (;;) {
    const bool more = merge_next(entry);
    if (more) put_record(piece.data() + (held++) * kRecord, entry);
    if (held == kPieceRecords || (!more && held > 0)) {
      if (!append(piece.data(), held * kRecord)) return;
      count += held;
      held = 0;
    }
    if (!more) break;
  }
  if (problem_) return;
  readers_.clear();
  heap_.clear();
  merging_ = false;
  runs_.push_back({merged.offset, count});
}

void SpillSort::start_merge(std::vector<Run> runs, std::vector<Item> memory) {
  merging_ = true;
  readers_.clear();
  heap_.clear();
  readers_.resize(runs.size() + (memory.empty() ? 0 : 1));
  for (std::size_t i = 0; i < runs.size(); ++i) readers_[i].run = runs[i];
  if (!memory.empty()) {
    readers_.back().in_memory = true;
    readers_.back().memory = std::move(memory);
  }
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    if (advance(readers_[i])) heap_.push_back(i);
    if (problem_) return;
  }
  const auto later = [this](std::size_t a, std::size_t b) { return comes_later(a, b); };
  std::make_heap(heap_.begin(), heap_.end(), later);
}

// Runs are numbered in the order they were filled, so ties of time and
// file come back in the order they were added.
bool SpillSort::comes_later(std::size_t a, std::size_t b) const {
  const SpilledEntry& x = readers_[a].head;
  const SpilledEntry& y = readers_[b].head;
  if (x.when != y.when) return x.when > y.when;
  if (x.file != y.file) return x.file > y.file;
  return a > b;
}

bool SpillSort::advance(Reader& reader) {
  if (reader.in_memory) {
    if (reader.at == reader.memory.size()) {
      std::vector<Item>().swap(reader.memory);
      return false;
    }
    const Item& item = reader.memory[reader.at++];
    reader.head = {item.when, item.file};
    return true;
  }
  if (reader.at * kRecord >= reader.buffer.size()) {
    const std::uint64_t count =
        std::min<std::uint64_t>(kPieceRecords, reader.run.count - reader.taken);
    if (count == 0) {
      std::vector<char>().swap(reader.buffer);
      return false;
    }
    reader.buffer.resize(static_cast<std::size_t>(count) * kRecord);
    const std::uint64_t offset = reader.run.offset + reader.taken * kRecord;
    for (std::size_t got = 0; got < reader.buffer.size();) {
      const ssize_t read = ::pread(fd_, reader.buffer.data() + got, reader.buffer.size() - got,
                                   static_cast<off_t>(offset + got));
      if (read < 0 && errno == EINTR) continue;
      if (read <= 0) {
        fail(read == 0 ? EIO : errno);
        return false;
      }
      got += static_cast<std::size_t>(read);
    }
    reader.taken += count;
    reader.at = 0;
  }
  reader.head = get_record(reader.buffer.data() + reader.at * kRecord);
  ++reader.at;
  return true;
}

bool SpillSort::merge_next(SpilledEntry& entry) {
  if (heap_.empty() || problem_) return false;
  const auto later = [this](std::size_t a, std::size_t b) { return comes_later(a, b); };
  std::pop_heap(heap_.begin(), heap_.end(), later);
  const std::size_t index = heap_.back();
  entry = readers_[index].head;
  if (advance(readers_[index])) {
    std::push_heap(heap_.begin(), heap_.end(), later);
  } else {
    heap_.pop_back();
  }
  return !problem_;
}

bool SpillSort::next(SpilledEntry& entry) {
  if (problem_) return false;
  if (!merging_) {
    // The last run is sorted where it stands and read from memory.
    sort_items();
    std::vector<Run> runs;
    runs.swap(runs_);
    start_merge(std::move(runs), std::move(items_));
    items_.clear();
  }
  if (!merge_next(entry)) return false;
  ++given_;
  return true;
}

std::optional<Problem> SpillSort::loss() const {
  if (!problem_) return std::nullopt;
  Problem lost = *problem_;
  lost.left_out = added_ - given_;
  return lost;
}

}  // namespace quorvel::history
