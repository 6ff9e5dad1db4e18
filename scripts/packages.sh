# Sourced by the scripts that set a machine up. install_packages WHO PACKAGE...: installs the Debian
# packages not yet present. Not run as root, it installs through sudo; without sudo it says what to run
# as root, and fails.
install_packages() {
  local who=$1 p
  shift
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0

  local install=(apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}")
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "$who: these Debian packages are missing: ${missing[*]}" >&2
      echo "$who: installing them needs root, and there is no sudo here. Run this as root, then try again:" >&2
      echo "  apt-get update && ${install[*]}" >&2
      return 1
    fi
    sudo=(sudo)
  fi
  echo "$who: installing ${missing[*]}"
  # Through env, as sudo would drop an exported variable: no question of debconf waits on a terminal.
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive "${install[@]}" -qq >/dev/null
}
