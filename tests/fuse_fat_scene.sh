#!/usr/bin/env bash
# The launcher on a FAT file system driven through FUSE (fusefat), as some users' USB sticks
# are mounted: no permissions to set, no hard links, no rename that refuses a taken name. In a
# host folder no other account may add names to, the extraction still writes the installer
# and keeps a backup; the folder holds nothing else afterwards. Skipped (status 77, with the
# reason) where the tools or FUSE are not there.
# Usage: fuse_fat_scene.sh LAUNCHER PAYLOAD-TOOL
set -euo pipefail
launcher=$1
tool=$2

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
for program in fusefat mkfs.vfat fusermount; do
  command -v "$program" >/dev/null || skip "$program is not installed (packages fusefat, dosfstools)"
done
[[ -c /dev/fuse && -w /dev/fuse ]] || skip "no FUSE device to use"

scratch=$(mktemp -d)
host=$scratch/host
cleanup() {
  mountpoint -q "$host" && fusermount -u "$host"
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir "$host" "$scratch/program"
truncate -s 16M "$scratch/fat.img"
mkfs.vfat "$scratch/fat.img" >/dev/null
fusefat -o rw+ "$scratch/fat.img" "$host" >/dev/null 2>&1 || skip "fusefat cannot mount here"
grep -q " fuse.fusefat " /proc/self/mountinfo || skip "the mount is not fusefat's"

cp "$launcher" "$scratch/program/ModuleLauncher"
echo "new notes" >"$scratch/notes.txt"
"$tool" add "$scratch/program/ModuleLauncher" "$scratch/notes.txt" --name notes.txt --backup >/dev/null
echo "module" >"$scratch/program/a.bbl"
echo "old notes" >"$host/notes.txt"
launch() { (cd "$scratch/program" && env -u DISPLAY -u MODULE_LAUNCHER_REGISTRY TEMP="$host" ./ModuleLauncher); }

for start in first second; do
  status=0
  errors=$(launch 2>&1) || status=$?
  [[ $status == 0 ]] || fail "$start start: status $status: $errors"
done
cmp -s "$host/ModuleInstall.exe" "$(dirname "$launcher")/ModuleInstall" || fail "the installer differs"
[[ $(cat "$host/notes.txt") == "new notes" ]] || fail "notes.txt was not replaced"
[[ $(cat "$host/notes.txt.Form1.backup") == "old notes" ]] || fail "the backup does not hold the old notes"
[[ -f $host/Modules/a.bbl ]] || fail "the module was not installed"
left=$(cd "$host" && ls -A | sort | tr '\n' ' ')
[[ $left == "ModuleInstall.exe Modules notes.txt notes.txt.Form1.backup " ]] || fail "the folder holds: $left"
echo "PASSED"
