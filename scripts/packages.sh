#!/usr/bin/env bash
# Builds what a user installs into build/packages/ and checks it:
#
#   pellomar_<version>_amd64.deb      Linux       cmake --workflow --preset linux-release
#   pellomar-<version>-win64.zip      Windows     cmake --workflow --preset windows-release
#   pellomar-<version>-win64.msi      Windows     the same, built by wixl
#   quess_speedups-<v>-cp310-cp310-<platform>.whl   Python 3.10: pip wheel --no-build-isolation ./speedups
#   quess_speedups-<v>-cp311-cp311-<platform>.whl   the same with Debian's /usr/bin/python3 (3.11)
#   quess-speedups-<v>.tar.gz                        the sdist, from the build backend
#
# The checks: the contents of each package against the expected file list,
# lintian --pedantic on the .deb and its manual pages; the
# .deb unpacked into a temporary root (never installed) and its programs run
# from there; the zip unpacked and pellomar.exe run under Wine; the Windows
# programs and the installer signed with a throw-away certificate and
# verified (osslsigncode), an unsigned install; the installer installed,
# run, upgraded and removed under Wine (tests/package_msi.py); each wheel
# built from the tree and from the sdist, installed into a fresh virtual
# environment of its Python and imported there, a CRL and its stubs parsed,
# the module's unit tests run against it. Ends with "packages: N passed, N
# failed"; the status is non-zero on any failure.
#
#   PELLOMAR_JOBS=N   parallel build jobs (default: cores, at most 6)
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD

jobs=${PELLOMAR_JOBS:-$(nproc)}
((jobs > 6)) && jobs=6
((jobs < 1)) && jobs=1
version=$(sed -nE 's/^project\(pellomar VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
out=$ROOT/build/packages
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$out" && mkdir -p "$out"

passed=0
failed=0
check() {
    local name=$1
    shift
    if "$@"; then
        echo "ok: $name"
        passed=$((passed + 1))
    else
        echo "FAIL: $name"
        failed=$((failed + 1))
    fi
}

# Compares the sorted lines of standard input with the expected list in $1.
same_list() {
    diff -u <(printf '%s\n' "$1" | sort) <(sort)
}

release() {
    local preset=$1
    cmake --preset "$preset" >"$work/$preset.log" 2>&1 &&
        cmake --build --preset "$preset" -j "$jobs" >>"$work/$preset.log" 2>&1 &&
        cpack --preset "$preset" >>"$work/$preset.log" 2>&1 ||
        { tail -n 30 "$work/$preset.log"; return 1; }
}

# ---------------------------------------------------------------------------
# Linux: the Debian package

deb=build/linux-release/packages/pellomar_${version}_amd64.deb
deb_files="./etc/
./etc/pellomar/
./etc/pellomar/pellomar.conf
./etc/xdg/
./etc/xdg/autostart/
./etc/xdg/autostart/pellomar-certs-clean.desktop
./usr/
./usr/bin/
./usr/bin/pellomar
./usr/bin/pellomar-certs
./usr/bin/pellomar-logread
./usr/lib/
./usr/lib/systemd/
./usr/lib/systemd/user/
./usr/lib/systemd/user/default.target.wants/
./usr/lib/systemd/user/default.target.wants/pellomar-certs-clean.service
./usr/lib/systemd/user/pellomar-certs-clean.service
./usr/share/
./usr/share/doc/
./usr/share/doc/pellomar/
./usr/share/doc/pellomar/README.md
./usr/share/doc/pellomar/changelog.gz
./usr/share/doc/pellomar/copyright
./usr/share/doc/pellomar/docs/
./usr/share/doc/pellomar/docs/architecture.md
./usr/share/doc/pellomar/docs/configuration.md
./usr/share/doc/pellomar/docs/control-channel.md
./usr/share/doc/pellomar/docs/kit.md
./usr/share/doc/pellomar/docs/linux.md
./usr/share/doc/pellomar/docs/propagation.md
./usr/share/doc/pellomar/docs/testing.md
./usr/share/doc/pellomar/docs/windows.md
./usr/share/doc/pellomar/examples/
./usr/share/doc/pellomar/examples/parent.py
./usr/share/lintian/
./usr/share/lintian/overrides/
./usr/share/lintian/overrides/pellomar
./usr/share/man/
./usr/share/man/man1/
./usr/share/man/man1/pellomar-certs.1.gz
./usr/share/man/man1/pellomar-logread.1.gz
./usr/share/man/man1/pellomar.1.gz
./usr/share/man/man5/
./usr/share/man/man5/pellomar.conf.5.gz"

deb_depends_on_linked_libraries() {
    local depends
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "Depends: $depends"
    for package in libc6 libstdc++6 libssl3 libp11-kit0 libpcsclite1; do
        [[ "$depends, " =~ (^|, )"$package"[\ ,] ]] || { echo "missing $package"; return 1; }
    done
}

stripped_elf() {
    local file
    for file in "$@"; do
        if readelf -S "$file" | grep -qE '\.(debug_|symtab)'; then
            echo "$file has debug information or symbols"
            return 1
        fi
    done
}

run_from_deb_root() {
    local root=$work/deb-root
    dpkg-deb -x "$deb" "$root" || return 1
    local bin=$root/usr/bin
    stripped_elf "$bin/pellomar" "$bin/pellomar-logread" "$bin/pellomar-certs" || return 1
    "$bin/pellomar" -h 2>"$work/usage" || return 1
    grep -q '^Usage:' "$work/usage" || return 1
    # Without arguments the reader prints its usage and fails.
    "$bin/pellomar-logread" 2>"$work/usage"
    [[ $? -eq 2 ]] && grep -q -- '--new-keys' "$work/usage" || return 1
    "$bin/pellomar-logread" --new-keys "$work/keys" || return 1
    [[ $(stat -c %a "$work/keys") == 600 ]] || return 1
    [[ $(tr -d ' \n' <"$work/keys") =~ ^[0-9a-f]{80}$ ]] || return 1
    # An existing key file is never overwritten.
    cp "$work/keys" "$work/keys.before"
    ! "$bin/pellomar-logread" --new-keys "$work/keys" 2>/dev/null && cmp -s "$work/keys" "$work/keys.before"
}

# Lintian, pedantic, with its informational tags: nothing but what the
# package's own overrides explain may be left.
deb_lintian_clean() {
    local rc report
    lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$deb" >"$work/lintian" 2>&1
    rc=$?
    report=$(grep -v '^running with root privileges' "$work/lintian")
    [[ -n "$report" ]] && echo "$report"
    [[ $rc -eq 0 && -z "$report" ]]
}

# Installed into a root of its own (dpkg's scripts run outside a chroot and
# keep to $DPKG_ROOT) and purged after root made the log keys there as
# docs/configuration.md says: nothing of it is left.
deb_purge_removes_what_it_made() {
    local root=$work/dpkg-root
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" && : >"$root/var/lib/dpkg/status" || return 1
    local dpkg=(dpkg --root="$root" --log=/dev/null --force-script-chrootless --force-depends --force-not-root)
    "${dpkg[@]}" -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; return 1; }
    "$root/usr/bin/pellomar-logread" --new-keys "$root/etc/pellomar/pellomar.logkeys" >/dev/null || return 1
    "${dpkg[@]}" -P pellomar >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; return 1; }
    [[ ! -e $root/etc/pellomar && ! -e $root/usr/bin/pellomar ]] || { find "$root/etc" "$root/usr"; return 1; }
}

# The manual pages render without a groff warning.
deb_manual_pages() {
    local root=$work/deb-man page
    dpkg-deb -x "$deb" "$root" || return 1
    for page in "$root"/usr/share/man/man1/*.1.gz "$root"/usr/share/man/man5/*.5.gz; do
        [[ -z "$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)" ]] || { echo "$page"; return 1; }
    done
}

if check "build linux-release and its .deb" release linux-release; then
    cp "$deb" "$out/"
    check ".deb file list" same_list "$deb_files" < <(dpkg-deb -c "$deb" | awk '{print $6}')
    check ".deb depends on the libraries it links" deb_depends_on_linked_libraries
    check ".deb unpacked: pellomar -h, pellomar-logread, --new-keys" run_from_deb_root
    check ".deb: lintian --pedantic (errors, warnings, infos)" deb_lintian_clean
    check ".deb: manual pages of the three programs and of the configuration" deb_manual_pages
    check ".deb: purge removes the configuration and the log keys made beside it" deb_purge_removes_what_it_made
fi

# ---------------------------------------------------------------------------
# Windows: the zip and the installer, signed with a throw-away code-signing
# certificate

zip=build/windows-release/packages/pellomar-${version}-win64.zip
msi=build/windows-release/packages/pellomar-${version}-win64.msi
top=pellomar-${version}-win64
zip_files="$top/LICENSE.txt
$top/README.md
$top/docs/architecture.md
$top/docs/configuration.md
$top/docs/control-channel.md
$top/docs/kit.md
$top/docs/linux.md
$top/docs/propagation.md
$top/docs/testing.md
$top/docs/windows.md
$top/pellomar-certs.exe
$top/pellomar-logread.exe
$top/pellomar.exe
$top/pellomar.exe.conf"
msi_files="pellomar/LICENSE.txt
pellomar/README.md
pellomar/docs/architecture.md
pellomar/docs/configuration.md
pellomar/docs/control-channel.md
pellomar/docs/kit.md
pellomar/docs/linux.md
pellomar/docs/propagation.md
pellomar/docs/testing.md
pellomar/docs/windows.md
pellomar/pellomar-certs.exe
pellomar/pellomar-logread.exe
pellomar/pellomar.exe
pellomar/pellomar.exe.conf.example"

# A self-signed certificate for code signing, valid for a day, and its key.
make_signing_certificate() {
    mkdir -p "$work/sign" &&
        openssl req -x509 -newkey rsa:3072 -nodes -days 1 -subj "/CN=pellomar test code signing" \
            -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
            -keyout "$work/sign/key.pem" -out "$work/sign/cert.pem" >"$work/sign/openssl.log" 2>&1 ||
        { cat "$work/sign/openssl.log"; return 1; }
}

# Each file carries an Authenticode signature that verifies against the
# test certificate, with a SHA-256 digest.
signed_by_test_certificate() {
    local file out
    for file in "$@"; do
        out=$(osslsigncode verify -CAfile "$work/sign/cert.pem" -in "$file" 2>&1) ||
            { echo "$file: $out" | tail -n 20; return 1; }
        grep -qi 'sha256' <<<"$out" || { echo "$file: not a SHA-256 signature"; return 1; }
    done
}

release_exe_properties() {
    local exe headers
    for exe in "$@"; do
        headers=$(x86_64-w64-mingw32-objdump -p -h "$exe") || return 1
        grep -q TERMINAL_SERVICE_AWARE <<<"$headers" || { echo "$exe is not terminal-server aware"; return 1; }
        grep -q ' \.rsrc ' <<<"$headers" || { echo "$exe has no resources"; return 1; }
        ! grep -qE ' \.debug_' <<<"$headers" || { echo "$exe has debug information"; return 1; }
    done
}

run_from_zip() {
    local dir=$work/zip
    unzip -q "$zip" -d "$dir" || return 1
    local bin=$dir/$top
    release_exe_properties "$bin/pellomar.exe" "$bin/pellomar-logread.exe" "$bin/pellomar-certs.exe" || return 1
    if [[ -z "${WINEPREFIX:-}" ]]; then
        # shellcheck disable=SC1091
        source scripts/wine-env.sh build/windows-release || return 1
    fi
    wine "$bin/pellomar.exe" -h </dev/null >/dev/null 2>"$work/usage" || return 1
    grep -q '^Usage:' "$work/usage" || return 1
    wine "$bin/pellomar-logread.exe" --new-keys "$(winepath -w "$work/win.keys" 2>/dev/null)" </dev/null >/dev/null ||
        return 1
    [[ $(tr -d ' \r\n' <"$work/win.keys") =~ ^[0-9a-f]{80}$ ]]
}

# Without a key and certificate the programs install unsigned, and the
# install says so for each.
unsigned_without_keys() {
    local dir=$work/unsigned
    env -u PELLOMAR_SIGN_KEY -u PELLOMAR_SIGN_CERT cmake --install build/windows-release --prefix "$dir" \
        >"$work/unsigned.log" 2>&1 || { cat "$work/unsigned.log"; return 1; }
    [[ $(grep -c '^-- Not signed (PELLOMAR_SIGN_KEY and PELLOMAR_SIGN_CERT are not set): .*\.exe$' \
        "$work/unsigned.log") -eq 3 ]] || { cat "$work/unsigned.log"; return 1; }
    ! osslsigncode verify -CAfile "$work/sign/cert.pem" -in "$dir/pellomar.exe" >/dev/null 2>&1
}

# The installer under Wine (tests/package_msi.py): installed, pellomar run
# from C:\Program Files\pellomar on the kit, upgraded to the next build (the
# fourth part of the version) and to the next release (the third), each of
# this one's files with README.md a line longer, with an edited
# configuration, removed.
msi_under_wine() {
    local upgrade=$work/upgrade build release
    cmake --build build/windows-release -j "$jobs" --target vscard-server vscard >>"$work/windows-release.log" 2>&1 ||
        { tail -n 30 "$work/windows-release.log"; return 1; }
    mkdir -p "$upgrade" && unzip -q "$zip" -d "$upgrade" || return 1
    echo "upgrade of the installer test" >>"$upgrade/$top/README.md"
    build=$(awk -F. '{print $1 "." $2 "." $3 "." $4 + 1}' <<<"$version")
    release=$(awk -F. '{print $1 "." $2 "." $3 + 1 ".0"}' <<<"$version")
    for next in "$build" "$release"; do
        cmake -DMSI_FOLDER="$upgrade/$top" -DMSI_VERSION="$next" -DMSI_WXS="$ROOT/cmake/install/pellomar.wxs" \
            -DMSI_OUTPUT="$upgrade/pellomar-$next-win64.msi" -P "$ROOT/cmake/Msi.cmake" || return 1
    done
    if [[ -z "${WINEPREFIX:-}" ]]; then
        # shellcheck disable=SC1091
        source scripts/wine-env.sh build/windows-release || return 1
    fi
    (cd tests && PELLOMAR_BUILD_DIR="$ROOT/build/windows-release" PELLOMAR_TARGET=windows \
        PELLOMAR_MSI="$ROOT/$msi" PELLOMAR_MSI_BUILD="$upgrade/pellomar-$build-win64.msi" \
        PELLOMAR_MSI_RELEASE="$upgrade/pellomar-$release-win64.msi" \
        python3 -m unittest -v package_msi) >"$work/msi.log" 2>&1 || { tail -n 40 "$work/msi.log"; return 1; }
    ! grep -q 'skipped' "$work/msi.log" || { cat "$work/msi.log"; return 1; }
}

if check "a throw-away code-signing certificate" make_signing_certificate; then
    export PELLOMAR_SIGN_KEY=$work/sign/key.pem PELLOMAR_SIGN_CERT=$work/sign/cert.pem
fi
if check "build windows-release, its .zip and .msi (signed)" release windows-release; then
    cp "$zip" "$msi" "$out/"
    check ".zip file list" same_list "$zip_files" < <(unzip -Z1 "$zip" | grep -v '/$')
    check ".zip unpacked: pellomar.exe -h and pellomar-logread.exe --new-keys under Wine" run_from_zip
    check ".zip programs and the .msi: signatures verify against the test certificate" eval \
        'signed_by_test_certificate "$work/zip/$top"/*.exe "$msi"'
    check ".msi file list" same_list "$msi_files" < <(msiextract --list "$msi")
    check ".msi programs: signatures verify against the test certificate" eval \
        'msiextract -C "$work/msi" "$msi" >/dev/null && signed_by_test_certificate "$work/msi/pellomar"/*.exe'
    check "without PELLOMAR_SIGN_KEY/PELLOMAR_SIGN_CERT the programs install unsigned and say so" \
        unsigned_without_keys
    check ".msi under Wine: install, run on the kit, upgrade to the next build and release keeping the configuration, uninstall" \
        msi_under_wine
fi
unset PELLOMAR_SIGN_KEY PELLOMAR_SIGN_CERT

# ---------------------------------------------------------------------------
# Python: a wheel for each CPython (3.10, and Debian's own 3.11) and the sdist

. scripts/python310.sh
python311=/usr/bin/python3
wheel_files="quess/__init__.py
quess/py.typed
quess/speedups/__init__.py
quess/speedups/speedups.pyi
quess/speedups/speedups.cpython-XY-x86_64-linux-gnu.so
quess_speedups-VERSION.dist-info/METADATA
quess_speedups-VERSION.dist-info/RECORD
quess_speedups-VERSION.dist-info/WHEEL
quess_speedups-VERSION.dist-info/top_level.txt"

# pip_wheel PYTHON SOURCE DIR
pip_wheel() {
    "$1" -m pip wheel --no-build-isolation --no-index --no-deps --disable-pip-version-check -q -w "$3" "$2" \
        >>"$work/python.log" 2>&1 || { tail -n 30 "$work/python.log"; return 1; }
}

# The wheel from a copy of the tree, so that nothing is written into it.
# build_wheel PYTHON DIR
build_wheel() {
    cp -r speedups "$2-src" && rm -rf "$2-src"/{build,*.egg-info} && pip_wheel "$1" "$2-src" "$2"
}

# build_sdist PYTHON DIR
build_sdist() {
    mkdir -p "$2" && cp -r speedups "$work/sdist-src" && rm -rf "$work/sdist-src"/{build,*.egg-info} &&
        (cd "$work/sdist-src" &&
            "$1" -c 'import sys; sys.path.insert(0, "buildsupport"); import backend; backend.build_sdist(sys.argv[1])' \
                "$2") >>"$work/python.log" 2>&1 || { tail -n 30 "$work/python.log"; return 1; }
}

wheel_list() {
    unzip -Z1 "$1" | sed -E 's/^(quess_speedups-)[^/]*(\.dist-info)/\1VERSION\2/'
}

# tagged_for PYTHON TAG WHEEL
tagged_for() {
    local platform
    platform=$("$1" -c 'import sysconfig; print(sysconfig.get_platform().replace("-", "_").replace(".", "_"))')
    [[ "$(basename "$3")" == quess_speedups-*-"$2-$2-$platform".whl ]]
}

# A CRL revoking serials 1, 255 and 65536 for the installed module to parse,
# and the fixture tool of the unit tests.
make_crl() {
    c++ -std=c++20 -o "$work/crlgen" speedups/tools/crlgen.cpp -lcrypto >>"$work/python.log" 2>&1 &&
        "$work/crlgen" -o "$work/crl.der" 1 255 65536 || { tail -n 30 "$work/python.log"; return 1; }
}

# install_and_import PYTHON WHEEL VENV
install_and_import() {
    "$1" -m venv "$3" || return 1
    local py=$3/bin/python
    "$py" -m pip install --no-index --no-deps --disable-pip-version-check -q "$2" >>"$work/python.log" 2>&1 ||
        { tail -n 30 "$work/python.log"; return 1; }
    (cd "$work" && "$py" - "$work/crl.der" <<'EOF'
import ast, os, sys
import quess.speedups.speedups as module
assert module.__file__.startswith(sys.prefix), module.__file__
try:
    module.CRL(b"not a CRL")
except module.OPENSSLError as error:
    assert isinstance(error.args[0], int) and isinstance(error.args[1], bytes), error.args
else:
    raise AssertionError("CRL(b'not a CRL') raised nothing")
with open(sys.argv[1], "rb") as stream:
    crl = module.CRL(stream.read())
revoked = crl.build_revoked_dict()
assert (crl.get_revoked_num(), list(revoked)) == (3, [b"\x01", b"\xff", b"\x01\x00\x00"]), revoked
folder = os.path.dirname(module.__file__)
with open(os.path.join(folder, "speedups.pyi"), encoding="utf-8") as stream:
    stubs = ast.parse(stream.read())
assert {node.name for node in stubs.body if isinstance(node, ast.ClassDef)} == {"CRL", "OPENSSLError"}
assert os.path.isfile(os.path.join(folder, "..", "py.typed"))
EOF
    )
}

# The module's unit tests against the wheel installed in VENV.
unit_tests() {
    (cd speedups/tests && SPEEDUPS_CRLGEN=$work/crlgen PYTHONDONTWRITEBYTECODE=1 \
        "$1/bin/python" -m unittest discover -s . -t . >>"$work/python.log" 2>&1) ||
        { tail -n 30 "$work/python.log"; return 1; }
}

# check_wheel PYTHON TAG: the wheel for one CPython, built from the tree and
# from the sdist, installed into a fresh venv of that Python.
check_wheel() {
    local python=$1 tag=$2 wheel
    check "$tag: pip wheel ./speedups" build_wheel "$python" "$work/$tag" || return
    wheel=$(ls "$work/$tag"/*.whl)
    cp "$wheel" "$out/"
    check "$tag: wheel tagged for this CPython and platform" tagged_for "$python" "$tag" "$wheel"
    check "$tag: wheel file list" same_list "${wheel_files/XY/${tag#cp}}" < <(wheel_list "$wheel")
    if [[ -n "$sdist" ]]; then
        check "$tag: the sdist builds the same wheel" eval \
            'pip_wheel "$python" "$sdist" "$work/$tag-from-sdist" &&
                diff <(wheel_list "$wheel") <(wheel_list "$work/$tag-from-sdist"/*.whl)'
    fi
    if ((crl_ok)) && check "$tag: wheel installed into a fresh venv: import, OPENSSLError, a CRL, stubs" \
        install_and_import "$python" "$wheel" "$work/$tag-venv"; then
        check "$tag: the module's unit tests against the installed wheel" unit_tests "$work/$tag-venv"
    fi
}

sdist=
if check "sdist of ./speedups" build_sdist "${python310:-$python311}" "$work/sdist"; then
    sdist=$(ls "$work"/sdist/*.tar.gz)
    cp "$sdist" "$out/"
fi
crl_ok=0
check "crlgen and a CRL to parse" make_crl && crl_ok=1
if [[ -z "$python310" ]]; then
    echo "FAIL: Python 3.10 not found"
    failed=$((failed + 1))
else
    check_wheel "$python310" cp310
fi
check_wheel "$python311" cp311

echo "packages in $out:"
ls -1 "$out"
echo "packages: ${passed} passed, ${failed} failed"
((failed == 0))
