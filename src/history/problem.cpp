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
    case Kind::no_time:
      return path + ": no such time in the name";
  }
  return failure(path, error);
}

std::vector<std::string> texts(const std::vector<Problem>& problems) {
  std::vector<std::string> written;
  written.reserve(problems.size());
  for (const Problem& problem : problems) written.push_back(problem.text());
  return written;
}

}  // namespace quorvel::history
