// What the pet costs while it just sits there: the local service and the real program under
// its own Xvfb (software rendering), paired, a pet on the service, the pet window showing each
// pose in turn. After the pose settles, the CPU of the program's whole process tree (the host
// and every browser-engine process, from /proc utime + stime) over a stretch of time, and its
// PSS; each beside the same window with every animation stopped (the floor), as a ratio.
//   node bench/pet-at-rest.mjs [SECONDS] [POSE ...]   (default 30 s per measurement, every pose;
//   build/dev must be built)
// For experiments: PELMAR_BENCH_HOST_ENV (JSON) adds to the program's environment,
// PELMAR_BENCH_CSS adds a style sheet to the pet window's page, PELMAR_BENCH_SETTLE_MS sets the
// wait after start (30000).
import { readFileSync, readdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Host, makeHome, sleep, startDisplay, waitFor } from '../tests/e2e/harness.mjs';
import { pairThroughPetWindow, startServiceAt } from '../tests/e2e/service.mjs';

const seconds = Number(process.argv[2] ?? 30);
const allPoses = ['ready', 'thinking', 'working', 'asking', 'done', 'failed', 'sleepy'];
const poses = process.argv.length > 3 ? process.argv.slice(3) : allPoses;
for (const pose of poses) if (!allPoses.includes(pose)) throw new Error(`no pose "${pose}"; poses: ${allPoses.join(', ')}`);
const TICKS = 100; // clock ticks per second of /proc's times (USER_HZ on Linux)

/** The process and all its descendants. */
function tree(root) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(name));
    } catch {}
  }
  const all = [];
  const walk = (pid) => {
    all.push(pid);
    for (const child of children.get(pid) ?? []) walk(child);
  };
  walk(root);
  return all;
}

/** CPU ticks used so far by the tree, and its PSS in KiB. */
function sample(root) {
  let ticks = 0;
  let pss = 0;
  for (const pid of tree(root)) {
    try {
      const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
      ticks += Number(fields[11]) + Number(fields[12]); // utime, stime
      pss += Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))?.[1] ?? 0);
    } catch {}
  }
  return { ticks, pss };
}

/** Each process of the tree with its kind (the engine's --type, or its name) and PSS in MiB. */
function processes(root) {
  return tree(root).flatMap((pid) => {
    try {
      const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      const kind = args.find((a) => a.startsWith('--type='))?.slice(7) ?? args[0].split('/').pop();
      const pss = Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))?.[1] ?? 0) / 1024;
      return [{ kind, pss }];
    } catch {
      return [];
    }
  });
}

async function measure(root) {
  const start = sample(root);
  const began = Date.now();
  await sleep(seconds * 1000);
  const end = sample(root);
  const wall = (Date.now() - began) / 1000;
  return { cpu: ((end.ticks - start.ticks) / TICKS / wall) * 100, pss: end.pss / 1024 };
}

const display = await startDisplay({ windowManager: true });
const home = makeHome();
const service = await startServiceAt(8787, mkdtempSync(join(tmpdir(), 'pelmar-service-')), '--control');
// PELMAR_BENCH_HOST_ENV (JSON) adds to the program's environment, to compare settings.
const host = await Host.start({ display: display.display, home, env: JSON.parse(process.env.PELMAR_BENCH_HOST_ENV ?? '{}') });
try {
  const { main } = await host.pages();
  await pairThroughPetWindow(service, main);
  await service.form('/pets/pet', { name: 'Biscuit', role: 'Coding buddy', look: '1' });
  await waitFor('the pet', async () => (await main.evaluate(`document.querySelector('.pet-heading')?.textContent`)) === 'Biscuit');
  // PELMAR_BENCH_CSS adds a style sheet to the pet window's page, to compare styles.
  if (process.env.PELMAR_BENCH_CSS) {
    await main.evaluate(`(() => { const s = document.createElement('style'); s.textContent = ${JSON.stringify(process.env.PELMAR_BENCH_CSS)}; document.head.append(s); return true; })()`);
  }

  // The floor: every CSS animation and transition stopped, and reduced motion asked for, which
  // stops the page's motion clock.
  const stopAll = async () => {
    await main.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-reduced-motion', value: 'reduce' }] });
    await main.evaluate(`(() => { const s = document.createElement('style'); s.id = 'bench-still';
      s.textContent = '*, *::before, *::after { animation: none !important; transition: none !important; }';
      document.head.append(s); return true; })()`);
  };
  const moveAgain = async () => {
    await main.send('Emulation.setEmulatedMedia', { features: [] });
    await main.evaluate(`(document.getElementById('bench-still')?.remove(), true)`);
  };
  // The start's own work (storage, the first requests, the engine warming up) is over first.
  await sleep(Number(process.env.PELMAR_BENCH_SETTLE_MS ?? 30000));
  console.log(`the pet at rest, ${seconds} s each: CPU of one core (%) and PSS (MiB) of the whole process tree`);
  console.log('  pose        CPU   still   ratio      PSS   still   ratio');
  for (const pose of poses) {
    await service.form('/pets/pose', { pose });
    await waitFor(`the ${pose} pose`, async () => (await main.evaluate(`document.querySelector('.pet-status')?.dataset.pose`)) === pose, 15000);
    // Settled: the change of pose is over and its bubble gone (it stays 14 s)
    await sleep(1000);
    // (an asking pet's bubble stays until it is answered).
    for (let waited = 0; waited < 16000 && (await main.evaluate(`Boolean(document.querySelector('.pet-notice'))`)); waited += 250) await sleep(250);
    await sleep(1000);
    const moving = await measure(host.child.pid);
    await stopAll();
    await sleep(1000);
    const still = await measure(host.child.pid);
    await moveAgain();
    const row = [pose.padEnd(9), moving.cpu.toFixed(1).padStart(6), still.cpu.toFixed(1).padStart(7), (moving.cpu / Math.max(still.cpu, 0.01)).toFixed(1).padStart(7)];
    row.push(moving.pss.toFixed(0).padStart(8), still.pss.toFixed(0).padStart(7), (moving.pss / still.pss).toFixed(2).padStart(7));
    console.log(`  ${row.join(' ')}`);
  }
  console.log('where the memory is (PSS, MiB): ' + processes(host.child.pid).map((p) => `${p.kind} ${p.pss.toFixed(0)}`).join(', '));
} finally {
  await host.stop();
  await service.stop();
  display.close();
}
