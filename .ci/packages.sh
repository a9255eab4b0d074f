# shellcheck shell=bash
# Sourced by the checks in .ci/checks/.
#
# missing_packages PKG...: prints those of PKG that are not installed, one a
# line. dpkg prints one status per installed architecture (an i386 or arm64
# copy beside the amd64 one), so any line that says installed counts.
# install_packages PKG...: installs the missing ones from Debian, if any.
missing_packages() {
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -qx 'install ok installed' || echo "$pkg"
  done
}

install_packages() {
  local need
  mapfile -t need < <(missing_packages "$@")
  [ ${#need[@]} -gt 0 ] || return 0
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
}
