#!/usr/bin/env bash
# A real signature on real PE images: payload-tool reads and extracts the payload of the
# signed file, whatever padding the signer put before its certificate table, and refuses to
# change it; the signature stays valid throughout.
# Usage: signed_pe_test.sh PAYLOAD-TOOL ENTRY-FILE CROSS-COMPILER...
set -euo pipefail
tool=$1
entry=$2
shift 2

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A 32-bit value of the file at a byte offset.
u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }

verify() {
  osslsigncode verify -CAfile cert.pem -in "$1" >verify.log 2>&1 ||
    fail "$1 no longer verifies: $(cat verify.log)"
}

# refuses COMMAND MESSAGE ARGS...: payload-tool COMMAND fails with MESSAGE on signed.exe and
# leaves it as it was.
refuses() {
  local command=$1 message=$2
  shift 2
  cp signed.exe before.exe
  if "$tool" "$command" signed.exe "$@" 2>err.txt; then fail "$command changed a signed file"; fi
  grep -qF "$message" err.txt || fail "$command said: $(cat err.txt)"
  cmp -s signed.exe before.exe || fail "$command touched the signed file"
}

openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 \
  -subj "/CN=Module Launcher test signer" 2>/dev/null
echo 'int main() { return 0; }' >tiny.cc

for compiler in "$@"; do
  "$compiler" -O2 -s tiny.cc -o tiny.exe
  # The security directory entry: behind the PE signature (4), file header (20) and the
  # optional header's fields before its data directories (96 for PE32, 112 for PE32+).
  pe=$(u32 tiny.exe 60)
  magic=$(od -An -tu2 -j $((pe + 24)) -N2 tiny.exe | tr -d ' ')
  security=$((pe + 24 + (magic == 267 ? 96 : 112) + 4 * 8))
  paddings=
  # A second entry of 0 to 7 bytes moves the end of the archive through every remainder of
  # 8, so the signer pads with every number of zero bytes in turn.
  for extra in 0 1 2 3 4 5 6 7; do
    head -c "$extra" /dev/zero | tr '\0' x >extra.bin
    "$tool" add tiny.exe "$entry" --name ModuleInstall.exe -o carrier.exe
    "$tool" add carrier.exe extra.bin
    rm -f signed.exe
    osslsigncode sign -certs cert.pem -key key.pem -n "Module Launcher" \
      -in carrier.exe -out signed.exe >sign.log 2>&1 || fail "signing: $(cat sign.log)"
    verify signed.exe
    table=$(u32 signed.exe "$security")
    ((table > 0)) || fail "$compiler: the signer left no certificate table"
    paddings+=" $((table - $(stat -c %s carrier.exe)))"

    [[ $("$tool" list signed.exe) == $("$tool" list carrier.exe) ]] ||
      fail "$compiler: list differs on the signed file: $("$tool" list signed.exe)"
    "$tool" check signed.exe | grep -qF "sound, 2 entries, verified, followed by a certificate table" ||
      fail "$compiler: check said: $("$tool" check signed.exe)"
    rm -rf out && mkdir out
    "$tool" extract signed.exe out
    cmp -s out/ModuleInstall.exe "$entry" || fail "$compiler: the installer came out changed"
    cmp -s out/extra.bin extra.bin || fail "$compiler: the second entry came out changed"

    refuses add "the file is signed; add the payload before signing" extra.bin
    refuses strip "the file is signed, and removing its archive would break the signature"
    verify signed.exe
  done
  [[ $(tr ' ' '\n' <<<"$paddings" | sort -n | tr -d '\n') == 01234567 ]] ||
    fail "$compiler: the signer padded with$paddings zero bytes, not each of 0 to 7"
  echo "$compiler: signed with each padding of 0 to 7 bytes; list, check and extract read the payload; add and strip refused"
done
