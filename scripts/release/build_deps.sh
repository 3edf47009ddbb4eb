#!/usr/bin/env bash
# Builds the engine's native libraries from source into a prefix, for release
# wheels made by cibuildwheel inside manylinux_2_28 images (Linux x86_64 and
# aarch64) and on macOS 11+ runners (arm64 and x86_64). pyproject.toml's
# [tool.cibuildwheel] runs it once per platform as before-all.
#
#   scripts/release/build_deps.sh PREFIX
#
# Every source is an upstream release as Debian archives it (the .orig
# tarballs of Debian 12), fetched from Debian's archive and checked against
# the SHA-256 recorded in Debian's signed source index before anything in it
# runs. To move a library forward, take the new version and digest from
# `apt-cache showsrc NAME` on Debian (Checksums-Sha256 of the .orig tarball).
#
# OpenSSL and libyaml are built as static, position-independent archives (the
# extension links them hidden inside itself); the others (PCRE2 among them) as
# shared libraries,
# which auditwheel (Linux) or delocate (macOS) copy into the wheel.
#
# This needs network access and a C/C++ tool chain, Python 3, CMake and Perl;
# it runs on a hosted CI, not in the test command.
set -euo pipefail
prefix=${1:?usage: build_deps.sh PREFIX}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || sysctl -n hw.ncpu)
os=$(uname -s)
arch=$(uname -m)
export CFLAGS="-O2 -fPIC" CXXFLAGS="-O2 -fPIC"
if [[ $os == Darwin ]]; then
  export MACOSX_DEPLOYMENT_TARGET=${MACOSX_DEPLOYMENT_TARGET:-11.0}
  # Vectorscan has no run-time dispatch on macOS: build for the x86-64-v2
  # floor rather than the runner's own processor.
  [[ $arch == x86_64 ]] && export CFLAGS="$CFLAGS -march=x86-64-v2" CXXFLAGS="$CXXFLAGS -march=x86-64-v2"
fi

debian=https://deb.debian.org
# name  url-path  sha256
sources=(
  "openssl-3.0.22 debian-security/pool/updates/main/o/openssl/openssl_3.0.22.orig.tar.gz 67ebca7e50d17383028045486653492195b83db95f8558709701bb47b5c1ef81"
  "libyaml-0.2.5 debian/pool/main/liby/libyaml/libyaml_0.2.5.orig.tar.gz fa240dbf262be053f3898006d502d514936c818e422afdcf33921c63bed9bf2e"
  "libsodium-1.0.18 debian/pool/main/libs/libsodium/libsodium_1.0.18.orig.tar.gz d59323c6b712a1519a5daf710b68f5e7fde57040845ffec53850911f10a5d4f4"
  "onetbb-2021.8.0 debian/pool/main/o/onetbb/onetbb_2021.8.0.orig.tar.xz 7e9111b8bb59c8800bf6d0b06afe7b0891937443d2dae1ee1101c8e2ede6a7ef"
  "simdjson-3.0.1 debian/pool/main/s/simdjson/simdjson_3.0.1.orig.tar.gz 156b1bc5eb0561b2bd166b46d191fd3d95a3e709cc63761477d3b7aec2b6e9ed"
  "pcre2-10.42 debian/pool/main/p/pcre2/pcre2_10.42.orig.tar.gz c33b418e3b936ee3153de2c61cc638e7e4fe3156022a5c77d0711bcbb9d64f1f"
  "ragel-6.10 debian/pool/main/r/ragel/ragel_6.10.orig.tar.gz 5f156edb65d20b856d638dd9ee2dfb43285914d9aa2b6ec779dac0270cd56c3f"
  "vectorscan-5.4.9 debian/pool/main/v/vectorscan/vectorscan_5.4.9.orig.tar.gz ff4cd25875b98929285be1c7a7a583d39115ff13a1d525e8508d08d3bf4a6ba7"
)

sha256() {
  if command -v sha256sum >/dev/null; then sha256sum "$1" | cut -d' ' -f1; else shasum -a 256 "$1" | cut -d' ' -f1; fi
}

# fetch NAME: downloads, checks and unpacks one source; prints its directory.
fetch() {
  local entry name path digest file dir
  for entry in "${sources[@]}"; do
    read -r name path digest <<<"$entry"
    [[ $name == "$1" ]] || continue
    file=$work/$(basename "$path")
    curl -fsSL --retry 3 -o "$file" "$debian/$path"
    if [[ $(sha256 "$file") != "$digest" ]]; then
      echo "build_deps: $file does not match its recorded SHA-256; refusing to build it" >&2
      exit 1
    fi
    dir=$work/src-$name
    mkdir -p "$dir"
    tar -xf "$file" -C "$dir" --strip-components=1
    echo "$dir"
    return
  done
  echo "build_deps: no source named $1" >&2
  exit 1
}

cmake_build() {  # cmake_build SOURCE-DIR [cmake options...]
  local src=$1
  shift
  cmake -S "$src" -B "$src/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON "$@"
  cmake --build "$src/build" -j "$jobs"
  cmake --install "$src/build"
}

# OpenSSL: libcrypto only, static.
src=$(fetch openssl-3.0.22)
(cd "$src" && ./Configure --prefix="$prefix" --libdir=lib no-shared no-tests no-apps -fPIC &&
  make -j "$jobs" build_libs && make install_dev)

src=$(fetch libyaml-0.2.5)
cmake_build "$src" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DINSTALL_CMAKE_DIR=lib/cmake/yaml

src=$(fetch libsodium-1.0.18)
(cd "$src" && ./configure --prefix="$prefix" --libdir="$prefix/lib" --with-pic --disable-static &&
  make -j "$jobs" && make install)

src=$(fetch onetbb-2021.8.0)
cmake_build "$src" -DBUILD_SHARED_LIBS=ON -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF -DTBB_STRICT=OFF

src=$(fetch simdjson-3.0.1)
cmake_build "$src" -DBUILD_SHARED_LIBS=ON -DSIMDJSON_DEVELOPER_MODE=OFF

src=$(fetch pcre2-10.42)
cmake_build "$src" -DBUILD_SHARED_LIBS=ON -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_SUPPORT_JIT=ON \
  -DPCRE2_SUPPORT_UNICODE=ON -DPCRE2_BUILD_TESTS=OFF -DPCRE2_BUILD_PCRE2GREP=OFF

# Vectorscan needs Ragel (a build tool) and Boost's headers.
src=$(fetch ragel-6.10)
(cd "$src" && ./configure --prefix="$work/tools" --disable-manual && make -j "$jobs" && make install)
export PATH=$work/tools/bin:$PATH
if [[ $os == Linux ]]; then
  command -v dnf >/dev/null && dnf install -y -q boost-devel
else
  brew install boost
fi
vectorscan_options=(-DBUILD_SHARED_LIBS=ON -DBUILD_STATIC_LIBS=OFF -DBUILD_EXAMPLES=OFF
  -DBUILD_BENCHMARKS=OFF -DBUILD_UNIT=OFF -DBUILD_TOOLS=OFF -DBUILD_DOC=OFF)
if [[ $os == Linux && $arch == x86_64 ]]; then
  # One library for every x86-64 CPU from SSE4.2 up, dispatching at run time.
  vectorscan_options+=(-DFAT_RUNTIME=ON)
fi
src=$(fetch vectorscan-5.4.9)
cmake_build "$src" "${vectorscan_options[@]}"
echo "build_deps: installed into $prefix"
