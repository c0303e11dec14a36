#!/usr/bin/env bash
# Builds kwAmp and runs its whole test suite; exits with the suite's status.
#
#   KWAMP_BUILD_DIR   build folder (default build/; relative to the repository)
#   KWAMP_CMAKE_ARGS  extra configure arguments, e.g. "-DKWAMP_SANITIZE=thread"
#   KWAMP_JOBS        parallel compile jobs and tests (default: every core)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${KWAMP_BUILD_DIR:-build}"
jobs="${KWAMP_JOBS:-$(nproc)}"
read -r -a extra_args <<<"${KWAMP_CMAKE_ARGS:-}"

scripts/deps.sh test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra_args[@]}"
cmake --build "$build" -j "$jobs"
cd "$build"
exec ctest --output-on-failure -j "$jobs"
