#!/usr/bin/env bash
# no_modules_window.sh LAUNCHER SCREENSHOT: the no-modules message as a real window under
# Xvfb. Finds the window by its title, saves a screenshot, closes it with the Return key and
# expects exit status 2. Windows programs start through "$ML_WINE_RUN" "$ML_WINE_PREFIX".
set -euo pipefail

if [[ ${1:-} != --inside-display ]]; then
  exec xvfb-run --auto-servernum --server-args="-screen 0 1024x768x24" "$0" --inside-display "$@"
fi
launcher=$2
screenshot=$3
source "$(dirname "${BASH_SOURCE[0]}")/wine_test_lib.sh"
wine_on_display
mkdir "$scratch/program folder" "$scratch/host"
cp "$launcher" "$scratch/program folder/ModuleLauncher.exe"
wine reg add "HKLM\SOFTWARE\Lantrel" /v INSTALLDIR /t REG_SZ /d "$(windows_path "$scratch/host")\\" /f /reg:32 >/dev/null

wine "$scratch/program folder/ModuleLauncher.exe" &
launcher_pid=$!

window=$(wait_for_window 'Module Launcher') ||
  { echo "no window titled 'Module Launcher' appeared" >&2; exit 1; }
sleep 1  # let the text be drawn
import -window "$window" "$screenshot"
echo "screenshot: $screenshot ($(identify -format '%wx%h, %k colours' "$screenshot"))"

xdotool windowfocus --sync "$window"
xdotool key --clearmodifiers Return

status=0
wait "$launcher_pid" || status=$?
[[ -s $scratch/host/ModuleInstall.exe ]] || { echo "the installer was not provisioned" >&2; exit 1; }
if [[ $status != 2 ]]; then
  echo "exit status $status, expected 2" >&2
  exit 1
fi
