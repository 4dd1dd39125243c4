#!/bin/sh
# The installed system on its own, run by install_test.cmake as root of fresh mount and network
# namespaces:
#
#   installed_system.sh WORK PREFIX PYTHON_DIR SOURCE_DIR BUILD_DIR GENERATOR PYTHON
#
# WORK holds the installed tree (PREFIX, relative to WORK; or an absolute PREFIX, such as /usr
# after a real apt install) and a copy of this script and of the
# outside project (stage/). First the installed tree is seen at another path (/mnt/gazerd), and
# the source and build trees are covered by empty read-only folders, with fresh /dev/shm and
# /tmp; then, from there, the installed programs run together until driverState events arrive,
# netrun runs the installed networks on each engine, the Python package reads an event and a
# frame, the viewer serves its page, and a project of its own builds and runs against the
# installed CMake package. The logs stay in WORK/run.
set -eu

if [ "${1:-}" != "--inside" ]; then
  work=$1
  mount --make-rprivate /
  mount -t tmpfs tmpfs /mnt
  mkdir /mnt/gazerd
  mount --bind "$work" /mnt/gazerd
  mount -t tmpfs tmpfs /dev/shm
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  # A tree inside the other is covered with it.
  for tree in "$4" "$5"; do
    if [ -d "$tree" ]; then mount -t tmpfs -o ro,mode=755 tmpfs "$tree"; fi
  done
  ip link set lo up
  exec sh /mnt/gazerd/stage/installed_system.sh --inside "$@"
fi
shift
case "$2" in /*) prefix=$2 ;; *) prefix=/mnt/gazerd/$2 ;; esac
pydir=$3 source_dir=$4 build_dir=$5 generator=$6 python=$7
run=/mnt/gazerd/run
# Fresh for each run: the checks below wait for lines in these logs, and a log left by an earlier
# run (the package's test runs twice) would answer them before this run's programs wrote a line.
rm -rf "$run"
mkdir -p "$run"

fail() {
  echo "installed system: $*" >&2
  exit 1
}
step() {
  echo "installed system: $*" >&2
}

for tree in "$source_dir" "$build_dir"; do
  if [ -e "$tree/CMakeLists.txt" ] || [ -e "$tree/CMakeCache.txt" ]; then fail "$tree is still in view"; fi
done

export PATH="$prefix/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"
export PYTHONPATH="$prefix/$pydir" INSTALLED_PREFIX="$prefix"
export PARAMS_ROOT="$run/params"
mkdir -p "$PARAMS_ROOT"
# A working directory with nothing around it: the daemon finds its network in the installed tree.
mkdir -p /tmp/cwd/a/b
cd /tmp/cwd/a/b

step "every installed program and library finds the libraries it links"
# The package's programs: below /usr, those dpkg lists for it; elsewhere all of bin/.
if [ "$prefix" = /usr ]; then programs=$(dpkg -L gazerd | grep '^/usr/bin/.'); else programs=$(ls -d "$prefix"/bin/*); fi
for f in $programs "$prefix"/lib/gazerd/*.so* "$prefix/$pydir"/tessel/*.so "$prefix/$pydir"/gazerd/*.so; do
  [ -e "$f" ] || fail "nothing installed at $f"
  # (a script is "not a dynamic executable")
  missing=$(ldd "$f" 2>&1 | grep 'not found' || true)
  [ -z "$missing" ] || fail "$f: $missing"
done
for f in gazerd attentiond camera_replay busdump netrun viewer synthdriver modelgen driver_watch quantise evaluate; do
  [ -x "$prefix/bin/$f" ] || fail "$prefix/bin/$f is not installed"
done
for f in models/dmonitoring_model_q.dlc models/dmonitoring_model.dlc transforms/transform.cl transforms/loadyuv.cl; do
  [ -f "$prefix/share/gazerd/$f" ] || fail "$prefix/share/gazerd/$f is not installed"
done
[ -f "$prefix/lib/gazerd/libOpenCL.so.1" ] || fail "the OpenCL driver libOpenCL.so.1 is not installed"
[ -x "$prefix/lib/gazerd/kgsl-gpu" ] || fail "the emulated GPU's execution unit kgsl-gpu is not installed beside libkgsl"

# Stops the programs started so far with SIGTERM, as a system stops them: each must end within
# 10 s (else it is killed, and the run fails naming it).
pids=
stop_all() {
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
  stuck=
  for pid in $pids; do
    i=0
    while kill -0 "$pid" 2>/dev/null && [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" != Z ]; do
      i=$((i + 1))
      if [ "$i" -ge 100 ]; then
        stuck="$stuck $(cat "/proc/$pid/comm" 2>/dev/null)"
        kill -KILL "$pid" 2>/dev/null || true
        break
      fi
      sleep 0.1
    done
    wait "$pid" 2>/dev/null || true
  done
  pids=
  [ -z "$stuck" ] || fail "did not end on SIGTERM within 10 s:$stuck"
}
trap 'pids_left=$pids; [ -z "$pids_left" ] || { for pid in $pids_left; do kill -KILL "$pid" 2>/dev/null || true; done; }' EXIT

step "camera_replay, gazerd, attentiond and busdump together"
# A background job opens its redirections only once it runs, which on a busy machine can be after
# the first check below: the logs exist before the programs start.
for f in events.jsonl busdump.log verdicts.jsonl busdump-verdicts.log attentiond.log gazerd.log camera_replay.log; do
  : >"$run/$f"
done
busdump driverState >"$run/events.jsonl" 2>"$run/busdump.log" &
reader=$!
busdump driverMonitoringState >"$run/verdicts.jsonl" 2>"$run/busdump-verdicts.log" &
verdicts=$!
attentiond >"$run/attentiond.log" 2>&1 &
awareness=$!
gazerd >"$run/gazerd.log" 2>&1 &
daemon=$!
camera_replay >"$run/camera_replay.log" 2>&1 &
camera=$!
pids="$camera $daemon $awareness $reader $verdicts"
i=0
while [ "$(grep -c '"driverState"' "$run/events.jsonl" || true)" -lt 5 ]; do
  kill -0 "$daemon" 2>/dev/null || fail "gazerd ended: $(tail -5 "$run/gazerd.log")"
  i=$((i + 1))
  [ "$i" -lt 600 ] || fail "no driverState events in 120 s; see $run"
  sleep 0.2
done
grep -q '"faceProb"' "$run/events.jsonl" || fail "the events carry no faceProb"
i=0
until grep -q '"hasData":true' "$run/verdicts.jsonl"; do
  kill -0 "$awareness" 2>/dev/null || fail "attentiond ended: $(tail -5 "$run/attentiond.log")"
  i=$((i + 1))
  [ "$i" -lt 300 ] || fail "no driverMonitoringState with data in 60 s; see $run"
  sleep 0.2
done

step "the Python package reads an event and a frame"
"$python" - >"$run/python.log" 2>&1 <<'EOF' || fail "the Python package: $(tail -5 "$run/python.log")"
import time
import tessel
from tessel import messaging, visionipc
import os
assert tessel.__file__.startswith(os.environ["INSTALLED_PREFIX"] + "/"), tessel.__file__
sm = messaging.SubMaster(["driverState"])
deadline = time.monotonic() + 30
while not sm.updated["driverState"]:
    assert time.monotonic() < deadline, "no driverState event in 30 s"
    sm.update(100)
print("driverState faceProb", sm["driverState"]["faceProb"])
camera = visionipc.VisionIpcClient("lensd", visionipc.VISION_STREAM_DRIVER)
while not camera.connect(blocking=False):
    assert time.monotonic() < deadline, "no camera in 30 s"
    time.sleep(0.1)
frame = None
while frame is None:
    assert time.monotonic() < deadline, "no frame in 30 s"
    frame = camera.recv(100)
print("frame", frame.width, frame.height, float(frame.y.mean()))
# The frame path of the package gazerd on the installed default network.
import numpy as np
import gazerd
assert gazerd.default_network().startswith(os.environ["INSTALLED_PREFIX"] + "/"), gazerd.default_network()
model = gazerd.FrameModel(gazerd.default_network(), engine="dsp", rhd=False)
state = model.eval_frame(np.full(1928 * 1208 * 3 // 2, 128, np.uint8), 1928, 1208, frame_id=1)
print("gazerd.FrameModel faceProb", state["faceProb"])
EOF
driver_watch --seconds 3 >"$run/driver_watch.log" 2>&1 || fail "driver_watch: $(tail -5 "$run/driver_watch.log")"
grep -q 'face (.*brightness' "$run/driver_watch.log" || fail "driver_watch saw no face and frame: $(cat "$run/driver_watch.log")"

step "the viewer serves the camera with the daemon's reading"
viewer --port 0 >"$run/viewer.log" 2>&1 &
pids="$! $pids"
i=0
until url=$(grep -m1 -o 'http://[^ ]*' "$run/viewer.log"); do
  i=$((i + 1))
  [ "$i" -lt 100 ] || fail "the viewer did not start: $(cat "$run/viewer.log")"
  sleep 0.1
done
"$python" - "$url" >>"$run/viewer.log" 2>&1 <<'EOF' || fail "the viewer: $(tail -5 "$run/viewer.log")"
import json, sys, time, urllib.error, urllib.request
url = sys.argv[1]
deadline = time.monotonic() + 30
while True:
    state = json.load(urllib.request.urlopen(url + "state.json", timeout=10))
    if state.get("driverState"):
        break
    assert time.monotonic() < deadline, "no driverState on the page: %r" % state
    time.sleep(0.1)
while True:  # 503 until the first picture
    try:
        jpeg = urllib.request.urlopen(url + "frame.jpg", timeout=10).read()
        break
    except urllib.error.HTTPError as e:
        assert e.code == 503 and time.monotonic() < deadline, "frame.jpg: %s" % e
        time.sleep(0.1)
assert jpeg[:2] == b"\xff\xd8", "frame.jpg is not a JPEG"
assert b"<html" in urllib.request.urlopen(url, timeout=10).read().lower()
print("viewer: page, state and frame served")
EOF
stop_all
[ "$(grep -c 'Assertion\|error while loading' "$run/gazerd.log" || true)" = 0 ] || fail "gazerd: $(cat "$run/gazerd.log")"

step "netrun runs the installed networks on each engine"
mkdir -p "$run/models"
modelgen "$run/models" >"$run/modelgen.log" 2>&1 || fail "modelgen: $(cat "$run/modelgen.log")"
input="$run/models/dmonitoring_sample_input.pb"
for case in dsp:dmonitoring_model_q.dlc cpu:dmonitoring_model.dlc gpu:dmonitoring_model.dlc; do
  engine=${case%%:*}
  network=$prefix/share/gazerd/models/${case#*:}
  netrun --runtime "$engine" "$network" "$input" --out "$run/netrun-$engine" --print >"$run/netrun-$engine.log" 2>&1 ||
    fail "netrun on $engine: $(tail -5 "$run/netrun-$engine.log")"
  [ -s "$run/netrun-$engine/output_0.pb" ] || fail "netrun on $engine wrote no output"
done

step "the quantiser quantises the installed float network, the 8-bit engine runs it"
quantise "$prefix/share/gazerd/models/dmonitoring_model.dlc" "$input" -o "$run/quantised.onnx" >"$run/quantise.log" 2>&1 ||
  fail "quantise: $(tail -5 "$run/quantise.log")"
netrun --runtime dsp "$run/quantised.onnx" "$input" --out "$run/netrun-quantised" >>"$run/quantise.log" 2>&1 ||
  fail "netrun on the quantised network: $(tail -5 "$run/quantise.log")"

step "the evaluation tool answers"
evaluate --help >"$run/evaluate.log" 2>&1 || fail "evaluate --help: $(tail -5 "$run/evaluate.log")"

step "synthdriver renders scenes"
synthdriver scenes --count 2 >"$run/scenes.txt" || fail "synthdriver scenes"
[ "$(wc -l <"$run/scenes.txt")" = 2 ] || fail "synthdriver printed $(wc -l <"$run/scenes.txt") scenes, not 2"
synthdriver render --size 64x48 "$run/scenes.txt" "$run/scenes.y4m" || fail "synthdriver render"
[ -s "$run/scenes.y4m" ] || fail "synthdriver rendered nothing"

step "a project of its own against the installed CMake package"
cmake -S /mnt/gazerd/stage/outside -B /tmp/outside -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$run/outside.log" 2>&1 || fail "configure: $(tail -20 "$run/outside.log")"
cmake --build /tmp/outside >>"$run/outside.log" 2>&1 || fail "build: $(tail -20 "$run/outside.log")"
mkdir -p /tmp/outside-params
GAZERD_LOG_ENDPOINT=ipc:///tmp/log.sock /tmp/outside/outside /tmp/outside-params >>"$run/outside.log" 2>&1 ||
  fail "run: $(tail -20 "$run/outside.log")"

step "every part works"
