// Where the user waits during a dictation, measured through the real program: its own Xvfb and
// window manager, PulseAudio with a microphone paced like a sound card's, the local service
// (logging when each dictation request arrives and is answered), the companion paired, and a
// target editor window. Whole dictations, each timed from the chord's key press and from its
// release, on the live-stream path and on the chunk path.
//   node bench/latency.mjs [DICTATIONS [BY_LENGTH]]   (default 20 per path, then 3 per path of
//   each length: 3, 10 and 30 s of speech; build/dev must be built)
// Times come from one clock: the pages' Date.now(), the service's and this script's are the same
// machine's wall clock, in milliseconds.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Host, makeHome, openEditor, sleep, speechFile, startDisplay, waitFor } from '../tests/e2e/harness.mjs';
import { startPacedMicrophone } from './paced-microphone.mjs';
import { pairThroughPetWindow, startServiceAt } from '../tests/e2e/service.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const rounds = Number(process.argv[2] ?? 20);
// Dictations of each length (3, 10 and 30 s of speech) per path; 0 leaves that table out.
const lengthRounds = Number(process.argv[3] ?? 3);

const display = await startDisplay({ windowManager: true });
const home = makeHome();
const pulse = await startPacedMicrophone(home);
const service = await startServiceAt(8787, mkdtempSync(join(tmpdir(), 'pelmar-service-')), '--control', '--log-timing');
const speech = speechFile('please write a short note to the team');
/** Speech of at least `seconds` (the sentence said over and over). */
function speechOf(seconds) {
  const once = Number(execFileSync('soxi', ['-D', speech]).toString());
  return speechFile('please write a short note to the team', { times: Math.ceil(seconds / once) });
}
const host = await Host.start({ display: display.display, home });
const { main, pill } = await host.pages();

let editor = null;

// The chord, from a keyboard program that stays running: each line answers the time the server
// had the keys, with no process start in between.
const keyboard = spawn(join(root, 'build/dev/bench/pelmar-bench-chord-keys'), [], { env: { ...process.env, DISPLAY: display.display }, stdio: ['pipe', 'pipe', 'inherit'] });
const answers = [];
let waiting = null;
keyboard.stdout.on('data', (d) => {
  for (const line of String(d).split('\n').filter(Boolean)) answers.push(Number(line));
  waiting?.();
});
async function keys(line) {
  keyboard.stdin.write(`${line}\n`);
  while (!answers.length) await new Promise((r) => (waiting = r));
  return answers.shift();
}

try {
  await pairThroughPetWindow(service, main);

  // Marks in the pages: the pill window shown, the start tone, the first audio frame in the page,
  // the paste command sent and answered. Each wraps the page's own object, as it calls it.
  await pill.evaluate(`(() => {
    const w = globalThis.pelmar.host.window; const show = w.show.bind(w);
    globalThis.marks = []; w.show = (...a) => (globalThis.marks.push(['pill', Date.now()]), show(...a)); return true; })()`);
  await main.evaluate(`(() => {
    globalThis.marks = [];
    const mark = (name) => globalThis.marks.push([name, Date.now()]);
    const oscillator = AudioContext.prototype.createOscillator;
    AudioContext.prototype.createOscillator = function (...a) { mark('tone'); return oscillator.apply(this, a); };
    const bridge = globalThis.pelmar.host.bridge;
    const channel = bridge.createFramesChannel.bind(bridge);
    bridge.createFramesChannel = (onFrame) => { let first = true; return channel((bytes) => { if (first) { first = false; mark('frame'); } onFrame(bytes); }); };
    const invoke = bridge.invoke.bind(bridge);
    bridge.invoke = (command, args) => {
      if (command === 'dictation_start_audio') return invoke(command, args).finally(() => mark('capture'));
      if (command !== 'dictation_paste') return invoke(command, args);
      mark('paste');
      return invoke(command, args).finally(() => mark('pasted'));
    };
    bridge.listen('dictation:hotkey', (p) => p.action === 'finish' && mark('release heard'));
    const host = globalThis.pelmar.host;
    const fetch = host.fetch.bind(host);
    host.fetch = (request) => {
      const url = String(request.url);
      if (url.endsWith('/finish')) mark('finish sent');
      if (url.endsWith('/session')) mark('session asked');
      return fetch(request);
    };
    return true; })()`);

  // One dictation of `speech` on the path `stream`; its figures in ms.
  const measure = async (path, stream, speech, round) => {
    const output = join(home.home, `latency-${stream}-${round}.txt`);
    editor?.kill();
    editor = await openEditor(display.display, `Latency ${round}`, output);
    await sleep(300);
    await waitFor('the pill hidden', async () => !(await pill.evaluate('globalThis.pelmar.host.window.state()')).visible, 10000);
    await main.evaluate('globalThis.marks.length = 0; true');
    await pill.evaluate('globalThis.marks.length = 0; true');
    const logged = service.output().length;

    const pressed = await keys('down Control_L Super_L');
    await waitFor('listening', async () => (await main.evaluate(`globalThis.marks.some(([n]) => n === 'tone')`)), 10000);
    await pulse.play(speech);
    await sleep(200);
    const released = await keys('up Super_L Control_L');
    // Polled every 2 ms: the harness's waits poll too coarsely for this.
    let landed = 0;
    while (!landed && Date.now() - released < 90000) {
      if (existsSync(output) && readFileSync(output, 'utf8').trim()) landed = Date.now();
      else await sleep(2);
    }
    if (!landed) throw new Error(`dictation ${round} on the ${path} path pasted nothing`);

    // The editor's own part of a paste, for comparison: xclip holds a text, the keyboard
    // program presses Ctrl+V, and the time until the editor has it.
    await sleep(600); // the pill's paste has put the earlier clipboard back
    const before = readFileSync(output, 'utf8');
    const xclip = spawn('xclip', ['-selection', 'clipboard'], { env: { ...process.env, DISPLAY: display.display }, stdio: ['pipe', 'ignore', 'ignore'] });
    xclip.stdin.end(' and more');
    await sleep(300);
    const ctrlV = await keys('down Control_L v');
    await keys('up v Control_L');
    let editorPasted = 0;
    while (!editorPasted && Date.now() - ctrlV < 5000) {
      if (readFileSync(output, 'utf8') !== before) editorPasted = Date.now();
      else await sleep(2);
    }
    xclip.kill();

    // The first of each mark (the tone, for one, sounds at the start and at the stop).
    const firstOf = (marks) => Object.fromEntries(marks.reverse());
    const page = firstOf(await main.evaluate('globalThis.marks'));
    const pillMarks = firstOf(await pill.evaluate('globalThis.marks'));
    const timing = {};
    const parts = []; // [in, out] of each part the service transcribed
    for (const line of service.output().slice(logged).split('\n')) {
      const [word, event, ms] = line.split(' ');
      if (word !== 'timing') continue;
      if (event === 'audio-in' && timing['finish-in'] === undefined) parts.push([Number(ms), NaN]);
      if (event === 'transcribe-out') parts.find(([, out]) => Number.isNaN(out))?.splice(1, 1, Number(ms));
      if (!(event in timing)) timing[event] = Number(ms);
    }
    // The service's own time after the release: writing up the finish, on the live path the
    // recogniser's last words after the end of audio, and on the chunk path what it still spent
    // on parts uploaded before the finish and still being heard.
    const partsAfterRelease = parts.reduce((sum, [from, to]) => sum + (Number.isFinite(to) ? Math.max(0, to - Math.max(from, released)) : 0), 0);
    const serviceOwn =
      timing['finish-out'] - timing['finish-in'] + ('stream-final-out' in timing ? timing['stream-final-out'] - timing['stream-end-in'] : 0) + partsAfterRelease;
    return {
      'pill shown after the chord': pillMarks.pill - pressed,
      'capture running after the chord': page.capture - pressed,
      'first frame (100 ms of audio) in the page after the chord': page.frame - pressed,
      'session asked by the page after the chord': page['session asked'] - pressed,
      'session answered by the service after the chord': timing['session-out'] - pressed,
      'stream opened at the service after the chord': timing['stream-open'] - pressed,
      'first audio at the service after the chord': (timing['audio-in'] ?? timing['finish-in']) - pressed,
      'start tone after the chord': page.tone - pressed,
      'release heard by the page after the release': page['release heard'] - released,
      'finish sent after the release': page['finish sent'] - released,
      'finish at the service after the release': timing['finish-in'] - released,
      'finish answered after the release': timing['finish-out'] - released,
      'paste sent after the release': page.paste - released,
      'text in the editor after the release': landed - released,
      'text in the editor after the paste was sent': landed - page.paste,
      "the editor's own paste (Ctrl+V to text, for comparison)": editorPasted ? editorPasted - ctrlV : NaN,
      "the service's own time": serviceOwn,
      "the client's own time": landed - released - serviceOwn,
    };
  };

  const results = {};
  for (const [path, stream] of [['live stream', 'soniox'], ['chunk uploads', 'none']]) {
    await service.call('POST', '/control/faults', { json: { stream } });
    const rows = [];
    for (let round = 0; round < rounds; round++) rows.push(await measure(path, stream, speech, round));
    results[path] = rows;
  }

  // What the length of a dictation costs: release to text for 3, 10 and 30 s of speech.
  const byLength = {};
  for (const seconds of lengthRounds > 0 ? [3, 10, 30] : []) {
    const file = speechOf(seconds);
    for (const [path, stream] of [['live stream', 'soniox'], ['chunk uploads', 'none']]) {
      await service.call('POST', '/control/faults', { json: { stream } });
      const rows = [];
      for (let round = 0; round < lengthRounds; round++) rows.push(await measure(path, stream, file, `${seconds}s-${round}`));
      (byLength[seconds] ??= {})[path] = rows;
    }
  }

  const quantile = (values, q) => {
    const sorted = values.filter(Number.isFinite).sort((a, b) => a - b);
    return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : NaN;
  };
  console.log(`dictation latency, ${rounds} dictations per path (ms; median / 95th percentile)`);
  for (const [path, rows] of Object.entries(results)) {
    console.log(`  ${path}`);
    for (const name of Object.keys(rows[0])) {
      const values = rows.map((r) => r[name]);
      console.log(`    ${name.padEnd(58)} ${String(quantile(values, 0.5)).padStart(6)} / ${String(quantile(values, 0.95)).padStart(6)}`);
    }
  }
  if (Object.keys(byLength).length) {
    console.log(`release to text by the dictation's length, ${lengthRounds} per path and length (ms; median / worst)`);
    console.log(`    ${''.padEnd(48)} ${'live stream'.padStart(16)} ${'chunk uploads'.padStart(16)}`);
    for (const [seconds, paths] of Object.entries(byLength)) {
      for (const name of ['text in the editor after the release', "the service's own time", "the client's own time"]) {
        const cell = (rows) => {
          const values = rows.map((r) => r[name]);
          return `${quantile(values, 0.5)} / ${Math.max(...values.filter(Number.isFinite))}`.padStart(16);
        };
        console.log(`    ${`${seconds} s: ${name}`.padEnd(48)} ${cell(paths['live stream'])} ${cell(paths['chunk uploads'])}`);
      }
    }
  }
} finally {
  keyboard.kill();
  editor?.kill();
  await host.stop();
  pulse.stop();
  await service.stop();
  display.close();
}
