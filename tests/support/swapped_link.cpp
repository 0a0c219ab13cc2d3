// Preloaded into a program under test: just before a report's temporary
// name is linked to the report's name, someone who may write in the folder
// swaps it for a symbolic link to QUORVEL_DECOY, the way an attacker
// racing the save would.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" int link(const char* from, const char* to) {
  using Link = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Link>(::dlsym(RTLD_NEXT, "link"));
  const char* decoy = std::getenv("QUORVEL_DECOY");
  const char* base = std::strrchr(from, '/');
  if (decoy != nullptr && base != nullptr && std::strncmp(base + 1, ".quorvel-save-", 14) == 0) {
    (void)::unlink(from);
    // A swap that fails leaves the race unplayed; the test then sees an
    // ordinary save, which it tells apart by the decoy staying untouched.
    if (::symlink(decoy, from) != 0) return real(from, to);
  }
  return real(from, to);
}
