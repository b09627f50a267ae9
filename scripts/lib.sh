# Shared by the scripts: package installation on a fresh Debian machine.

# need PACKAGE COMMAND-OR-FILE...: installs PACKAGE with apt-get unless every one is present.
need() {
  local package=$1
  shift
  local missing=0 thing
  for thing in "$@"; do
    if [[ $thing == /* ]]; then [[ -e $thing ]] || missing=1
    else command -v "$thing" >/dev/null 2>&1 || missing=1
    fi
  done
  ((missing)) || return 0
  NEEDED_PACKAGES+=("$package")
}

# install_needed: one apt-get run for everything need() found missing.
install_needed() {
  ((${#NEEDED_PACKAGES[@]})) || return 0
  echo "installing: ${NEEDED_PACKAGES[*]}"
  local sudo=
  ((EUID == 0)) || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${NEEDED_PACKAGES[@]}" >/dev/null
  NEEDED_PACKAGES=()
}

NEEDED_PACKAGES=()

need_native_tools() {
  need cmake cmake
  need ninja-build ninja
  need g++ g++
  need libgtest-dev /usr/include/gtest/gtest.h
  need libcli11-dev /usr/include/CLI/CLI.hpp
  need libxxhash-dev /usr/include/xxhash.h
  need gdb gdb  # reads the shipped programs with their separate debug information
  need acl setfacl  # the trust tests give files access lists
  need dosfstools /usr/sbin/mkfs.vfat  # the FAT scene: a file system without links or modes
  need fusefat fusefat
  need clang-format clang-format  # the sources' format, checked first
}

# A real signature on MinGW-w64 images, for the signing test.
need_signing_tools() {
  need osslsigncode osslsigncode
  need openssl openssl
  need g++-mingw-w64-x86-64 x86_64-w64-mingw32-g++
  need g++-mingw-w64-i686 i686-w64-mingw32-g++
}

# The Windows presets: MinGW-w64 (the POSIX thread model), GoogleTest's source, and Wine
# with a virtual display for the tests.
need_windows_tools() {
  need g++-mingw-w64-x86-64-posix x86_64-w64-mingw32-g++-posix
  need g++-mingw-w64-i686-posix i686-w64-mingw32-g++-posix
  # The run-time built for Windows' own threads, which the shipped programs link.
  need gcc-mingw-w64-x86-64-win32 x86_64-w64-mingw32-gcc-win32
  need gcc-mingw-w64-i686-win32 i686-w64-mingw32-gcc-win32
  need googletest /usr/src/googletest/CMakeLists.txt
  need wine64 /usr/lib/wine/wine64
  need xvfb Xvfb xvfb-run
  need xauth xauth
  need xdotool xdotool
  need imagemagick import identify
}

# clang and its libFuzzer runtime, for the fuzz preset.
need_fuzz_tools() {
  need clang clang++
  need libclang-rt-14-dev /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a
}
