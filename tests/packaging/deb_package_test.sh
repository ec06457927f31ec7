#!/bin/sh
# The Debian package made from this build: it holds the library where keydesk and the p11-kit module
# file look for it, keydesk, vtoken and with-vtoken with their commands in PATH, the udev rule, the
# desktop entry, the manual pages, a pkg-config file an SKF application builds with; it declares the Debian packages the programs need; lintian finds
# no error in it.
set -eu
build=${KEYCORE_BUILD_DIR:?}
out=$(mktemp -d "$build/deb-test.XXXXXX")
trap 'rm -rf "$out"' EXIT
cd "$build"
cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log" >&2; exit 1; }
deb=$(ls "$out"/keycore_*_amd64.deb)
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\.||' >"$out/contents"
root=/opt/apps/com.tolvik.orvex5100gm-g/files
for path in $root/lib/libkeycore.so $root/keydesk $root/lang/kvcsp_2052.lng $root/include/keycore/skf.h \
    $root/vtoken/vtoken $root/vtoken/with-vtoken $root/vtoken/libvtoken-usb.so \
    /usr/bin/keydesk /usr/bin/vtoken /usr/bin/with-vtoken /usr/share/p11-kit/modules/keycore.module \
    /lib/udev/rules.d/70-keycore.rules /usr/share/applications/keydesk.desktop \
    /usr/share/icons/hicolor/128x128/apps/keydesk.png /usr/lib/x86_64-linux-gnu/pkgconfig/keycore.pc \
    /usr/share/man/man1/keydesk.1.gz /usr/share/man/man1/with-vtoken.1.gz /usr/share/doc/keycore/copyright; do
    grep -qx "$path" "$out/contents" || { echo "missing from the package: $path" >&2; exit 1; }
done
# Nothing of the tests, the benchmarks or the build tree.
if grep -E "test|bench|fuzz|/build/" "$out/contents" >&2; then
    echo "the package holds files it should not" >&2; exit 1
fi
dpkg-deb -x "$deb" "$out/root"
grep -qx "module: $root/lib/libkeycore.so" "$out/root/usr/share/p11-kit/modules/keycore.module"
grep -q 'TAG+="uaccess"' "$out/root/lib/udev/rules.d/70-keycore.rules"
# An SKF application builds from the installed header and library through pkg-config alone.
PKG_CONFIG_SYSROOT_DIR="$out/root" PKG_CONFIG_PATH="$out/root/usr/lib/x86_64-linux-gnu/pkgconfig" \
    pkg-config --cflags --libs keycore >"$out/flags"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$out/skf_tour" "${KEYCORE_SOURCE_DIR:?}/examples/skf_tour.c" $(cat "$out/flags") \
    -pthread || { echo "skf_tour does not build with: $(cat "$out/flags")" >&2; exit 1; }
readelf -d "$out/skf_tour" | grep -q "libkeycore.so"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libusb-0.1-4 libmbedcrypto7 libssl3 libqt5widgets5 p11-kit-modules; do
    echo "$depends" | grep -q "$needed" || { echo "Depends lacks $needed: $depends" >&2; exit 1; }
done
lintian --fail-on error "$deb" >"$out/lintian.txt" 2>&1 || { cat "$out/lintian.txt" >&2; exit 1; }
echo "ok: $(basename "$deb")"
