# Sourced by scripts/test and scripts/test-sanitized (bash, set -u): runs their test
# phases and ends the output with one line naming each phase and its verdict, e.g.
#   phases: release-ctest ok, release-pytest failed, sanitized-ctest ok, sanitized-pytest not run
# The runners' own closing lines (ctest's and pytest's summaries) stay just above it.
# The script that sources this first (PHASES: its phase names, in order) owns the line;
# a script it calls adds its verdicts to the same file, named in the environment.
# phase_status is 1 once a phase failed.
phase_status=0
if [ -z "${CORLITH_PHASE_VERDICTS:-}" ]; then
  CORLITH_PHASE_VERDICTS=$(mktemp)
  export CORLITH_PHASE_VERDICTS
  phases_line() {
    local status=$? line="" name verdict recorded
    for name in $PHASES; do
      verdict="not run"
      while read -r recorded; do
        [ "${recorded% *}" = "$name" ] && verdict=${recorded##* }
      done <"$CORLITH_PHASE_VERDICTS"
      line+="${line:+, }$name $verdict"
    done
    rm -f "$CORLITH_PHASE_VERDICTS"
    echo "phases: $line"
    exit "$status"
  }
  trap phases_line EXIT
fi

# phase NAME COMMAND...: runs COMMAND and records its verdict; a failure fails the run.
phase() {
  local name=$1
  shift
  if "$@"; then
    echo "$name ok" >>"$CORLITH_PHASE_VERDICTS"
  else
    echo "$name failed" >>"$CORLITH_PHASE_VERDICTS"
    phase_status=1
  fi
}
