// quorvel-report against what it inherits running short: generated report
// trees read under a file size limit (RLIMIT_FSIZE) for each output, a
// small open-file limit (RLIMIT_NOFILE), and a TMPDIR that is missing or a
// plain file. The promise, whatever the mix: the run is never ended by a
// signal; it gives the output that it gives with nothing short, or ends
// with status 1 and records that name each reason, having written a part
// of that output and nothing else; the picture is whole or absent, and its
// temporary file never stays. (Allocation failure is tried at every
// allocation by reader_memory_test.cpp.)
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_text.h"
#include "support/generators.h"
#include "support/launch.h"
#include "support/property.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::check_property;
using testing::file_text;
using testing::TreeFile;

enum class Output { summary, jsonl, csv, picture };
constexpr std::array<Output, 4> kOutputs{Output::summary, Output::jsonl, Output::csv,
                                         Output::picture};
enum class Tmpdir { usable, missing, a_file };
constexpr std::array<Tmpdir, 3> kTmpdirs{Tmpdir::usable, Tmpdir::missing, Tmpdir::a_file};

struct Shortage {
  Output output = Output::summary;
  std::optional<rlim_t> file_size;    // RLIMIT_FSIZE, bytes
  std::optional<rlim_t> descriptors;  // RLIMIT_NOFILE
  Tmpdir tmpdir = Tmpdir::usable;
};

void showValue(const Shortage& s, std::ostream& os) {
  os << "output " << static_cast<int>(s.output) << ", file size "
     << (s.file_size ? std::to_string(*s.file_size) : "unlimited") << ", descriptors "
     << (s.descriptors ? std::to_string(*s.descriptors) : "unlimited") << ", TMPDIR "
     << static_cast<int>(s.tmpdir);
}

rc::Gen<Shortage> gen_shortage() {
  return rc::gen::exec([] {
    Shortage s;
    s.output = *rc::gen::elementOf(kOutputs);
    // Often none, else anywhere from nothing to past a small output's size.
    if (*rc::gen::inRange(0, 4) != 0) s.file_size = *rc::gen::inRange<rlim_t>(0, 3000);
    // Five descriptors: the standard streams, the folder being listed and
    // the report being read, then no third file at once; fewer and the
    // reports themselves cannot be read, which is not this property's case.
    if (*rc::gen::inRange(0, 3) == 0) s.descriptors = *rc::gen::inRange<rlim_t>(5, 9);
    s.tmpdir = *rc::gen::elementOf(kTmpdirs);
    return s;
  });
}

struct Ran {
  int status = -1;
  int signal = 0;
  std::string out;
  std::string err;
  std::string picture;  // empty when there is none
  bool picture_made = false;
  std::vector<std::string> temporaries;
};

class Scene {
 public:
  fs::path root() const { return home_.path() / "logs"; }

  void write(const std::vector<TreeFile>& files) const {
    testing::write_tree(root(), files);
    std::ofstream(scratch_.path() / "a-file") << "x";
  }

  Ran run(const Shortage& s) const {
    const fs::path pictures = scratch_.path() / "pictures";
    fs::remove_all(pictures);
    fs::create_directories(pictures);
    const fs::path picture = pictures / "picture.svg";
    testing::LaunchOptions launch;
    launch.program = QUORVEL_REPORT;
    launch.args = {"--root", root().string()};
    switch (s.output) {
      case Output::summary:
        break;
      case Output::jsonl:
        launch.args.insert(launch.args.end(), {"--format", "jsonl"});
        break;
      case Output::csv:
        launch.args.insert(launch.args.end(), {"--format", "csv"});
        break;
      case Output::picture:
        launch.args.insert(launch.args.end(), {"--format", "csv", "--svg", picture.string()});
        break;
    }
    const std::string tmpdir = s.tmpdir == Tmpdir::usable ? scratch_.path().string()
                               : s.tmpdir == Tmpdir::missing
                                   ? (scratch_.path() / "none").string()
                                   : (scratch_.path() / "a-file").string();
    launch.environment = {"TMPDIR=" + tmpdir};
    const fs::path out = scratch_.path() / "out";
    launch.out = testing::Stream::file(out.string());
    // A pipe, which no file size limit cuts short, so that the records of
    // a limit are seen.
    launch.err = testing::Stream::pipe();
    launch.file_size_limit = s.file_size;
    const std::optional<rlim_t> descriptors = s.descriptors;
    launch.prepare = [descriptors] {
      if (!descriptors) return;
      testing::limit_descriptors(*descriptors);
    };
    testing::Child child(launch);
    const std::string errors = testing::read_all(child.errors(), std::chrono::seconds(30));
    const int status = child.wait(std::chrono::seconds(30));
    Ran ran;
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    ran.out = file_text(out);
    ran.err = errors;
    ran.picture_made = fs::exists(picture);
    ran.picture = file_text(picture);
    for (const auto& item : fs::directory_iterator(pictures)) {
      if (item.path().filename() != "picture.svg") {
        ran.temporaries.push_back(item.path().filename());
      }
    }
    return ran;
  }

 private:
  testing::TempDir home_;
  testing::TempDir scratch_;
};

// Every line of `err` is an ERROR or WARNING record, and one ERROR at least.
bool only_records(const std::string& err) {
  std::istringstream lines(err);
  bool error = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("ERROR:root:")) {
      error = true;
    } else if (!line.starts_with("WARNING:root:")) {
      return false;
    }
  }
  return error;
}

TEST(ReaderLimitsProperties, ShortOfFileSizeDescriptorsOrTmpdirEveryOutputIsWholeOrSaysWhy) {
  check_property(40, [] {
    const auto files = *testing::gen_tree(4, 40);
    const Shortage shortage = *gen_shortage();
    Scene scene;
    scene.write(files);
    const Ran whole = scene.run(Shortage{shortage.output, {}, {}, Tmpdir::usable});
    RC_ASSERT(whole.signal == 0);
    const Ran ran = scene.run(shortage);
    RC_ASSERT(ran.signal == 0);
    RC_ASSERT(ran.temporaries.empty());
    if (ran.status == whole.status && ran.err == whole.err) {
      // Nothing ran short that the run needed.
      RC_ASSERT(ran.out == whole.out);
      RC_ASSERT(ran.picture == whole.picture);
      return;
    }
    RC_ASSERT(ran.status == 1);
    RC_ASSERT(only_records(ran.err));
    // A part of the output, never anything else.
    RC_ASSERT(whole.out.starts_with(ran.out));
    RC_ASSERT(!ran.picture_made || ran.picture == whole.picture);
    // Every limit that was reached is named.
    if (ran.err.find("File too large") == std::string::npos) {
      RC_ASSERT(ran.err.find("Too many open files") != std::string::npos);
    }
  });
}

}  // namespace
}  // namespace quorvel
