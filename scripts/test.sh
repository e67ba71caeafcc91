#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite: C++ unit tests (CTest), the
# fuzz targets on their corpora, the C++ tests and the service's security suite built with
# sanitizers, the threaded cores' tests with ThreadSanitizer, the page's unit tests (Vitest), the browser tests in Chromium, the end-to-end
# tests of the real host under Xvfb, and the Debian packages (built, installed, started and
# removed). Any suite that fails, cannot run or runs no test fails the whole command.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash "$root/scripts/setup.sh" test || { echo "error: set-up failed" >&2; exit 1; }
echo "==> building"
{ cmake --preset dev -S "$root" > /dev/null && cmake --build --preset dev; } || { echo "error: the build failed" >&2; exit 1; }

logs="$root/build/test-logs"
mkdir -p "$logs"
passed=0
failed=0
failed_suites=()

# Removes colour codes from a log in place, so its summary lines can be read.
strip_colours() { sed -i 's/\x1b\[[0-9;]*m//g' "$1"; }
# Prints "passed failed" from a CTest log's summary line (colour codes stripped); "0 0" without one.
ctest_counts() {
  strip_colours "$1"
  sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2 \1/p' "$1" | tail -1 |
    awk '{ print $1 - $2, $2; seen = 1 } END { if (!seen) print 0, 0 }'
}

# record SUITE PASSED FAILED STATUS: adds a suite's counts; a suite that ran nothing fails.
record() {
  local suite=$1 pass=${2:-0} fail=${3:-0} status=$4
  if [[ $status -ne 0 || $pass -eq 0 || $fail -ne 0 ]]; then
    failed_suites+=("$suite")
    [[ $fail -eq 0 ]] && fail=1
  fi
  passed=$((passed + pass))
  failed=$((failed + fail))
  echo "==> $suite: $pass passed, $fail failed (exit $status)"
}

echo "==> C++ unit tests"
ctest --preset dev --no-tests=error 2>&1 | tee "$logs/ctest.log"
status=${PIPESTATUS[0]}
read -r good bad < <(ctest_counts "$logs/ctest.log")
record "C++ unit tests" "$good" "$bad" "$status"

echo "==> fuzz targets (20 s each on its saved corpus)"
status=0
fuzz_passed=0
fuzz_failed=0
{ cmake --preset fuzz -S "$root" > /dev/null && cmake --build --preset fuzz; } > "$logs/fuzz-build.log" 2>&1 || status=$?
if [[ $status -eq 0 ]]; then
  : > "$logs/fuzz.log"
  for target in bridge_input_fuzzer:corpus service_input_fuzzer:service-corpus; do
    work=$(mktemp -d)
    cp "$root/tests/fuzz/${target#*:}"/* "$work"/
    echo "--- ${target%%:*}" >> "$logs/fuzz.log"
    if "$root/build/fuzz/tests/fuzz/${target%%:*}" -max_total_time=20 -print_final_stats=1 -artifact_prefix="$logs/${target%%:*}-" \
      "$work" >> "$logs/fuzz.log" 2>&1; then
      fuzz_passed=$((fuzz_passed + 1))
    else
      fuzz_failed=$((fuzz_failed + 1))
      status=1
      echo "${target%%:*} failed: its report is in $logs/fuzz.log"
    fi
    rm -rf "$work"
  done
else
  fuzz_failed=1
  cat "$logs/fuzz-build.log"
fi
record "fuzz targets" "$fuzz_passed" "$fuzz_failed" "$status"

# Sums the "# pass N" or "# fail N" lines of node's test runner output (colour codes stripped);
# tests cancelled because a hook before them failed count as failed.
node_counts() {
  strip_colours "$1"
  local kinds="\\($2\\)"
  [[ $2 == fail ]] && kinds='\(fail\|cancelled\)'
  sed -n "s/^# $kinds \([0-9]*\)$/\2/p" "$1" | awk '{ s += $1 } END { print s + 0 }'
}

# Runs node's test runner on each file in turn (one real host at a time) and sets $status.
node_tests() {
  local log=$1 file
  shift
  : > "$log"
  status=0
  for file in "$@"; do
    node --test --test-reporter=tap "$file" 2>&1 | tee -a "$log"
    [[ ${PIPESTATUS[0]} -eq 0 ]] || status=1
  done
}

# The C++ unit tests, the local service's security suite and the real host's Quit and one
# dictation again, built with AddressSanitizer and UndefinedBehaviorSanitizer: any report ends
# the process, and a leak fails a unit test.
# ASan's quarantine of freed memory is kept small, so the suite's memory bounds still mean what
# they say.
echo "==> sanitizers (AddressSanitizer and UndefinedBehaviorSanitizer)"
status=0
san_passed=0
san_failed=0
{ cmake --preset asan -S "$root" > /dev/null && cmake --build --preset asan; } > "$logs/asan-build.log" 2>&1 || status=$?
if [[ $status -eq 0 ]]; then
  (cd "$root/build/asan" && ctest --no-tests=error -j2) > "$logs/asan-ctest.log" 2>&1 || status=$?
  read -r good bad < <(ctest_counts "$logs/asan-ctest.log")
  tail -1 "$logs/asan-ctest.log"
  # End-to-end tests against the service built with the sanitizers; the first argument names the log.
  asan_service_tests() {
    local log=$1
    shift
    PELMAR_SERVICE_BINARY="$root/build/asan/service/pelmar-service" ASAN_OPTIONS=quarantine_size_mb=8 \
      node --test --test-reporter=tap "$@" > "$logs/$log" 2>&1
  }
  asan_service_tests asan-e2e.log "$root/tests/e2e/service-security.test.mjs" || status=1
  # The service's recognition threads, and replies to clients that left meanwhile.
  asan_service_tests asan-e2e-recognition.log --test-name-pattern 'recognition beside' "$root/tests/e2e/service.test.mjs" || status=1
  # The real host built with the sanitizers, under a window manager: its Quit from the menu
  # and during a paste, and one whole dictation. A report ends the host, and the harness fails
  # the test. The browser engine's own sized deletes do not match its allocations, and it and
  # the system libraries it loads keep memory until the end (tests/e2e/host-lsan.supp): those
  # are left out, a leak with a frame of the program's is not.
  asan_host_tests() {
    local log=$1
    shift
    PELMAR_HOST_BINARY="$root/build/asan/src/pelmar-companion" ASAN_OPTIONS=new_delete_type_mismatch=0 \
      LSAN_OPTIONS="suppressions=$root/tests/e2e/host-lsan.supp" node --test --test-reporter=tap "$@" > "$logs/$log" 2>&1
  }
  asan_host_tests asan-host-quit.log --test-name-pattern 'Quit from the menu|paste waits' "$root/tests/e2e/quit.test.mjs" || status=1
  asan_host_tests asan-host-dictation.log --test-name-pattern 'hold Ctrl' "$root/tests/e2e/dictation.test.mjs" || status=1
  node_logs=(asan-e2e.log asan-e2e-recognition.log asan-host-quit.log asan-host-dictation.log)
  san_passed=$good
  san_failed=$bad
  for log in "${node_logs[@]}"; do
    san_passed=$((san_passed + $(node_counts "$logs/$log" pass)))
    san_failed=$((san_failed + $(node_counts "$logs/$log" fail)))
  done
  [[ $status -eq 0 ]] || echo "see $logs/asan-ctest.log and ${node_logs[*]/#/$logs/}"
else
  tail -30 "$logs/asan-build.log"
fi
record "sanitizers" "$san_passed" "$san_failed" "$status"

# The threaded cores' tests built with ThreadSanitizer: the hotkey thread and its machine, the
# X11 keyboard hook and clipboard helper threads, audio capture, the event hub. Any report ends
# the process. Left out: tests whose threads hand results over through Qt's event queue (the
# bridge's task pool, the HTTP proxy), as Qt's own locks are invisible to ThreadSanitizer unless
# Qt itself is built with it.
echo "==> thread sanitizer (the threaded cores)"
status=0
tsan_passed=0
tsan_failed=0
: > "$logs/tsan.log"
{ cmake --preset tsan -S "$root" > /dev/null && cmake --build --preset tsan; } > "$logs/tsan-build.log" 2>&1 || status=$?
if [[ $status -eq 0 ]]; then
  export TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tests/unit/tsan.supp"
  for run in "dictation_tests" "x11_tests" \
    "host_tests --gtest_filter=HotkeyServiceTest.*:HotkeyPayload.*:AudioCaptureTest.*:CaptureContext.*:Frames.*:EventHub.*:StorageScrub*"; do
    read -r binary filter <<< "$run"
    QT_QPA_PLATFORM=offscreen "$root/build/tsan/tests/unit/$binary" $filter > "$logs/tsan-$binary.log" 2>&1 || status=$?
    cat "$logs/tsan-$binary.log" >> "$logs/tsan.log"
    good=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\.$/\1/p' "$logs/tsan-$binary.log" | tail -1)
    bad=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below:$/\1/p' "$logs/tsan-$binary.log" | tail -1)
    tsan_passed=$((tsan_passed + ${good:-0}))
    tsan_failed=$((tsan_failed + ${bad:-0}))
  done
  unset TSAN_OPTIONS
  [[ $status -eq 0 ]] || echo "see $logs/tsan-*.log"
else
  tail -30 "$logs/tsan-build.log"
fi
record "thread sanitizer" "$tsan_passed" "$tsan_failed" "$status"

echo "==> Windows backends (MinGW-w64 build, run under Wine)"
status=0
: > "$logs/wine.log"
{ cmake --preset mingw -S "$root" > /dev/null && cmake --build --preset mingw; } > "$logs/mingw-build.log" 2>&1 || status=$?
if [[ $status -eq 0 ]]; then
  # Wine writes CRLF line ends.
  bash "$root/tests/win32/run.sh" 2>&1 | tr -d '\r' | tee "$logs/wine.log"
  status=${PIPESTATUS[0]}
  # The build is warning-free, or the suite fails.
  if grep -E "warning:" "$logs/mingw-build.log"; then status=1; fi
else
  cat "$logs/mingw-build.log"
fi
strip_colours "$logs/wine.log" 2> /dev/null
wpass=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\.$/\1/p' "$logs/wine.log" 2> /dev/null | tail -1)
wfail=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below:$/\1/p' "$logs/wine.log" 2> /dev/null | tail -1)
record "Windows backends under Wine" "${wpass:-0}" "${wfail:-0}" "$status"

# A Windows build of the program must name its service (the local one is not part of it):
# configured without one, it stops with the error that says so.
echo "==> Windows configuration"
work=$(mktemp -d)
cmake -S "$root" -B "$work" --toolchain "$root/cmake/mingw-w64.cmake" -DPELMAR_WITH_QT=ON -DPELMAR_BUILD_HOST=ON \
  > "$logs/windows-configure.log" 2>&1
status=$?
rm -rf "$work"
if [[ $status -ne 0 ]] && grep -q "Set PELMAR_SERVICE_BASE_URL to the service the Windows program talks to" "$logs/windows-configure.log"; then
  record "Windows configuration" 1 0 0
else
  cat "$logs/windows-configure.log"
  record "Windows configuration" 0 1 1
fi

# The Qt host's Windows branches, checked by the compiler (it cannot be built for Windows here).
echo "==> Windows host sources (MinGW-w64, syntax and types against Qt's headers)"
if bash "$root/tests/win32/host-syntax.sh" > "$logs/windows-host-syntax.log" 2>&1; then
  record "Windows host sources" 1 0 0
else
  cat "$logs/windows-host-syntax.log"
  record "Windows host sources" 0 1 1
fi

echo "==> page type check and unit tests"
# Plain output (CI=true would make Vitest colour it), and colour codes stripped before counting.
(cd "$root/page" && npx tsc --noEmit -p . && NO_COLOR=1 FORCE_COLOR=0 PELMAR_REQUIRE_SERVICE=1 npx vitest run) 2>&1 | tee "$logs/vitest.log"
status=${PIPESTATUS[0]}
strip_colours "$logs/vitest.log"
vpass=$(sed -n 's/^ *Tests  *\([0-9]*\) passed.*/\1/p' "$logs/vitest.log" | tail -1)
vfail=$(sed -n 's/^ *Tests  *\([0-9]*\) failed.*/\1/p' "$logs/vitest.log" | tail -1)
record "page unit tests" "${vpass:-0}" "${vfail:-0}" "$status"

echo "==> browser tests (Chromium)"
node_tests "$logs/browser.log" "$root"/page/browser-tests/*.test.mjs
record "browser tests" "$(node_counts "$logs/browser.log" pass)" "$(node_counts "$logs/browser.log" fail)" "$status"

echo "==> end-to-end tests (the real host under Xvfb with a window manager)"
node_tests "$logs/e2e.log" "$root"/tests/e2e/*.test.mjs
record "end-to-end tests" "$(node_counts "$logs/e2e.log" pass)" "$(node_counts "$logs/e2e.log" fail)" "$status"

echo "==> Debian packages (built, checked by lintian, installed, started, removed)"
node_tests "$logs/packages.log" "$root"/tests/package/*.test.mjs
record "Debian packages" "$(node_counts "$logs/packages.log" pass)" "$(node_counts "$logs/packages.log" fail)" "$status"

echo
if ((${#failed_suites[@]})); then
  echo "FAILED suites: ${failed_suites[*]}"
fi
echo "tests: $passed passed, $failed failed"
[[ ${#failed_suites[@]} -eq 0 ]]
