// The install and the uninstall target, run for real into a fresh prefix
// (named as a pattern would be, and staged below DESTDIR or not) that
// already holds some of the install's folders, some with files of their
// own: the uninstall must leave the prefix as it found it, with whatever
// was put into it meanwhile.
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "support/file_text.h"
#include "support/launch.h"
#include "support/property.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // NOLINT(google-build-using-namespace): the test vocabulary

// Every path below `root`, relative to it.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    paths.insert(fs::relative(entry.path(), root).string());
  }
  return paths;
}

// Runs cmake with `args` in the build folder; true when it succeeds.
bool cmake(const std::vector<std::string>& args, const std::vector<std::string>& environment,
           std::string& output) {
  LaunchOptions options;
  options.environment = environment;
  options.program = QUORVEL_CMAKE;
  options.args = args;
  options.cwd = QUORVEL_BUILD_DIR;
  options.out = Stream::pipe();
  options.err_to_out = true;
  Child child(options);
  output = testing::read_all(child.output(), std::chrono::seconds(60));
  const int status = child.wait(std::chrono::seconds(60));
  return status == 0;
}

// The build folder's install records, put back after the test, so that a
// developer's own install from this build can still be taken away.
class KeptFile {
 public:
  explicit KeptFile(fs::path path) : path_(std::move(path)) {
    if (fs::exists(path_)) text_ = testing::file_text(path_);
  }
  ~KeptFile() {
    std::error_code ignored;
    if (!text_) {
      fs::remove(path_, ignored);
      return;
    }
    std::ofstream(path_) << *text_;
  }
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

 private:
  fs::path path_;
  std::optional<std::string> text_;
};

TEST(InstallProperties, UninstallLeavesThePrefixAsItFoundIt) {
  const KeptFile manifest(fs::path(QUORVEL_BUILD_DIR) / "install_manifest.txt");
  const KeptFile folders(fs::path(QUORVEL_BUILD_DIR) / "install_folders.txt");
  // share/doc/quorvel is the project's own, and goes once it is empty even
  // when it was there before, so it is not among them.
  static constexpr std::array<const char*, 10> kFolders{"bin",
                                                        "share",
                                                        "share/man",
                                                        "share/man/man1",
                                                        "share/doc",
                                                        "share/bash-completion",
                                                        "share/bash-completion/completions",
                                                        "share/doc/other",
                                                        "lib/systemd",
                                                        "lib/systemd/system"};
  // Names that a pattern or a shell would read otherwise.
  static constexpr std::array<const char*, 4> kPrefixes{"prefix", "q[1]", "a b", "*?"};
  check_property(12, [] {
    const auto present =
        *rc::gen::container<std::vector<bool>>(kFolders.size(), rc::gen::arbitrary<bool>());
    const auto with_file =
        *rc::gen::container<std::vector<bool>>(kFolders.size(), rc::gen::arbitrary<bool>());
    const std::string name = *rc::gen::elementOf(kPrefixes);
    const bool staged = *rc::gen::arbitrary<bool>();
    // Dropped into an installed folder between install and uninstall.
    const std::string dropped = *rc::gen::elementOf(std::vector<std::string>{
        "", "bin", "share/man/man1", "share/doc/quorvel", "lib/systemd/system"});
    TempDir top;
    const fs::path prefix = top.path() / name;
    const fs::path stage = top.path() / "stage";
    // Where the files land: the prefix, below DESTDIR when there is one.
    const fs::path root = staged ? fs::path(stage.string() + prefix.string()) : prefix;
    const std::vector<std::string> environment =
        staged ? std::vector<std::string>{"DESTDIR=" + stage.string()} : std::vector<std::string>{};
    fs::create_directories(root);
    for (std::size_t i = 0; i < kFolders.size(); ++i) {
      if (!present[i]) continue;
      fs::create_directories(root / kFolders[i]);
      if (with_file[i]) std::ofstream(root / kFolders[i] / "theirs") << "kept";
    }
    std::set<std::string> expected = tree(root);
    std::string output;
    RC_ASSERT(cmake({"--install", ".", "--prefix", prefix.string()}, environment, output));
    RC_ASSERT(fs::exists(root / "bin/quorvel-report"));
    // The service names the program where this install put it, quoted
    // when a blank would split it.
    const std::string program = (prefix / "bin/quorvel").string();
    const std::string word =
        program.find(' ') == std::string::npos ? program : "\"" + program + "\"";
    RC_ASSERT(testing::file_text(root / "lib/systemd/system/quorvel.service")
                  .find("\nExecStart=" + word + "\n") != std::string::npos);
    if (!dropped.empty()) {
      std::ofstream(root / dropped / "mine") << "kept";
      for (fs::path kept = fs::path(dropped) / "mine"; !kept.empty(); kept = kept.parent_path()) {
        expected.insert(kept.string());
      }
    }
    RC_ASSERT(cmake({"--build", ".", "--target", "uninstall"}, environment, output));
    RC_ASSERT(tree(root) == expected);
  });
}

}  // namespace
}  // namespace quorvel
