#!/usr/bin/env bash
# Checks the Quick start script against stand-ins for dpkg-query, apt-get
# and cmake, which record how they were called instead of doing anything:
# the usage message, the packages found missing and installed as root or
# named in the command printed to anyone else, the generator's build tool,
# the workflow run from the repository root, and the way round the package
# step where there is no dpkg-query. Run by CTest as
#   bash run.sh <quickstart script> <scratch dir>
set -euo pipefail

script=$1
# A directory of this run's own under the scratch directory, so that two runs
# at once (two test trees, or ctest started twice) do not meet.
mkdir -p -- "$2"
work=$(mktemp -d "$2/run.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
mkdir -p -- "$work/repo" "$work/fake" "$work/bare" "$work/elsewhere"
cp -- "$script" "$work/repo/quickstart"
log=$work/calls.log

# Stand-ins. dpkg-query knows every package but those in QS_MISSING.
cat >"$work/fake/dpkg-query" <<'FAKE'
#!/bin/bash
package=${!#}
for m in $QS_MISSING; do
  if [[ $m == "$package" ]]; then
    echo "dpkg-query: no packages found matching $package" >&2
    exit 1
  fi
done
printf 'install ok installed'
FAKE
cat >"$work/fake/apt-get" <<'FAKE'
#!/bin/bash
echo "apt-get $* [${DEBIAN_FRONTEND:-}]" >>"$QS_LOG"
FAKE
cat >"$work/fake/cmake" <<'FAKE'
#!/bin/bash
echo "cmake $* in $PWD" >>"$QS_LOG"
FAKE
chmod +x "$work/fake/"*
# A system without dpkg-query and apt-get: only what the script itself uses.
ln -s "$work/fake/cmake" "$work/bare/cmake"
for tool in dirname sed; do ln -s "$(command -v "$tool")" "$work/bare/$tool"; done
chmod -R a+rwX -- "$work"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run NAME EXPECTED_STATUS MISSING [AS] [ARGS...]: runs the copied script
# from another directory with the stand-ins first on PATH, as root or as
# nobody (AS = root | user), and leaves its stderr in $err and the calls
# the stand-ins saw in $calls.
run() {
  local name=$1 expected=$2 missing=$3 as=$4
  shift 4
  : >"$log"
  chmod a+rw -- "$log"
  local prefix=()
  if [[ $as == user && $EUID == 0 ]]; then
    prefix=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  local status=0
  (cd -- "$work/elsewhere" &&
    env -u DEBIAN_FRONTEND PATH="${QS_PATH:-$work/fake:$PATH}" QS_MISSING="$missing" \
      QS_LOG="$log" CMAKE_GENERATOR="${QS_GENERATOR:-}" \
      "${prefix[@]}" /bin/bash "$work/repo/quickstart" "$@") \
    >"$work/out" 2>"$work/err" || status=$?
  err=$(<"$work/err")
  calls=$(<"$log")
  if [[ $status != "$expected" ]]; then
    fail "$name: exit status $status, expected $expected; stderr: $err"
  fi
}

expect_calls() {
  local name=$1 expected=$2
  if [[ $calls != "$expected" ]]; then
    fail "$name: the stand-ins saw"$'\n'"$calls"$'\n'"expected"$'\n'"$expected"
  fi
}

expect_err() {
  local name=$1 text=$2
  if [[ $err != *"$text"* ]]; then
    fail "$name: stderr lacks \"$text\": $err"
  fi
}

# Anything but one of the two workflows: the usage, status 2, nothing run.
# Each argument is given as one word.
usage_case() {
  run "arguments [$*]" 2 "" root "$@"
  expect_err "arguments [$*]" "usage: ./quickstart demo|test"
  expect_calls "arguments [$*]" ""
}
usage_case
usage_case bogus
usage_case testing
usage_case Demo
usage_case --help
usage_case demo test
# shellcheck disable=SC2016 # the text itself is the argument
usage_case '$(touch pwned)'
usage_case 'test; touch pwned'
usage_case 'demo && touch pwned'
if [[ -e $work/elsewhere/pwned || -e $work/repo/pwned ]]; then
  fail "an argument was run as a command"
fi

# Nothing missing: straight to the workflow, from the repository root.
run "demo, nothing missing" 0 "" root demo
expect_calls "demo, nothing missing" \
  "cmake --workflow --preset demo in $work/repo"

# Missing packages, as root: installed, then the workflow.
run "test as root" 0 "libtbb-dev pkg-config tzdata" root test
expect_calls "test as root" "apt-get update []
apt-get install -y libtbb-dev pkg-config tzdata [noninteractive]
cmake --workflow --preset test in $work/repo"

# The demo needs none of the test packages, only cmake, g++ and make.
run "demo as root" 0 "libgtest-dev libtbb-dev make" root demo
expect_calls "demo as root" "apt-get update []
apt-get install -y make [noninteractive]
cmake --workflow --preset demo in $work/repo"

# Another generator's build tool: asked for by CMAKE_GENERATOR, or by the
# cache of the workflow's build directory, which wins.
QS_GENERATOR=Ninja run "Ninja" 0 "ninja-build make" root demo
expect_calls "Ninja" "apt-get update []
apt-get install -y ninja-build [noninteractive]
cmake --workflow --preset demo in $work/repo"
mkdir -p "$work/repo/out/default"
echo "CMAKE_GENERATOR:INTERNAL=Ninja" >"$work/repo/out/default/CMakeCache.txt"
run "cached generator" 0 "ninja-build make" root test
expect_calls "cached generator" "apt-get update []
apt-get install -y ninja-build [noninteractive]
cmake --workflow --preset test in $work/repo"
rm -r -- "$work/repo/out"

# Missing packages, not root: the one command to run, status 1, nothing run.
if [[ $EUID != 0 ]] ||
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    test -r "$work/repo/quickstart" 2>/dev/null; then
  run "test as a user" 1 "libgtest-dev graphviz" user test
  expect_err "test as a user" "  sudo apt-get install libgtest-dev graphviz"
  expect_calls "test as a user" ""
  run "demo as a user, nothing missing" 0 "libgtest-dev" user demo
  expect_calls "demo as a user, nothing missing" \
    "cmake --workflow --preset demo in $work/repo"
else
  echo "note: nobody cannot read $work; the non-root case is not checked"
fi

# No dpkg-query or apt-get: a note, then the workflow.
QS_PATH=$work/bare run "no dpkg" 0 "" root test
expect_err "no dpkg" "no dpkg-query and apt-get here"
expect_calls "no dpkg" "cmake --workflow --preset test in $work/repo"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "quickstart: every check passed"
