#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package of the host tools (ota_backup_diagnostic and
# ota_backup_explain, their manual pages, the report's JSON Schema, README.md
# and the documents of docs/) in build/package and checks it:
#   - lintian reports no error (its whole output is printed);
#   - its machine-readable copyright file grants Apache-2.0;
#   - every file the manual pages name under /usr is in the package;
#   - the package's version is the changelog's latest;
#   - the packaged commands run, the explanation reading the diagnostic's line.
# The commands are linked dynamically here, as Debian's packages are (lintian
# counts a static binary as an error), with Debian's hardening build flags;
# Depends comes from the libraries they load. Ends with
# "package: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh package || exit 1

dir=build/package
# shellcheck source=scripts/checks.sh
source scripts/checks.sh

build() {
  local cppflags cxxflags ldflags
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cppflags=$(dpkg-buildflags --get CPPFLAGS) && cxxflags=$(dpkg-buildflags --get CXXFLAGS) &&
    ldflags=$(dpkg-buildflags --get LDFLAGS) || return 1
  rm -f "$dir"/*.deb
  # cpack then builds only what it packs, not the benchmark programs.
  cmake -S . -B "$dir" -DOTA_WERROR=ON -DOTA_BUILD_TESTS=OFF -DOTA_STATIC_EXECUTABLE=OFF \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="$cppflags $cxxflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null &&
    cmake --build "$dir" -j 4 --target ota_backup_diagnostic ota_backup_explain >/dev/null &&
    (cd "$dir" && cpack -G DEB >/dev/null)
}

lintian_clean() {
  local out status
  # Pedantic and informational tags too; only errors fail the check.
  out=$(lintian --info --pedantic "$deb" 2>&1)
  status=$?
  out=$(grep -v '^running with root privileges' <<<"$out")
  echo "lintian --info --pedantic: ${out:-no tags}"
  [ "$status" -eq 0 ] && ! grep -q '^E: ' <<<"$out"
}

named_files_present() {
  local listing path missing=0
  listing=$(dpkg-deb -c "$deb" | awk '{ print substr($6, 2) }')
  # What the manual pages point to, e.g. ".I /usr/share/doc/PACKAGE/report.schema.json".
  while IFS= read -r path; do
    if ! grep -qxF "$path" <<<"$listing"; then
      echo "named in a manual page, not in the package: $path"
      missing=1
    fi
  done < <(grep -ho '^\.I /usr/[^ ]*' docs/man/*.1 | sed -e 's/^\.I //' -e 's/\\-/-/g' | sort -u)
  for path in /usr/bin/ota_backup_diagnostic /usr/bin/ota_backup_explain \
              /usr/share/man/man1/ota_backup_diagnostic.1.gz \
              /usr/share/man/man1/ota_backup_explain.1.gz; do
    grep -qxF "$path" <<<"$listing" || { echo "not in the package: $path"; missing=1; }
  done
  return "$missing"
}

# The copyright file it ships grants Apache-2.0 for the project's files and
# reserves nothing.
licence_granted() {
  local copyright
  copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/ota-backup-diagnostic/copyright) &&
    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' <<<"$copyright" &&
    grep -q '^License: Apache-2.0$' <<<"$copyright" && ! grep -qi 'all-rights-reserved' <<<"$copyright"
}

version_matches_changelog() {
  [ "$(dpkg-deb -f "$deb" Version)" = "$(dpkg-parsechangelog -l docs/debian/changelog -S Version)" ]
}

commands_run() {
  local root status
  root=$(mktemp -d)
  dpkg-deb -x "$deb" "$root"
  "$root/usr/bin/ota_backup_diagnostic" | "$root/usr/bin/ota_backup_explain" --json >/dev/null
  status=$?
  rm -rf "$root"
  # 0: the line was read as a report.
  [ "$status" -eq 0 ]
}

check "built with cpack" build
deb=$(ls "$dir"/ota-backup-diagnostic_*.deb 2>/dev/null | head -n 1)
if [ -n "$deb" ]; then
  echo "package: $deb"
  dpkg-deb -f "$deb" Package Version Architecture Depends
  dpkg-deb -c "$deb"
  check "lintian reports no error" lintian_clean
  check "the files the manual pages name are in it" named_files_present
  check "its copyright file grants Apache-2.0" licence_granted
  check "its version is the changelog's" version_matches_changelog
  check "the packaged commands run" commands_run
fi
echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
