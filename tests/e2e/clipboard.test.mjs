// Paste, selection, Enter and the window in front, end to end: the real host, a window
// manager, real text windows and xclip on a virtual display.
import { after, before, afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, readFileSync } from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { callInPage, Host, makeHome, sleep, startDisplay, waitFor, windowsNamed } from './harness.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const EDITOR = process.env.PELMAR_TEST_EDITOR ?? join(root, 'build/dev/tests/e2e/editor/pelmar-test-editor');
const MANAGER = process.env.PELMAR_TEST_CLIPBOARD_MANAGER ?? join(root, 'build/dev/tests/e2e/clipboard-manager/pelmar-test-clipboard-manager');

let display;
let home;
let host;
let main;
let windows = [];

const env = () => ({ ...process.env, DISPLAY: display.display });
const clipboardText = () => execFileSync('xclip', ['-o', '-selection', 'clipboard'], { env: env(), timeout: 3000, maxBuffer: 16 << 20 }).toString();
const setClipboard = (text) => {
  // xclip keeps serving the text in the background until someone else takes the clipboard.
  const xclip = spawn('xclip', ['-selection', 'clipboard'], { env: env(), stdio: ['pipe', 'ignore', 'ignore'] });
  xclip.stdin.end(text);
  windows.push(xclip);
};

/** Starts a program with a window titled `title` and waits until it is in front. */
async function openWindow(command, args, title) {
  const child = spawn(command, args, { env: env(), stdio: 'ignore' });
  windows.push(child);
  await waitFor(`${title} on screen`, () => windowsNamed(display.display, title, { visibleOnly: true }).length > 0);
  await waitFor(`${title} in front`, async () => {
    const app = await callInPage(main, `host.bridge.invoke('dictation_pill_target')`);
    const [id] = windowsNamed(display.display, title, { visibleOnly: true });
    const active = execFileSync('xdotool', ['getactivewindow'], { env: env() }).toString().trim();
    return app.ok && id === active;
  });
  return child;
}

const editor = (title, output, ...extra) => openWindow(EDITOR, [title, output, ...extra], title);
const fileText = (path) => (existsSync(path) ? readFileSync(path, 'utf8') : '');
/** Starts a watcher that writes every new clipboard text to the file `name` in the home, as a
 *  clipboard manager reads them; answers the file's path once `settleMs` have passed. */
async function watchClipboard(name, settleMs) {
  const seen = join(home.home, name);
  windows.push(spawn(EDITOR, ['--watch-clipboard', seen], { env: env(), stdio: 'ignore' }));
  await sleep(settleMs);
  return seen;
}

before(async () => {
  display = await startDisplay({ windowManager: true });
  home = makeHome();
  host = await Host.start({ display: display.display, home });
  ({ main } = await host.pages());
});

afterEach(async () => {
  for (const child of windows) child.kill();
  windows = [];
  await sleep(300);
});

after(async () => {
  await host?.stop();
  display?.close();
});

test('a paste lands in the window in front and the earlier clipboard text comes back', async () => {
  setClipboard('abc');
  await waitFor('abc on the clipboard', () => clipboardText() === 'abc');
  const output = join(home.home, 'pasted.txt');
  await editor('Paste Target', output);
  const result = await callInPage(main, `host.bridge.invoke('dictation_paste', { text: 'hello from dictation' })`);
  assert.equal(result.ok, true, result.error);
  assert.equal(result.value.outcome, 'pasted');
  const [id] = windowsNamed(display.display, 'Paste Target');
  assert.equal(result.value.window, Number(id));
  await waitFor('the pasted text', () => fileText(output) === 'hello from dictation');
  assert.equal(clipboardText(), 'abc');
});

test('a clipboard manager reading every new text does not bring the old text back over the paste', async () => {
  setClipboard('abc');
  await waitFor('abc on the clipboard', () => clipboardText() === 'abc');
  const seen = await watchClipboard('manager.txt', 500);
  const output = join(home.home, 'pasted-with-manager.txt');
  await editor('Managed Target', output);
  const result = await callInPage(main, `host.bridge.invoke('dictation_paste', { text: 'dictated words' })`);
  assert.equal(result.value?.outcome, 'pasted', JSON.stringify(result));
  await waitFor('the pasted text', () => fileText(output) === 'dictated words');
  await sleep(500);
  assert.equal(fileText(output), 'dictated words');
  assert.match(fileText(seen), /dictated words/, 'the manager read the promised text');
  assert.equal(clipboardText(), 'abc');
});

test('a window that never reads gets "no-receipt" and the text stays on the clipboard', async () => {
  setClipboard('abc');
  await waitFor('abc on the clipboard', () => clipboardText() === 'abc');
  await editor('Deaf Window', join(home.home, 'unused.txt'), '--deaf');
  const result = await callInPage(main, `host.bridge.invoke('dictation_paste', { text: 'kept for later' })`);
  assert.equal(result.value?.outcome, 'no-receipt', JSON.stringify(result));
  assert.equal(clipboardText(), 'kept for later');
});

test('reading the selection copies it out and puts the clipboard back', async () => {
  setClipboard('abc');
  await waitFor('abc on the clipboard', () => clipboardText() === 'abc');
  await editor('Selection Source', join(home.home, 'selection.txt'), '--text', 'select me please', '--select-all');
  const result = await callInPage(main, `host.bridge.invoke('dictation_read_selection')`);
  assert.deepEqual(result, { ok: true, value: 'select me please' });
  assert.equal(clipboardText(), 'abc');
});

// A program busy elsewhere answers the copy keystroke after the wait: the read finds nothing
// selected, and the clipboard the program then overwrites is put back.
test('a copy that comes after the wait is undone: the earlier clipboard comes back', async () => {
  setClipboard('abc');
  await waitFor('abc on the clipboard', () => clipboardText() === 'abc');
  // A watcher of every clipboard change shows the late copy came, and went.
  const seen = await watchClipboard('late-seen.txt', 1000);
  await editor('Late Copy', join(home.home, 'late.txt'), '--text', 'copied too late', '--select-all', '--copy-late', '1500');
  const result = await callInPage(main, `host.bridge.invoke('dictation_read_selection')`);
  assert.deepEqual(result, { ok: true, value: '' });
  await waitFor('the late copy, then the earlier text back', () => /copied too late\nabc\n$/.test(fileText(seen)), 5000);
  assert.equal(clipboardText(), 'abc');
});

test('Enter is pressed only in the window that received the paste', async () => {
  const output = join(home.home, 'enter.txt');
  await editor('Enter Target', output);
  const pasted = await callInPage(main, `host.bridge.invoke('dictation_paste', { text: 'send it' })`);
  assert.equal(pasted.value?.outcome, 'pasted', JSON.stringify(pasted));
  const pressed = await callInPage(main, `host.bridge.invoke('dictation_press_enter', { window: ${pasted.value.window} })`);
  assert.deepEqual(pressed, { ok: true, value: true });
  await waitFor('the new line', () => fileText(output) === 'send it\n');
  await editor('Another Window', join(home.home, 'other.txt'));
  const elsewhere = await callInPage(main, `host.bridge.invoke('dictation_press_enter', { window: ${pasted.value.window} })`);
  assert.deepEqual(elsewhere, { ok: true, value: false });
  await sleep(300);
  assert.equal(fileText(join(home.home, 'other.txt')), '');
});

test('the window in front is named, and copying a text puts it on the clipboard', async () => {
  /** The foreground record without its window, which must be the window in front, its
   *  process, which must be one that runs, the count of changes of the window in front,
   *  which must have moved on since the record before, and the marks of keys given by hand. */
  let fronts = 0;
  const inFront = async () => {
    let value;
    // The window manager's change reaches the program's own connection a moment later.
    await waitFor('the change of the window in front counted', async () => ((value = (await callInPage(main, `host.bridge.invoke('dictation_foreground_app')`)).value).front ?? 0) > fronts, 3000).catch(() => undefined);
    const { window, process: pid, front, typed: _typed, lastTyped: _lastTyped, ...app } = value;
    assert.equal(window, Number(execFileSync('xdotool', ['getactivewindow'], { env: env() }).toString().trim()));
    assert.ok(Number.isInteger(pid) && existsSync(`/proc/${pid}`), `the window's process: ${pid}`);
    assert.ok(Number.isInteger(front) && front > fronts, `the changes of the window in front: ${front} after ${fronts}`);
    fronts = front;
    return app;
  };
  await openWindow('xterm', ['-T', 'claude'], 'claude');
  assert.deepEqual(await inFront(), { name: 'Claude Code', category: 'agent' });
  await openWindow('xterm', ['-T', 'shell'], 'shell');
  assert.deepEqual(await inFront(), { name: 'XTerm', category: 'terminal' });
  // A sandboxed program's _NET_WM_PID is from its own process namespace (often 2): the
  // process is found through the server's record of the client's connection instead.
  // Here: a terminal whose WM_CLASS tells nothing, known only by its executable.
  const boxed = join(home.home, 'kitty');
  copyFileSync('/usr/bin/xterm', boxed);
  await openWindow(boxed, ['-class', 'Sandboxed', '-name', 'sandboxed', '-T', 'boxed'], 'boxed');
  const [boxedWindow] = windowsNamed(display.display, 'boxed');
  execFileSync('xprop', ['-id', boxedWindow, '-f', '_NET_WM_PID', '32c', '-set', '_NET_WM_PID', '2'], { env: env() });
  assert.deepEqual(await inFront(), { name: 'kitty', category: 'terminal' });
  // A program the process does not tell (an interpreter, a renamed binary) is known by WM_CLASS.
  const renamed = join(home.home, 'python3');
  copyFileSync('/usr/bin/xterm', renamed);
  await openWindow(renamed, ['-name', 'guake', '-T', 'dropdown'], 'dropdown');
  assert.deepEqual(await inFront(), { name: 'Guake', category: 'terminal' });
  const target = (await callInPage(main, `host.bridge.invoke('dictation_pill_target')`)).value;
  assert.deepEqual(target, { x: (1280 - 340) / 2, y: 800 - 76 - 28, scale: 1 });

  assert.deepEqual(await callInPage(main, `host.bridge.invoke('dictation_copy_text', { text: 'copied ✓' })`), { ok: true, value: null });
  assert.equal(clipboardText(), 'copied ✓');
});

for (const [name, owner, expected] of [
  // xclip sends a text this large in pieces (INCR).
  ['a large earlier text sent in pieces', () => setClipboard('incremental '.repeat(100_000)), 'incremental '.repeat(100_000)],
  ['an earlier owner that takes 1.5 s to answer', () => windows.push(spawn(EDITOR, ['--slow-clipboard', 'slow words', '1500'], { env: env(), stdio: 'ignore' })), 'slow words'],
]) {
  test(`the earlier clipboard comes back after a paste: ${name}`, async () => {
    owner();
    await waitFor('the earlier text on the clipboard', () => clipboardText() === expected, 10000);
    const output = join(home.home, `kept-${expected.length}.txt`);
    await editor('Keep Target', output);
    const result = await callInPage(main, `host.bridge.invoke('dictation_paste', { text: 'pasted over it' })`);
    assert.equal(result.value?.outcome, 'pasted', JSON.stringify(result));
    await waitFor('the pasted text', () => fileText(output) === 'pasted over it');
    await waitFor('the earlier text back', () => clipboardText() === expected, 10000);
  });
}

test('text left on the clipboard at Quit is handed to the clipboard manager', async () => {
  const log = join(home.home, 'manager-saved.txt');
  const manager = spawn(MANAGER, [log], { env: env(), stdio: ['ignore', 'pipe', 'ignore'] });
  windows.push(manager);
  let said = '';
  manager.stdout.on('data', (d) => (said += d));
  await waitFor('the clipboard manager', () => said.includes('ready'));
  assert.deepEqual(await callInPage(main, `host.bridge.invoke('dictation_copy_text', { text: 'keep me after quit' })`), { ok: true, value: null });
  await host.stop();
  host = null;
  assert.equal(fileText(log), 'keep me after quit\n');
  assert.equal(clipboardText(), 'keep me after quit');
});
