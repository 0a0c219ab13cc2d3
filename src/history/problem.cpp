#include "history/problem.h"

#include "core/paths.h"

namespace quorvel::history {

std::string Problem::text() const {
  switch (kind) {
    case Kind::system:
      return failure(path, error);
    case Kind::malformed:
      return path + ": malformed entry at byte " + std::to_string(byte);
    case Kind::not_regular:
      return path + ": not a regular file";
    case Kind::locked:
      return path + ": locked by another process";
  }
  return failure(path, error);
}

}  // namespace quorvel::history
