// The peer of the engine benchmark: one network in ONNX Runtime's CPU library (npm package
// onnxruntime-node, installed by bench/snpe_ort_setup into build/ort), driven over stdin.
//
//   node snpe_ort.js MODEL THREADS INPUT.raw DIMS     (DIMS like 1,6,320,160; INPUT.raw float32)
//
// Commands, one a line: "run N" runs N times and answers the N times in ms, one a line, then
// "ok"; "out" answers the last output as comma-separated floats. "ready" is printed first.
const ort = require(process.env.GAZERD_ORT_MODULE || 'onnxruntime-node');
const fs = require('fs');
const readline = require('readline');

async function main() {
  const [model, threads, inputPath, dimsText] = process.argv.slice(2);
  const session = await ort.InferenceSession.create(model, {
    intraOpNumThreads: Number(threads),
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
  });
  const raw = fs.readFileSync(inputPath);
  const data = new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4);
  const feeds = {[session.inputNames[0]]: new ort.Tensor('float32', data, dimsText.split(',').map(Number))};
  let last = null;
  const rl = readline.createInterface({input: process.stdin});
  process.stdout.write('ready\n');
  for await (const line of rl) {
    const [cmd, arg] = line.trim().split(' ');
    if (cmd === 'run') {
      const lines = [];
      for (let i = 0; i < Number(arg); ++i) {
        const t0 = process.hrtime.bigint();
        last = await session.run(feeds);
        lines.push((Number(process.hrtime.bigint() - t0) / 1e6).toFixed(4));
      }
      process.stdout.write(lines.join('\n') + '\nok\n');
    } else if (cmd === 'out') {
      process.stdout.write(Array.from(last[session.outputNames[0]].data).join(',') + '\n');
    }
  }
}

main().catch((e) => {
  process.stderr.write(String(e) + '\n');
  process.exit(1);
});
