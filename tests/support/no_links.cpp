// Preloaded into a program under test: link() fails with EPERM, as on a
// file system without hard links (FAT, some network shares).
#include <cerrno>

extern "C" int link(const char* /*from*/, const char* /*to*/) {
  errno = EPERM;
  return -1;
}

extern "C" int linkat(int /*from_dir*/, const char* /*from*/, int /*to_dir*/, const char* /*to*/,
                      int /*flags*/) {
  errno = EPERM;
  return -1;
}
