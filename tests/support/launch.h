// The one way the tests start a program: its standard streams (a pipe to
// the test, a file, a pseudo-terminal, closed, or the test's own), its
// environment, folder, limits and user, and a wait with a time limit that
// kills a program that hangs. In a cross build each program runs under the
// emulator that the toolchain names (CMAKE_CROSSCOMPILING_EMULATOR), put in
// front of it here, so that every test runs the same way there.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

// The emulator's command line, empty for a native build.
std::vector<std::string> emulator_command();

// For a child's `prepare`: closes every descriptor above the standard
// streams (a test runner leaves some open, which the child would inherit)
// and then lets the process hold `most` open files, so that the count is
// the program's own wherever the test runs.
void limit_descriptors(rlim_t most);

// How one standard stream of the child is set up.
struct Stream {
  enum class Kind { inherit, pipe, file, closed, descriptor };
  Kind kind = Kind::inherit;
  std::string path;  // for a file: read for input, else made empty and written
  int fd = -1;       // for a descriptor of the test's own, shared with the child

  static Stream pipe() { return {Kind::pipe, {}, -1}; }
  static Stream file(std::string path) { return {Kind::file, std::move(path), -1}; }
  static Stream closed() { return {Kind::closed, {}, -1}; }
  static Stream descriptor(int fd) { return {Kind::descriptor, {}, fd}; }
};

struct LaunchOptions {
  std::string program;
  std::vector<std::string> args;
  // A pseudo-terminal's name: the child gets a session of its own with it
  // as controlling terminal and as all three streams, before the streams
  // below (which then change only those that are not `inherit`).
  std::string terminal;
  Stream in, out, err;
  bool err_to_out = false;  // standard error shares standard output (2>&1)
  std::string cwd;
  std::vector<std::string> environment;  // "NAME=value", added to ours
  std::vector<std::string> unset;        // names removed from ours
  // As root, the program runs as this user and group, from a copy in a
  // fresh folder that everyone may read, so that a build folder closed to
  // others (under /root, or a mktemp folder) does not stop it. Ignored when
  // not root: the tests that need it skip then.
  std::optional<uid_t> run_as;
  std::optional<rlim_t> file_size_limit;  // RLIMIT_FSIZE, in bytes
  std::function<void()> prepare;          // the child's last step before the exec
};

// A started program. Ends one still running when it goes.
class Child {
 public:
  explicit Child(const LaunchOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The test's ends of the pipes, or -1.
  int input() const { return input_; }
  int output() const { return output_; }
  int errors() const { return errors_; }
  void close_input();
  void close_output();

  // The wait status once the child ends. One still running after `limit`
  // is killed, and -1 returned, so a hang fails the test instead of stalling
  // it. `usage`, when given, receives the child's resource use.
  int wait(std::chrono::seconds limit = std::chrono::seconds(30), rusage* usage = nullptr);
  bool ended() const { return ended_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  bool ended_ = false;
  std::string copy_folder_;  // the program's copy for run_as, removed at the end
};

// What a program left when it ended: its status, and what it wrote to the
// files that its standard output and error were given.
struct Ran {
  int status = -1;  // the exit status, or -1 if it did not exit
  int signal = 0;   // the signal that ended it, or 0
  std::string out;
  std::string err;
};

// Runs `options` to its end, for `limit` at most (see Child::wait).
Ran run_to_end(const LaunchOptions& options, std::chrono::seconds limit = std::chrono::seconds(30));

// Everything readable on `fd` until its end, or until `limit` passes.
std::string read_all(int fd, std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace quorvel::testing
