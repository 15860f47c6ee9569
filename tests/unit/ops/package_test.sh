#!/usr/bin/env bash
# The Debian package: cpack builds it from the build tree, dpkg -x unpacks it
# into a throw-away root, the three programs there answer --version, and the
# systemd unit passes systemd's syntax check without a single complaint.
#
#   package_test.sh CPACK BUILD_DIR VERSION BINDIR UNIT_DIR ENV_FILE
#
# Exit status 77 (skipped) when systemd-analyze is not installed: the package
# is still built and checked, only the unit's syntax check is left out.
set -uo pipefail
cpack=$1 build=$2 version=$3 bindir=$4 unitdir=$5 envfile=$6
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack -G DEB"
  exit 1
fi
shopt -s nullglob
debs=("$work"/out/*.deb)
if ((${#debs[@]} != 1)); then
  echo "FAIL: cpack made ${#debs[@]} packages, expected one"
  exit 1
fi
deb=${debs[0]}
echo "package: $(basename "$deb")"

# The control fields: name, version, and the libraries that dpkg-shlibdeps
# found for the programs (the C library at least) when it is installed.
[[ $(dpkg-deb -f "$deb" Package) == tessaline-data ]] || fail "Package: $(dpkg-deb -f "$deb" Package)"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "Version: $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
if command -v dpkg-shlibdeps >/dev/null; then
  for lib in libc6 libssl3 libcurl4 libmariadb3 librdkafka1; do
    [[ $depends == *"$lib "* || $depends == *"$lib," || $depends == *"$lib" ]] ||
      fail "Depends lacks $lib"
  done
fi
dpkg-deb -e "$deb" "$work/control"
grep -qxF "$envfile" "$work/control/conffiles" || fail "conffiles does not name $envfile"
for script in postinst prerm postrm; do
  [[ -x $work/control/$script ]] || fail "$script is missing or not executable"
  sh -n "$work/control/$script" || fail "$script does not parse"
done

root=$work/root
dpkg -x "$deb" "$root"
for program in tessaline-data tessaline-admin tessaline-agent; do
  out=$("$root$bindir/$program" --version 2>&1)
  # The service's second line names the commit.
  [[ $? -eq 0 && ${out%%$'\n'*} == "$program $version" ]] ||
    fail "$root$bindir/$program --version: '$out'"
done
[[ -f $root$envfile ]] || fail "no settings file $envfile"
[[ $(stat -c %a "$root$envfile") == 640 ]] || fail "$envfile is not 0640"

unit=$root$unitdir/tessaline-data.service
if [[ ! -f $unit ]]; then
  fail "no unit $unitdir/tessaline-data.service"
else
  grep -qx "ExecStart=$bindir/tessaline-data" "$unit" || fail "ExecStart is not $bindir/tessaline-data"
  grep -qx "EnvironmentFile=$envfile" "$unit" || fail "EnvironmentFile is not $envfile"
  grep -qx "Restart=on-failure" "$unit" || fail "no Restart=on-failure"
fi

skipped=0
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIPPED: the unit's syntax check: systemd-analyze is not installed (Debian package systemd)"
  skipped=1
elif [[ -f $unit ]]; then
  # The check also wants the program to exist: the copy it reads names the
  # one in the throw-away root. Any message (an unknown option, a value that
  # does not parse) is a failure, although systemd-analyze only warns.
  mkdir -p "$work/unit"
  sed "s|^ExecStart=$bindir/|ExecStart=$root$bindir/|" "$unit" >"$work/unit/tessaline-data.service"
  if ! out=$(systemd-analyze verify "$work/unit/tessaline-data.service" 2>&1) || [[ -n $out ]]; then
    fail "systemd-analyze verify: $out"
  fi
fi

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
((skipped)) && exit 77
echo "package checked"
