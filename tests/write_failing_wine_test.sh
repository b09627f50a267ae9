#!/usr/bin/env bash
# A write failing part-way under Wine: the launcher runs with a file-size limit below the
# installer's size (SIGXFSZ ignored, so the write itself fails, as on a full disk). It must
# end with the error report (status 3), start nothing and leave the host folder as it was:
# no temporary file, and an older installer whole. Windows programs start through
# "$ML_WINE_RUN" "$ML_WINE_PREFIX".
# Usage: write_failing_wine_test.sh LAUNCHER-EXE
set -euo pipefail
launcher=$1
source "$(dirname "${BASH_SOURCE[0]}")/wine_test_lib.sh"


mkdir "$scratch/program" "$scratch/host"
cp "$launcher" "$scratch/program/ModuleLauncher.exe"
echo module >"$scratch/program/a.bbl"
wine reg add 'HKLM\SOFTWARE\Lantrel' /v INSTALLDIR /t REG_SZ /d "$(windows_path "$scratch/host")\\" \
  /f /reg:32 >/dev/null
# The wineserver writes the registry: it must not run under the limit, so it is started
# first and kept a while.
wine wineserver -p30 >/dev/null 2>&1 || true

for before in nothing empty; do
  rm -rf "$scratch/host" && mkdir "$scratch/host"
  # An empty installer is written again (one with content would be used as it is).
  if [[ $before == empty ]]; then : >"$scratch/host/ModuleInstall.exe"; fi
  listing_before=$(cd "$scratch/host" && find . | sort)
  status=0
  (
    trap '' XFSZ
    ulimit -f 48  # KiB, below the installer's size
    # Silent: the error report goes to standard error.
    exec "$ML_WINE_RUN" "$ML_WINE_PREFIX" "$(windows_path "$scratch/program/ModuleLauncher.exe")" /S
  ) >"$scratch/out.txt" 2>&1 || status=$?
  [[ $status == 3 ]] || fail "$before: status $status, expected 3: $(cat "$scratch/out.txt")"
  grep -q 'ModuleInstall.exe' "$scratch/out.txt" ||
    fail "$before: the report does not name the installer: $(cat "$scratch/out.txt")"
  listing_after=$(cd "$scratch/host" && find . | sort)
  [[ $listing_after == "$listing_before" ]] ||
    fail "$before: the host folder changed: $listing_after (was $listing_before)"
  [[ ! -s $scratch/host/ModuleInstall.exe ]] || fail "$before: a partial installer was left"
done
echo "a write failing part-way leaves the host folder as it was"
