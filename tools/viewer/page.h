#pragma once

// The viewer's page: the driver camera's picture with the daemon's crop and its reading of the face
// drawn over it, the probabilities of the last seconds as a plot, and every published field.
//
// It asks for state.json and frame.jpg (beside its own address) in turn. A hidden element "trace" keeps what it
// showed (the ids of the pictures, and where it drew the face for which frame) so that a test in a
// real browser can read it back from the page. With ?hold=MS the page holds its load event back for
// MS milliseconds (an image the server answers late), so that a headless browser that captures the
// page at its load has watched it update for that long.

namespace viewer {

inline constexpr char kPage[] = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>gazerd viewer</title>
<style>
body { background: #15171a; color: #dde; font: 14px sans-serif; margin: 12px; }
h1 { font-size: 18px; margin: 0 0 8px 0; }
#row { display: flex; gap: 16px; align-items: flex-start; }
#view { position: relative; width: 964px; height: 604px; background: #000; }
#frame, #overlay { position: absolute; left: 0; top: 0; width: 964px; height: 604px; }
#fields { font: 13px monospace; white-space: pre; margin: 0; }
#status { color: #9ab; margin: 6px 0; }
.k { color: #8fa; }
</style></head>
<body>
<h1>What the driver monitor sees</h1>
<div id="status">waiting for the camera and the daemon</div>
<div id="row">
  <div>
    <div id="view"><img id="frame" alt=""><canvas id="overlay" width="964" height="604"></canvas></div>
    <canvas id="plot" width="964" height="200"></canvas>
  </div>
  <pre id="fields"></pre>
</div>
<pre id="trace" hidden></pre>
<script>
const hold = new URLSearchParams(location.search).get('hold');
if (hold) document.write('<img hidden src="hold?ms=' + encodeURIComponent(hold) + '">');
const img = document.getElementById('frame');
const overlay = document.getElementById('overlay');
const plot = document.getElementById('plot');
const trace = { pictures: [], faces: [] };
const series = [
  ['faceProb', '#f5d142'], ['leftEyeProb', '#4fc3f7'], ['rightEyeProb', '#0288d1'],
  ['leftBlinkProb', '#ef5350'], ['rightBlinkProb', '#b71c1c'], ['sunglassesProb', '#ab47bc']];
let state = null;

function keep(list, item) { list.push(item); if (list.length > 200) list.shift(); }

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

function draw() {
  const g = overlay.getContext('2d');
  g.clearRect(0, 0, overlay.width, overlay.height);
  const st = state;
  const status = document.getElementById('status');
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
  showFields(ds);
  plotHistory(st.history);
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
  document.getElementById('trace').textContent = JSON.stringify(trace);
}

function showFields(ds) {
  const f = (v) => Array.isArray(v) ? '[' + v.map((x) => x.toFixed(3)).join(', ') + ']' : (typeof v === 'number' ? v.toFixed(3) : String(v));
  const names = ['frameId', 'faceProb', 'facePosition', 'facePositionStd', 'faceOrientation', 'faceOrientationStd',
    'leftEyeProb', 'rightEyeProb', 'leftBlinkProb', 'rightBlinkProb', 'sunglassesProb', 'poorVision', 'partialFace',
    'distractedPose', 'distractedEyes', 'occludedProb', 'modelExecutionTime', 'dspExecutionTime'];
  document.getElementById('fields').innerHTML = names.map((n) => '<span class="k">' + n.padEnd(19) + '</span>' + f(ds[n])).join('\n');
  if (trace.pictures.length) document.getElementById('trace').textContent = JSON.stringify(trace);
}

function plotHistory(h) {
  const g = plot.getContext('2d');
  const w = plot.width, ht = plot.height;
  g.fillStyle = '#1e2126'; g.fillRect(0, 0, w, ht);
  g.strokeStyle = '#333'; g.beginPath(); g.moveTo(0, ht / 2); g.lineTo(w, ht / 2); g.stroke();
  if (!h.length) return;
  const now = h[h.length - 1][0], span = 10;
  series.forEach(([name, colour], i) => {
    g.strokeStyle = colour; g.lineWidth = 1.5; g.beginPath();
    h.forEach((p, j) => {
      const px = w - (now - p[0]) / span * w, py = ht - 4 - p[i + 1] * (ht - 8);
      if (j) g.lineTo(px, py); else g.moveTo(px, py);
    });
    g.stroke();
    g.fillStyle = colour; g.fillText(name, 6 + i * 130, 14);
  });
  g.fillStyle = '#889'; g.fillText('last ' + span + ' s, 0 to 1', w - 120, ht - 6);
}

nextPicture();
nextState();
</script>
</body></html>
)HTML";

}  // namespace viewer
