# Shared by scripts/run and scripts/test: install what is missing, configure, build.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TAVOLIN_BUILD_DIR:-$root/build}

# What building and running need; the tests need a little more.
build_packages=(cmake g++ make qt6-base-dev librsvg2-bin libgtest-dev fonts-dejavu-core fonts-dejavu-extra mandoc
    pkg-config libmicrohttpd-dev libmosquitto-dev libsystemd-dev libtomlplusplus-dev nlohmann-json3-dev
    libcurl4-openssl-dev)
test_packages=(xvfb xauth x11-utils xdotool desktop-file-utils appstream dpkg-dev
    file libbenchmark-dev libxcb1-dev strace clang-format qt6-base-private-dev lintian man-db
    chromium chromium-driver python3-selenium systemd qemu-system-x86 busybox-static kmod mosquitto mosquitto-clients openssl iproute2
    python3-prometheus-client python3-jinja2)

install_missing() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing from Debian's packages: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
}

build_project() {
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$build" -j"$(nproc)"
}

# Fails, naming the files, when a source file is not in the format .clang-format gives.
check_format() {
    local bad=() f
    while IFS= read -r f; do
        clang-format --dry-run -Werror "$root/$f" 2>/dev/null || bad+=("$f")
    done < <(git -C "$root" ls-files '*.cpp' '*.h' '*.c')
    if [ ${#bad[@]} -ne 0 ]; then
        echo "Not in the project's format (run: clang-format -i ${bad[*]}):" >&2
        printf '  %s\n' "${bad[@]}" >&2
        return 1
    fi
}
