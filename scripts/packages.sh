# The Debian packages that building and testing everything needs, and the two helpers that
# scripts/test and scripts/demo share. Sourced by them, not run.

vesk_packages=(
  cmake g++ pkg-config python3 valgrind
  # the engine's libraries and the test frameworks
  libgtest-dev libbenchmark-dev libsqlite3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  libexpat1-dev nlohmann-json3-dev libicu-dev libfmt-dev libcli11-dev
  # the case-folding test volume
  libfuse3-dev fuse3
  # the app: Qt 6 Quick, its QML modules, Qt's own translations and QtKeychain; a session bus and
  # a Secret Service for the keychain; Xvfb and CJK fonts for the window and its screenshots
  qt6-base-dev qt6-declarative-dev qml6-module-qtquick qml6-module-qtquick-controls
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtquick-templates
  qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel qml6-module-qtqml
  qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qttest qtkeychain-qt6-dev qt6-translations-l10n
  dbus gnome-keyring xvfb fonts-noto-cjk
)

# Installs the packages of the list that are missing (with sudo unless run as root).
vesk_install_packages() {
  local missing=() p sudo=""
  for p in "${vesk_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}"
}

# Sets vesk_jobs from VESK_JOBS (default: every core); a value that is not a positive whole
# number stops the script.
vesk_read_jobs() {
  vesk_jobs=${VESK_JOBS:-$(nproc)}
  case "$vesk_jobs" in
    ''|*[!0-9]*|0) echo "VESK_JOBS must be a positive whole number, not '$vesk_jobs'" >&2; exit 2 ;;
  esac
}
