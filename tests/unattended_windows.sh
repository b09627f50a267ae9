#!/usr/bin/env bash
# unattended_windows.sh LAUNCHER RECORDING-INSTALLER SCREENSHOT-FOLDER: the launcher's windows
# under Xvfb. A silent run shows none, so it ends by itself where a window would wait for a
# click; an interactive run over many modules shows the progress window, whose Cancel stops
# the run before the next module, by a click or by the keyboard, at 100 % and 200 % scale; a
# run with a failing module ends with the summary naming it. Screenshots are kept in
# SCREENSHOT-FOLDER. Windows programs start through
# "$ML_WINE_RUN" "$ML_WINE_PREFIX".
set -euo pipefail

if [[ ${1:-} != --inside-display ]]; then
  exec xvfb-run --auto-servernum --server-args="-screen 0 1024x768x24" "$0" --inside-display "$@"
fi
launcher=$2
recorder=$3
shots=$4
source "$(dirname "${BASH_SOURCE[0]}")/wine_test_lib.sh"
wine_on_display
mkdir -p "$shots"

# A fresh program folder and host folder for each case; the host folder from the registry.
prepare() {
  rm -rf "$scratch/program" "$scratch/host"
  mkdir "$scratch/program" "$scratch/host"
  cp "$launcher" "$scratch/program/ModuleLauncher.exe"
  wine reg add "HKLM\SOFTWARE\Lantrel" /v INSTALLDIR /t REG_SZ \
    /d "$(windows_path "$scratch/host")\\" /f /reg:32 >/dev/null
}

# The exit status of the launcher started with ARGS, which must end by itself.
run_alone() {
  local status=0
  timeout 120 "$ML_WINE_RUN" "$ML_WINE_PREFIX" "$scratch/program/ModuleLauncher.exe" "$@" || status=$?
  [[ $status != 124 ]] || fail "the launcher $* did not end by itself: a window waits for a click"
  echo "$status"
}

expect_in_log() {
  grep -qF -- "$1" "$scratch/run.log" || { cat "$scratch/run.log" >&2; fail "the log lacks: $1"; }
}

echo "case: silent, no modules"
prepare
rm -f "$scratch/run.log"
status=$(run_alone /S "/LOG=$(windows_path "$scratch/run.log")")
[[ $status == 2 ]] || fail "silent run without modules: exit status $status, expected 2"
expect_in_log "silent, no window of any kind: asked for on the command line"
expect_in_log "finished: no module file was found: exit status 2"

echo "case: silent, damaged archive"
prepare
python3 - "$scratch/program/ModuleLauncher.exe" <<'PY'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
data[-1] = 0x7f  # the header position now lies past the end
open(path, "wb").write(data)
PY
echo m > "$scratch/program/a.bbl"
rm -f "$scratch/run.log"
status=$(run_alone --silent "--log=$(windows_path "$scratch/run.log")")
[[ $status == 3 ]] || fail "silent run with a damaged archive: exit status $status, expected 3"
expect_in_log "failed: ModuleLauncher.exe is damaged: its built-in installer cannot be read. Download it again."
[[ ! -e $scratch/host/ModuleInstall.exe ]] || fail "a damaged archive wrote the installer"

echo "case: progress window and Cancel"
prepare
cp "$recorder" "$scratch/host/ModuleInstall.exe"
for i in 1 2 3 4 5 6; do echo m > "$scratch/program/wait-$i.bbl"; done
rm -f "$scratch/run.log"
wine "$scratch/program/ModuleLauncher.exe" "/LOG=$(windows_path "$scratch/run.log")" &
launcher_pid=$!
window=$(wait_for_window 'Module Launcher') ||
  fail "no progress window titled 'Module Launcher' appeared"
# The first installer waits for the file "release": the window shows module 1 meanwhile.
sleep 1  # let the text be drawn
import -window "$window" "$shots/progress-window.png"
echo "screenshot: $shots/progress-window.png ($(identify -format '%wx%h' "$shots/progress-window.png"))"
# Cancel sits at the bottom, in the middle, 7 dialog units above the edge and 16 high.
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove --window "$window" $((WIDTH / 2)) $((HEIGHT - 22)) click 1
sleep 1
import -window "$window" "$shots/progress-window-cancelled.png"
touch "$scratch/host/release"
status=0
wait "$launcher_pid" || status=$?
[[ $status == 4 ]] || { cat "$scratch/run.log" >&2; fail "cancelled run: exit status $status, expected 4"; }
runs=$(grep -c '^1$' "$scratch/host/log" || true)
[[ $runs == 1 ]] || fail "the cancelled run started the installer $runs times, expected once"
[[ ! -e $scratch/host/running ]] || fail "the running installer did not end by itself"
expect_in_log "cancelled by the user before "
expect_in_log "(2 of 6)"
expect_in_log "finished: cancelled by the user before every module was handed over: exit status 4"

echo "case: the summary of failed modules"
prepare
cp "$recorder" "$scratch/host/ModuleInstall.exe"
echo m > "$scratch/program/ok.bbl"
echo m > "$scratch/program/fail.bbl"
rm -f "$scratch/run.log"
wine "$scratch/program/ModuleLauncher.exe" "/LOG=$(windows_path "$scratch/run.log")" &
launcher_pid=$!
window=$(wait_for_window 'Module Launcher') ||
  fail "no summary titled 'Module Launcher' appeared"
sleep 1
import -window "$window" "$shots/failed-modules-summary.png"
echo "screenshot: $shots/failed-modules-summary.png"
xdotool windowfocus --sync "$window"
xdotool key --clearmodifiers Return
status=0
wait "$launcher_pid" || status=$?
[[ $status == 1 ]] || fail "run with a failing module: exit status $status, expected 1"
expect_in_log "message: 1 of 2 modules was not installed: fail.bbl (exit code 9)."

# The progress window of a run over six modules, the first one's installer waiting for the
# file "release"; sets launcher_pid and window.
start_progress_run() {
  prepare
  cp "$recorder" "$scratch/host/ModuleInstall.exe"
  for i in 1 2 3 4 5 6; do echo m > "$scratch/program/wait-$i.bbl"; done
  rm -f "$scratch/run.log" "$scratch/host/release" "$scratch/host/log"
  wine "$scratch/program/ModuleLauncher.exe" "/LOG=$(windows_path "$scratch/run.log")" &
  launcher_pid=$!
  window=$(wait_for_window 'Module Launcher') ||
    fail "no progress window titled 'Module Launcher' appeared"
  sleep 1  # let the text be drawn
}

# A click on the progress window's text, away from Cancel, gives it the focus.
focus_progress() {
  eval "$(xdotool getwindowgeometry --shell "$window")"
  xdotool mousemove --window "$window" 20 $((HEIGHT / 2 - 10)) click 1
  sleep 0.5
}

# Lets the waiting installer end; the run must then stop with 4, cancelled.
expect_cancelled() {
  touch "$scratch/host/release"
  local status=0
  wait "$launcher_pid" || status=$?
  [[ $status == 4 ]] || { cat "$scratch/run.log" >&2; fail "$1: exit status $status, expected 4"; }
  expect_in_log "finished: cancelled by the user before every module was handed over: exit status 4"
}

# The keyboard reaches Cancel once the window has the focus (here a click on its text; Alt+Tab
# would do): Tab moves to it, Enter presses it; Escape alone cancels too.
echo "case: progress window by keyboard, Tab and Enter"
start_progress_run
eval "$(xdotool getwindowgeometry --shell "$window")"
width_at_100=$WIDTH
focus_progress
xdotool key --clearmodifiers Tab
sleep 0.5
import -window "$window" "$shots/progress-window-keyboard.png"
xdotool key --clearmodifiers Return
sleep 1
expect_cancelled "Tab and Enter"

echo "case: progress window by keyboard, Escape"
start_progress_run
focus_progress
xdotool key --clearmodifiers Escape
sleep 1
expect_cancelled "Escape"

# The same window at 200 % scale (192 dots per inch), for the eye: its size doubles.
echo "case: progress window at 200 %"
set_scale() {
  wine wineserver -w
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null
  wine wineserver -w
}
trap 'set_scale 96 || true; wine_test_cleanup' EXIT
set_scale 192
start_progress_run
import -window "$window" "$shots/progress-window-200.png"
eval "$(xdotool getwindowgeometry --shell "$window")"
echo "progress window: $width_at_100 pixels wide at 100 %, $WIDTH at 200 %"
((WIDTH > width_at_100 * 3 / 2)) || fail "the window at 200 % is $WIDTH pixels wide, at 100 % $width_at_100"
focus_progress
xdotool key --clearmodifiers Escape
sleep 1
expect_cancelled "200 %"
set_scale 96
