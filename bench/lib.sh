# Sourced by the benchmarks' wrappers for what they all do before their own
# work: their options, the display, Wine and the builds of the launcher and
# its rivals. Needs bash and git; the builds, cmake and MinGW-w64; the rest
# checks what it needs itself (need, need_gnu_time, find_wine, find_minizip).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
me="${0##*/}"
out="$root/build/bench/$me"
toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release)
# The benchmark archive's game, and the launcher's and the floor's tag for it.
tag=QMSH
# cmake --build --parallel's number of jobs: none for as many as it likes.
jobs=""

die() {
    echo "$me: $1" >&2
    exit "${2:-1}"
}

# Sets a variable for each "--name VALUE" whose name is in $options and to
# 1 for each "--name" in $flags ("-" in a name is "_" in the variable);
# anything else prints $usage.
parse_options() {
    local name
    while [ $# -gt 0 ]; do
        name="${1#--}"
        if [[ "$1" == --* && " ${options:-} " == *" $name "* && $# -ge 2 ]]; then
            printf -v "${name//-/_}" %s "$2"
            shift 2
        elif [[ "$1" == --* && " ${flags:-} " == *" $name "* ]]; then
            printf -v "${name//-/_}" 1
            shift
        else
            die "usage: $usage" 2
        fi
    done
}

# A median of fewer than $1 runs says little.
need_runs() {
    [ "$runs" -ge "$1" ] 2>/dev/null \
        || die "--runs takes $1 or more$([ "$1" = 1 ] || echo ": a median of fewer says little")" 2
}

# Without DISPLAY the script starts again on a virtual display (Xvfb, by
# scripts/with-display); give it the script's own arguments.
need_display() {
    [ -n "${DISPLAY:-}" ] || exec "$root/scripts/with-display" "$0" "$@"
}

need() {
    command -v "$1" >/dev/null || die "$1 missing: ${2:-run scripts/install-deps}"
}

need_gnu_time() {
    /usr/bin/time --version 2>&1 | grep -q GNU || die "GNU time missing (Debian package time): run scripts/install-deps"
}

# wine: the wine64 the Python halves start their programs with; wineserver:
# the server beside it, started here to be kept up.
find_wine() {
    wine="$(command -v wine64 || true)"
    [ -n "$wine" ] || wine=/usr/lib/wine/wine64
    [ -x "$wine" ] || die "wine64 missing: run scripts/install-deps"
    wineserver="$(dirname "$wine")/wineserver"
    [ -x "$wineserver" ] || wineserver="$(command -v wineserver)"
}

# minizip_dir: the folder of the source package's unzip.c and miniunz.c.
find_minizip() {
    minizip_dir="$(dirname "$(find "$root/build/deps/minizip-src" -maxdepth 4 -name unzip.c -not -path '*/debian/*' \
        2>/dev/null | head -n1)")"
    [ -f "$minizip_dir/miniunz.c" ] || die "minizip source missing: run scripts/install-deps"
}

# One prefix for the whole run, $out/wine, made by scripts/wine-run, with
# no server left running: every contender finds Wine up once wine_up has
# started its server, as the first of them would not otherwise.
wine_prefix() {
    export WINEPREFIX="$out/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    mkdir -p "$out"
    "$root/scripts/wine-run" "$WINEPREFIX" cmd.exe /c exit >"$out/wine.log" 2>&1
    wine_down
}

wine_up() {
    wine_prefix
    "$wineserver" -p >>"$out/wine.log" 2>&1
}

# Ends the server of this run's own prefix, if it made one: never another.
wine_down() {
    [ "${WINEPREFIX:-}" != "$out/wine" ] || "$root/scripts/wine-run" "$WINEPREFIX" --kill >>"$out/wine.log" 2>&1 || true
}

# source: the commit the launcher is built from, as the tables name it.
source_line() {
    source="$(git -C "$root" log -1 --format='%h "%s"' 2>/dev/null || echo "an unknown commit")"
    [ -z "$(git -C "$root" status --porcelain -- src CMakeLists.txt cmake payload standin res 2>/dev/null)" ] \
        || source="$source with changes not yet committed"
}

# FILE.new made in its place only when its bytes differ: an archive that
# is the same as last time's leaves the launchers around it unlinked.
keep_if_same() {
    if cmp -s "$1.new" "$1"; then rm "$1.new"; else mv "$1.new" "$1"; fi
}

# Builds TARGET in DIR, its output in a log beside the folder below $out,
# named after both ("1GB-v1.launcher.build.log" for $out/1GB/v1), so that
# it stays when a big size's folder goes.
#   build DIR TARGET [CMAKE_OPTION...]   (the options configure DIR first)
build() {
    local dir="$1" target="$2" log="${1#"$out"/}"
    log="$out/${log//\//-}.$target"
    shift 2
    mkdir -p "$out"
    if [ $# -gt 0 ]; then
        cmake "$@" -B "$dir" >"$log.configure.log"
    fi
    # An empty $jobs leaves the number to cmake.
    # shellcheck disable=SC2086
    nice cmake --build "$dir" --target "$target" --parallel $jobs >"$log.build.log"
}

# vant.exe in DIR, a launcher build without an archive yet: the configure
# checks the archive, which holds the build's own vant.exe, so that the
# game it installs can start. Needs cmake and MinGW-w64.
#   build_game DIR [CMAKE_OPTION...]
build_game() {
    local dir="$1"
    shift
    build "$dir" vant -S "$root" "${toolchain[@]}" -DBUILD_TESTING=OFF -DLAUNCHER_PAYLOAD_ZIP= "$@"
}

# launcher.exe in DIR around ZIP: by that name, whatever the archive's.
#   build_launcher DIR ZIP [CMAKE_OPTION...]
build_launcher() {
    local dir="$1" zip="$2"
    shift 2
    build "$dir" launcher -S "$root" "${toolchain[@]}" -DBUILD_TESTING=OFF -DLAUNCHER_PAYLOAD_ZIP="$zip" \
        -DLAUNCHER_TAG="$tag" -DLAUNCHER_OUTPUT_NAME=launcher "$@"
}

# $out/miniunz/miniunz.exe, minizip's own unpacker (bench/miniunz).
build_miniunz() {
    find_minizip
    build "$out/miniunz" miniunz -S "$root/bench/miniunz" "${toolchain[@]}" -DMINIZIP_SOURCE_DIR="$minizip_dir"
}

# $out/floor/floor.exe around ZIP and its entries unpacked (bench/floor).
build_floor() {
    local entries="$out/floor-entries.bin"
    python3 -B "$root/bench/floor/make_entries.py" "$1" "$entries.new"
    keep_if_same "$entries"
    build "$out/floor" floor -S "$root/bench/floor" "${toolchain[@]}" -DFLOOR_ARCHIVE="$1" \
        -DFLOOR_ENTRIES="$entries" -DLAUNCHER_TAG="$tag"
}
