#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs every test, runs the thread tests again under ThreadSanitizer, and runs
# the tests of the exported interface, the viewer and the image sources in the
# Release build that users make.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/install-deps.sh

# -Og with line tables only (-g1): sanitizer reports still give file:line per
# frame. -Og compiles the sanitizer trees in about 0.7 of the CPU time of -O1
# and the tests run as fast (-O0 ran the test scenes several times slower).
# Assertions stay on (no -DNDEBUG), so that Eigen's size and alignment checks
# fire. Own build folders, so that the developers' build/asan keeps its flags.
asan=build/test-asan
tsan=build/test-tsan
release=build/test-release
# Unity builds (8 sources per translation unit) parse the shared headers and
# instantiate the shared templates once per batch: about a third less compile
# time, which a 2-core machine needs.
# Executables link position dependent (-no-pie): a sanitizer test executable
# carried 1.7 million relative relocations (40 MB) that the loader applied at
# every one of the thousand test processes' starts, about 0.2 s of CPU each.
# gold (from binutils) links these trees' large test executables in about
# half the CPU time of the default linker; libZEBAPI.so stays with the default
# one, whose exports and link map the tests check.
flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-Og -g1"
  "-DCMAKE_EXE_LINKER_FLAGS=-no-pie -fuse-ld=gold")

phase() { echo "== $1 ($(date +%T), ${SECONDS}s)"; }

phase "build: AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B "$asan" "${flags[@]}" -DZEB_SANITIZE="address;undefined"
cmake --build "$asan" -j "$jobs"

phase "build: ThreadSanitizer (thread tests)"
cmake -S . -B "$tsan" "${flags[@]}" -DZEB_SANITIZE=thread -DZEB_BUILD_VIEWER=OFF
cmake --build "$tsan" -j "$jobs" --target thread_tests

# The build users make, as the README installs it (Release, no unity build):
# the library, the viewer, the tests of the exported interface and of the
# image sources, which run there too, and every benchmark, compiled but not
# run.
phase "build: Release (library, viewer, exported-interface and image-source tests, benchmarks)"
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEB_BUILD_BENCHMARKS=ON
cmake --build "$release" -j "$jobs" --target release_checks

# One X server for every test that needs OpenGL; Mesa renders in software.
# -noreset: by default the server resets whenever its last client leaves, and
# a test connecting during the reset is refused ("Failed to open display").
xvfb_log=$(mktemp)
exec 3> >(cat > "$xvfb_log.display")
Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp >"$xvfb_log" 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -f "$xvfb_log" "$xvfb_log.display"' EXIT
for _ in $(seq 100); do
  [ -s "$xvfb_log.display" ] && break
  sleep 0.1
done
export DISPLAY=":$(head -n1 "$xvfb_log.display")"
export MESA_SHADER_CACHE_DISABLE=true
# The leak checker's record of dynamic TLS (the blocks of libraries loaded at
# run time, such as Mesa's) sometimes held a nonsense range, and the checker
# crashed reading it after a GL test had passed ("Tracer caught signal 11").
# Without that record it scans fewer roots, so it can only report more, never
# fewer, leaks of our own memory.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Mesa copies whole frames with memcpy from its uninstrumented threads' memory:
# checked and suppressed race by race, one read-back took minutes.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$root/scripts/tsan.supp

status=0
phase "tests: AddressSanitizer + UndefinedBehaviorSanitizer"
ctest --test-dir "$asan" --output-on-failure -j "$jobs" --timeout 120 || status=1
phase "tests: ThreadSanitizer (thread tests)"
thread_list=$(ctest --test-dir "$tsan" -N -L threads)
if grep -q "Test *#" <<<"$thread_list"; then
  # libgomp is not instrumented: its own thread hand-offs read as races.
  OMP_THREAD_LIMIT=1 ctest --test-dir "$tsan" --output-on-failure -j "$jobs" -L threads --timeout 120 || status=1
else
  echo "no thread tests"
fi
phase "tests: Release (exported interface, viewer and image sources)"
# Tests labelled on_demand give figures for a report and are run by hand.
for dir in tests/public samples/viewer capture; do
  ctest --test-dir "$release/$dir" --output-on-failure -j "$jobs" --timeout 120 -LE on_demand || status=1
done
phase "done"
cd "$root"
exit "$status"
