// A whole dictation, end to end: the real host paired with the local service, the real chord
// on the keyboard, speech played into a PulseAudio microphone, transcription by the service,
// and the written-up text pasted into the window in front.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { callInPage, Host, makeHome, openEditor as openTestEditor, sleep, speechFile, startDisplay, startPulse, waitFor } from './harness.mjs';
import { pairThroughPetWindow, startServiceAt } from './service.mjs';

let display;
let home;
let pulse;
let service;
let host;
let editor;
let speech;

before(async () => {
  display = await startDisplay({ windowManager: true });
  home = makeHome();
  pulse = await startPulse(home, { tone: false });
  service = await startServiceAt(8787, mkdtempSync(join(tmpdir(), 'pelmar-service-')), '--control');
  speech = speechFile('please write a short note to the team about the meeting tomorrow', { times: 2 });
  host = await Host.start({ display: display.display, home });
});

after(async () => {
  editor?.kill();
  await host?.stop();
  pulse?.stop();
  await service?.stop();
  display?.close();
});

const xdotool = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display.display } });

/** A text window titled `title` in front, writing its text to `file` in the home folder; answers the file. */
async function openEditor(title, file) {
  const output = join(home.home, file);
  editor?.kill();
  editor = await openTestEditor(display.display, title, output);
  return output;
}

test('hold Ctrl+Super, speak, let go: the words arrive in the window in front', async () => {
  const { main, pill } = await host.pages();
  await pairThroughPetWindow(service, main);

  // The pill page records every state the controller sends it.
  await pill.evaluate(`globalThis.pills = []; globalThis.pelmar.host.bridge.listen('dictation:pill', (s) => globalThis.pills.push(s)).then(() => true)`);
  const phases = async () => [...new Set(await pill.evaluate(`globalThis.pills.map((s) => s.phase)`))];

  const output = await openEditor('Notes', 'editor.txt');

  const pillWindow = async () => (await callInPage(pill, 'host.window.state()')).value;
  const pillWords = () => pill.evaluate(`[...document.querySelectorAll('.pill__label, .pill__seconds, .pill__text, .pill__hint')].map((e) => e.textContent)`);
  assert.equal((await pillWindow()).visible, false, 'the pill is hidden until a dictation runs');

  xdotool('keydown', 'ctrl', 'keydown', 'super');
  await waitFor('listening', async () => (await phases()).includes('listening'));
  // The start cue plays with no gesture in the page: the engine lets its audio run.
  const audio = await main.evaluate(`(async () => { const c = new AudioContext(); await new Promise((r) => setTimeout(r, 300)); const s = c.state; await c.close(); return s; })()`);
  assert.equal(audio, 'running', 'audio output runs without a gesture in the page');
  await waitFor('the pill on screen', async () => (await pillWindow()).visible);
  const target = (await callInPage(main, `host.bridge.invoke('dictation_pill_target')`)).value;
  const placed = await pillWindow();
  assert.deepEqual([placed.x, placed.y], [target.x, target.y], 'placed at the pill target');
  assert.deepEqual((await pillWords()).slice(0, 1), ['Listening']);
  await pulse.play(speech);
  await sleep(300);
  xdotool('keyup', 'super', 'keyup', 'ctrl');

  // The offline recogniser hears a synthetic voice loosely; the words are checked for being
  // there and written up, not for being exact.
  await waitFor('the pasted words', () => existsSync(output) && readFileSync(output, 'utf8').trim().split(/\s+/).length >= 4, 30000);
  const text = readFileSync(output, 'utf8').trim();
  assert.match(text, /^[A-Z]/, 'written up: a capital first');
  assert.match(text, /\.$/, 'and a full stop');
  await waitFor('done', async () => (await phases()).includes('done')).catch(async (error) => {
    throw new Error(`${error.message}: ${JSON.stringify(await pill.evaluate('globalThis.pills.slice(-3)'))}`);
  });
  assert.deepEqual((await phases()).filter((p) => p !== 'idle'), ['arming', 'listening', 'finishing', 'pasting', 'done']);
  const last = await pill.evaluate(`globalThis.pills.filter((s) => s.phase === 'done').at(-1)`);
  assert.equal(last.text, text);
  await waitFor('the pill hidden again', async () => !(await pillWindow()).visible);
  const seconds = await pill.evaluate(`Math.max(...globalThis.pills.map((s) => s.seconds))`);
  assert.ok(seconds >= 6, `recorded ${seconds} s`);
  // The history keeps it, with the application it went to.
  const history = JSON.parse(await main.evaluate(`localStorage.getItem('pelmar-dictation-history-v1')`));
  assert.equal(history[0].text, text);
  assert.equal(history[0].app.category, 'other');
  console.log(`# dictated: ${text} (heard: ${history[0].raw})`);
});

test('with a live stream on offer, the words show in the pill while they are spoken', async () => {
  const { pill } = await host.pages();
  await service.call('POST', '/control/faults', { json: { stream: 'soniox' } });
  await pill.evaluate(`globalThis.pills.length = 0; true`);
  const output = await openEditor('Live notes', 'editor-live.txt');
  xdotool('keydown', 'ctrl', 'keydown', 'super');
  await waitFor('listening', () => pill.evaluate(`globalThis.pills.some((s) => s.phase === 'listening')`));
  await pulse.play(speech);
  // Still listening (the keys are held): the recogniser's words may trail the speech a little.
  const liveText = await waitFor('live text while listening', async () => {
    const texts = await pill.evaluate(`globalThis.pills.filter((s) => s.phase === 'listening' && s.text).map((s) => s.text)`);
    return texts.length > 0 ? texts : null;
  }, 3000).catch(() => []);
  xdotool('keyup', 'super', 'keyup', 'ctrl');
  assert.ok(liveText.length > 0, 'live text arrived while listening');
  await waitFor('the pasted words', () => existsSync(output) && readFileSync(output, 'utf8').trim().split(/\s+/).length >= 4, 30000);
  console.log(`# live: ${liveText.at(-1)} / pasted: ${readFileSync(output, 'utf8').trim()}`);
});
