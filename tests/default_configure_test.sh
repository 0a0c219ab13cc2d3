#!/usr/bin/env bash
# A configure without -DQUORVEL_TESTS on a machine that lacks GoogleTest or
# RapidCheck must still build the programs, leave the tests out and say how
# to get them; -DQUORVEL_TESTS=ON must refuse to go on without them. A
# library is taken away with CMAKE_DISABLE_FIND_PACKAGE_<name>.
#
#   default_configure_test.sh CMAKE SOURCE_DIR GENERATOR CXX
#
# One scratch build folder serves every case, so that the compiler is
# looked at once (about a second a case after the first); each case names
# every option it depends on, and the folder's tests/ is removed before
# each, so that what one case generated never counts for the next.
set -euo pipefail
cmake=$1
source_dir=$2
generator=$3
cxx=$4

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
build=$scratch/build

failures=0
# case <library taken away or -> <QUORVEL_TESTS or -> <built|left-out|refused>
case_of() {
  local away=$1 option=$2 expected=$3 args=() status=0 said outcome
  for library in GTest rapidcheck; do
    if [ "$library" = "$away" ]; then
      args+=("-DCMAKE_DISABLE_FIND_PACKAGE_$library=TRUE")
    else
      args+=("-DCMAKE_DISABLE_FIND_PACKAGE_$library=FALSE")
    fi
  done
  if [ "$option" = - ]; then
    args+=(-UQUORVEL_TESTS)
  else
    args+=("-DQUORVEL_TESTS=$option")
  fi
  rm -rf "$build/tests"
  said=$("$cmake" -S "$source_dir" -B "$build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
    "${args[@]}" 2>&1) || status=$?
  if [ "$status" -ne 0 ]; then
    outcome=refused
  elif [ -f "$build/tests/CTestTestfile.cmake" ]; then
    outcome=built
  else
    outcome=left-out
    # The warning must say how to get the tests; cmake wraps its lines.
    local flat
    flat=$(tr -s ' \n' '  ' <<<"$said")
    if [[ $flat != *"bash tests/run"* ||
      $flat != *"libgtest-dev libgmock-dev librapidcheck-dev"* ]]; then
      outcome="left-out without the advice"
    fi
  fi
  if [ "$outcome" != "$expected" ]; then
    echo "library taken away: ${away/-/none}; QUORVEL_TESTS: ${option/-/not given}:" \
      "expected $expected, got $outcome"
    echo "$said"
    failures=$((failures + 1))
  fi
}

case_of - - built
case_of rapidcheck - left-out
case_of GTest - left-out
case_of rapidcheck ON refused
case_of GTest ON refused

[ "$failures" -eq 0 ]
