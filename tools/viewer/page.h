/*
 * Holds a whole HTML document as one string constant, whose script runs two independent loops,
 * each asking again 80 ms after its last attempt ended, failed or not, so a loop never overlaps
 * itself. nextPicture swaps the image and frees the old blob URL only once the new picture has
 * decoded. nextState replaces the shared `state` and calls draw, which updates banner and plot
 * before it returns early for a missing frame, so both stay live without a camera. Fields and face
 * follow only when a driverState is there. Picture and overlay come from separate answers, so they
 * can belong to different frames.
 */
#pragma once

// The viewer's page: the driver camera's picture with the daemon's crop and its reading of the face
// drawn over it; attentiond's verdict on the driver as a banner (the alert level, distracted,
// drowsy, no driver) with the awareness and PERCLOS; every published field, angles in degrees and
// the eye values greyed where the eyes cannot be judged; and the last seconds as a plot that gives
// each signal a lane of its own over one time axis. It fits a window 1280 pixels wide.
//
// It asks for state.json and frame.jpg (beside its own address) in turn. A hidden element "trace" keeps what it
// showed (the ids of the pictures, where it drew the face for which frame, and the banners it
// showed) so that a test in a real browser can read it back from the page. With ?hold=MS the page
// holds its load event back for MS milliseconds (an image the server answers late), so that a
// headless browser that captures the page at its load has watched it update for that long; with
// &until=KIND as well, only until the verdict shows that alert kind (and half a second more).

namespace viewer {

inline constexpr char kPage[] = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>gazerd viewer</title>
<style>
* { box-sizing: border-box; }
body { background: #15171a; color: #dde; font: 14px sans-serif; margin: 10px; }
h1 { font-size: 18px; margin: 0 0 6px 0; }
#row { display: flex; gap: 14px; align-items: flex-start; }
#view { position: relative; width: 720px; height: 451px; background: #000; flex: none; }
#frame, #overlay { position: absolute; left: 0; top: 0; width: 720px; height: 451px; }
#side { width: 520px; flex: none; }
#banner { padding: 10px 12px; border-radius: 6px; font-size: 20px; font-weight: bold; background: #333; color: #ccc; }
#banner.none { background: #1f5130; color: #cfe; }
#banner.preWarning { background: #8a7a12; color: #fff8d0; }
#banner.warning { background: #c4600f; color: #fff; }
#banner.critical { background: #b71c1c; color: #fff; }
#banner .what { display: block; font-size: 14px; font-weight: normal; margin-top: 4px; }
#verdict { font: 13px monospace; white-space: pre; margin: 8px 0; }
#fields { font: 12px monospace; white-space: pre; margin: 0; }
#status { color: #9ab; margin: 4px 0; }
#plot { display: block; margin-top: 10px; }
.k { color: #8fa; }
.na { color: #666; }
</style></head>
<body>
<h1>What the driver monitor sees</h1>
<div id="status">waiting for the camera and the daemon</div>
<div id="row">
  <div id="view"><img id="frame" alt=""><canvas id="overlay" width="720" height="451"></canvas></div>
  <div id="side">
    <div id="banner" class="nodata">no verdict yet<span class="what">waiting for attentiond</span></div>
    <pre id="verdict"></pre>
    <pre id="fields"></pre>
  </div>
</div>
<canvas id="plot" width="1254" height="350"></canvas>
<pre id="trace" hidden></pre>
<script>
const params = new URLSearchParams(location.search);
const hold = params.get('hold');
if (hold) {
  const until = params.get('until');
  document.write('<img hidden src="hold?ms=' + encodeURIComponent(hold) +
                 (until ? '&until=' + encodeURIComponent(until) : '') + '">');
}
const img = document.getElementById('frame');
const overlay = document.getElementById('overlay');
const plot = document.getElementById('plot');
const trace = { pictures: [], faces: [], banners: [] };
const deg = (r) => (r * 180 / Math.PI).toFixed(1) + '\u00b0';
const LEVELS = ['none', 'preWarning', 'warning', 'critical'];
const NAMES = { longDistraction: 'long distraction', visualTimeSharing: 'visual time-sharing',
                perclos: 'PERCLOS', microsleep: 'microsleep', sleep: 'sleep' };
let state = null;

function keep(list, item) { list.push(item); if (list.length > 200) list.shift(); }
function showTrace() {
  trace.width = document.documentElement.scrollWidth;
  document.getElementById('trace').textContent = JSON.stringify(trace);
}

async function nextPicture() {
  try {
    const r = await fetch('frame.jpg', { cache: 'no-store' });
    if (r.ok) {
      const id = Number(r.headers.get('X-Frame-Id'));
      const url = URL.createObjectURL(await r.blob());
      const old = img.src;
      img.src = url;
      await img.decode();
      if (old) URL.revokeObjectURL(old);
      if (!trace.pictures.length || trace.pictures[trace.pictures.length - 1] !== id) keep(trace.pictures, id);
    }
  } catch (e) {}
  setTimeout(nextPicture, 80);
}

async function nextState() {
  try {
    const r = await fetch('state.json', { cache: 'no-store' });
    if (r.ok) { state = await r.json(); draw(); }
  } catch (e) {}
  setTimeout(nextState, 80);
}

// Whether the eyes can be judged: attentiond's word when it speaks, else the daemon's own reading.
function eyesJudged(ds, v) {
  if (v && v.hasData) return v.eyesJudged;
  return ds.faceProb >= 0.5 && ds.sunglassesProb < 0.5;
}

function showVerdict(v, ds) {
  const banner = document.getElementById('banner');
  let cls, head, what = [];
  if (!v) {
    cls = 'nodata'; head = 'no verdict'; what.push('attentiond is not running');
  } else if (!v.hasData) {
    cls = 'nodata'; head = 'no data'; what.push('no driverState from the daemon');
  } else {
    cls = v.alertLevel;
    head = v.alertLevel === 'none' ? 'attentive' : v.alertLevel.replace('preWarning', 'pre-warning').toUpperCase();
    if (v.isDistracted) what.push('distracted: ' + NAMES[v.distractionType]);
    if (v.isDrowsy) what.push('drowsy: ' + NAMES[v.drowsinessType]);
    if (v.noDriver) what.push('no driver');
    if (v.unresponsive) what.push('unresponsive');
    if (!what.length) what.push(v.faceDetected ? 'eyes on the road' : 'no face');
  }
  banner.className = cls;
  banner.innerHTML = head + '<span class="what">' + what.join(' \u00b7 ') + '</span>';
  const text = head + ': ' + what.join(', ');
  const last = trace.banners[trace.banners.length - 1];
  if (!last || last.text !== text) {
    keep(trace.banners, { frame: v ? v.frameId : null, level: v ? v.alertLevel : null, text: text,
                          kinds: v ? [v.distractionType, v.drowsinessType] : [] });
    showTrace();
  }
  if (!v || !v.hasData) { document.getElementById('verdict').textContent = ''; return; }
  const eyes = v.eyesJudged
    ? (v.eyesClosed ? 'closed ' + v.eyesClosedDuration.toFixed(1) + ' s' : 'open')
    : '<span class="na">cannot be judged (' + (v.faceDetected ? 'sunglasses' : 'no face') + ')</span>';
  const hp = v.headPose, np = v.neutralPose;
  const lines = [
    ['awareness', (v.awareness * 100).toFixed(0) + ' %'],
    ['PERCLOS', v.perclosValid ? (v.perclos * 100).toFixed(1) + ' %' : '<span class="na">' + (v.perclos * 100).toFixed(1) + ' % (too little seen yet)</span>'],
    ['eyes', eyes],
    ['head pose', v.faceDetected ? 'pitch ' + deg(hp[0]) + '  yaw ' + deg(hp[1]) + '  roll ' + deg(hp[2]) + ' from neutral' : '<span class="na">no face</span>'],
    ['neutral pose', 'pitch ' + deg(np[0]) + '  yaw ' + deg(np[1]) + (v.isCalibrated ? '  (learned)' : '  (default; learning ' + (v.calibrationProgress * 100).toFixed(0) + ' %)')],
    ['glance away', v.glanceDuration.toFixed(1) + ' s, ' + v.glanceTimeInWindow.toFixed(1) + ' s in the window'],
    ['frame', String(v.frameId) + (v.isRHD ? ' (right-hand drive)' : '')]];
  document.getElementById('verdict').innerHTML = lines.map(([k, x]) => '<span class="k">' + k.padEnd(13) + '</span>' + x).join('\n');
}

function draw() {
  const g = overlay.getContext('2d');
  g.clearRect(0, 0, overlay.width, overlay.height);
  const st = state;
  const status = document.getElementById('status');
  showVerdict(st.driverMonitoringState, st.driverState);
  plotHistory(st.history, st.verdicts || []);
  if (!st.frame) { status.textContent = 'waiting for the camera'; return; }
  const k = overlay.width / st.frame.width;
  const c = st.crop;
  g.strokeStyle = '#4caf50'; g.lineWidth = 2;
  g.strokeRect(c.x * k, c.y * k, c.w * k, c.h * k);
  g.fillStyle = '#4caf50'; g.font = '13px sans-serif';
  g.fillText('crop' + (st.rhd ? ' (mirrored: right-hand drive)' : ''), c.x * k + 4, c.y * k + 16);
  const ds = st.driverState;
  status.textContent = 'frame ' + st.frame.id + (ds ? ', driverState of frame ' + ds.frameId : ', no driverState yet');
  if (!ds) return;
  showFields(ds, st.driverMonitoringState);
  if (ds.faceProb < 0.5) {
    g.fillStyle = '#ef5350'; g.font = '16px sans-serif';
    g.fillText('no face (faceProb ' + ds.faceProb.toFixed(2) + ')', c.x * k + 4, c.y * k + 36);
    return;
  }
  // The network reports the face in the crop, mirrored for right-hand drive: undo both.
  const side = st.rhd ? -1 : 1;
  const fx = c.x + (0.5 + side * ds.facePosition[0]) * c.w;
  const fy = c.y + (0.5 + ds.facePosition[1]) * c.h;
  const pitch = ds.faceOrientation[0], yaw = side * ds.faceOrientation[1], roll = side * ds.faceOrientation[2];
  const r = 0.22 * c.w * k;
  const x = fx * k, y = fy * k;
  g.strokeStyle = '#ffeb3b'; g.lineWidth = 2;
  g.beginPath(); g.ellipse(x, y, r, r * 1.3, roll, 0, 2 * Math.PI); g.stroke();
  // The head's axes: across through the eyes (roll), and the nose's direction (yaw, pitch).
  g.beginPath();
  g.moveTo(x - r * Math.cos(roll), y - r * Math.sin(roll)); g.lineTo(x + r * Math.cos(roll), y + r * Math.sin(roll));
  g.stroke();
  g.strokeStyle = '#ff5722'; g.lineWidth = 3;
  g.beginPath(); g.moveTo(x, y); g.lineTo(x + 2 * r * Math.sin(yaw), y - 2 * r * Math.sin(pitch)); g.stroke();
  const sd = ds.facePositionStd;
  g.strokeStyle = 'rgba(255,235,59,0.5)'; g.lineWidth = 1;
  g.strokeRect(x - sd[0] * c.w * k, y - sd[1] * c.h * k, 2 * sd[0] * c.w * k, 2 * sd[1] * c.h * k);
  const last = trace.faces[trace.faces.length - 1];
  if (!last || last.frame !== ds.frameId) keep(trace.faces, { frame: ds.frameId, x: Math.round(fx), y: Math.round(fy) });
  showTrace();
}

function showFields(ds, v) {
  const judged = eyesJudged(ds, v);
  const eyeFields = ['leftEyeProb', 'rightEyeProb', 'leftBlinkProb', 'rightBlinkProb'];
  const angles = (a) => '[' + a.map(deg).join(', ') + ']';
  const f = (n) => {
    const x = ds[n];
    if (n === 'faceOrientation' || n === 'faceOrientationStd') return angles(x);
    return Array.isArray(x) ? '[' + x.map((e) => e.toFixed(3)).join(', ') + ']' : (typeof x === 'number' ? x.toFixed(3) : String(x));
  };
  const names = ['frameId', 'faceProb', 'facePosition', 'facePositionStd', 'faceOrientation', 'faceOrientationStd',
    'leftEyeProb', 'rightEyeProb', 'leftBlinkProb', 'rightBlinkProb', 'sunglassesProb', 'poorVision', 'partialFace',
    'distractedPose', 'distractedEyes', 'occludedProb', 'modelExecutionTime', 'dspExecutionTime'];
  document.getElementById('fields').innerHTML = names.map((n) => {
    const grey = !judged && eyeFields.includes(n);
    const value = n === 'frameId' ? String(ds[n]) : f(n);
    return '<span class="k">' + n.padEnd(19) + '</span>' + (grey ? '<span class="na">' + value + '  (eyes not judged)</span>' : value);
  }).join('\n');
}

// One lane per signal, over the last 10 s; the eye values are grey where the eyes cannot be judged.
function plotHistory(h, vh) {
  const g = plot.getContext('2d');
  const w = plot.width, ht = plot.height, left = 150, axis = 26, span = 10;
  g.fillStyle = '#1e2126'; g.fillRect(0, 0, w, ht);
  const lanes = [
    { name: 'alert level', rows: vh, col: 1, max: 3, colour: '#ff7043', step: true },
    { name: 'awareness', rows: vh, col: 2, max: 1, colour: '#66bb6a' },
    { name: 'PERCLOS (0-50 %)', rows: vh, col: 3, max: 0.5, colour: '#ffa726' },
    { name: 'faceProb', rows: h, col: 1, max: 1, colour: '#f5d142' },
    { name: 'leftEyeProb', rows: h, col: 2, max: 1, colour: '#4fc3f7', eyes: true },
    { name: 'rightEyeProb', rows: h, col: 3, max: 1, colour: '#0288d1', eyes: true },
    { name: 'leftBlinkProb', rows: h, col: 4, max: 1, colour: '#ef5350', eyes: true },
    { name: 'rightBlinkProb', rows: h, col: 5, max: 1, colour: '#e57373', eyes: true },
    { name: 'sunglassesProb', rows: h, col: 6, max: 1, colour: '#ab47bc' }];
  const laneH = (ht - axis) / lanes.length;
  const now = Math.max(h.length ? h[h.length - 1][0] : 0, vh.length ? vh[vh.length - 1][0] : 0);
  const px = (t) => left + (w - left - 8) * (1 - (now - t) / span);
  // Whether the eyes could be judged at time t: the newest verdict at or before it.
  const judgedAt = (t, row) => {
    if (!vh.length) return row[1] >= 0.5 && row[6] < 0.5;
    let j = null;
    for (const r of vh) { if (r[0] <= t) j = r; else break; }
    return j ? j[4] > 0.5 : true;
  };
  g.font = '12px sans-serif';
  lanes.forEach((lane, i) => {
    const top = i * laneH, bottom = top + laneH - 4;
    g.fillStyle = i % 2 ? '#23262c' : '#1e2126'; g.fillRect(0, top, w, laneH);
    g.fillStyle = '#bbc'; g.fillText(lane.name, 6, top + laneH / 2 + 4);
    g.strokeStyle = '#3a3e46'; g.lineWidth = 1;
    g.beginPath(); g.moveTo(left, bottom); g.lineTo(w - 8, bottom); g.stroke();
    const y = (v) => bottom - Math.max(0, Math.min(1, v / lane.max)) * (laneH - 10);
    let prev = null;
    for (const row of lane.rows) {
      if (now - row[0] > span) continue;
      if (lane.rows === vh && row[5] < 0.5) { prev = null; continue; }
      const p = [px(row[0]), y(row[lane.col])];
      if (prev) {
        g.strokeStyle = lane.eyes && !judgedAt(row[0], row) ? '#555' : lane.colour;
        g.lineWidth = 1.5;
        g.beginPath(); g.moveTo(prev[0], prev[1]);
        if (lane.step) g.lineTo(p[0], prev[1]);
        g.lineTo(p[0], p[1]); g.stroke();
      }
      prev = p;
    }
  });
  // The time axis.
  const base = ht - axis;
  g.strokeStyle = '#889'; g.fillStyle = '#aab';
  g.beginPath(); g.moveTo(left, base); g.lineTo(w - 8, base); g.stroke();
  for (let s = 0; s <= span; s++) {
    const x = px(now - s);
    g.beginPath(); g.moveTo(x, base); g.lineTo(x, base + 5); g.stroke();
    const label = s === 0 ? 'now' : '\u2212' + s + ' s';
    const width = g.measureText(label).width;
    g.fillText(label, s === 0 ? x - width : x - width / 2, base + 18);
  }
}

nextPicture();
nextState();
</script>
</body></html>
)HTML";

}  // namespace viewer
