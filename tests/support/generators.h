// Generators shared by the property tests of both programs: the words of
// the report format, and what a hostile tree may hold at a report's name.
#pragma once

#include <rapidcheck.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>

#include "core/words.h"

namespace quorvel::testing {

inline rc::Gen<Component> gen_component() { return rc::gen::elementOf(kComponents); }
inline rc::Gen<Severity> gen_severity() { return rc::gen::elementOf(kSeverities); }

// What stands at a report file's name before a save, or among the files
// that the reader reads.
enum class Planted {
  nothing,
  symlink_outside,  // a symbolic link to a file outside the tree
  dangling_link,    // a symbolic link to nothing
  hard_link,        // a second name of a file outside the tree
  fifo,
  folder,
  unreadable,  // a regular file with mode 0
};
inline constexpr std::array<Planted, 7> kPlanted{
    Planted::nothing, Planted::symlink_outside, Planted::dangling_link, Planted::hard_link,
    Planted::fifo,    Planted::folder,          Planted::unreadable};
inline rc::Gen<Planted> gen_planted() { return rc::gen::elementOf(kPlanted); }

}  // namespace quorvel::testing

namespace rc {
template <>
struct Arbitrary<quorvel::Component> {
  static Gen<quorvel::Component> arbitrary() { return quorvel::testing::gen_component(); }
};
template <>
struct Arbitrary<quorvel::Severity> {
  static Gen<quorvel::Severity> arbitrary() { return quorvel::testing::gen_severity(); }
};
template <>
struct Arbitrary<quorvel::testing::Planted> {
  static Gen<quorvel::testing::Planted> arbitrary() { return quorvel::testing::gen_planted(); }
};
}  // namespace rc

namespace quorvel {
// RapidCheck prints counterexamples through these.
inline void showValue(Component component, std::ostream& os) { os << component_name(component); }
inline void showValue(Severity severity, std::ostream& os) { os << severity_name(severity); }
}  // namespace quorvel
