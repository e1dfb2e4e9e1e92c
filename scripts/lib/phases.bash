# Wall time of each phase of a script, sourced by scripts/test and scripts/fuzz.
#
#   phases_report            (the outermost script) prints every phase when the script ends,
#                            also after a failure
#   phase_begin NAME [JUNIT] starts a phase, ending the one before; JUNIT is a ctest JUnit report
#                            whose slowest tests are printed under it
#   phase_end [STATUS]       ends it, failed when STATUS is not 0; a phase still open when the
#                            script exits counts as failed
#   phase_add NAME MICROS STATUS
#                            records a phase timed elsewhere, e.g. one of several run at once
#
# Phases are lines in the file $KALDO_PHASES, so a script started by another (scripts/fuzz from
# scripts/test) adds its own to the same list. Without that file nothing is recorded.

phase_name=""
phase_junit=""
phase_start=0

# Microseconds; EPOCHREALTIME takes the locale's decimal separator.
phase_now() { echo "${EPOCHREALTIME/[.,]/}"; }

phase_record() {
  local outcome="$1"
  [ -n "$phase_name" ] && [ -n "${KALDO_PHASES:-}" ] || return 0
  printf '%s\t%s\t%s\t%s\n' "$(($(phase_now) - phase_start))" "$outcome" "$phase_name" \
    "$phase_junit" >>"$KALDO_PHASES"
  phase_name=""
}

phase_begin() {
  phase_record ok
  phase_name="$1"
  phase_junit="${2:-}"
  phase_start="$(phase_now)"
}

phase_end() { if [ "${1:-0}" -eq 0 ]; then phase_record ok; else phase_record failed; fi; }

# Records a phase timed elsewhere (one of several that ran at the same time), after the current
# one has ended: phase_add NAME MICROSECONDS STATUS.
phase_add() {
  [ -n "${KALDO_PHASES:-}" ] || return 0
  printf '%s\t%s\t%s\t\n' "$2" "$([ "$3" -eq 0 ] && echo ok || echo failed)" "$1" >>"$KALDO_PHASES"
}

# Records a phase left open by a failure, whatever else the script's EXIT trap does.
trap 'phase_record failed' EXIT

# Microseconds as seconds with one decimal, whatever the locale.
phase_seconds() {
  local tenths=$((($1 + 50000) / 100000))
  printf '%d.%d s' "$((tenths / 10))" "$((tenths % 10))"
}

# The five slowest tests of a ctest JUnit report, one "seconds<TAB>name" line each.
phase_slowest_tests() {
  python3 - "$1" <<'EOF'
import sys
import xml.etree.ElementTree as ElementTree

cases = ElementTree.parse(sys.argv[1]).getroot().iter("testcase")
timed = sorted(((float(c.get("time") or 0), c.get("name")) for c in cases), reverse=True)
for seconds, name in timed[:5]:
    print(f"{int(seconds * 1000000)}\t{name}")
EOF
}

phase_print() {
  local micros outcome name junit
  [ -s "$KALDO_PHASES" ] || return 0
  echo "== phase times (wall clock)"
  while IFS=$'\t' read -r micros outcome name junit; do
    printf '  %-30s %12s%s\n' "$name" "$(phase_seconds "$micros")" \
      "$([ "$outcome" = ok ] || echo "  ($outcome)")"
    [ -n "$junit" ] || continue
    if [ ! -s "$junit" ]; then
      echo "      (no JUnit report in $junit)"
      continue
    fi
    local slowest
    if ! slowest="$(phase_slowest_tests "$junit" 2>&1)"; then
      echo "      (unreadable JUnit report $junit: ${slowest##*$'\n'})"
      continue
    fi
    while IFS=$'\t' read -r micros name; do
      [ -n "$name" ] && printf '      %-56s %12s\n' "$name" "$(phase_seconds "$micros")"
    done <<<"$slowest"
  done <"$KALDO_PHASES"
}

# Called once by the outermost script: it owns the list and prints it at exit, keeping the
# script's exit status.
phases_report() {
  KALDO_PHASES="$(mktemp "${TMPDIR:-/tmp}/kaldo-phases.XXXXXX")"
  export KALDO_PHASES
  trap 'phase_status=$?; set +e; phase_record failed; phase_print; rm -f "$KALDO_PHASES"
        exit "$phase_status"' EXIT
}
