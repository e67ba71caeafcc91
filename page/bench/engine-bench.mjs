// The speech chunker's cost per pushed frame, and the dictation run's memory per minute of
// recording. Run: node page/bench/engine-bench.mjs
import { build } from 'esbuild';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(mkdtempSync(join(tmpdir(), 'pelmar-bench-')), 'engine.mjs');
const entry = join(dirname(out), 'entry.ts');
writeFileSync(entry, `export * from ${JSON.stringify(join(here, '../engine/chunker.ts'))};\nexport * from ${JSON.stringify(join(here, '../engine/run.ts'))};\n`);
await build({ entryPoints: [entry], bundle: true, format: 'esm', platform: 'node', outfile: out, logLevel: 'warning' });
const engine = await import(pathToFileURL(out).href);

const frame = new Uint8Array(3200);
const levels = Array.from({ length: 6000 }, (_, i) => (Math.floor(i / 40) % 2 ? 0.1 : 0.002) + (i % 7) * 0.0005);

// Chunker: push 10 minutes of frames (6000), repeated, and report the median per frame.
const times = [];
for (let round = 0; round < 15; round++) {
  const chunker = new engine.SpeechChunker();
  const start = process.hrtime.bigint();
  for (const level of levels) chunker.push(frame, level);
  times.push(Number(process.hrtime.bigint() - start) / levels.length);
}
times.sort((a, b) => a - b);
console.log(`chunker push: median ${(times[7] / 1000).toFixed(2)} µs per frame, p90 ${(times[13] / 1000).toFixed(2)} µs`);

// Run memory: a minute of frames (600) into a run whose uploads all succeed at once.
const transport = {
  mint: async () => ({ id: 'bench' }),
  post: async () => ({ status: 200, json: { transcript: 'words' } }),
};
global.gc?.();
const before = process.memoryUsage().heapUsed + process.memoryUsage().arrayBuffers;
const run = new engine.DictationRun(transport, {});
await run.start();
for (let i = 0; i < 600; i++) run.push(new Uint8Array(3200), levels[i]);
await new Promise((r) => setTimeout(r, 100));
global.gc?.();
const after = process.memoryUsage().heapUsed + process.memoryUsage().arrayBuffers;
console.log(`run memory: ${((after - before) / 1024 / 1024).toFixed(2)} MiB for one minute of recording (the frames alone are ${(600 * 3200 / 1024 / 1024).toFixed(2)} MiB)`);
