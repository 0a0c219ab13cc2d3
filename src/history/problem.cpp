/*
 * Turns a problem's kind into its one-line text, the path and then the reason, with the count of
 * entries left out added when a sort was ended.
 */
#include "history/problem.h"

#include "core/paths.h"

namespace quorvel::history {

namespace {

std::string reason(const Problem& problem) {
  const std::string& path = problem.path;
  switch (problem.kind) {
    case Problem::Kind::system:
      return failure(path, problem.error);
    case Problem::Kind::malformed:
      return path + ": malformed entry at byte " + std::to_string(problem.byte);
    case Problem::Kind::not_regular:
      return path + ": not a regular file";
    case Problem::Kind::locked:
      return path + ": locked by another process";
    case Problem::Kind::no_time:
      return path + ": no such time in the name";
    case Problem::Kind::changed:
      return path + ": changed while being read";
    case Problem::Kind::not_replaced:
      return failure(path, problem.error) + "; nothing replaced";
    case Problem::Kind::read_unlocked:
      // The parentheses put the ending on both forms: + binds tighter than ?:, so without them
      // only the errno form would get it.
      return (problem.error == 0 ? path + ": locked by another process"
                                 : failure(path, problem.error)) +
             "; the tree was read without it";
    case Problem::Kind::sort_refused:
      return path + ": lies inside the report tree";
  }
  // Reached only by a value outside the enumerators, since every case above returns.
  return failure(path, problem.error);
}

}  // namespace

std::string Problem::text() const {
  // Tests presence, not the number: a left_out of 0 still gives "0 entries left out".
  if (!left_out) return reason(*this);
  return reason(*this) + " (the sort's temporary space, TMPDIR: " + std::to_string(*left_out) +
         " entries left out)";
}

}  // namespace quorvel::history
