#!/usr/bin/env bash
# The shipped Windows launcher, signed with osslsigncode and a certificate made here, still
# extracts its installer under Wine and runs it per module; payload-tool.exe refuses to add
# to it. The installer signed before it is packed, by the step the build takes when it is
# given a signing key (SIGN-SCRIPT), comes out of the signed launcher whole, its signature
# verifying, and runs. Windows programs start through "$ML_WINE_RUN" "$ML_WINE_PREFIX".
# Usage: signed_launcher_wine_test.sh LAUNCHER-EXE PAYLOAD-TOOL-EXE INSTALLER-EXE
#        BARE-LAUNCHER-EXE NATIVE-PAYLOAD-TOOL SIGN-SCRIPT
set -euo pipefail
launcher=$1
tool=$2
installer=$3
bare=$4
native_tool=$5
sign_script=$6
source "$(dirname "${BASH_SOURCE[0]}")/wine_test_lib.sh"
cd "$scratch"


openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 \
  -subj "/CN=Module Launcher test signer" 2>/dev/null
mkdir program host
osslsigncode sign -certs cert.pem -key key.pem -n "Module Launcher" \
  -in "$launcher" -out program/ModuleLauncher.exe >sign.log 2>&1 || fail "signing: $(cat sign.log)"
osslsigncode verify -CAfile cert.pem -in program/ModuleLauncher.exe >verify.log 2>&1 ||
  fail "the signed launcher does not verify: $(cat verify.log)"
echo "one module" >program/first.bbl

# The host folder, in the 32-bit view of the registry that both builds read.
host=$(windows_path "$scratch/host")
wine reg add "HKLM\\SOFTWARE\\Lantrel" /v INSTALLDIR /t REG_SZ /d "$host\\" /f /reg:32 \
  >/dev/null
(cd program && wine ./ModuleLauncher.exe) || fail "the signed launcher ended with $?"
cmp -s host/ModuleInstall.exe "$installer" || fail "the extracted installer differs"
cmp -s host/Modules/first.bbl program/first.bbl || fail "the module was not installed"

cp program/ModuleLauncher.exe before.exe
if wine "$tool" add program/ModuleLauncher.exe program/first.bbl >out.txt 2>&1; then
  fail "payload-tool added to a signed launcher"
fi
grep -qF "the file is signed; add the payload before signing" out.txt ||
  fail "payload-tool said: $(cat out.txt)"
cmp -s program/ModuleLauncher.exe before.exe || fail "payload-tool touched the signed launcher"
echo "signed launcher: installer extracted and run under Wine; payload-tool add refused"

mkdir program-signed-installer host-signed-installer
cmake -DSIGNER=osslsigncode -DCERT=cert.pem -DKEY=key.pem "-DNAME=Module Launcher" \
  -DIN="$installer" -DOUT=signed-installer.exe -P "$sign_script" >sign.log 2>&1 ||
  fail "signing the installer: $(cat sign.log)"
"$native_tool" add "$bare" signed-installer.exe --name ModuleInstall.exe -o packed.exe \
  >pack.log 2>&1 || fail "packing the signed installer: $(cat pack.log)"
osslsigncode sign -certs cert.pem -key key.pem -n "Module Launcher" \
  -in packed.exe -out program-signed-installer/ModuleLauncher.exe >sign.log 2>&1 ||
  fail "signing: $(cat sign.log)"
echo "one module" >program-signed-installer/first.bbl
host=$(windows_path "$scratch/host-signed-installer")
wine reg add "HKLM\\SOFTWARE\\Lantrel" /v INSTALLDIR /t REG_SZ /d "$host\\" /f /reg:32 \
  >/dev/null
(cd program-signed-installer && wine ./ModuleLauncher.exe) ||
  fail "the signed launcher with the signed installer ended with $?"
cmp -s host-signed-installer/ModuleInstall.exe signed-installer.exe ||
  fail "the extracted installer differs from the signed one"
osslsigncode verify -CAfile cert.pem -in host-signed-installer/ModuleInstall.exe >verify.log 2>&1 ||
  fail "the extracted installer's signature does not verify: $(cat verify.log)"
cmp -s host-signed-installer/Modules/first.bbl program-signed-installer/first.bbl ||
  fail "the signed installer did not install the module"
echo "signed installer inside the signed launcher: extracted whole, its signature verifies, it runs"
