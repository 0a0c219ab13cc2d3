// The floor under a refresh of the report tree: list the twelve folders
// and ask each name's status relative to its folder, nothing else. A
// refresh must look at every file at least this much to see a change, so
// bench/refresh holds it against this. Bare C-style code, like the floor
// loop.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* components[] = {"cpu", "memory", "disk", "network"};
  const char* severities[] = {"red", "yellow", "green"};
  long files = 0;
  for (const char* component : components) {
    for (const char* severity : severities) {
      char path[4096];
      std::snprintf(path, sizeof path, "%s/%s/%s", argv[1], component, severity);
      DIR* folder = opendir(path);
      if (folder == nullptr) continue;
      while (const dirent* item = readdir(folder)) {
        struct stat status;
        if (item->d_name[0] != '.' && fstatat(dirfd(folder), item->d_name, &status, 0) == 0) {
          ++files;
        }
      }
      closedir(folder);
    }
  }
  std::printf("%ld\n", files);
  return 0;
}
