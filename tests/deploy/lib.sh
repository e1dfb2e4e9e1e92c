# Shared by the deploy/ checks: a work directory, the simulator with its control API, the server
# package from the build tree, and putting the machine back as it was. Sourced, not run.

control_port=18444

step() { echo "== [${SECONDS}s] $*"; }
fail() {
  echo "${0##*/}: FAIL: $*" >&2
  exit 1
}

dpkg_installed() { [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]; }

purge() {
  local p present=()
  for p in "$@"; do
    if dpkg-query -W "$p" >/dev/null 2>&1; then present+=("$p"); fi
  done
  ((${#present[@]} == 0)) && return 0
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=600 "${present[@]}" >/dev/null
}

# Sets $work, starts from a machine without PACKAGES... and moves /opt/KALDO aside.
deploy_test_setup() {
  work=$(mktemp -d)
  test_packages=("$@")
  purge "$@" || fail "cannot purge $*"
  saved_opt=0
  if [ -e /opt/KALDO ]; then
    mv /opt/KALDO "$work/opt-KALDO"
    saved_opt=1
  fi
}

# Stops the simulator, purges the packages, puts /opt/KALDO back: the machine ends as it began.
deploy_test_cleanup() {
  if [ -n "${sim_pid:-}" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  purge "${test_packages[@]}" || echo "${0##*/}: could not purge ${test_packages[*]}" >&2
  rm -rf /opt/KALDO
  if ((saved_opt)); then mv "$work/opt-KALDO" /opt/KALDO; fi
  rm -rf "$work"
}

# Fails unless the installed program is the one in DEB: the package name is machine-wide, and
# another run may have put its own build in place.
check_installed_from() {
  local deb=$1 ours theirs
  ours=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/kaldo-device-installer | sha256sum)
  theirs=$(sha256sum </usr/bin/kaldo-device-installer 2>/dev/null) || true
  [ "$ours" = "$theirs" ] || fail "/usr/bin/kaldo-device-installer is not the one from $deb (another run replaced it?)"
}

# Builds the packages (unless ctest's packages test has just done so: KALDO_PACKAGES_BUILT) and
# prints the path of the newest .deb whose Package field is NAME: other packages may lie next to it.
build_server_package() {
  local build_dir=$1 name=$2 deb
  if [ -z "${KALDO_PACKAGES_BUILT:-}" ]; then
    step "building the packages (target package)" >&2
    cmake --build "$build_dir" --target package >"$work/package-build.log" 2>&1 ||
      { cat "$work/package-build.log" >&2; fail "package build"; }
  fi
  while IFS= read -r deb; do
    if [ "$(dpkg-deb -f "$deb" Package)" = "$name" ]; then
      echo "$deb"
      return
    fi
  done < <(find "$build_dir/packages" -maxdepth 1 -name '*.deb' -printf '%T@ %p\n' | sort -rn | cut -d' ' -f2-)
  fail "no .deb of package $name in $build_dir/packages"
}

# The simulator on the build's fixed loopback ports, with its control API on $control_port.
start_simulator() {
  local build_dir=$1
  step "starting the device-service simulator"
  "$build_dir/tools/device-service-sim/kaldo-device-service-sim" --pki "$build_dir/sim-pki" \
    --agent "$build_dir/sim/kaldo-demo-agent_1.0_all.deb" --control-port "$control_port" \
    >"$work/sim.log" 2>&1 &
  sim_pid=$!
  local i
  for i in $(seq 100); do
    grep -q '^listening' "$work/sim.log" && return
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.log" >&2; fail "simulator did not start"; }
    sleep 0.1
  done
  fail "simulator did not start in time"
}

control() { curl -fsS --max-time 10 "$@"; }
set_scenario() { control -X PUT --data "$1" "http://127.0.0.1:$control_port/scenario" >/dev/null; }
clear_requests() { control -X DELETE "http://127.0.0.1:$control_port/requests" >/dev/null; }
requests() { control "http://127.0.0.1:$control_port/requests"; }
