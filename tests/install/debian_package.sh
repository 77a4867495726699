#!/usr/bin/env bash
# debian_package.sh BUILD_DIR VERSION: makes the Debian package of the build
# tree with cpack (into a temporary directory), checks its name, its
# dependencies computed from the libraries and its contents, extracts it
# with dpkg-deb -x and runs the tool from the extracted tree.
source "$(dirname "$0")/testlib.sh"
build=$1
version=$2
unset LD_LIBRARY_PATH

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  fail "cpack -G DEB failed"
  finish
fi
deb=$tmp/out/zefkeydb_${version}_$(dpkg --print-architecture).deb
if [ ! -f "$deb" ]; then
  fail "no $(basename "$deb"); cpack made: $(cd "$tmp/out" && ls ./*.deb 2>/dev/null)"
  finish
fi

expect_eq "Package" zefkeydb "$(dpkg-deb -f "$deb" Package)"
expect_eq "Version" "$version" "$(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
for library_package in libc6 libssl3 libstdc++6; do
  [[ $depends == *"$library_package"* ]] || fail "Depends lacks $library_package: $depends"
done

dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./||' >"$tmp/contents.txt"
for wanted in 'usr/bin/zefkeydb' 'usr/lib/.*libzef8cms_64\.so' 'usr/lib/.*libzef8dbfl_64\.so' \
  'usr/include/zef/zefdbmanager\.h' 'usr/lib/.*pkgconfig/zef8\.pc' 'usr/lib/.*cmake/zef8/zef8Config\.cmake' \
  'usr/share/man/man1/zefkeydb\.1\.gz' 'usr/share/bash-completion/completions/zefkeydb' \
  'usr/share/doc/zefkeydb/README\.md'; do
  grep -qx "$wanted" "$tmp/contents.txt" || fail "the package holds no $wanted"
done

dpkg-deb -x "$deb" "$tmp/root"
"$tmp/root/usr/bin/zefkeydb" help >/dev/null || fail "the extracted zefkeydb help exits $?"
mkdir "$tmp/db"
"$tmp/root/usr/bin/zefkeydb" create --db "$tmp/db/packaged" --no-password >/dev/null &&
  "$tmp/root/usr/bin/zefkeydb" verify --db "$tmp/db/packaged" --no-password >/dev/null ||
  fail "the extracted zefkeydb does not create and verify a database"
finish
