#!/usr/bin/env bash
# progress_dialog_wine_test.sh TEST-PROGRAM LAUNCHER-TEST-PROGRAM: the checks that need a
# display to make a window, under Xvfb: the progress window's own (Win32Desktop.DISABLED_*: the
# standard progress bar, Cancel the default button and where the focus goes once it is
# pressed, the answer to WM_DPICHANGED; the listening window's answers to the end of the
# session), and the launcher sent the end of the session while it writes
# (Win32Launcher.DISABLED_*). Windows programs start through "$ML_WINE_RUN" "$ML_WINE_PREFIX".
set -euo pipefail

if [[ ${1:-} != --inside-display ]]; then
  exec xvfb-run --auto-servernum --server-args="-screen 0 1024x768x24" "$0" --inside-display "$@"
fi
program=$2
launcher_tests=$3
source "$(dirname "${BASH_SOURCE[0]}")/wine_test_lib.sh"
wine_on_display
wine "$program" --gtest_filter='Win32Desktop.DISABLED_*' --gtest_also_run_disabled_tests \
  >"$scratch/out.txt" 2>&1 || { cat "$scratch/out.txt"; fail "the progress window's checks failed"; }
cat "$scratch/out.txt"
grep -qF "[  PASSED  ] 2 tests" "$scratch/out.txt" ||
  fail "the progress window's checks did not run"
wine "$launcher_tests" --gtest_filter='Win32Launcher.DISABLED_*' --gtest_also_run_disabled_tests \
  >"$scratch/out.txt" 2>&1 ||
  { cat "$scratch/out.txt"; fail "the end of the session's checks failed"; }
cat "$scratch/out.txt"
grep -qF "[  PASSED  ] 1 test" "$scratch/out.txt" ||
  fail "the end of the session's checks did not run"
