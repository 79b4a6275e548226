#!/usr/bin/env bash
# The Debian package as cpack makes it: its files, its dependencies as
# dpkg-shlibdeps computed them, and, unpacked into a scratch root with
# dpkg -x, a kelvor-host that runs and a library that a plain C host finds
# through pkg-config.
set -euo pipefail
build="$1" consumer="$2" work="$3"
rm -rf "$work"
mkdir -p "$work/out" "$work/root"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb=("$work"/out/kelvor-mail-client_*.deb)
test -f "${deb[0]}"

fail() { echo "FAIL: $*" >&2; exit 1; }

files="$(dpkg-deb -c "${deb[0]}" | awk '{print $6}')"
for want in ./usr/bin/kelvor-host ./usr/include/kelvor/KelvorMailClient.h \
            ./usr/include/kelvor/DBBaseMan.h ./usr/include/kelvor/KelvorString.h \
            ./usr/share/man/man1/kelvor-host.1 ./usr/lib/systemd/system/kelvor-check.service \
            ./usr/lib/systemd/system/kelvor-check.timer; do
  grep -qxF "$want" <<<"$files" || fail "$want is not in the package"
done
for pattern in '/libKelvorMailClientDLL\.so\.1\.0\.0$' '/libKelvorMailClientDLL\.so$' \
               '/cmake/KelvorMailClient/KelvorMailClientConfig\.cmake$' \
               '/pkgconfig/kelvor-mail-client\.pc$'; do
  grep -qE "$pattern" <<<"$files" || fail "nothing matching $pattern in the package"
done
# Nothing of the tests: no test programs, no test support, no test server.
if grep -qiE 'test|gtest|gmock|Scripted' <<<"$files"; then
  fail "test code in the package: $(grep -iE 'test|gtest|gmock|Scripted' <<<"$files")"
fi

# The scheduled check stays off until the administrator enables its timer.
if dpkg-deb -I "${deb[0]}" postinst >/dev/null 2>&1; then
  ! dpkg-deb -I "${deb[0]}" postinst | grep -qE 'enable|kelvor-check' ||
    fail "the package enables the scheduled check"
fi

depends="$(dpkg-deb -f "${deb[0]}" Depends)"
echo "Depends: $depends"
names="$(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends")"
for package in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libsqlite3-0 libssl3; do
  grep -qxF "$package" <<<"$names" || fail "Depends lacks $package: $depends"
done
if ldd "$build"/hosts/cli/kelvor-host | grep -q libpq; then
  grep -qxF libpq5 <<<"$names" || fail "Depends lacks libpq5: $depends"
fi
if grep -qiE 'gtest|gmock|benchmark' <<<"$depends"; then fail "test libraries in Depends: $depends"; fi

root="$work/root"
dpkg -x "${deb[0]}" "$root"
host="$root/usr/bin/kelvor-host"
version="$("$host" --version)"
[ "$version" = "kelvor-host $(dpkg-deb -f "${deb[0]}" Version)" ] || fail "--version said '$version'"
# The installed program loads the installed library: the demo checks and lists.
demo="$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM TMPDIR="$work" "$host" demo)" ||
  fail "the installed demo failed: $demo"
grep -q 'GetUserNewMails: true' <<<"$demo" || fail "the installed demo reached no server: $demo"

pc_dir="$(dirname "$(find "$root" -name kelvor-mail-client.pc)")"
lib_dir="$(dirname "$(find "$root" -name 'libKelvorMailClientDLL.so.1.0.0')")"
flags="$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs kelvor-mail-client)"
echo "pkg-config: $flags"
includedir="$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=includedir kelvor-mail-client)"
[ "$(realpath -m "$includedir")" = "$(realpath "$root/usr/include")" ] ||
  fail "pkg-config points outside the unpacked root: $flags"
# shellcheck disable=SC2086
cc -o "$work/consumer" "$consumer/main.c" $flags
LD_LIBRARY_PATH="$lib_dir" "$work/consumer"
