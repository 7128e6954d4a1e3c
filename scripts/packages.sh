# shellcheck shell=bash
# The Debian packages the scripts need. Source it; it defines functions only.

# package_installed PKG: true when dpkg has PKG installed and configured.
package_installed() {
  [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) == "install ok installed" ]]
}

# install_packages PKG...: installs the Debian packages that are missing.
install_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    package_installed "$pkg" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root, or: sudo apt-get install ${missing[*]})" >&2
    return 1
  fi
  echo "installing: ${missing[*]}"
  # In a subshell whose exit always removes the policy file it made, even
  # when apt-get fails under set -e: left behind, it would keep every service
  # on this machine from starting.
  (
    # Keep package scripts from starting services (nginx would take port 80).
    policy=/usr/sbin/policy-rc.d
    if [ ! -e "$policy" ]; then
      trap 'rm -f "$policy"' EXIT
      printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy"
    fi
    # Another apt run (an unattended upgrade, a second job) holds the lock
    # for a while: wait for it. A mirror can fail for a moment: apt tries
    # each download again.
    apt_get=(apt-get -o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)
    "${apt_get[@]}" update -qq || exit 1
    DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" install -y -qq \
      --no-install-recommends "${missing[@]}" >/dev/null
  )
}
