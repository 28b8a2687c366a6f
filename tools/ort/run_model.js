// Runs an ONNX model on one float32 input in ONNX Runtime (CPU) and writes its first output.
//
//   node tools/ort/run_model.js MODEL.onnx INPUT.bin '[n,c,h,w]' OUTPUT.bin
//
// INPUT.bin and OUTPUT.bin hold little-endian float32 values in C order; the output's
// dimensions are printed on stdout as JSON: {"dims": [...]}.
'use strict';
const fs = require('fs');
const ort = require('onnxruntime-node');

async function main() {
  const [modelPath, inputPath, dimsJson, outputPath] = process.argv.slice(2);
  if (!outputPath) throw new Error('usage: run_model.js MODEL INPUT_BIN DIMS_JSON OUTPUT_BIN');
  const session = await ort.InferenceSession.create(modelPath, {executionProviders: ['cpu']});
  const raw = fs.readFileSync(inputPath);
  const data = new Float32Array(raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.byteLength));
  const feeds = {[session.inputNames[0]]: new ort.Tensor('float32', data, JSON.parse(dimsJson))};
  const results = await session.run(feeds);
  const out = results[session.outputNames[0]];
  fs.writeFileSync(outputPath, Buffer.from(out.data.buffer, out.data.byteOffset, out.data.byteLength));
  process.stdout.write(JSON.stringify({dims: out.dims}));
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(1);
});
