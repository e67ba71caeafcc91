// Leaks, shown as growth: dictations and pairings back to back through the real program and the
// local service (its own Xvfb and window manager, PulseAudio with a paced microphone, a target
// editor). The resident memory and the open descriptors of every process — the companion, its
// browser engine's processes, the service — after a warm-up, after the dictations and after the
// pairings, with the end against the start as a ratio.
//   node bench/soak.mjs [ROUNDS]      (default 200 dictations and 200 pairings; build/dev built)
// Dictations alternate between the live-stream path and the chunk path. Each pairing is a
// disconnection on the service followed by the pairing of the fresh code, as a user does it.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Host, makeHome, openEditor, sleep, speechFile, startDisplay, waitFor } from '../tests/e2e/harness.mjs';
import { startPacedMicrophone } from './paced-microphone.mjs';
import { pairThroughPetWindow, startServiceAt } from '../tests/e2e/service.mjs';

const rounds = Number(process.argv[2] ?? 200);
const warmUp = 5;

const display = await startDisplay({ windowManager: true });
const home = makeHome();
const pulse = await startPacedMicrophone(home);
const service = await startServiceAt(8787, mkdtempSync(join(tmpdir(), 'pelmar-service-')), '--control');
const speech = speechFile('please write a short note to the team');
const host = await Host.start({ display: display.display, home });
const { main, pill } = await host.pages();
const output = join(home.home, 'soak.txt');
const editor = await openEditor(display.display, 'Soak', output);

const xdotool = (...args) =>
  new Promise((resolve, reject) => {
    const child = spawn('xdotool', args, { env: { ...process.env, DISPLAY: display.display }, stdio: 'ignore' });
    child.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`xdotool ${args.join(' ')}: ${code}`))));
  });

/** Every process of the program (the companion and its descendants) and the service, by role:
 *  { role: { processes, rssKiB, fds } }. */
function snapshot() {
  const parents = new Map();
  for (const name of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {}
  }
  const family = [host.child.pid];
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, parent] of parents) {
      if (family.includes(parent) && !family.includes(pid)) family.push(pid), (grew = true);
    }
  }
  const roles = {};
  for (const [pid, role] of [...family.map((pid) => [pid, null]), [service.pid, 'service']]) {
    try {
      const command = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      const name = role ?? (pid === host.child.pid ? 'companion' : `engine ${(command.find((a) => a.startsWith('--type=')) ?? '--type=?').slice(7).replace('zygote', 'zygote, renderers')}`);
      const rss = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
      const fds = readdirSync(`/proc/${pid}/fd`).length;
      roles[name] ??= { processes: 0, rssKiB: 0, fds: 0 };
      roles[name].processes += 1;
      roles[name].rssKiB += rss;
      roles[name].fds += fds;
    } catch {}
  }
  return roles;
}

const pasted = () => (existsSync(output) ? readFileSync(output, 'utf8').length : 0);

async function dictate(round) {
  await service.call('POST', '/control/faults', { json: { stream: round % 2 === 0 ? 'soniox' : 'none' } });
  await waitFor('the pill hidden', async () => !(await pill.evaluate('globalThis.pelmar.host.window.state()')).visible, 15000);
  const before = pasted();
  await xdotool('windowactivate', '--sync', await windowOf('Soak'));
  await xdotool('keydown', 'Control_L', 'Super_L');
  await waitFor('listening', async () => (await pill.evaluate('globalThis.pelmar.host.window.state()')).visible, 10000);
  await sleep(300);
  await pulse.play(speech);
  await sleep(200);
  await xdotool('keyup', 'Super_L', 'Control_L');
  await waitFor(`dictation ${round} pasted`, () => pasted() > before, 30000);
}

let editorWindow = null;
async function windowOf(title) {
  if (editorWindow) return editorWindow;
  const child = spawn('xdotool', ['search', '--name', title], { env: { ...process.env, DISPLAY: display.display } });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  await new Promise((r) => child.once('exit', r));
  editorWindow = out.trim().split('\n')[0];
  return editorWindow;
}

async function repair() {
  const { deviceId } = JSON.parse(await main.evaluate(`localStorage.getItem('pelmar-desktop-pair-v1')`));
  if ((await service.form('/pets/revoke', { deviceId })).status !== 303) throw new Error('the disconnection was refused');
  await waitFor('a fresh code', async () => (await main.evaluate(`document.querySelector('.pet-heading')?.textContent`)) !== 'No pet linked yet', 30000);
  await pairThroughPetWindow(service, main);
}

const figures = [];
try {
  await pairThroughPetWindow(service, main);
  for (let i = 0; i < warmUp; i++) await dictate(i), await repair();
  figures.push(['after the warm-up', snapshot()]);
  const started = Date.now();
  for (let i = 0; i < rounds; i++) await dictate(i);
  figures.push([`after ${rounds} dictations`, snapshot()]);
  for (let i = 0; i < rounds; i++) await repair();
  figures.push([`after ${rounds} pairings`, snapshot()]);
  const minutes = ((Date.now() - started) / 60000).toFixed(1);

  console.log(`soak: ${rounds} dictations and ${rounds} pairings in ${minutes} min (after a warm-up of ${warmUp} of each)`);
  const [, start] = figures[0];
  const [, end] = figures[figures.length - 1];
  const row = (cells) => console.log(cells.map((c, i) => String(c).padStart(i === 0 ? 0 : 14).padEnd(i === 0 ? 32 : 0)).join(''));
  row(['process', ...figures.flatMap(([when]) => [when.replace('after ', '')].map((w) => w.slice(0, 13))), 'end / start']);
  for (const role of Object.keys({ ...start, ...end })) {
    const rss = figures.map(([, f]) => (f[role] ? `${(f[role].rssKiB / 1024).toFixed(1)} MiB` : '-'));
    const fds = figures.map(([, f]) => (f[role] ? `${f[role].fds} fds` : '-'));
    const ratio = (key) => (start[role] && end[role] ? (end[role][key] / start[role][key]).toFixed(2) : '-');
    row([`${role} (${end[role]?.processes ?? 0})`, ...rss, ratio('rssKiB')]);
    row(['', ...fds, ratio('fds')]);
  }
} finally {
  editor.kill();
  await host.stop();
  pulse.stop();
  await service.stop();
  display.close();
}
