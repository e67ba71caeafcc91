// Dictations through service faults, end to end: the real host paired with the local service,
// the chord on the keyboard, speech played into a PulseAudio microphone, and the service's
// run-time faults switched on for each case. Every case ends with the words in the editor
// window: at once, or through the pill's Retry once the service is back.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { EDITOR, Host, makeHome, openEditor as openTestEditor, sleep, speechFile, startDisplay, startPulse, waitFor, windowsNamed } from './harness.mjs';
import { pairThroughPetWindow, startServiceAt } from './service.mjs';

const NO_FAULTS = { fail: [], replyDelayMs: 0, dropStreamAfterMs: 0, silentStream: false, failUploads: 0, stream: 'none' };

let display;
let home;
let pulse;
let data;
let service;
let host;
let editor;
let speech;
let longSpeech; // two sentences with a pause between: long enough to be sent in parts
let pages;

// As root the page's storage lives on a small file system of its own, so a test can fill it.
const ROOT = process.getuid?.() === 0;

before(async () => {
  display = await startDisplay({ windowManager: true });
  home = makeHome();
  if (ROOT) execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=256m', 'pelmar-e2e-data', home.data]);
  pulse = await startPulse(home, { tone: false });
  data = mkdtempSync(join(tmpdir(), 'pelmar-service-'));
  service = await startServiceAt(8787, data, '--control');
  speech = speechFile('please send the report to the whole team before the meeting tomorrow morning');
  longSpeech = speechFile('please send the report to the whole team before the meeting tomorrow morning', { times: 2 });
  host = await Host.start({ display: display.display, home });
  pages = await host.pages();
  await pairThroughPetWindow(service, pages.main);
  await pages.pill.evaluate(`globalThis.pills = []; globalThis.pelmar.host.bridge.listen('dictation:pill', (s) => globalThis.pills.push(s)).then(() => true)`);
});

after(async () => {
  editor?.kill();
  await host?.stop();
  pulse?.stop();
  await service?.stop();
  display?.close();
  if (ROOT) spawnSync('umount', [home.data]);
});

const xdotool = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display.display } });
const faults = async (changes) => assert.equal((await service.call('POST', '/control/faults', { json: { ...NO_FAULTS, ...changes } })).status, 200);
const history = async () => JSON.parse((await pages.main.evaluate(`localStorage.getItem('pelmar-dictation-history-v1')`)) ?? '[]');
const lastPill = () => pages.pill.evaluate(`globalThis.pills.at(-1) ?? null`);
/** `error` with the pill's last states beside it, for a wait that ran out. */
const withPills = async (error) =>
  new Error(`${error.message}: ${JSON.stringify(await pages.pill.evaluate('globalThis.pills.filter((s) => s.phase !== "listening").slice(-4)'))}`);

async function openEditor(title, file) {
  const output = join(home.home, file);
  editor?.kill();
  editor = await openTestEditor(display.display, title, output);
  return output;
}

const words = (file) => (existsSync(file) ? readFileSync(file, 'utf8').trim().split(/\s+/).filter(Boolean).length : 0);

/** Holds the chord, plays the speech and lets go. */
async function dictate(file = speech) {
  await pages.pill.evaluate(`globalThis.pills.length = 0; true`);
  xdotool('keydown', 'ctrl', 'keydown', 'super');
  await waitFor('listening', () => pages.pill.evaluate(`globalThis.pills.some((s) => s.phase === 'listening')`));
  await pulse.play(file);
  await sleep(300);
  xdotool('keyup', 'super', 'keyup', 'ctrl');
}

/** Waits for the pill's error with a Retry, brings the service back with `back`, presses Retry
 *  (`clicks` times in one go). */
async function retryFromThePill(back, clicks = 1) {
  await waitFor('the error with Retry', async () => {
    const state = await lastPill();
    return state?.phase === 'error' && state.actions?.includes('retry');
  }, 80000).catch(async (error) => {
    throw await withPills(error);
  });
  const kept = (await history())[0];
  assert.ok(kept.kept, 'the recording is kept in the history');
  assert.equal(kept.text, '');
  await back();
  await pages.pill.evaluate(`{ const retry = document.querySelector('.pill__button--retry'); for (let i = 0; i < ${clicks}; i++) retry.click(); } true`);
}

const cases = [
  ['the live stream dropped mid-dictation', { stream: 'soniox', dropStreamAfterMs: 1500, closeReason: 'overloaded' }],
  ['the live stream silent until its limit', { stream: 'soniox', silentStream: true }],
  ['the second protocol silent after set-up', { stream: 'live', silentStream: true }],
  ['uploads and the finish answering 503 for 5 s', { fail: [{ path: '/api/dictation/session/', status: 503, forMs: 5000 }] }],
  ['429 with Retry-After: 2', { fail: [{ path: '/api/dictation/session/', status: 429, retryAfter: 2, count: 1, body: '{"error":"Slow down."}' }] }],
  ['429 with Retry-After: 2 on session creation', { fail: [{ path: '/api/dictation/session', endsWith: '/session', status: 429, retryAfter: 2, count: 1, body: '{"error":"Slow down."}' }] }],
  // A captive portal's page in place of the write-up: the words wait for the pill's Retry.
  ['the finish answered 200 with an HTML page', { fail: [{ path: '/api/dictation/session/', endsWith: '/finish', status: 200, count: 1, body: '<html><body>Sign in to the network</body></html>' }] }, null, 'retry'],
  ['session creation failing with 500 twice', { fail: [{ path: '/api/dictation/session', endsWith: '/session', status: 500, count: 2 }] }],
  // Every upload's reply held back for good: within the one write-up limit after letting go
  // (uploads included) the recording is kept, and the words wait for the pill's Retry.
  ['uploads whose replies never come', { fail: [{ path: '/api/dictation/session/', endsWith: '/transcribe', hold: true, count: 1000 }] }, null, 'retry', 'long'],
  [
    'a reply delayed past the timeout',
    { replyDelayMs: 16000 },
    // The session request is held past the host's 15 s limit; the service recovers meanwhile.
    async () => {
      await sleep(2000);
      await faults({});
    },
  ],
  [
    'the service killed during the finish and restarted',
    { replyDelayMs: 4000 },
    async () => {
      await waitFor('finishing', () => pages.pill.evaluate(`globalThis.pills.some((s) => s.phase === 'finishing')`), 20000);
      await sleep(1000);
      await service.kill();
      await sleep(1500);
      service = await startServiceAt(8787, data, '--control');
    },
    // The restarted service no longer knows the session: the words wait for the pill's Retry.
    'retry',
  ],
];

for (const [name, fault, during, ending, long] of cases) {
  test(`${name}: the words reach the editor`, async () => {
    const before = await history();
    // A held-back reply holds back the control request's own answer too: that one is not awaited.
    const applying = faults(fault);
    if (fault.replyDelayMs) {
      applying.catch(() => undefined);
      await sleep(500);
    } else {
      await applying;
    }
    const output = await openEditor(`Faults ${name}`, `faults-${before.length}.txt`);
    await dictate(long ? longSpeech : speech);
    await during?.();
    if (ending === 'retry') await retryFromThePill(() => faults({}));
    await waitFor('the words in the editor', () => words(output) >= 4, 60000).catch(async (error) => {
      throw await withPills(error);
    });
    const text = readFileSync(output, 'utf8').trim();
    assert.match(text, /^[A-Z].*\.$/, 'written up');
    // One new entry with these words; nothing else in the history changed.
    const after = await history();
    assert.deepEqual(after.slice(1), before);
    assert.equal(after[0].text, text);
    assert.equal(after[0].kept, undefined);
    const rules = (await service.call('GET', '/control/faults')).json.fail;
    for (const rule of rules) if (!rule.untilMs) assert.equal(rule.count, 0, `the fault was met: ${JSON.stringify(rule)}`);
    await faults({});
    console.log(`# ${name}: ${text}`);
  });
}

// The disk full: the recording cannot be stored, so it is kept in memory for this run, and the
// pill's Retry writes it up (the storage still full); it is never said to be gone.
test('a full disk: the recording kept in memory, and Retry writes it up', { skip: !ROOT && 'needs root to mount a small file system' }, async () => {
  const filler = join(home.data, 'filler');
  try {
    const before = await history();
    await faults({ fail: [{ path: '/api/dictation/session/', endsWith: '/finish', status: 200, count: 1, body: '<html><body>Sign in to the network</body></html>' }] });
    const output = await openEditor('Faults disk full', 'faults-disk-full.txt');
    // dd ends with "No space left on device" once the file system is full.
    spawnSync('dd', ['if=/dev/zero', `of=${filler}`, 'bs=1M'], { stdio: 'ignore' });
    assert.ok(Number(execFileSync('df', ['-B1', '--output=avail', home.data]).toString().split('\n')[1]) < 1 << 20, 'the disk is full');
    await dictate();
    await retryFromThePill(() => faults({}));
    await waitFor('the words in the editor', () => words(output) >= 4, 60000).catch(async (error) => {
      throw await withPills(error);
    });
    const said = await pages.pill.evaluate(`globalThis.pills.map((s) => s.message).filter(Boolean)`);
    assert.ok(!said.some((m) => /no longer kept/.test(m)), JSON.stringify(said));
    const after = await history();
    assert.equal(after[0].text, readFileSync(output, 'utf8').trim());
    assert.equal(after[0].kept, undefined);
    assert.deepEqual(after.slice(1), before);
  } finally {
    rmSync(filler, { force: true });
  }
});

// Two clicks on the pill's Retry in one go write the kept recording up once: one paste, one
// history entry.
test('Retry pressed twice at once: the words reach the editor once', async () => {
  const before = await history();
  await faults({ fail: [{ path: '/api/dictation/session/', endsWith: '/finish', status: 200, count: 1, body: '<html><body>Sign in to the network</body></html>' }] });
  const output = await openEditor('Faults retry twice', `faults-retry-twice.txt`);
  await dictate();
  await retryFromThePill(() => faults({}), 2);
  await waitFor('the words in the editor', () => words(output) >= 4, 60000);
  await sleep(3000); // a second write-up would have been pasted by now
  const after = await history();
  assert.deepEqual(after.slice(1), before);
  assert.equal(after[0].kept, undefined);
  assert.equal(readFileSync(output, 'utf8'), after[0].text, 'pasted once');
});

// A paste still waiting for its receipt (a window that ignores pastes) when the next chord
// comes: the new dictation's pill never shows the old paste's outcome, and the old text is kept.
test('a paste in flight when the next chord comes', async () => {
  const before = await history();
  await faults({});
  editor?.kill();
  const env = { ...process.env, DISPLAY: display.display };
  editor = spawn('xmessage', ['-title', 'Faults ignores pastes', 'This window ignores pastes.'], { env, stdio: 'ignore' });
  let id;
  await waitFor('the window', () => ([id] = windowsNamed(display.display, 'Faults ignores pastes', { visibleOnly: true })).length > 0);
  xdotool('windowactivate', '--sync', id);
  await dictate();
  await waitFor('the paste under way', () => pages.pill.evaluate(`globalThis.pills.some((s) => s.phase === 'pasting')`), 30000);
  await sleep(200); // its keystroke has gone; it waits up to 1.5 s for the window to read
  const mark = await pages.pill.evaluate(`globalThis.pills.length`);
  xdotool('keydown', 'ctrl', 'keydown', 'super');
  await waitFor('the next dictation listening', () => pages.pill.evaluate(`globalThis.pills.slice(${mark}).some((s) => s.phase === 'listening')`));
  await sleep(2000); // the old paste has given up meanwhile
  const during = await pages.pill.evaluate(`globalThis.pills.slice(${mark}).map((s) => s.phase)`);
  assert.deepEqual([...new Set(during)], ['arming', 'listening'], JSON.stringify(during));
  xdotool('key', 'Escape'); // the next one is cancelled
  xdotool('keyup', 'super', 'keyup', 'ctrl');
  const after = await history();
  assert.deepEqual(after.slice(1), before);
  assert.match(after[0].text, /^[A-Z].*\.$/, 'the old text is in the history');
  await waitFor('the old text still on the clipboard', () => execFileSync('xclip', ['-o', '-selection', 'clipboard'], { env }).toString() === after[0].text, 5000);
});

// Esc while two dictations are being written up dismisses the one shown, and still works for
// the next: the earlier one lands, the dismissed ones are kept for a Retry, nothing else pasted.
test('Esc on the second of two finishing dictations, then on a third', async () => {
  const before = await history();
  // Held long enough that the first is still being written up when the third is dismissed.
  faults({ replyDelayMs: 15000 }).catch(() => undefined);
  await sleep(500);
  const output = await openEditor('Faults escape', 'faults-escape.txt');
  const finishing = () => waitFor('finishing', () => pages.pill.evaluate(`globalThis.pills.some((s) => s.phase === 'finishing')`), 20000);
  const dismissed = () => waitFor('the pill gone', async () => (await lastPill())?.phase === 'idle', 5000);
  await dictate();
  await finishing();
  for (const _ of [2, 3]) {
    await dictate();
    await finishing();
    xdotool('key', 'Escape');
    await dismissed();
  }
  await faults({});
  await waitFor('the first dictation in the editor', () => words(output) >= 4, 60000);
  await sleep(2000); // nothing more comes
  const after = await history();
  assert.deepEqual(after.slice(3), before);
  const added = after.slice(0, 3);
  assert.deepEqual(added.filter((e) => e.kept).map((e) => e.kept.reason), ['Dismissed while it was being written up.', 'Dismissed while it was being written up.']);
  assert.equal(readFileSync(output, 'utf8'), added.find((e) => !e.kept).text);

  // The Dictation tab shows the kept ones with Retry and Dismiss: Retry writes one up and copies
  // it (its row becomes the text), Dismiss drops the other.
  const main = pages.main;
  const rows = () => main.evaluate(`[...document.querySelectorAll('.settings__history > li')].map((li) => [li.classList.contains('history-entry--kept'), li.querySelector('.history-entry__text').textContent, li.querySelector('.history-entry__meta').textContent])`);
  const press = (row, label) => main.evaluate(`[...document.querySelectorAll('.settings__history > li')][${row}].querySelectorAll('button').forEach((b) => b.textContent.trim() === ${JSON.stringify(label)} && b.click()), true`);
  await main.evaluate(`document.querySelector('.pet-tab:nth-child(2)').click(), true`);
  await waitFor('the history rows', async () => (await rows()).length === after.length);
  const shown = (await rows()).slice(0, 3);
  assert.deepEqual(shown.map(([kept, text]) => [kept, kept ? text : 'text']), added.map((e) => [Boolean(e.kept), e.kept ? 'Not written up: Dismissed while it was being written up.' : 'text']));
  for (const [kept, , meta] of shown) if (kept) assert.match(meta, / · (just now|\d+ min ago) · [1-9]\d* s kept$/);
  const first = shown.findIndex(([kept]) => kept);
  await press(first, 'Retry');
  await waitFor('the note', async () => (await main.evaluate(`document.querySelector('.settings__note')?.textContent ?? ''`)) === 'Written up and copied to the clipboard.', 30000);
  const retried = await history();
  assert.equal(retried.filter((e) => e.kept).length, 1);
  assert.match(retried[0].text, /^[A-Z].*\.$/, 'written up');
  const env = { ...process.env, DISPLAY: display.display };
  assert.equal(execFileSync('xclip', ['-o', '-selection', 'clipboard'], { env }).toString(), retried[0].text);
  await waitFor('the written-up row', async () => JSON.stringify((await rows())[0].slice(0, 2)) === JSON.stringify([false, retried[0].text]));
  await press((await rows()).findIndex(([kept]) => kept), 'Dismiss');
  await waitFor('the kept row gone', async () => (await rows()).every(([kept]) => !kept));
  assert.equal((await history()).length, retried.length - 1);
  await main.evaluate(`document.querySelector('.pet-tab:nth-child(1)').click(), true`);
});

// An editor closed and a new one opened in its place is given the same window id by the X
// server (its lowest free client slot, when nothing else took it meanwhile): its first
// dictation starts without the space that would follow the old text.
test('a new editor window with the old one\'s id gets no leading space', async () => {
  let previous = null;
  for (let round = 1; round <= 4; round++) {
    if (editor && editor.exitCode === null && editor.signalCode === null) {
      const gone = new Promise((resolve) => editor.once('exit', resolve));
      editor.kill();
      await gone; // its connection closes first, so the next window may get its id
    }
    // Started with no other client of the display coming and going (this test's own polling
    // would take the freed slot), then looked for.
    const output = join(home.home, `reused-${round}.txt`);
    editor = spawn(EDITOR, ['Faults reused id', output], { env: { ...process.env, DISPLAY: display.display }, stdio: 'ignore' });
    await sleep(2500);
    await waitFor('the editor in front', () => {
      const [id] = windowsNamed(display.display, 'Faults reused id', { visibleOnly: true });
      return id && execFileSync('xdotool', ['getactivewindow'], { env: { ...process.env, DISPLAY: display.display } }).toString().trim() === id;
    });
    const [id] = windowsNamed(display.display, 'Faults reused id');
    await dictate();
    await waitFor('the words in the editor', () => words(output) >= 4, 60000);
    if (id === previous) {
      const text = readFileSync(output, 'utf8');
      assert.match(text, /^[A-Z]/, JSON.stringify(text));
      return;
    }
    previous = id;
  }
  assert.fail('no new editor window was given the id of the one before it');
});

// Two dictations into one editor go on one line, with a space; once the user has been in
// another window between them, the caret may be anywhere and no space comes first; nor after
// an Enter given by hand, while a letter typed by hand wants one.
test('after a visit to another window the next dictation gets no leading space', async () => {
  const env = { ...process.env, DISPLAY: display.display };
  const output = await openEditor('Faults same line', 'faults-same-line.txt');
  const [id] = windowsNamed(display.display, 'Faults same line', { visibleOnly: true });
  const elsewhere = await openTestEditor(display.display, 'Faults elsewhere', join(home.home, 'faults-elsewhere.txt'));
  try {
    const activate = (window) => execFileSync('xdotool', ['windowactivate', '--sync', window], { env });
    const [other] = windowsNamed(display.display, 'Faults elsewhere', { visibleOnly: true });
    const pasted = async (count) => {
      await waitFor('the words in the editor', () => words(output) >= count, 60000);
      await waitFor('the pill idle', async () => (await lastPill())?.phase === 'idle', 10000);
    };
    const dictateInto = async () => {
      const before = words(output);
      await dictate();
      await pasted(before + 4);
      return readFileSync(output, 'utf8');
    };
    activate(id);
    const first = await dictateInto();
    const second = await dictateInto();
    assert.match(second.slice(first.length), /^ [A-Z]/, 'the same line: a space between');
    activate(other);
    activate(id);
    const third = await dictateInto();
    assert.match(third.slice(second.length), /^[A-Z]/, 'after another window: no space');
    // Keys given by hand in the same window: after Enter no space, after a typed letter one.
    execFileSync('xdotool', ['key', 'Return'], { env });
    await waitFor('the new line', () => readFileSync(output, 'utf8') === `${third}\n`, 5000);
    const fourth = await dictateInto();
    assert.match(fourth.slice(third.length), /^\n[A-Z]/, 'after Enter: no space');
    execFileSync('xdotool', ['type', 'x'], { env });
    await waitFor('the typed letter', () => readFileSync(output, 'utf8') === `${fourth}x`, 5000);
    const fifth = await dictateInto();
    assert.match(fifth.slice(fourth.length), /^x [A-Z]/, 'after a typed letter: a space');
  } finally {
    elsewhere.kill();
  }
});

// Last, as it ends the program: the session refused with a long Retry-After while recording,
// a second dictation behind it, and a quit while that one is being written up. The first is
// kept for a Retry (the wait ends with the release, not after 120 s), the quit ends the program
// at once, and the second is kept too; no other row.
test('a long Retry-After, a second dictation behind it, and a quit: both kept for a Retry', async () => {
  const before = await history();
  await faults({ fail: [{ path: '/api/dictation/session', endsWith: '/session', status: 503, retryAfter: 120, count: 1, body: '{"error":"Pelmar is busy."}' }] });
  await openEditor('Faults quit', 'faults-quit.txt');
  await dictate();
  await waitFor('the first kept', async () => (await history()).length === before.length + 1, 40000);
  faults({ replyDelayMs: 30000 }).catch(() => undefined);
  await sleep(500);
  await dictate();
  await waitFor('finishing', () => pages.pill.evaluate(`globalThis.pills.some((s) => s.phase === 'finishing')`), 20000);
  const quitAt = Date.now();
  const ended = await host.stop('SIGTERM');
  assert.deepEqual(ended, { code: 0, signal: null });
  assert.ok(Date.now() - quitAt < 3000, `the page said it was done before the grace ran out (${Date.now() - quitAt} ms)`);
  await faults({});
  host = await Host.start({ display: display.display, home });
  pages = await host.pages();
  const after = await history();
  assert.deepEqual(after.slice(2), before);
  assert.deepEqual(
    after.slice(0, 2).map((e) => [e.text, e.kept?.reason, e.kept?.seconds > 1]),
    [
      ['', 'Pelmar Companion quit before this was written up.', true],
      ['', 'Pelmar is busy.', true],
    ],
  );
});
