#!/usr/bin/env bash
# scripts/setup reads the build dependencies from debian/control as Debian's tools do: a tree
# whose control file names a package that is not installed gets, for a user who is not root,
# that package named, the install line through apt-get build-dep, and exit status 1; and so
# does build-essential, which dpkg-buildpackage requires though no control file names it,
# wherever it is missing.
# Usage: setup_test.sh SOURCE-TREE (says "setup_test: skipped: WHY" where it cannot run).
set -euo pipefail
source_tree=$1
if ! command -v dpkg-checkbuilddeps >/dev/null; then
    echo "setup_test: skipped: dpkg-checkbuilddeps (dpkg-dev) is not installed"
    exit 0
fi
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    if ! command -v setpriv >/dev/null; then
        echo "setup_test: skipped: running as root and setpriv is missing, so setup would install"
        exit 0
    fi
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
chmod 755 "$tree"
mkdir -p "$tree/scripts" "$tree/debian"
cp "$source_tree/scripts/setup" "$tree/scripts/setup"
sed 's/^Build-Depends: \(.*\)$/Build-Depends: \1\n               binarysend-test-absent-dependency (>= 1),/' \
    "$source_tree/debian/control" >"$tree/debian/control"
grep -q binarysend-test-absent-dependency "$tree/debian/control"
chmod -R a+rX "$tree"

status=0
output=$(cd / && "${as_user[@]}" "$tree/scripts/setup" 2>&1) || status=$?
failed=0
check() {
    if ! grep -qF -- "$1" <<<"$output"; then
        echo "FAILED: the output does not say: $1"
        failed=1
    fi
}
echo "$output"
if [ "$status" -ne 1 ]; then
    echo "FAILED: exit status $status, expected 1"
    failed=1
fi
check "build dependencies of debian/control not all installed: Unmet build dependencies: "
check "binarysend-test-absent-dependency (>= 1)"
check "setup: install them with: sudo apt-get update && sudo apt-get build-dep -y --no-install-recommends $tree/"
if ! dpkg-query -W -f='${Status}' build-essential 2>/dev/null | grep -q 'install ok installed'; then
    check "build-essential"
fi
exit "$failed"
