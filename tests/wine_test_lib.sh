# Shared by the Wine test scripts: `fail` ends the test with its reason, `wine` runs a Windows
# program in the build's private prefix, $scratch is a folder removed on exit together with
# the host folder's registry key, and `windows_path` gives a path below it as Windows sees it.
# Scripts that show windows call wine_on_display first: Wine programs join the display of a
# wineserver that already runs, so one without ours must end first, and ours ends on exit.
wine() { "$ML_WINE_RUN" "$ML_WINE_PREFIX" "$@"; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# wait_for_window TITLE: the id of the first visible window whose whole name is TITLE, waiting up
# to two minutes. A search that meets a window being destroyed (the last case's, say) fails
# with an X error; it is asked again rather than taken for an answer.
wait_for_window() {
  local found deadline=$((SECONDS + 120))
  while ((SECONDS < deadline)); do
    if found=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1) && [[ -n $found ]]; then
      echo "$found"
      return 0
    fi
    sleep 0.2
  done
  return 1
}

wine_display=0
wine_on_display() {
  export ML_WINE_DISPLAY=$DISPLAY
  wine wineserver -w
  wine_display=1
}

# On the prefix's scene drive D: (see cmake/wine-run), whose folder only the user may open:
# the launcher refuses a host folder below one every account may change, and Wine gives a
# folder such as /tmp, whose sticky bit it does not know, to Everyone. Through the drive,
# what lies above the checkout never counts.
scenes=$("$ML_WINE_RUN" "$ML_WINE_PREFIX" scene-drive)
scratch=$(mktemp -d -p "$scenes" scratch.XXXXXX)
# windows_path PATH: the Windows form of a path below $scratch.
windows_path() {
  local below=${1#"$scenes"}
  echo "D:${below//\//\\}"
}
wine_test_cleanup() {
  wine reg delete 'HKLM\SOFTWARE\Lantrel' /f /reg:32 >/dev/null 2>&1 || true
  if ((wine_display)); then wine wineserver -k || true; fi
  rm -rf "$scratch"
}
trap wine_test_cleanup EXIT
