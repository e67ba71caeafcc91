// Launch to the pet window on screen, cold (a new user's first start: no profile, no caches)
// and warm (the next start with the same home), against the same browser engine showing a small
// static page in a window of the same size (pelmar-bench-static-page), timed in turns in the same
// run. Each run gets a fresh display with a window manager; medians of ROUNDS.
//   node bench/startup.mjs [ROUNDS]      (default 7; build/dev must be built)
import { spawn } from 'node:child_process';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { HOST_BINARY, hostEnv, makeHome, sleep, startDisplay } from '../tests/e2e/harness.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const WATCH = join(root, 'build/dev/bench/pelmar-bench-window-appears');
const STATIC = join(root, 'build/dev/bench/pelmar-bench-static-page');
const rounds = Number(process.argv[2] ?? 7);

/** Starts `program` with `home` on `display`; answers the milliseconds until `title` shows. */
async function timeToWindow(program, title, display, home) {
  const env = { ...hostEnv({ display, home, port: 0 }) };
  delete env.QTWEBENGINE_REMOTE_DEBUGGING; // the tests' debugging port costs start-up time
  const watch = spawn(WATCH, [title, '30000'], { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'ignore'] });
  let shown = '';
  watch.stdout.on('data', (d) => (shown += d));
  const watching = new Promise((r) => watch.once('exit', r));
  await sleep(100); // the watch is looking
  const started = Date.now();
  const child = spawn(program, [], { env, stdio: 'ignore' });
  await watching;
  child.kill();
  await new Promise((r) => child.once('exit', r));
  if (!shown.trim()) throw new Error(`${title} did not show`);
  return Number(shown.trim()) - started;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const times = { cold: { pet: [], page: [] }, warm: { pet: [], page: [] } };
for (let round = 0; round < rounds; round++) {
  const display = await startDisplay({ windowManager: true });
  try {
    for (const [key, program, title] of [
      ['pet', HOST_BINARY, 'Pelmar Companion'],
      ['page', STATIC, 'Static Page'],
    ]) {
      const home = makeHome();
      times.cold[key].push(await timeToWindow(program, title, display.display, home));
      await sleep(500);
      times.warm[key].push(await timeToWindow(program, title, display.display, home));
      await sleep(500);
    }
  } finally {
    display.close();
  }
}
console.log(`launch to window on screen, medians of ${rounds} (ms)   pet window   static page   ratio`);
for (const kind of ['cold', 'warm']) {
  const pet = median(times[kind].pet);
  const page = median(times[kind].page);
  console.log(`  ${kind.padEnd(44)} ${String(pet).padStart(10)}   ${String(page).padStart(11)}   ${(pet / page).toFixed(2)}`);
}
