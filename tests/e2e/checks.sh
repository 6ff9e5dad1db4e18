# Assertions for the end-to-end scripts, sourced by them: each `check` prints its verdict and the script
# ends with `checks_passed` as its status, so one failed assertion does not hide the ones after it.
failures=0

check() {  # check DESCRIPTION COMMAND...: one assertion
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

checks_passed() { ((failures == 0)); }
