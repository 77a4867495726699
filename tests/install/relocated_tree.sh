#!/usr/bin/env bash
# relocated_tree.sh BUILD_DIR SOURCE_DIR [CXXFLAGS]: installs the build tree
# into a prefix, moves the prefix elsewhere and checks that the moved tree
# works with no LD_LIBRARY_PATH: no installed file names the prefix or the
# build or source tree, every run path is relative to $ORIGIN, the tool runs
# and loads the plug-in, and the example host builds against the moved tree
# (find_package and pkg-config) and runs. CXXFLAGS are the sanitizer flags
# of a sanitizer build, which the host needs as well.
source "$(dirname "$0")/testlib.sh"
build=$1
source_dir=$2
host_flags=${3:-}
unset LD_LIBRARY_PATH

cmake --install "$build" --prefix "$tmp/stage" >/dev/null
mkdir -p "$tmp/moved"
mv "$tmp/stage" "$tmp/moved/tree"
tree=$tmp/moved/tree

# No installed file names the prefix. Nor the build or source tree, except
# for the source locations that sanitizers keep for their reports (the
# prefix maps of the build do not reach those of inlined header code).
found=$(grep -rlF -- "$tmp/stage" "$tree" || true)
[ -z "$found" ] || fail "installed files name the prefix they were installed to: $found"
for path in "$(cd "$build" && pwd -P)" "$(cd "$source_dir" && pwd -P)"; do
  if [ -n "$host_flags" ]; then found=$(grep -rlIF -- "$path" "$tree" || true); else found=$(grep -rlF -- "$path" "$tree" || true); fi
  [ -z "$found" ] || fail "installed files name $path: $found"
done
while IFS= read -r file; do
  if [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then
    while IFS= read -r runpath; do
      IFS=: read -ra entries <<<"$runpath"
      for entry in "${entries[@]}"; do
        [[ $entry == '$ORIGIN'* ]] || fail "${file#"$tree"/} has the run path entry '$entry'"
      done
    done < <(readelf -d "$file" | sed -n 's/.*(R[UN]*PATH).*\[\(.*\)\]$/\1/p')
  fi
done < <(find "$tree" -type f)
for wanted in bin/zefkeydb include/zef/zef.h share/man/man1/zefkeydb.1.gz \
  share/bash-completion/completions/zefkeydb share/doc/zefkeydb/README.md; do
  [ -f "$tree/$wanted" ] || fail "no $wanted in the installed tree"
done

# The tool runs from the moved tree and finds the plug-in there. --version
# names the project's version where the tool has it.
version=$(sed -n 's/^project(zefkeydb VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
if "$tree/bin/zefkeydb" --version >"$tmp/version.txt" 2>/dev/null; then
  grep -qF "$version" "$tmp/version.txt" || fail "zefkeydb --version printed: $(cat "$tmp/version.txt")"
fi
"$tree/bin/zefkeydb" help >"$tmp/help.txt" || fail "zefkeydb help exits $?"
grep -q '^Usage: zefkeydb' "$tmp/help.txt" || fail "zefkeydb help printed: $(head -3 "$tmp/help.txt")"
mkdir "$tmp/db"
"$tree/bin/zefkeydb" create --db "$tmp/db/moved" --no-password >/dev/null || fail "zefkeydb create exits $?"
"$tree/bin/zefkeydb" info --db "$tmp/db/moved" --no-password --json >"$tmp/info.json" || fail "zefkeydb info exits $?"
[ -f "$tmp/db/moved.keydb" ] || fail "create made no moved.keydb"

# The example host, built against the moved tree both ways.
pcdir=$(dirname "$(find "$tree" -name zef8.pc)")
export PKG_CONFIG_PATH=$pcdir
expect_eq "pkg-config --modversion zef8" "$version" "$(pkg-config --modversion zef8)"
libdir=$(pkg-config --variable=libdir zef8)
[ -f "$libdir/libzef8cms_64.so" ] && [ -f "$libdir/libzef8dbfl_64.so" ] || fail "no libraries in pkg-config's libdir $libdir"

run_host() {  # run_host NAME PROGRAM
  mkdir "$tmp/run-$1"
  if ! "$2" "$tmp/run-$1" >"$tmp/host-$1.txt" 2>&1; then
    fail "the host built with $1 failed: $(cat "$tmp/host-$1.txt")"
  elif ! grep -q '^second create refused: 574030' "$tmp/host-$1.txt" || [ ! -f "$tmp/run-$1/example.keydb" ]; then
    fail "the host built with $1 printed: $(cat "$tmp/host-$1.txt")"
  fi
}

cmake -S "$source_dir/examples/host" -B "$tmp/host-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$tree" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="$host_flags" >"$tmp/cmake.log" 2>&1 &&
  cmake --build "$tmp/host-cmake" >>"$tmp/cmake.log" 2>&1 ||
  fail "the host does not build with find_package: $(tail -20 "$tmp/cmake.log")"
[ -x "$tmp/host-cmake/zefkeydb-example-host" ] && run_host find_package "$tmp/host-cmake/zefkeydb-example-host"

# shellcheck disable=SC2046,SC2086
c++ -std=c++17 $host_flags -o "$tmp/host-pc" "$source_dir/examples/host/host.cpp" $(pkg-config --cflags --libs zef8) \
  -Wl,-rpath,"$libdir" 2>"$tmp/cc.log" || fail "the host does not build with pkg-config: $(cat "$tmp/cc.log")"
[ -x "$tmp/host-pc" ] && run_host pkg-config "$tmp/host-pc"

# A host asking for a later major version is refused by the version file.
mkdir "$tmp/version"
echo 'cmake_minimum_required(VERSION 3.25)
project(v NONE)
find_package(zef8 2 CONFIG REQUIRED)' >"$tmp/version/CMakeLists.txt"
if cmake -S "$tmp/version" -B "$tmp/version/b" -DCMAKE_PREFIX_PATH="$tree" >/dev/null 2>&1; then
  fail "find_package(zef8 2) accepted version 1"
fi
finish
