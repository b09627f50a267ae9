#!/usr/bin/env bash
# The launcher and payload-tool against damaged downloads and against chains the integrity
# record does not describe: for each case, the launcher's exit status, what it leaves in the
# host folder, what its log says and what `payload-tool check` says. The same table runs the
# native programs, and with --wine the Windows ones under Wine (then also signed launchers,
# when osslsigncode and openssl are at hand).
# Usage: integrity_launcher_test.sh LAUNCHER PAYLOAD-TOOL [--wine]
set -euo pipefail
launcher=$1
tool=$2
mode=${3:-native}

if [[ $mode == --wine ]]; then
  source "$(dirname "${BASH_SOURCE[0]}")/wine_test_lib.sh"
  run_tool() { wine "$tool" "$@"; }
  exe=.exe
else
  fail() {
    echo "FAIL: $*" >&2
    exit 1
  }
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  run_tool() { "$tool" "$@"; }
  exe=
fi
cd "$scratch"
mkdir program host
echo "one module" >program/first.bbl
echo "extra" >extra.txt

if [[ $mode == --wine ]]; then
  wine reg add "HKLM\\SOFTWARE\\Lantrel" /v INSTALLDIR /t REG_SZ \
    /d "$(windows_path "$scratch/host")\\" /f /reg:32 >/dev/null
  launch() { (cd program && wine "./ModuleLauncher.exe" /S /LOG=run.log); }
else
  launch() { (cd program && env -u MODULE_LAUNCHER_REGISTRY TEMP="$scratch/host" ./ModuleLauncher /S /LOG=run.log); }
fi

# field FILE ROW COLUMN: a column of payload-tool list's row (tabs, CR LF under Wine).
field() { run_tool list "$1" | tr -d '\r' | sed -n "$2p" | cut -f"$3"; }

# flip FILE OFFSET: changes one bit of the byte at the zero-based offset.
flip() {
  local byte
  byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
  printf "$(printf '\\%03o' $((byte ^ 1)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

le() {  # le VALUE BYTES: little-endian
  local i
  for ((i = 0; i < $2; i++)); do printf "$(printf '\\%03o' $((($1 >> (8 * i)) & 255)))"; done
}

# put FILE OFFSET VALUE: writes a 4-byte little-endian value at the zero-based offset.
put() { le "$3" 4 | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }

# append FILE NAME DATA-FILE: one entry, as a writer of the format that keeps no record
# appends it: data, header, footer.
append() {
  local data size header
  data=$(($(stat -c %s "$1") + 1))
  size=$(stat -c %s "$3")
  header=$((data + size))
  {
    cat "$3"
    le ${#2} 2
    printf '%s' "$2"
    le 0 4
    le "$size" 4
    le "$data" 4
    printf 'VARNO-FOOTER-IDENT'
    le "$header" 4
  } >>"$1"
}

# The shipped launcher, its installer, and a launcher of two entries from payload-tool.
cp "$launcher" shipped
run_tool extract shipped . >/dev/null
[[ -s ModuleInstall.exe ]] || fail "payload-tool extract wrote no installer"
mv ModuleInstall.exe installer.bin
run_tool strip shipped -o bare >/dev/null
run_tool add shipped extra.txt --name Extra.txt -o two >/dev/null
installer_name=ModuleInstall.exe
installer_data=$(($(field two 1 5) - 1))
installer_header=$((installer_data + $(field two 1 4)))
extra_data=$(($(field two 2 5) - 1))
# The shipped launcher's only entry: its data position and size, and where its header holds them.
only_data=$(field shipped 1 5)
only_size=$(field shipped 1 4)
only_fields=$((only_data - 1 + only_size + 2 + ${#installer_name} + 4))

make_case() {
  local name=$1
  case $name in
    "as built") cp "$launcher" case ;;
    "two entries") cp two case ;;
    "installer's data") cp two case && flip case $((installer_data + 100)) ;;
    "other entry's data") cp two case && flip case "$extra_data" ;;
    "installer's header") cp two case && flip case $((installer_header + 2)) ;;
    "the record") cp two case && flip case $(($(stat -c %s two) - 23)) ;;
    "appended without a record") cp two case && append case Appended.txt extra.txt ;;
    "stripped, new entries") cp bare case && append case ModuleInstall.exe installer.bin &&
      append case Extra.txt extra.txt ;;
    "only entry's size +1") cp shipped case && put case "$only_fields" $((only_size + 1)) ;;
    "only entry's size +31") cp shipped case && put case "$only_fields" $((only_size + 31)) ;;
    "only entry's data position +128") cp shipped case &&
      put case $((only_fields + 4)) $((only_data + 128)) ;;
    "no archive") cp bare case ;;
    "cut in the record") cp shipped case && truncate -s -30 case ;;
    "cut in the data") cp shipped case && truncate -s $((only_data + 1000)) case ;;
    "signed") cp signed.exe case ;;
    "signed, installer's data") cp signed.exe case && flip case $((installer_data + 100)) ;;
  esac
}

# One row a case: status; the host folder's files afterwards; a line of the log; what check says.
ok_files="Extra.txt ModuleInstall.exe Modules/first.bbl"
verified="carries match its integrity record"
unverified="carries no integrity record for its files: they are written without being verified"
damaged="is damaged: its built-in installer cannot be read. Download it again."
rows=(
  "as built|0|ModuleInstall.exe Modules/first.bbl|$verified|sound, 1 entry, verified"
  "two entries|0|$ok_files|$verified|sound, 2 entries, verified"
  "installer's data|3||$damaged|is damaged: entry 'ModuleInstall.exe' (1 of 2, data at position"
  "other entry's data|3||$damaged|is damaged: entry 'Extra.txt' (2 of 2, data at position"
  "installer's header|3||$damaged|is damaged: entry 'LoduleInstall.exe' (1 of 2, data at"
  "the record|3||$damaged|does not match its own checksum"
  "only entry's size +1|3||$damaged|has its header at position"
  "only entry's size +31|3||$damaged|has its header at position"
  "only entry's data position +128|3||$damaged|payload damaged: the data of entry"
  "no archive|3||$damaged|is damaged: it carries no payload archive"
  "cut in the record|3||$damaged|is damaged: it carries no payload archive"
  "cut in the data|3||$damaged|is damaged: it carries no payload archive"
  "appended without a record|0|Appended.txt $ok_files|$unverified|sound, 3 entries, no integrity record"
  "stripped, new entries|0|$ok_files|$unverified|sound, 2 entries, no integrity record"
)
if [[ $mode == --wine ]] && command -v osslsigncode >/dev/null && command -v openssl >/dev/null; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 \
    -subj "/CN=Module Launcher test signer" 2>/dev/null
  osslsigncode sign -certs cert.pem -key key.pem -n "Module Launcher" -in two -out signed.exe \
    >sign.log 2>&1 || fail "signing: $(cat sign.log)"
  rows+=(
    "signed|0|$ok_files|$verified|sound, 2 entries, verified, followed by a certificate table"
    "signed, installer's data|3||$damaged|is damaged: entry 'ModuleInstall.exe' (1 of 2"
  )
fi

for row in "${rows[@]}"; do
  IFS='|' read -r name status files logged said <<<"$row"
  rm -rf host/* host/.[!.]* program/ModuleLauncher$exe program/run.log
  make_case "$name"
  cp case "program/ModuleLauncher$exe"
  got=0
  launch >launch.out 2>&1 || got=$?
  ((got == status)) || fail "$name: the launcher ended with $got, not $status: $(cat launch.out)"
  written=$(cd host && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')
  [[ $written == "${files:+$files }" ]] || fail "$name: the host folder holds '$written', not '$files'"
  grep -qF "$logged" program/run.log || fail "$name: the log does not say '$logged': $(cat program/run.log)"
  checked=0
  run_tool check case >check.out 2>&1 || checked=$?
  grep -qF "$said" check.out || fail "$name: check said: $(cat check.out)"
  ((status == 3 ? checked == 1 : checked == 0)) || fail "$name: check ended with $checked"
  echo "$name: status $got, wrote '${written% }', check: $(tr -d '\r' <check.out)"
done
