#!/usr/bin/env bash
# The distributor's recipe in README.md, run as written: its code block runs in a scene folder
# whose build/ leads to this checkout's builds, with a package/ folder (the installer and a
# subfolder of help files), a certificate and key made here. The launcher it signs must then
# check sound and verified, verify as signed, and under Wine write the whole package into the
# host folder and run the installer for a module; the Windows payload-tool packs the same
# bytes. Windows programs start through "$ML_WINE_RUN" "$ML_WINE_PREFIX".
# Usage: readme_recipe_wine_test.sh README WINDOWS-BUILD-FOLDER NATIVE-BUILD-FOLDER
set -euo pipefail
readme=$1
windows_build=$2
native_build=$3
source "$(dirname "${BASH_SOURCE[0]}")/wine_test_lib.sh"
cd "$scratch"

# The first sh block under the recipe's heading.
recipe=$(awk '/^## A distributor.s recipe/ { inside = 1; next }
              inside && /^## / { exit }
              inside && /^```sh$/ { block = 1; next }
              block && /^```$/ { exit }
              block { print }' "$readme")
[[ -n $recipe ]] || fail "no recipe found in $readme"

mkdir -p build package/Help
ln -s "$windows_build" build/windows-x64
ln -s "$native_build" build/native
cp "$windows_build/dist/ModuleInstall.exe" package/
echo "help for the user" >package/Help/readme.txt
echo "settings" >package/settings.ini
openssl req -x509 -newkey rsa:2048 -nodes -keyout distributor.key -out distributor.pem -days 2 \
  -subj "/CN=Module Launcher recipe test" 2>/dev/null

bash -euo pipefail -c "$recipe" >recipe.log 2>&1 || fail "the recipe failed: $(cat recipe.log)"
grep -qF "sound, 3 entries, verified" recipe.log || fail "check did not say verified: $(cat recipe.log)"
osslsigncode verify -CAfile distributor.pem -in ModuleLauncher-signed.exe >verify.log 2>&1 ||
  fail "the signed launcher does not verify: $(cat verify.log)"

# The Windows payload-tool packs the same folder into the same bytes.
cp "$windows_build/ModuleLauncher-bare.exe" again.exe
wine "$windows_build/dist/payload-tool.exe" add again.exe package >pack.log 2>&1 ||
  fail "payload-tool.exe could not add the folder: $(cat pack.log)"
cmp -s again.exe ModuleLauncher.exe || fail "payload-tool.exe packed the folder otherwise"

mkdir program host
cp ModuleLauncher-signed.exe program/ModuleLauncher.exe
echo "one module" >program/first.bbl
wine reg add "HKLM\\SOFTWARE\\Lantrel" /v INSTALLDIR /t REG_SZ \
  /d "$(windows_path "$scratch/host")\\" /f /reg:32 >/dev/null
(cd program && wine ./ModuleLauncher.exe /S) || fail "the signed launcher ended with $?"
for file in ModuleInstall.exe Help/readme.txt settings.ini; do
  cmp -s "package/$file" "host/$file" || fail "$file was not written whole"
done
cmp -s program/first.bbl host/Modules/first.bbl || fail "the module was not installed"
echo "the README's recipe makes a signed launcher that installs its package"
