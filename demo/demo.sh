#!/usr/bin/env bash
# demo.sh DIR JAVA SIM PICTURES [BUILD...]: the demo of `./run demo`. Loads demo/site/index.html
# in a 480x800 page with the Java side JAVA (zephrin-java) and the simulator SIM (zephrin-sim)
# over the sandbox DIR/root, the demo's pictures taken from the directory PICTURES, and writes
# DIR/page.png and its DOM, a line per node, to DIR/page-dom.txt; prints their paths whenever the
# page was written (the DOM's when it was written too), and a line saying what ended the run when
# anything but the Java side's own end after the page did. One demo at a time in DIR: a lock on
# DIR is taken first and held to the end by every process of the run; a demo that finds it taken
# says so in one line and ends with 1, having run, made or removed nothing. When this script alone
# is killed (SIGKILL), its Java side (which watches it) and then its simulator end within moments,
# and the lock goes with them. The command BUILD, when given, runs under the lock before the demo
# (./run demo's build: a second demo must not relink the programs the first runs).
set -euo pipefail
demo_dir=$(realpath -m -- "$1") java_bin=$(realpath -m -- "$2") sim_bin=$(realpath -m -- "$3")
pictures=$(realpath -m -- "$4")
shift 4
mkdir -p "$demo_dir"
exec {lock}<"$demo_dir"
if ! flock -n "$lock"; then
  echo "demo: a demo is already running in this checkout ($demo_dir); this one ends without touching it" >&2
  exit 1
fi
if (($#)); then "$@"; fi
cd "$(dirname "$0")/.."  # the checkout: the site and the fonts script

# The directory is emptied (it stays: the lock is on it) and the root made anew, but the root
# keeps its token (.zephrin-secret), which names every object of the runs on it in /dev/shm:
# what a simulator ended by SIGKILL left there is removed by the next simulator on the root as
# it starts.
secret=$demo_dir/root/.zephrin-secret kept=$demo_dir/.zephrin-secret
if [ -f "$secret" ]; then mv -f "$secret" "$kept"; fi
find "$demo_dir" -mindepth 1 -maxdepth 1 ! -name .zephrin-secret -exec rm -rf {} +
mkdir -p "$demo_dir/root/demo"
if [ -f "$kept" ]; then mv "$kept" "$secret"; fi
cp -R demo/site/. "$demo_dir/root/demo/"
mkdir -p "$demo_dir/root/demo/pictures"
cp "$pictures"/*.q?i "$demo_dir/root/demo/pictures/"  # made by the build (demo/pictures.py, qovtool)
webkitsupport/platform/text/tools/textdemo_fonts.sh "$demo_dir/root"
# While the two programs run, the shell's own notes on how its jobs ended ("Killed") are left out,
# wherever it makes them (the line below says how each ended): its standard error is kept as 3.
exec 3>&2 2>/dev/null
# The Java side ends with this script (--parent): a script killed alone leaves no demo behind
# holding the lock, and the simulator ends with the Java side.
ZEPHRIN_ROOT= "$java_bin" --root "$demo_dir/root" --demo file:///demo/index.html --size 480x800 \
  --png "$demo_dir/page.png" --dom-dump "$demo_dir/page-dom.txt" --parent $$ >"$demo_dir/java.log" 2>&1 3>&- &
java_pid=$!
# (-s: the background job may not have made its log yet)
for _ in $(seq 100); do grep -qs 'listening at' "$demo_dir/java.log" && break; sleep 0.1; done
# The simulator ends by itself once the Java side is gone (sim.log says so).
"$sim_bin" --root "$demo_dir/root" >"$demo_dir/sim.log" 2>&1 3>&- &
sim_pid=$!
# Up to 60 s for the Java side to write the page; once the simulator has ended, 10 s more at
# most (the Java side ends when its peer is gone).
status=1 java_ended=0 sim_status= ticks=600
for ((tick = 0; tick < ticks; tick++)); do
  if ! kill -0 "$java_pid"; then
    wait "$java_pid" && status=0 || status=$?
    java_ended=1
    break
  fi
  if [ -z "$sim_status" ] && ! kill -0 "$sim_pid"; then
    wait "$sim_pid" && sim_status=0 || sim_status=$?
    ticks=$((tick + 100 < ticks ? tick + 100 : ticks))
  fi
  sleep 0.1
done
((java_ended)) || { kill "$java_pid" || true; wait "$java_pid" || true; }
clean=1
if [ -z "$sim_status" ]; then
  for _ in $(seq 100); do kill -0 "$sim_pid" || break; sleep 0.1; done
  if ! kill -0 "$sim_pid"; then wait "$sim_pid" && sim_status=0 || sim_status=$?; fi
  if [ -z "$sim_status" ]; then
    echo "demo: the simulator did not end after the Java side" >&3
    clean=0
    kill "$sim_pid" || true
    wait "$sim_pid" || true
  fi
fi
exec 2>&3 3>&-  # both were waited for: nothing more to leave out
# Both ends remove what they made: nothing of this run may be left in /dev/shm.
token=$(cat "$demo_dir/root/.zephrin-secret" 2>/dev/null || true)
if [ -n "$token" ]; then
  left=$(ls /dev/shm | grep -e "^zephrin\.$token\." -e "^sem\.zephrin\.$token\." || true)
  [ -z "$left" ] || clean=0
fi
# After the line on the page: the simulator's objects when it could not remove them itself.
say_left() { [ -z "${left:-}" ] || echo "demo: left in /dev/shm (the next ./run demo removes what a killed simulator left):" $left >&2; }
# An exit status as words: 137 is "status 137 (SIGKILL)".
ended() {
  local name
  if (($1 > 128)) && name=$(kill -l "$1" 2>/dev/null); then echo "status $1 (SIG$name)"; else echo "status $1"; fi
}
# The line on what ended the run, with the last lines of the log that tells more.
say_end() { echo "demo: $1; logs in $demo_dir/" >&2; tail -5 "$demo_dir/$2" >&2 || true; }
# Whether the page was written: every line on what ended the run says it.
page=0 when="before the page was written"
if [ -s "$demo_dir/page.png" ]; then page=1 when="after the page was written"; fi
# The simulator ends with 0 after the Java side: any other status, or an end before the Java
# side's, is what ended the run.
sim_ended_it=0
if [ -n "$sim_status" ] && { [ "$sim_status" != 0 ] || ((!java_ended)); }; then sim_ended_it=1; fi
# A page that was written is named, however the run ended (written whole: the Java side renames
# it into place), and its DOM when that was written too.
if ((page)); then
  echo "$demo_dir/page.png"
  if [ -s "$demo_dir/page-dom.txt" ]; then echo "$demo_dir/page-dom.txt"; fi
fi
if [ "$status" = 0 ] && ((page)); then
  if ((sim_ended_it)); then say_end "the simulator ended with $(ended "$sim_status") $when" sim.log; clean=0; fi
  say_left
  [ "$clean" = 1 ] || exit 1
else
  if ((sim_ended_it)); then
    say_end "the simulator ended with $(ended "$sim_status") $when" sim.log
  elif ((java_ended)); then
    say_end "the Java side ended with $(ended "$status") $( ((page)) && echo "$when" || echo "without the page")" java.log
  elif ((page)); then
    say_end "the page was written, but the Java side did not end within 60 s" java.log
  else
    say_end "no page.png within 60 s" java.log
  fi
  say_left
  exit 1
fi
