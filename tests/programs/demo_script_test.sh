#!/usr/bin/env bash
# demo/demo.sh, the run of `./run demo`, on the programs this build made (nothing is built here):
#   one-at-a-time      a second demo while the first runs says so in one line and ends with 1
#                      before it builds or touches anything; the first ends with its page
#   killed-after-page  a simulator SIGKILLed once the page is written (the Java side then fails
#                      to walk its document), or once its DOM is written too (the Java side ends
#   killed-after-dom   well), is named as what ended the run, after the page
# Usage: demo_script_test.sh CASE DEMO_SH JAVA SIM PICTURES
set -euo pipefail
case_name=$1 demo=$2 java=$3 sim=$4 pictures=$5
work=$(mktemp -d)
dir=$work/demo
first=
cleanup() {
  # The first demo with every process of it (its own process group), when it is still running.
  if [ -n "$first" ] && kill -0 "$first" 2>/dev/null; then kill -KILL -- "-$first" 2>/dev/null || true; fi
  # What a killed simulator left in /dev/shm, by the root's token.
  local token
  token=$(cat "$dir/root/.zephrin-secret" 2>/dev/null || true)
  if [ -n "$token" ]; then rm -f /dev/shm/"zephrin.$token."* /dev/shm/"sem.zephrin.$token."*; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; } >&2; done
  exit 1
}
# Waits up to 60 s for a file.
await() { for _ in $(seq 1200); do [ -e "$1" ] && return 0; sleep 0.05; done; fail "no $1 within 60 s"; }

case $case_name in
  one-at-a-time)
    # The first demo's simulator waits at its start until the test lets it go: the second demo
    # surely meets the first one running, its root made and its Java side listening.
    cat >"$work/gated-sim" <<EOF
#!/usr/bin/env bash
touch "$work/sim-started"
while [ ! -e "$work/go" ]; do sleep 0.05; done
exec "$sim" "\$@"
EOF
    chmod +x "$work/gated-sim"
    setsid "$demo" "$dir" "$java" "$work/gated-sim" "$pictures" >"$work/first.out" 2>"$work/first.err" &
    first=$!
    await "$work/sim-started"
    listing() { (cd "$dir" && find . -printf '%p %i %s\n' | sort); }
    before=$(listing)
    status=0
    "$demo" "$dir" "$java" "$sim" "$pictures" touch "$work/built" >"$work/second.out" 2>"$work/second.err" || status=$?
    [ "$status" = 1 ] || fail "the second demo ended with $status, not 1"
    [ "$(cat "$work/second.err")" = "demo: a demo is already running in this checkout ($dir); this one ends without touching it" ] ||
      fail "the second demo's line"
    [ ! -s "$work/second.out" ] || fail "the second demo printed something"
    [ ! -e "$work/built" ] || fail "the second demo built"
    [ "$(listing)" = "$before" ] || fail "the second demo touched the first one's files"
    touch "$work/go"
    status=0
    wait "$first" || status=$?
    [ "$status" = 0 ] || fail "the first demo ended with $status"
    [ "$(cat "$work/first.out")" = "$dir/page.png"$'\n'"$dir/page-dom.txt" ] || fail "the first demo's output"
    [ ! -s "$work/first.err" ] || fail "the first demo said something"
    [ -s "$dir/page.png" ] || fail "no page"
    ;;
  killed-after-page | killed-after-dom)
    # The simulator SIGKILLed as soon as the file is there, and the program the demo started (this
    # stand-in) too.
    written=$dir/page.png
    if [ "$case_name" = killed-after-dom ]; then written=$dir/page-dom.txt; fi
    cat >"$work/killed-sim" <<EOF
#!/usr/bin/env bash
"$sim" "\$@" &
pid=\$!
while [ ! -s "$written" ] && kill -0 \$pid 2>/dev/null; do sleep 0.01; done
kill -KILL \$pid 2>/dev/null || true
wait \$pid || true
kill -KILL \$\$
EOF
    chmod +x "$work/killed-sim"
    status=0
    "$demo" "$dir" "$java" "$work/killed-sim" "$pictures" >"$work/demo.out" 2>"$work/demo.err" || status=$?
    [ "$status" = 1 ] || fail "the demo ended with $status, not 1"
    [ -s "$dir/page.png" ] || fail "no page"
    [ "$(head -1 "$work/demo.err")" = "demo: the simulator ended with status 137 (SIGKILL) after the page was written; logs in $dir/" ] ||
      fail "the demo's line on its end"
    ;;
  *) fail "no case $case_name" ;;
esac
