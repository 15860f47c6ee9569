#!/usr/bin/env bash
# The Debian packages: cpack builds them from the build tree (tessaline-data:
# the service and tessaline-admin; tessaline-agent: the agent alone), lintian
# finds no error or warning in them that their overrides do not give a
# reason for, dpkg -x unpacks each into a throw-away root, the programs there
# answer --version and have their manual pages, and the systemd unit passes
# systemd's syntax check without a single complaint.
#
#   package_test.sh CPACK BUILD_DIR VERSION BINDIR UNIT_DIR ENV_FILE \
#                   OVERRIDES_DIR CPU_PROFILER(ON|OFF)
#
# Exit status 77 (skipped) when systemd-analyze is not installed: the packages
# are still built and checked, only the unit's syntax check is left out.
# Without lintian the test fails: scripts/install-deps.sh installs it.
set -uo pipefail
cpack=$1 build=$2 version=$3 bindir=$4 unitdir=$5 envfile=$6 overrides=$7 profiler=$8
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
names=$(for d in "${debs[@]}"; do dpkg-deb -f "$d" Package; done | sort | tr '\n' ' ')
if [[ $names != "tessaline-agent tessaline-data " ]]; then
  echo "FAIL: cpack made the packages '$names', expected tessaline-agent and tessaline-data"
  exit 1
fi
deb=$(ls "$work"/out/tessaline-data_*.deb)
agentdeb=$(ls "$work"/out/tessaline-agent_*.deb)
echo "packages: $(basename "$deb") $(basename "$agentdeb")"

# The control fields: versions, and the libraries that dpkg-shlibdeps found
# for each package's programs when it is installed. The agent runs on file
# servers: none of the service's database, queue, XML or profiler libraries.
for d in "$deb" "$agentdeb"; do
  [[ $(dpkg-deb -f "$d" Version) == "$version" ]] || fail "$(basename "$d") Version: $(dpkg-deb -f "$d" Version)"
done
has_dep() { [[ ", $1," == *", $2 "* || ", $1," == *", $2,"* ]]; }
depends=$(dpkg-deb -f "$deb" Depends)
agentdepends=$(dpkg-deb -f "$agentdeb" Depends)
echo "tessaline-data Depends: $depends"
echo "tessaline-agent Depends: $agentdepends"
if command -v dpkg-shlibdeps >/dev/null; then
  for lib in libc6 libssl3 libcurl4 libmariadb3 librdkafka1 libpugixml1v5; do
    has_dep "$depends" "$lib" || fail "tessaline-data Depends lacks $lib"
  done
  for lib in libc6 libssl3; do
    has_dep "$agentdepends" "$lib" || fail "tessaline-agent Depends lacks $lib"
  done
  for lib in libmariadb3 librdkafka1 librdkafka++1 libodbc2 libgoogle-perftools4 libpugixml1v5; do
    has_dep "$agentdepends" "$lib" && fail "tessaline-agent depends on the service's $lib"
  done
  # The profiler's library only where the build carries the profiler.
  if [[ $profiler == ON ]]; then
    has_dep "$depends" libgoogle-perftools4 || fail "tessaline-data Depends lacks libgoogle-perftools4"
  else
    has_dep "$depends" libgoogle-perftools4 && fail "a build without the profiler depends on libgoogle-perftools4"
  fi
fi
[[ $(dpkg-deb -f "$deb" Recommends) == *tdsodbc* ]] || fail "tessaline-data does not recommend tdsodbc"
dpkg-deb -e "$deb" "$work/control"
grep -qxF "$envfile" "$work/control/conffiles" || fail "conffiles does not name $envfile"
for script in postinst prerm postrm; do
  [[ -x $work/control/$script ]] || fail "$script is missing or not executable"
  sh -n "$work/control/$script" || fail "$script does not parse"
done

# lintian, with the overrides the packages install. Every override says why
# in a comment above it, and an override that no longer matches anything
# fails too, so that the file stays the list of what is accepted and why.
if ! command -v lintian >/dev/null; then
  fail "lintian is not installed (scripts/install-deps.sh installs it)"
else
  for file in "$overrides"/*; do
    awk -v f="$(basename "$file")" '
      /^[[:space:]]*$/ { reason = 0; next }
      /^#/ { reason = 1; next }
      !reason { printf "FAIL: override without a reason in %s: %s\n", f, $0; bad = 1 }
      END { exit bad }' "$file" || failures=$((failures + 1))
  done
  # Exit status 1 for an error (shown below), 2 when lintian itself could not
  # check the packages. Overridden tags are shown with their reasons (O: and
  # N: lines).
  lintian --display-info --show-overrides "$deb" "$agentdeb" >"$work/lintian.log" 2>&1
  rc=$?
  echo "lintian: $(grep -c '^[EWI]: ' "$work/lintian.log") tag(s) at E, W or I, $(grep -c '^O: ' "$work/lintian.log") overridden (exit status $rc)"
  grep -v 'root privileges' "$work/lintian.log" | sed 's/^/  /'
  if grep -E '^[EW]: |unused-override|mismatched-override' "$work/lintian.log" >"$work/lintian.bad" ||
    ((rc != 0)); then
    sed 's/^/FAIL: lintian: /' "$work/lintian.bad"
    ((rc == 0 || rc == 1)) || { echo "FAIL: lintian did not run:"; cat "$work/lintian.log"; }
    failures=$((failures + 1))
  fi
fi

root=$work/root
agentroot=$work/agentroot
dpkg -x "$deb" "$root"
dpkg -x "$agentdeb" "$agentroot"
# Each program in its package, with its manual page (section 8 for the
# service, 1 for the tools) made from its --help, and in no other package.
mandir=$(dirname "$bindir")/share/man
for entry in "$root tessaline-data 8" "$root tessaline-admin 1" "$agentroot tessaline-agent 1"; do
  read -r r program section <<<"$entry"
  out=$("$r$bindir/$program" --version 2>&1)
  # The service's second line names the commit.
  [[ $? -eq 0 && ${out%%$'\n'*} == "$program $version" ]] ||
    fail "$r$bindir/$program --version: '$out'"
  page=$r$mandir/man$section/$program.$section.gz
  if [[ ! -f $page ]]; then
    fail "no manual page $mandir/man$section/$program.$section.gz"
  else
    th=$(zcat "$page" | grep -m1 '^\.TH ')
    [[ $th == *"\"$section\""* || $th == *" $section "* ]] || fail "$program.$section: '$th'"
    zcat "$page" | grep -qE -- '(\\-|-){2}version' || fail "$program.$section lacks the options of --help"
  fi
done
# Each package's changelog opens with its own name and this version (made
# from CHANGELOG.md, whose newest entry must be the project's version).
for entry in "$root tessaline-data" "$agentroot tessaline-agent"; do
  read -r r package <<<"$entry"
  log=$r$(dirname "$bindir")/share/doc/$package/changelog.gz
  first=$(zcat "$log" 2>/dev/null | head -n1)
  [[ $first == "$package ($version) "* ]] || fail "$package's changelog opens with '$first'"
done
[[ -e $root$bindir/tessaline-agent ]] && fail "tessaline-data holds tessaline-agent"
[[ -e $agentroot$bindir/tessaline-data || -e $agentroot$bindir/tessaline-admin ]] &&
  fail "tessaline-agent holds more than the agent"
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
  # Its Documentation= page is looked up with man: the one in that root.
  if ! out=$(MANPATH=$root$mandir systemd-analyze verify "$work/unit/tessaline-data.service" 2>&1) ||
    [[ -n $out ]]; then
    fail "systemd-analyze verify: $out"
  fi
fi

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
((skipped)) && exit 77
echo "package checked"
