#!/usr/bin/env bash
# The README's list of Debian packages is the one scripts/install-deps.sh
# installs: a package added to or dropped from one and not the other fails.
#
#   deps_test.sh SOURCE_DIR
set -euo pipefail
root=$1

# The script's PACKAGES array, read without running the script.
script_list=$(bash -c 'eval "$(sed -n "/^PACKAGES=(/,/^)/p" "$1")"; printf "%s\n" "${PACKAGES[@]}"' \
  _ "$root/scripts/install-deps.sh" | sort)
# Every word in backticks between the README's markers.
readme_list=$(sed -n '/<!-- packages:begin -->/,/<!-- packages:end -->/p' "$root/README.md" |
  tr '\n' ' ' | grep -o '`[^`]*`' | tr -d '`' | tr ' ' '\n' | sed '/^$/d' | sort)

[[ -n $script_list ]] || { echo "FAIL: no PACKAGES in scripts/install-deps.sh"; exit 1; }
[[ -n $readme_list ]] || { echo "FAIL: no package list in README.md"; exit 1; }
if ! diff <(echo "$script_list") <(echo "$readme_list") >/dev/null; then
  echo "FAIL: the lists differ (< install-deps.sh, > README.md):"
  diff <(echo "$script_list") <(echo "$readme_list") || true
  exit 1
fi
# Each package is named once: a second mention hides a removal from one list.
dups=$(uniq -d <<<"$script_list"; uniq -d <<<"$readme_list")
[[ -z $dups ]] || { echo "FAIL: named twice: $dups"; exit 1; }
echo "package lists: $(wc -l <<<"$script_list") packages, README and install-deps.sh agree"
