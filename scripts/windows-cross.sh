#!/usr/bin/env bash
# Cross-builds the Windows x86-64 program on Debian with MinGW-w64, from Debian's own source
# packages, and runs the result under wine.
#
# How far it goes (see docs/windows-cross.md): every step has run. The benchmark's outputs under
# wine matched the Linux build's; the package is a ZIP with the program, its DLLs (libavcodec's
# included), LICENSE and each library's licence, and its kestrova.exe converted HEIC and JPEG
# photos under wine, byte for byte as the Linux build does.
#
# It is hours of building on two cores, so it stays out of the test command. Everything it
# downloads and builds lives outside the repository, under $KESTROVA_CROSS_CACHE
# (default ~/.cache/kestrova/cross): src/ (apt-get source), build/, prefix/ (the Windows libraries),
# stamps/ (one per finished step, so a second run skips what is done), logs/, times.txt and wine/
# (wine's prefix, unless WINEPREFIX names another; never ~/.wine).
#
#   scripts/windows-cross.sh [--jobs N] [STEP...]
#   scripts/windows-cross.sh --source-versions   # the Debian sources it would build, one a line
#
# With no STEP it runs them all in order; steps: the names in STEPS below.
# Builds run under nice -n 19 with -j2 by default: the machine has two cores and is shared.
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
CROSS_DIR=$REPO/scripts/cross
CACHE=${KESTROVA_CROSS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrova/cross}
SRC=$CACHE/src
BUILD=$CACHE/build
PREFIX=$CACHE/prefix
STAMPS=$CACHE/stamps
LOGS=$CACHE/logs
JOBS=2
HOST=x86_64-w64-mingw32

# The Debian source packages the steps build from (source_dir below).
SOURCES=(zlib libffi pcre2 glib2.0 expat libjpeg-turbo libpng1.6 lcms2 libexif libde265 dav1d libheif
         ffmpeg libyuv libwebp tiff vips qt6-base)
STEPS=(tools intl zlib libffi pcre2 glib expat libjpeg-turbo libpng lcms2 libexif libde265 dav1d
       libheif ffmpeg libyuv libwebp tiff vips bench qtbase kestrova package screenshot)

# The newest version of Debian source package $1 that apt-get source would fetch.
wanted_version() {
  local v best=
  for v in $(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p'); do
    [[ -z $best ]] || dpkg --compare-versions "$v" gt "$best" && best=$v
  done
  echo "$best"
}

SHOW_SOURCE_VERSIONS=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --jobs) JOBS=$2; shift 2 ;;
    --help|-h) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 0 ;;
    # What a cache of the build is keyed on, with this script and its patches.
    --source-versions) SHOW_SOURCE_VERSIONS=1; shift ;;
    *) break ;;
  esac
done
if [[ $SHOW_SOURCE_VERSIONS == 1 ]]; then
  for pkg in "${SOURCES[@]}"; do printf '%s %s\n' "$pkg" "$(wanted_version "$pkg")"; done
  exit 0
fi
WANTED=("$@")
[[ ${#WANTED[@]} -gt 0 ]] || WANTED=("${STEPS[@]}")

mkdir -p "$SRC" "$BUILD" "$PREFIX" "$STAMPS" "$LOGS"

export PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig:$PREFIX/share/pkgconfig
export PKG_CONFIG_PATH=
export KESTROVA_CROSS_PREFIX=$PREFIX
CC_X="$HOST-gcc-posix"
CXX_X="$HOST-g++-posix"
WINPTHREAD_DIR=/usr/$HOST/lib
# Where the cross compiler keeps its runtime DLLs. Asked before each step: on a new machine
# the compiler comes with the first one (tools).
toolchain_paths() {
  GCC_RUNTIME_DIR=
  command -v "$CXX_X" >/dev/null && GCC_RUNTIME_DIR=$(dirname "$($CXX_X -print-file-name=libstdc++-6.dll)")
  # Windows finds DLLs beside the program or on PATH; under wine, WINEPATH is that PATH.
  export WINEPATH="$PREFIX/bin;$GCC_RUNTIME_DIR;$WINPTHREAD_DIR"
}
export WINEDEBUG=${WINEDEBUG:--all}
# Every wine call runs in a prefix under the cache (or the one the caller names), never in
# ~/.wine: in a CI container HOME can be a folder of another user, where wine refuses to make
# its configuration.
export WINEPREFIX=${WINEPREFIX:-$CACHE/wine}

NICE=(nice -n 19)
CMAKE_TOOLCHAIN=$CROSS_DIR/mingw64.cmake
MESON_CROSS=$CACHE/mingw64.meson
sed "s|@PREFIX@|$PREFIX|g" "$CROSS_DIR/mingw64.meson.in" > "$MESON_CROSS"

log() { printf '[windows-cross] %s\n' "$*" >&2; }

# Wine's prefix, made once (the package step needs Windows' own DLLs from it). Its output is
# kept in the logs and shown when it fails.
wine_prefix_ready() {
  [[ -f $WINEPREFIX/system.reg ]] && return 0
  mkdir -p "$(dirname "$WINEPREFIX")" "$LOGS"
  WINEDLLOVERRIDES="mscoree=d;mshtml=d" wineboot -i > "$LOGS/wineboot.log" 2>&1 &&
    [[ -d $WINEPREFIX/drive_c/windows/system32 ]] && return 0
  log "wine could not make its prefix $WINEPREFIX; the end of $LOGS/wineboot.log:"
  tail -n 15 "$LOGS/wineboot.log" >&2
  return 1
}

# The Windows name of path $1 under wine; on failure, winepath's own message.
windows_path() {
  local err name; err=$(mktemp)
  if name=$(winepath -w "$1" 2> "$err") && [[ -n $name ]]; then
    rm -f "$err"; echo "$name"; return 0
  fi
  log "winepath -w $1 failed (WINEPREFIX=$WINEPREFIX):"; cat "$err" >&2; rm -f "$err"
  return 1
}

# Source tree of Debian source package $1 (fetched once, with Debian's patches applied). A tree
# of another version than apt-get source would fetch now (a cache from before a Debian update)
# is fetched again.
source_dir() {
  local pkg=$1 d want; want=$(wanted_version "$pkg")
  for d in "$SRC/$pkg"/*/; do
    [[ -d $d/debian ]] || continue
    if [[ -z $want || $(cd "$d" && dpkg-parsechangelog -S Version) == "$want" ]]; then
      echo "${d%/}"; return 0
    fi
    log "$pkg: the source at hand is not version $want: fetching it again"
    rm -rf "${SRC:?}/$pkg"; break
  done
  mkdir -p "$SRC/$pkg"
  (cd "$SRC/$pkg" && apt-get source --only-source "$pkg" > fetch.log 2>&1) \
    || { log "apt-get source $pkg failed: $SRC/$pkg/fetch.log"; return 1; }
  for d in "$SRC/$pkg"/*/; do
    [[ -d $d/debian ]] && { echo "${d%/}"; return 0; }
  done
  log "no source tree for $pkg"; return 1
}

# The source tree of $1 that the build took (never fetched here: the package must describe what
# was built).
built_source_dir() {
  local d
  for d in "$SRC/$1"/*/; do
    [[ -d $d/debian ]] && { echo "${d%/}"; return 0; }
  done
  log "no source tree of $1 in $SRC/$1"; return 1
}

cmake_build() { # name srcdir [cmake args...]
  local name=$1 src=$2; shift 2
  "${NICE[@]}" cmake -S "$src" -B "$BUILD/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$CMAKE_TOOLCHAIN" -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DCMAKE_PREFIX_PATH="$PREFIX" -DBUILD_SHARED_LIBS=ON "$@" &&
  "${NICE[@]}" cmake --build "$BUILD/$name" -j "$JOBS" &&
  cmake --install "$BUILD/$name"
}

meson_build() { # name srcdir [meson args...]
  local name=$1 src=$2; shift 2
  local again=(); [[ -f $BUILD/$name/build.ninja ]] && again=(--reconfigure)
  CFLAGS="-I$PREFIX/include" CXXFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib" \
    "${NICE[@]}" meson setup "${again[@]}" "$BUILD/$name" "$src" --cross-file "$MESON_CROSS" \
    --prefix "$PREFIX" --libdir lib --buildtype release --wrap-mode nodownload "$@" &&
  "${NICE[@]}" ninja -C "$BUILD/$name" -j "$JOBS" &&
  ninja -C "$BUILD/$name" install
}

autotools_build() { # name srcdir [configure args...]
  local name=$1 src=$2; shift 2
  rm -rf "$BUILD/$name"; mkdir -p "$BUILD/$name"
  # Some Debian sources come from git, without a generated configure script.
  [[ -x $src/configure ]] || (cd "$src" && "${NICE[@]}" autoreconf -fi)
  (cd "$BUILD/$name" &&
   CC=$CC_X CXX=$CXX_X CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib" \
     "${NICE[@]}" "$src/configure" --host=$HOST --prefix="$PREFIX" --enable-shared \
     --disable-static "$@" &&
   "${NICE[@]}" make -j "$JOBS" && make install)
}

# Each step runs in a subshell of its own with set -e in force (see the driver).

# ---- steps -----------------------------------------------------------------------------------

step_tools() {
  local need=() p
  # fonts-liberation: the sans font that stands in for wine's Tahoma (desktop-session.sh), so the
  # program's text under wine (the screenshot, the desktop check) looks as on Windows, not serif.
  # libvips-tools: compare makes an AVIF with it when the photos hold none.
  for p in g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix meson ninja-build cmake \
           pkg-config nasm dpkg-dev autoconf automake libtool autopoint libglib2.0-dev-bin wine wine64 xvfb xauth imagemagick qt6-base-dev \
           qt6-base-dev-tools fonts-liberation libvips-tools; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
  done
  if [[ ${#need[@]} -gt 0 ]]; then
    local sudo=(); [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends "${need[@]}"
  fi
  check_source_downloads
}

# apt-get source needs deb-src lines for the suites the sources come from (those of all the deb
# lines, so that each source is Debian's newest), and a mirror that really serves them: some list
# the security suite's sources and answer 404 for its files, which apt-get source --print-uris
# (it downloads nothing) does not notice. So from each archive the build's sources come from, the
# smallest of them is downloaded, into a scratch folder.
check_source_downloads() {
  local pkg uris archive size
  local -A smallest=() least=()
  for pkg in "${SOURCES[@]}"; do
    uris=$(apt-get source --print-uris --only-source "$pkg" 2>/dev/null | grep "^'") || {
      log "apt-get source knows no $pkg: add deb-src lines for the archive and suites of the deb lines, the security suite's too (docs/windows-cross.md)"
      return 1
    }
    archive=$(sed -n "1s|^'\(.*\)/pool/.*|\1|p" <<< "$uris")
    size=$(awk '{ s += $3 } END { print s }' <<< "$uris")
    if [[ -z ${least[$archive]:-} ]] || ((size < least[$archive])); then
      least[$archive]=$size; smallest[$archive]=$pkg
    fi
  done
  local scratch; scratch=$(mktemp -d)
  for archive in "${!smallest[@]}"; do
    pkg=${smallest[$archive]}
    if ! (cd "$scratch" && apt-get source --download-only --only-source "$pkg" > fetch.log 2>&1); then
      log "apt-get source could not download $pkg from $archive; keep deb-src lines only for suites whose sources that mirror serves (the package step then lists the sources older than Debian's newest):"
      tail -n 5 "$scratch/fetch.log" >&2
      rm -rf "$scratch"; return 1
    fi
    log "apt-get source downloads from $archive: $pkg, ${least[$archive]} bytes"
    rm -rf "${scratch:?}"/*
  done
  rm -rf "$scratch"
}

# GLib and libvips want gettext; an English-only build needs only identity lookups.
step_intl() {
  mkdir -p "$BUILD/intl" "$PREFIX/lib" "$PREFIX/include"
  $CC_X -O2 -c "$CROSS_DIR/intl-stub/intl.c" -o "$BUILD/intl/intl.o"
  $HOST-ar rcs "$PREFIX/lib/libintl.a" "$BUILD/intl/intl.o"
  cp "$CROSS_DIR/intl-stub/libintl.h" "$PREFIX/include/"
}

# Debian's zlib source lacks win32/, which its CMake and makefile builds for MinGW need:
# the library is a handful of C files, so build zlib1.dll directly.
step_zlib() {
  local src; src=$(source_dir zlib)
  mkdir -p "$BUILD/zlib" "$PREFIX/bin"
  (cd "$src" && "${NICE[@]}" $CC_X -O2 -shared -o "$BUILD/zlib/zlib1.dll" \
     adler32.c compress.c crc32.c deflate.c gzclose.c gzlib.c gzread.c gzwrite.c infback.c \
     inffast.c inflate.c inftrees.c trees.c uncompr.c zutil.c \
     -Wl,--out-implib,"$BUILD/zlib/libz.dll.a")
  cp "$BUILD/zlib/zlib1.dll" "$PREFIX/bin/"
  cp "$BUILD/zlib/libz.dll.a" "$PREFIX/lib/"
  cp "$src/zlib.h" "$src/zconf.h" "$PREFIX/include/"
  mkdir -p "$PREFIX/lib/pkgconfig"
  local version; version=$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$src/zlib.h")
  cat > "$PREFIX/lib/pkgconfig/zlib.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: zlib
Description: zlib compression library
Version: $version
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF
}

step_libffi() { autotools_build libffi "$(source_dir libffi)" --disable-docs --disable-multi-os-directory; }

step_pcre2() {
  autotools_build pcre2 "$(source_dir pcre2)" --enable-pcre2-16 --disable-pcre2grep-libz \
    --disable-pcre2grep-libbz2 --disable-pcre2test-libreadline
}

step_glib() {
  meson_build glib "$(source_dir glib2.0)" -Dtests=false -Dinstalled_tests=false -Dman=false \
    -Dgtk_doc=false -Dselinux=disabled -Dxattr=false -Dlibmount=disabled -Dsysprof=disabled \
    -Dlibelf=disabled -Dnls=disabled -Ddtrace=false -Dsystemtap=false
}

# Debian's security patches test "#if XML_DTD == 1", but the CMake config header defines XML_DTD
# empty (the source has no configure script, which would define it 1): give it the value 1.
step_expat() {
  local src; src=$(source_dir expat)/expat
  "${NICE[@]}" cmake -S "$src" -B "$BUILD/expat" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$CMAKE_TOOLCHAIN" -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF \
    -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_FUZZERS=OFF -DEXPAT_SHARED_LIBS=ON
  sed -i 's/^#define XML_DTD$/#define XML_DTD 1/' "$BUILD/expat/expat_config.h"
  grep -q '^#define XML_DTD 1$' "$BUILD/expat/expat_config.h"
  "${NICE[@]}" cmake --build "$BUILD/expat" -j "$JOBS"
  cmake --install "$BUILD/expat"
}

step_libjpeg-turbo() {
  cmake_build libjpeg-turbo "$(source_dir libjpeg-turbo)" -DENABLE_STATIC=OFF -DWITH_TURBOJPEG=OFF
}

step_libpng() {
  cmake_build libpng "$(source_dir libpng1.6)" -DPNG_TESTS=OFF -DPNG_STATIC=OFF -DPNG_EXECUTABLES=OFF
}

step_lcms2() { autotools_build lcms2 "$(source_dir lcms2)" --without-jpeg --without-tiff; }

step_libexif() { autotools_build libexif "$(source_dir libexif)" --disable-docs --disable-nls; }

# libde265's Windows branch makes every mutex a kernel object and builds its condition variables
# from a semaphore, an event and a critical section: a system call (under wine a server round
# trip) for each lock of a decode that locks hundreds of thousands of times. Our patch gives it
# slim reader/writer locks and condition variables instead, as its pthread branch has.
step_libde265() {
  local src; src=$(source_dir libde265) || return 1
  grep -q SRWLOCK "$src/libde265/threads.h" ||
    patch -d "$src" -p1 < "$CROSS_DIR/patches/libde265-win32-slim-locks.patch" || return 1
  cmake_build libde265 "$src" -DENABLE_SDL=OFF -DENABLE_DECODER=OFF -DENABLE_ENCODER=OFF
}

# The AV1 decoder that libheif reads AVIF with: the library alone, with its assembly (nasm).
step_dav1d() {
  meson_build dav1d "$(source_dir dav1d)" -Denable_tools=false -Denable_examples=false \
    -Denable_tests=false -Denable_docs=false
}

# Decoders only: HEVC through libde265, AV1 (AVIF) through dav1d; no x265 (GPL), no encoders,
# no plugins, no examples.
step_libheif() {
  cmake_build libheif "$(source_dir libheif)" -DWITH_LIBDE265=ON -DWITH_X265=OFF \
    -DWITH_AOM_DECODER=OFF -DWITH_AOM_ENCODER=OFF -DWITH_DAV1D=ON -DWITH_RAV1E=OFF \
    -DWITH_SvtEnc=OFF -DWITH_EXAMPLES=OFF -DENABLE_PLUGIN_LOADING=OFF -DBUILD_TESTING=OFF \
    -DWITH_FUZZERS=OFF -DWITH_GDK_PIXBUF=OFF
}

# The HEVC decoder of the program's own HEIC path, from Debian's FFmpeg source: libavcodec and
# libavutil only, with nothing but the HEVC decoder and parser, and none of FFmpeg's GPL parts
# (the default without --enable-gpl). No external libraries are looked for.
step_ffmpeg() {
  local src; src=$(source_dir ffmpeg)
  rm -rf "$BUILD/ffmpeg"; mkdir -p "$BUILD/ffmpeg"
  (cd "$BUILD/ffmpeg" &&
   "${NICE[@]}" "$src/configure" --prefix="$PREFIX" --enable-cross-compile --target-os=mingw32 \
     --arch=x86_64 --cross-prefix="$HOST-" --cc="$CC_X" --cxx="$CXX_X" --pkg-config=pkg-config \
     --enable-shared --disable-static --disable-autodetect --disable-everything \
     --disable-programs --disable-doc --disable-network --disable-debug \
     --disable-avdevice --disable-avformat --disable-avfilter --disable-swscale \
     --disable-swresample --disable-postproc \
     --enable-avcodec --enable-avutil --enable-decoder=hevc --enable-parser=hevc &&
   "${NICE[@]}" make -j "$JOBS" && make install)
  # The DLLs go to bin/, where the package step looks for every DLL.
  ls "$PREFIX"/bin/avcodec-*.dll "$PREFIX"/bin/avutil-*.dll
}

# libyuv from Debian's source: the library alone (its tools and tests are left unbuilt).
step_libyuv() {
  local src; src=$(source_dir libyuv)
  "${NICE[@]}" cmake -S "$src" -B "$BUILD/libyuv" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$CMAKE_TOOLCHAIN" -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DCMAKE_PREFIX_PATH="$PREFIX" -DUNIT_TEST=OFF
  "${NICE[@]}" cmake --build "$BUILD/libyuv" -j "$JOBS" --target yuv
  # Only the static library and the headers: the program links libyuv in, so there is no
  # DLL to ship and no search for it.
  mkdir -p "$PREFIX/include" "$PREFIX/lib"
  cp -r "$src/include/libyuv" "$src/include/libyuv.h" "$PREFIX/include/"
  cp "$BUILD/libyuv/libyuv.a" "$PREFIX/lib/"
}

step_libwebp() {
  cmake_build libwebp "$(source_dir libwebp)" -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF \
    -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF \
    -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF \
    -DWEBP_BUILD_EXTRAS=OFF
}

step_tiff() {
  cmake_build tiff "$(source_dir tiff)" -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF \
    -Dtiff-docs=OFF -Djbig=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF -Dlerc=OFF -Dlibdeflate=OFF \
    -Djpeg=ON -Dzlib=ON -Dpixarlog=ON -Dcxx=OFF
}

# libvips with its C++ API; HEIF as a loadable module, so a missing libheif only loses HEIC.
step_vips() {
  meson_build vips "$(source_dir vips)" --auto-features=disabled -Dcplusplus=true \
    -Dmodules=enabled -Dheif=enabled -Dheif-module=enabled -Djpeg=enabled -Dpng=enabled \
    -Dtiff=enabled -Dwebp=enabled -Dlcms=enabled -Dexif=enabled -Dzlib=enabled \
    -Ddeprecated=false -Dexamples=false -Dintrospection=false -Ddoxygen=false -Dgtk_doc=false \
    -Dvapi=false
}

# The benchmark needs only the imaging core and the batch: it can be built before Qt is.
step_bench() {
  rm -rf "$BUILD/bench"
  "${NICE[@]}" cmake -S "$CROSS_DIR/bench-only" -B "$BUILD/bench" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$CMAKE_TOOLCHAIN" \
    -DCMAKE_PREFIX_PATH="$PREFIX"
  "${NICE[@]}" cmake --build "$BUILD/bench" -j "$JOBS" --target kestrova_bench
}

# Widgets only, with moc, rcc and uic from Debian's own Qt of the same version (6.4.2).
# Debian's source drops src/3rdparty/wintab, which only tablet input needs.
step_qtbase() {
  local src; src=$(source_dir qt6-base)
  local host_qt; host_qt=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools)
  local want; want=$(cd "$src" && dpkg-parsechangelog -S Version)
  [[ ${host_qt%%+*} == "${want%%+*}" ]] \
    || { log "host Qt $host_qt does not match the source $want"; return 1; }
  # Configured once: a second run goes on building where the first one stopped.
  [[ -f $BUILD/qtbase/build.ninja ]] ||
  "${NICE[@]}" cmake -S "$src" -B "$BUILD/qtbase" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$CMAKE_TOOLCHAIN" -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
    -DQT_BUILD_BENCHMARKS=OFF -DQT_BUILD_MANUAL_TESTS=OFF -DQT_USE_CCACHE=OFF \
    -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_xml=OFF \
    -DFEATURE_concurrent=OFF -DFEATURE_printsupport=OFF -DFEATURE_opengl=OFF \
    -DFEATURE_vulkan=OFF -DFEATURE_tabletevent=OFF -DFEATURE_freetype=OFF \
    -DFEATURE_jpeg=OFF -DFEATURE_direct2d=OFF -DFEATURE_testlib=ON \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF \
    -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_doubleconversion=OFF
  # Qt 6.4's Windows platform plugin reaches for OpenGL under dynamicgl even when OpenGL is
  # off, and for the DirectWrite font database that Gui builds only with Direct2D; guard those
  # places rather than reconfigure (which rebuilds most of Gui).
  local plugin=$src/src/plugins/platforms/windows
  sed -i 's/^#if QT_CONFIG(dynamicgl)$/#if QT_CONFIG(dynamicgl) \&\& QT_CONFIG(opengl)/' "$plugin/qwindowswindow.cpp"
  sed -i 's/^#if QT_CONFIG(directwrite3)$/#if QT_CONFIG(directwrite3) \&\& QT_CONFIG(direct2d)/' \
    "$plugin/qwindowsintegration.cpp"
  "${NICE[@]}" cmake --build "$BUILD/qtbase" -j "$JOBS"
  cmake --install "$BUILD/qtbase"
}

# The whole program with the project's own CMake files: kestrova.exe and kestrova_bench.exe.
step_kestrova() {
  "${NICE[@]}" cmake -S "$REPO" -B "$BUILD/kestrova" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$CMAKE_TOOLCHAIN" -DCMAKE_PREFIX_PATH="$PREFIX" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DBUILD_TESTING=OFF
  "${NICE[@]}" cmake --build "$BUILD/kestrova" -j "$JOBS" --target kestrova kestrova_bench
}

# The licence folder (under licenses/) of each library file the package ships, by the Debian
# source package that builds it; the MinGW runtime DLLs are matched by package in step_package.
licence_of() {
  case ${1,,} in
    kestrova*.exe) echo . ;;  # the program's own LICENSE, at the top
    zlib1.dll) echo zlib ;;
    libffi-*.dll) echo libffi ;;
    libpcre2-*.dll) echo pcre2 ;;
    libglib-*.dll | libgobject-*.dll | libgio-*.dll | libgmodule-*.dll | libgthread-*.dll) echo glib2.0 ;;
    libexpat*.dll) echo expat ;;
    libjpeg-*.dll) echo libjpeg-turbo ;;
    libpng16*.dll) echo libpng1.6 ;;
    liblcms2-*.dll) echo lcms2 ;;
    libexif-*.dll) echo libexif ;;
    libde265*.dll) echo libde265 ;;
    libdav1d*.dll) echo dav1d ;;
    libheif*.dll) echo libheif ;;
    avcodec-*.dll | avutil-*.dll) echo ffmpeg ;;
    libwebp*.dll | libsharpyuv*.dll) echo libwebp ;;
    libtiff*.dll) echo tiff ;;
    libvips*.dll | vips-*.dll) echo vips ;;
    qt6*.dll | qwindows*.dll | qmodernwindowsstyle*.dll) echo qt6-base ;;
    *) return 1 ;;
  esac
}

# Fails, naming them, when any .exe or .dll in folder $1 has no licence in its licenses/ folder
# ($2: the name of the array of runtime DLLs matched to their toolchain packages).
check_licences() {
  local dist=$1 file name folder unlicensed=()
  local -n runtimes=$2
  while IFS= read -r -d '' file; do
    name=${file##*/}
    folder=${runtimes[$name]:-$(licence_of "$name")} || folder=
    if [[ $folder == . ]]; then
      [[ -f $dist/LICENSE ]] || unlicensed+=("$name (no LICENSE)")
    elif [[ -z $folder || ! -s $dist/licenses/$folder/copyright ]]; then
      unlicensed+=("${file#"$dist"/}${folder:+ (no licenses/$folder/copyright)}")
    fi
  done < <(find "$dist" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
  if [[ ${#unlicensed[@]} -gt 0 ]]; then
    log "files in the package without a licence:"; printf '  %s\n' "${unlicensed[@]}" >&2
    return 1
  fi
  log "every .exe and .dll has its licence: $(find "$dist/licenses" -mindepth 1 -maxdepth 1 -type d | wc -l) licence folders"
}

# Each source built against Debian's newest version of it, as the build's own apt lists know it:
# a binary package built from a source names the source's version. A source older than that
# fails the package, unless that version's sources are not served (some mirrors list the
# security suite without serving its source files); then it is only reported. Either way the
# sources that are behind are printed and recorded in file $1 (the package's versions.txt).
check_sources_current() {
  local record=$1 list pkg have newest src ver bin binver uri dsc scratch asked
  local -A wanted=() newest_of=() binary_of=()
  for pkg in "${SOURCES[@]}"; do wanted[$pkg]=1; done
  # One line a binary package: its source, the source's version, the package, its version.
  for list in /var/lib/apt/lists/*_Packages /var/lib/apt/lists/*_Packages.*; do
    [[ -f $list ]] || continue
    /usr/lib/apt/apt-helper cat-file "$list"
  done | awk '
    /^Package: / { p = $2 } /^Version: / { v = $2 }
    /^Source: / { s = $2; sv = ($3 ~ /^\(/) ? substr($3, 2, length($3) - 2) : "" }
    /^$/ { if (p != "") print (s != "" ? s : p), (sv != "" ? sv : v), p, v; p = v = s = sv = "" }
    END { if (p != "") print (s != "" ? s : p), (sv != "" ? sv : v), p, v }' > "$CACHE/binary-sources.txt"
  while read -r src ver bin binver; do
    [[ -n ${wanted[$src]:-} ]] || continue
    if [[ -z ${newest_of[$src]:-} ]] || dpkg --compare-versions "$ver" gt "${newest_of[$src]}"; then
      newest_of[$src]=$ver; binary_of[$src]="$bin=$binver"
    fi
  done < "$CACHE/binary-sources.txt"
  local behind=() unserved=()
  scratch=$(mktemp -d)
  for pkg in "${SOURCES[@]}"; do
    newest=${newest_of[$pkg]:-}
    src=$(built_source_dir "$pkg")
    have=$(cd "$src" && dpkg-parsechangelog -S Version)
    if [[ -z $newest ]] || ! dpkg --compare-versions "$have" lt "$newest"; then continue; fi
    # The source's files sit beside its binary packages in the archive's pool.
    uri=$(apt-get download --print-uris "${binary_of[$pkg]}" 2>/dev/null | sed -n "1s/^'\([^']*\)'.*/\1/p")
    dsc=${uri%/*}/${pkg}_${newest#*:}.dsc
    [[ -n $uri ]] || { log "apt knows no file of ${binary_of[$pkg]}"; return 1; }
    if asked=$(/usr/lib/apt/apt-helper download-file "$dsc" "$scratch/$pkg.dsc" 2>&1); then
      behind+=("$pkg $have, Debian has $newest")
    elif grep -q ' 404 ' <<< "$asked"; then
      unserved+=("$pkg $have, Debian has $newest (its source is not served: $dsc)")
    else
      log "could not ask the archive for $dsc:"; printf '%s\n' "$asked" >&2; return 1
    fi
  done
  rm -rf "$scratch"
  if [[ ${#unserved[@]} -gt 0 ]]; then
    log "sources older than Debian's newest, whose newest sources this mirror does not serve:"
    printf '  %s\n' "${unserved[@]}" >&2
    printf 'older than Debian'"'"'s newest (not served): %s\n' "${unserved[@]}" >> "$record"
  fi
  if [[ ${#behind[@]} -gt 0 ]]; then
    log "sources older than Debian's newest (add deb-src lines for the suites of the deb lines, the security suite too):"
    printf '  %s\n' "${behind[@]}" >&2
    return 1
  fi
  log "every source is Debian's newest${unserved[*]:+ that is served}"
}

# The folder that runs as it is unzipped, and its ZIP, from the project's own install rules
# (cmake/packaging.cmake), which find the DLLs in the prefix and MinGW's runtime folders.
step_package() {
  # Lower-case links to every DLL the install rules may look for; Windows' own DLLs (from wine's
  # prefix) sit in a folder named system32, which the rules leave out of the package.
  local links=$CACHE/dll-links wine_sys=$WINEPREFIX/drive_c/windows/system32
  # A new machine has no wine prefix yet: make one, or Windows' own DLLs would be missing.
  wine_prefix_ready
  rm -rf "$links"; mkdir -p "$links/ours" "$links/system32"
  local dll name
  for dll in "$PREFIX"/bin/*.dll "$(dirname "$("$HOST-g++-posix" -print-file-name=libstdc++-6.dll)")"/*.dll \
             "$(dirname "$("$HOST-g++-posix" -print-file-name=libwinpthread-1.dll)")"/*.dll; do
    [[ -f $dll ]] && ln -sf "$dll" "$links/ours/$(basename "$dll" | tr 'A-Z' 'a-z')"
  done
  for dll in "$wine_sys"/*.dll; do
    [[ -f $dll ]] && ln -sf "$dll" "$links/system32/$(basename "$dll" | tr 'A-Z' 'a-z')"
  done
  cmake -S "$REPO" -B "$BUILD/kestrova" -DKESTROVA_DLL_DIRS="$links/ours;$links/system32" >/dev/null
  rm -rf "$CACHE/dist"
  cmake --install "$BUILD/kestrova" --prefix "$CACHE/dist/kestrova-win64"
  # A DLL found both through its link and under its own name lands twice, in two letter cases,
  # which Windows takes for one file: keep the one with the library's own spelling.
  local file lower
  for file in "$CACHE"/dist/kestrova-win64/*.dll; do
    lower=$(dirname "$file")/$(basename "$file" | tr 'A-Z' 'a-z')
    [[ $file != "$lower" && -e $lower ]] && rm -f "$lower"
  done
  # What is shipped is stripped: with their debug sections the folder is 82 MB, not 40 (the ZIP
  # 29 MB, not 17). The unstripped DLLs stay in the prefix and kestrova.exe in the build folder,
  # for debugging. Only regular files: a link here would point back into the prefix.
  local dist=$CACHE/dist/kestrova-win64 links_in_dist
  links_in_dist=$(find "$dist" -type l)
  [[ -z $links_in_dist ]] || { log "links in the package: $links_in_dist"; return 1; }
  # The MinGW runtime DLLs come from Debian's toolchain packages, whose licences go with them:
  # matched by their bytes here, before stripping changes them.
  local -A runtime_licence=()
  local file dll owner
  for file in "$dist"/*.dll; do
    for dll in "$GCC_RUNTIME_DIR/${file##*/}" "$WINPTHREAD_DIR/${file##*/}"; do
      if [[ ! -f $dll ]] || ! cmp -s "$dll" "$file"; then continue; fi
      owner=$(dpkg -S "$dll" 2>/dev/null || dpkg -S "$(realpath "$dll")") || {
        log "no Debian package owns $dll"; return 1; }
      owner=${owner%%:*}
      runtime_licence[${file##*/}]=$owner
    done
  done
  find "$dist" -type f \( -iname '*.exe' -o -iname '*.dll' \) -exec "$HOST-strip" --strip-unneeded {} +
  # Each bundled library's licence, from its Debian source package, and the toolchain packages'
  # (the program's own LICENSE is installed by the rules above); versions.txt names the version
  # of each.
  local lic=$dist/licenses pkg src
  mkdir -p "$lic"
  for pkg in "${SOURCES[@]}"; do
    src=$(built_source_dir "$pkg")
    mkdir -p "$lic/$pkg"
    cp "$src/debian/copyright" "$lic/$pkg/copyright"
    printf '%s %s (Debian source)\n' "$pkg" "$(cd "$src" && dpkg-parsechangelog -S Version)" >> "$lic/versions.txt"
  done
  for owner in $(printf '%s\n' "${runtime_licence[@]}" | sort -u); do
    mkdir -p "$lic/$owner"
    cp "/usr/share/doc/$owner/copyright" "$lic/$owner/copyright"
    printf '%s %s (Debian package)\n' "$owner" "$(dpkg-query -W -f='${Version}' "$owner")" >> "$lic/versions.txt"
  done
  check_licences "$dist" runtime_licence
  check_sources_current "$lic/versions.txt"
  (cd "$CACHE/dist" && cmake -E tar cf Kestrova-win64.zip --format=zip kestrova-win64)
  ls -l "$CACHE"/dist/*.zip
  echo "unpacked: $(du -sb --apparent-size "$dist" | cut -f1) bytes in $(find "$dist" -type f | wc -l) files"
}

# kestrova.exe from the unzipped folder under wine and Xvfb, with a screenshot of its window.
step_screenshot() {
  local dist=$CACHE/dist/kestrova-win64 shot=$CACHE/kestrova-wine.png prefix
  rm -f "$shot"
  # A wine prefix of its own, with a sans interface font as on Windows (desktop-session.sh).
  # Only the folder itself: no WINEPATH, so a DLL missing from the package shows here.
  prefix=$(mktemp -d "$CACHE/screenshot-wine.XXXXXX")
  (cd "$dist" && WINEPREFIX=$prefix WINEPATH= WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d" \
     xvfb-run -a -s "-screen 0 1280x800x24" bash -c "source '$REPO/scripts/desktop-session.sh'
       wineboot -i > '$LOGS/screenshot-wineboot.log' 2>&1 && wine_sans_font ||
         { echo 'wine could not make the screenshot prefix:'; tail -n 15 '$LOGS/screenshot-wineboot.log'; exit 1; }
       wine ./kestrova.exe & sleep 25; import -window root '$shot'; wineserver -k")
  rm -rf "$prefix"
  ls -l "$shot"
}

# The same photos through the Linux build and, under wine, the Windows one: the outputs must
# match. Re-run every time (no stamp): it is the check, not a build.
step_compare() {
  local photos=${KESTROVA_PHOTOS:-$REPO/../shared/photos}
  [[ -d $photos ]] || { log "no photos at $photos (set KESTROVA_PHOTOS)"; return 1; }
  local exe=${KESTROVA_WIN_BENCH:-$BUILD/kestrova/bench/kestrova_bench.exe}
  [[ -x $exe ]] || exe=$BUILD/bench/bench/kestrova_bench.exe
  # A pattern that matches nothing is left out, not handed on as a file name.
  shopt -s nullglob
  local inputs=("$photos"/jpeg/*.jpg "$photos"/heic/*.hei[cf] "$photos"/heic/*.hif "$photos"/avif/*.avif)
  [[ ${#inputs[@]} -gt 0 ]] || { log "no photos in $photos/jpeg or $photos/heic"; return 1; }
  # An AVIF always: without one among the photos, one made from the first JPEG (AV1 through
  # libheif and dav1d is a path of its own).
  if [[ -z $(compgen -G "$photos/avif/*.avif") ]]; then
    local jpegs=("$photos"/jpeg/*.jpg) made=$CACHE/compare-made/compare-made.avif
    [[ ${#jpegs[@]} -gt 0 ]] || { log "no JPEG in $photos/jpeg to make an AVIF of"; return 1; }
    mkdir -p "${made%/*}"
    vips thumbnail "${jpegs[0]}" "${made}[compression=av1,Q=60]" 1600
    inputs+=("$made")
  fi
  # The Linux build must see Debian's libraries, not the cross-built ones.
  env -u PKG_CONFIG_LIBDIR -u PKG_CONFIG_PATH -u KESTROVA_CROSS_PREFIX \
    "${NICE[@]}" cmake -S "$REPO" -B "$BUILD/linux-ref" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF
  "${NICE[@]}" cmake --build "$BUILD/linux-ref" -j "$JOBS" --target kestrova_bench
  local out=$CACHE/compare
  rm -rf "$out"; mkdir -p "$out/linux" "$out/windows"
  "${NICE[@]}" "$BUILD/linux-ref/bench/kestrova_bench" 1200 "$out/linux" "${inputs[@]}" \
    | grep -v '^#' | head -n -1 | tee "$out/linux.txt"
  # One process a photo: a crash at the end of one (see README) must not hide the others.
  local f rc crashed=0 win_out win_in
  wine_prefix_ready
  win_out=$(windows_path "$out/windows")
  : > "$out/windows.txt"
  for f in "${inputs[@]}"; do
    rc=0
    win_in=$(windows_path "$f")
    # No crash debugger: it takes long and reports nothing that the exit status does not.
    WINEDLLOVERRIDES=winedbg.exe=d "${NICE[@]}" wine "$exe" 1200 "$win_out" \
      "$win_in" > "$out/one.txt" 2> "$out/one.err" < /dev/null || rc=$?
    tr -d '\r' < "$out/one.txt" > "$out/one.unix"
    grep -v '^#' "$out/one.unix" | head -n 1 >> "$out/windows.txt"
    grep -v '^#' "$out/one.unix" | head -n 1
    if [[ $rc -ne 0 ]] || grep -q 'Unhandled' "$out/one.err"; then
      echo "CRASHED (exit $rc): $(basename "$f"): $(grep -m1 'Unhandled' "$out/one.err")"
      crashed=$((crashed + 1))
    fi
  done
  local same=0 differ=0 missing=0 name ae
  for f in "$out"/linux/*.jpg; do
    name=$(basename "$f")
    if [[ ! -f $out/windows/$name ]]; then
      echo "MISSING on Windows: $name"; missing=$((missing + 1))
    elif cmp -s "$f" "$out/windows/$name"; then
      same=$((same + 1))
    else
      ae=$(compare -metric AE "$f" "$out/windows/$name" null: 2>&1 || true)
      echo "DIFFERENT: $name (pixels that differ: $ae)"; differ=$((differ + 1))
    fi
  done
  for f in "$out"/windows/*.jpg; do
    [[ -f $out/linux/$(basename "$f") ]] || { echo "ONLY on Windows: $(basename "$f")"; missing=$((missing + 1)); }
  done
  echo "outputs: $same byte-identical, $differ different, $missing on one side only;" \
       "Windows processes that crashed: $crashed"
  compare_speed "$exe" "$out" "${inputs[@]}"
  [[ $differ -eq 0 && $missing -eq 0 && $crashed -eq 0 ]]
}

# Per-photo times of both builds, side by side in alternating rounds, for the largest JPEG and
# the largest HEIC (by file size) of the photos given that both builds converted: medians of
# five conversions each, process CPU and wall milliseconds (the benchmark's own clocks, the same
# on both systems).
compare_speed() {
  local exe=$1 out=$2 f made kind size round linux windows win_out win_in; shift 2
  local -A largest=() largest_size=()
  for f in "$@"; do
    made=$(basename "$f"); made=${made%.*}_web.jpg
    [[ -f $out/linux/$made && -f $out/windows/$made ]] || continue
    kind=heic; [[ ${f,,} == *.jpg ]] && kind=jpeg
    size=$(stat -c %s "$f")
    if [[ -z ${largest[$kind]:-} ]] || ((size > largest_size[$kind])); then
      largest[$kind]=$f; largest_size[$kind]=$size
    fi
  done
  if [[ ${#largest[@]} -eq 0 ]]; then echo "speed: no photo that both builds converted"; return 0; fi
  echo "speed, ms (median of 5; cpu = process CPU, wall = wall clock), Windows build under wine:"
  printf '  %-44s %9s %9s %9s %9s %9s\n' photo linux-cpu linux-wall win-cpu win-wall wall-ratio
  for kind in jpeg heic; do
    f=${largest[$kind]:-}
    [[ -n $f ]] || continue
    win_out=$(windows_path "$out/speed-windows")
    win_in=$(windows_path "$f")
    for round in 1 2; do
      linux=$("${NICE[@]}" "$BUILD/linux-ref/bench/kestrova_bench" --repeat 5 1200 "$out/speed-linux" "$f" |
        grep -v '^#' | head -n 1)
      windows=$(WINEDLLOVERRIDES=winedbg.exe=d "${NICE[@]}" wine "$exe" --repeat 5 1200 \
        "$win_out" "$win_in" 2>"$out/speed.err" </dev/null |
        tr -d '\r' | grep -v '^#' | head -n 1)
      printf '%s\t%s\n' "$linux" "$windows" | awk -F'\t' '{
        printf "  %-44s %9s %9s %9s %9s %9.2f\n", $1, $3, $4, $7, $8, ($4 > 0 ? $8 / $4 : 0) }'
    done
  done
}

# ---- driver ----------------------------------------------------------------------------------

# What a step's stamp records: the step's own definition, the helpers and toolchain files every
# build goes through, its files under cross/ and the versions of the Debian sources it takes. A
# cache restored from a run of another version of this script, or from before a Debian update,
# then builds again exactly the steps that would come out differently.
fingerprint() {
  local step=$1 pkg
  {
    declare -f "step_$step" cmake_build meson_build autotools_build
    cat "$CMAKE_TOOLCHAIN" "$CROSS_DIR/mingw64.meson.in"
    case $step in
      intl) cat "$CROSS_DIR"/intl-stub/* ;;
      bench) find "$CROSS_DIR/bench-only" -type f -print0 | sort -z | xargs -0 cat ;;
      *) cat "$CROSS_DIR/patches/$step"-*.patch 2>/dev/null || true ;;
    esac
    for pkg in $(declare -f "step_$step" | grep -o 'source_dir [a-z0-9.+-]*' | cut -d' ' -f2); do
      echo "$pkg $(wanted_version "$pkg")"
    done
  } | sha256sum | cut -d' ' -f1
}

# Forgets step $1 and, since each step builds on those before it, every later one (the tools
# step builds nothing, so it goes alone).
forget_from() {
  local s later=0
  for s in "${STEPS[@]}"; do
    [[ $s == "$1" ]] && later=1
    [[ $later == 1 ]] || continue
    rm -f "$STAMPS/$s"
    [[ $s != tools ]] && rm -rf "${BUILD:?}/$s"
    [[ $1 == tools ]] && break
  done
  return 0
}

for step in "${WANTED[@]}"; do
  if [[ -e $STAMPS/$step && $step != compare && $step != screenshot ]]; then
    # An empty stamp was made before stamps recorded anything: it counts as done.
    if [[ ! -s $STAMPS/$step || $(cat "$STAMPS/$step") == "$(fingerprint "$step")" ]]; then
      log "$step: done already"; continue
    fi
    log "$step: built by another version of this script or from other sources: building it again"
    forget_from "$step"
  fi
  log "$step: building (log: $LOGS/$step.log)"
  toolchain_paths
  start=$(date +%s)
  # Started apart and waited for, so that set -e stops the step at its first failing command
  # (in an "if" it would not). The command that stopped it is named in its log, also when the
  # command itself printed nothing.
  # (The ERR trap only notes the command; a failure inside a command substitution that the
  # step handles is noted in that subshell alone, and so never reported.)
  ( set -E
    trap 'rc=$? at="at line $LINENO, in ${FUNCNAME[0]:-the step}"
          if [[ $BASH_COMMAND == return* ]]; then failed="a call that failed (exit $rc) $at"
          else failed="\"$BASH_COMMAND\" (exit $rc) $at"; fi' ERR
    trap 'rc=$?; ((rc == 0)) || log "$step: stopped by ${failed:-a command that failed (exit $rc)}"' EXIT
    "step_$step" ) > "$LOGS/$step.log" 2>&1 &
  if ! wait $!; then
    log "$step: FAILED after $(( $(date +%s) - start )) s; last lines of $LOGS/$step.log:"
    tail -n 25 "$LOGS/$step.log" >&2
    exit 1
  fi
  secs=$(( $(date +%s) - start ))
  fingerprint "$step" > "$STAMPS/$step"
  printf '%s\t%s s\t%s\n' "$step" "$secs" "$(date -u +%FT%TZ)" >> "$CACHE/times.txt"
  log "$step: done in $secs s"
done
