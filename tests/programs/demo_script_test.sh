#!/usr/bin/env bash
# demo/demo.sh, the run of `./run demo`, on the programs this build made (nothing is built here):
#   one-at-a-time      a second demo while the first runs says so in one line and ends with 1
#                      before it builds or touches anything; the first ends with its page
#   killed-after-page  a simulator SIGKILLed once the page is written (the Java side then fails
#                      to walk its document, and says the page was written and its DOM not), or
#   killed-after-dom   once its DOM is written too (the Java side ends well), is named as what
#                      ended the run, after the page, beside the page's path (and the DOM's)
#   hangup-after-page  a simulator ended by SIGHUP once the page is written ends by its own road:
#                      the Java side's end is what the line names, after the page, beside the
#                      page's path (with the DOM's, and exit 0, when the Java side got it first)
#   killed-alone       the script alone SIGKILLed after its Java side listens, before its
#                      simulator starts, and once the simulator connected: the run's processes
#                      end soon after it, the lock with them, and the next demo runs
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
  killed-after-page | killed-after-dom | hangup-after-page)
    # The simulator ended by the signal as soon as the file is there; after SIGKILL the program
    # the demo started (this stand-in) is killed too, after SIGHUP it ends as the simulator did.
    written=$dir/page.png signal=KILL
    if [ "$case_name" = killed-after-dom ]; then written=$dir/page-dom.txt; fi
    if [ "$case_name" = hangup-after-page ]; then signal=HUP; fi
    cat >"$work/killed-sim" <<EOF
#!/usr/bin/env bash
"$sim" "\$@" &
pid=\$!
while [ ! -s "$written" ] && kill -0 \$pid 2>/dev/null; do sleep 0.01; done
kill -$signal \$pid 2>/dev/null || true
status=0
wait \$pid || status=\$?
[ $signal = HUP ] && exit \$status
kill -KILL \$\$
EOF
    chmod +x "$work/killed-sim"
    status=0
    "$demo" "$dir" "$java" "$work/killed-sim" "$pictures" >"$work/demo.out" 2>"$work/demo.err" || status=$?
    [ -s "$dir/page.png" ] || fail "no page"
    # The page's path, and its DOM's when that was written (the Java side may have walked the
    # document before the signal came).
    paths=$dir/page.png dom=0
    if [ -s "$dir/page-dom.txt" ]; then paths+=$'\n'"$dir/page-dom.txt" dom=1; fi
    [ "$(cat "$work/demo.out")" = "$paths" ] || fail "the demo's output is not the page's path (and the DOM's)"
    if [ "$case_name" != hangup-after-page ]; then
      [ "$status" = 1 ] || fail "the demo ended with $status, not 1"
      [ "$(head -1 "$work/demo.err")" = "demo: the simulator ended with status 137 (SIGKILL) after the page was written; logs in $dir/" ] ||
        fail "the demo's line on its end"
    elif ((dom)); then
      [ "$status" = 0 ] || fail "the demo ended with $status, not 0, with its DOM written"
    else
      [ "$status" = 1 ] || fail "the demo ended with $status, not 1"
      [ "$(head -1 "$work/demo.err")" = "demo: the Java side ended with status 1 after the page was written; logs in $dir/" ] ||
        fail "the demo's line on its end"
    fi
    # A Java side that did not get the DOM says the page was written, and its DOM not.
    if ((!dom)); then
      grep -Eq "^zephrin-java: the native side \(process [0-9]+\) (closed a channel|ended) after the demo's page was written, before its DOM was$" \
        "$dir/java.log" || fail "the Java side's line: $(tail -1 "$dir/java.log")"
    fi
    ;;
  killed-alone)
    for moment in before-sim after-sim; do
      # The program the demo starts as its simulator kills the script (its parent) and nothing
      # more, or does so once the simulator it starts in its place has connected.
      if [ "$moment" = before-sim ]; then
        printf '#!/usr/bin/env bash\nkill -KILL $PPID\n' >"$work/$moment-sim"
      else
        cat >"$work/$moment-sim" <<EOF
#!/usr/bin/env bash
(
  for _ in \$(seq 6000); do grep -qs 'connected to the Java side' "$dir/sim.log" && break; sleep 0.01; done
  kill -KILL \$PPID
) &
exec "$sim" "\$@"
EOF
      fi
      chmod +x "$work/$moment-sim"
      "$demo" "$dir" "$java" "$work/$moment-sim" "$pictures" >"$work/$moment.out" 2>"$work/$moment.err" &
      script=$!
      status=0
      wait "$script" || status=$?
      [ "$status" = 137 ] || fail "$moment: the script ended with $status, not by SIGKILL"
      # Every process of the run holds the lock's descriptor: the lock is free once they all ended.
      flock -w 60 "$dir" true || fail "$moment: the demo's lock is still held 60 s after its script was killed"
      if [ "$moment" = before-sim ]; then
        [ "$(tail -1 "$dir/java.log")" = "zephrin-java: the process that started the demo (process $script) ended" ] ||
          fail "$moment: the Java side's last line: $(tail -1 "$dir/java.log")"
      fi
      status=0
      "$demo" "$dir" "$java" "$sim" "$pictures" >"$work/$moment-next.out" 2>"$work/$moment-next.err" || status=$?
      [ "$status" = 0 ] || fail "$moment: the next demo ended with $status"
      [ "$(cat "$work/$moment-next.out")" = "$dir/page.png"$'\n'"$dir/page-dom.txt" ] || fail "$moment: the next demo's output"
      [ ! -s "$work/$moment-next.err" ] || fail "$moment: the next demo said something"
    done
    ;;
  *) fail "no case $case_name" ;;
esac
