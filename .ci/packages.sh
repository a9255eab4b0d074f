# shellcheck shell=bash
# Sourced by .ci/run and the checks in .ci/checks/.
#
# A check names the Debian packages it needs in its own header, once:
#   # packages: PKG...
#   # packages on ARCH: PKG...    (only on a host of that architecture)
# A PKG:ARCH of a foreign architecture adds that architecture to dpkg.
# .ci/run installs what every check names in one step before the checks run
# side by side (dpkg takes one installer at a time); a check run alone
# installs its own.
#
# missing_packages PKG...: prints those of PKG that are not installed, one a
# line. dpkg prints one status per installed architecture (an i386 or arm64
# copy beside the amd64 one), so any line that says installed counts.
# install_packages PKG...: installs the missing ones from Debian, if any.
# named_packages FILE...: the packages the FILEs' headers name, for this host.
# install_named_packages FILE...: installs them.
missing_packages() {
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -qx 'install ok installed' || echo "$pkg"
  done
}

install_packages() {
  local need arch
  mapfile -t need < <(missing_packages "$@")
  [ ${#need[@]} -gt 0 ] || return 0
  for arch in $(printf '%s\n' "${need[@]}" | sed -n 's/^[^:]*:\(.*\)$/\1/p' | sort -u); do
    [ "$arch" = "$(dpkg --print-architecture)" ] || dpkg --print-foreign-architectures | grep -qx "$arch" ||
      dpkg --add-architecture "$arch"
  done
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    "${need[@]}" >/dev/null
}

named_packages() {
  awk -v host="$(dpkg --print-architecture)" '
    /^# packages: / { sub(/^# packages: /, ""); print; next }
    /^# packages on [a-z0-9]+: / { if ($4 == host ":") { sub(/^# packages on [a-z0-9]+: /, ""); print } }
  ' "$@" | tr ' ' '\n' | sed '/^$/d' | sort -u
}

install_named_packages() {
  local named
  mapfile -t named < <(named_packages "$@")
  [ ${#named[@]} -eq 0 ] || install_packages "${named[@]}"
}
