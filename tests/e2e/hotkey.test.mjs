// The dictation chord end to end: xdotool presses keys on a virtual display, the real host's
// hook and hotkey threads turn them into events, and the pages receive them.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { callInPage, Host, inPage, makeHome, sleep, startDisplay, waitFor, windowsNamed } from './harness.mjs';

let display;
let host;
let main;
let pill;

const xdotool = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display.display } });
const hold = async (ms) => sleep(ms);

before(async () => {
  display = await startDisplay();
  host = await Host.start({ display: display.display, home: makeHome() });
  ({ main, pill } = await host.pages());
  for (const page of [main, pill]) {
    await inPage(
      page,
      `globalThis.actions = []; globalThis.keys = [];
       await host.bridge.listen('dictation:hotkey', (p) => actions.push(p));
       await host.bridge.listen('dictation:enabled', (p) => actions.push({ enabled: p }));
       document.addEventListener('keydown', (e) => keys.push(e.key));
       return true;`,
    );
  }
  // The pet window does not take the focus by itself; the user gives it (here, as a click would).
  const [petWindow] = windowsNamed(display.display, 'Pelmar Companion', { visibleOnly: true });
  execFileSync('xdotool', ['windowfocus', '--sync', petWindow], { env: { ...process.env, DISPLAY: display.display } });
  await waitFor('the pet window to have the focus', () => main.evaluate('document.hasFocus()'));
});

after(async () => {
  await host?.stop();
  display?.close();
});

beforeEach(async () => {
  await sleep(300);
  for (const page of [main, pill]) await page.evaluate('actions.length = 0; keys.length = 0; true');
});

const actions = (page = main) => page.evaluate('actions');
const keys = () => main.evaluate('keys');
const act = (action, mode, handsFree) => ({ action, mode, handsFree });

async function waitForActions(count, page = main) {
  await waitFor(`${count} actions`, async () => (await actions(page)).length >= count, 5000);
  await sleep(300); // and nothing more arrives
  return actions(page);
}

describe('the chord', () => {
  test('held for 300 ms: arm, start, finish, in every window', async () => {
    xdotool('keydown', 'ctrl', 'keydown', 'super');
    await hold(400);
    xdotool('keyup', 'super', 'keyup', 'ctrl');
    const expected = [act('arm', 'talk', false), act('start', 'talk', false), act('finish', 'talk', false)];
    assert.deepEqual(await waitForActions(3), expected);
    assert.deepEqual(await waitForActions(3, pill), expected);
  });

  test('tapped: arm, disarm', async () => {
    xdotool('keydown', 'super', 'keydown', 'ctrl', 'keyup', 'ctrl', 'keyup', 'super');
    assert.deepEqual(await waitForActions(2), [act('arm', 'talk', false), act('disarm', 'talk', false)]);
  });

  test('with Space: hands-free at once, and the Space never reaches the focused window', async () => {
    xdotool('keydown', 'ctrl', 'keydown', 'super', 'key', 'space', 'keyup', 'super', 'keyup', 'ctrl');
    assert.deepEqual(await waitForActions(2), [act('arm', 'talk', false), act('start', 'talk', true)]);
    xdotool('keydown', 'ctrl', 'keydown', 'super');
    await hold(50);
    xdotool('keyup', 'super', 'keyup', 'ctrl');
    assert.deepEqual((await waitForActions(3)).slice(2), [act('finish', 'talk', false)]);
    assert.ok(!(await keys()).includes(' '), `keys seen: ${JSON.stringify(await keys())}`);
    // Without the chord, Space reaches the window as usual.
    xdotool('key', 'space');
    await waitFor('a plain Space', async () => (await keys()).includes(' '));
  });

  test('with Alt held at the start: command mode', async () => {
    xdotool('keydown', 'alt', 'keydown', 'ctrl', 'keydown', 'super');
    await hold(400);
    xdotool('keyup', 'super', 'keyup', 'ctrl', 'keyup', 'alt');
    assert.deepEqual(await waitForActions(3), [
      act('arm', 'talk', false),
      act('start', 'command', false),
      act('finish', 'talk', false),
    ]);
  });

  test('Escape cancels a dictation without reaching the window, and passes when nothing runs', async () => {
    xdotool('keydown', 'ctrl', 'keydown', 'super', 'key', 'space', 'keyup', 'super', 'keyup', 'ctrl');
    await waitForActions(2);
    await sleep(200); // the hook takes Escape once the session is on
    xdotool('key', 'Escape');
    assert.deepEqual((await waitForActions(3)).slice(2), [act('cancel', 'talk', false)]);
    assert.ok(!(await keys()).includes('Escape'));
    await sleep(200);
    xdotool('key', 'Escape');
    await waitFor('a plain Escape', async () => (await keys()).includes('Escape'));
    assert.equal((await actions()).length, 3);
  });

  test('the Escape watch cancels once, then Escape passes again', async () => {
    await callInPage(main, `host.bridge.invoke('dictation_watch_escape', { watch: true })`);
    await sleep(200);
    xdotool('key', 'Escape');
    assert.deepEqual(await waitForActions(1), [act('cancel', 'talk', false)]);
    assert.ok(!(await keys()).includes('Escape'));
    await sleep(200);
    xdotool('key', 'Escape');
    await waitFor('a plain Escape', async () => (await keys()).includes('Escape'));
  });
});

describe('the switch and the extra shortcut', () => {
  test('switched off, the chord does nothing and Space passes; switched on, it works again', async () => {
    assert.deepEqual(await callInPage(main, `host.bridge.invoke('dictation_set_enabled', { enabled: false })`), { ok: true, value: null });
    assert.deepEqual(await waitForActions(1), [{ enabled: false }]);
    assert.equal((await callInPage(main, `host.bridge.invoke('dictation_status')`)).value.enabled, false);
    await sleep(200);
    xdotool('keydown', 'ctrl', 'keydown', 'super', 'key', 'space');
    await hold(400);
    xdotool('keyup', 'super', 'keyup', 'ctrl');
    await sleep(400);
    assert.deepEqual(await actions(), [{ enabled: false }]);
    assert.ok((await keys()).includes(' '), 'Space is not taken while dictation is off');

    await callInPage(main, `host.bridge.invoke('dictation_set_enabled', { enabled: true })`);
    xdotool('keydown', 'ctrl', 'keydown', 'super');
    await hold(400);
    xdotool('keyup', 'super', 'keyup', 'ctrl');
    assert.deepEqual(await waitForActions(5), [
      { enabled: false },
      { enabled: true },
      act('arm', 'talk', false),
      act('start', 'talk', false),
      act('finish', 'talk', false),
    ]);
  });

  test('the extra shortcut toggles hands-free dictation', async () => {
    assert.deepEqual(await callInPage(main, `host.bridge.invoke('dictation_set_shortcut', { chord: 'Ctrl+Alt+D' })`), { ok: true, value: null });
    assert.equal((await callInPage(main, `host.bridge.invoke('dictation_status')`)).value.shortcut, 'Ctrl+Alt+D');
    xdotool('key', 'ctrl+alt+d');
    await sleep(300);
    xdotool('key', 'ctrl+alt+d');
    // Each names the shortcut, which the pill then names as the key that finishes.
    const viaShortcut = (action) => ({ ...act(action, 'talk', true), key: 'Ctrl+Alt+D' });
    assert.deepEqual(await waitForActions(3), [viaShortcut('arm'), viaShortcut('start'), viaShortcut('finish')]);

    const refused = await callInPage(main, `host.bridge.invoke('dictation_set_shortcut', { chord: 'Ctrl+Nope' })`);
    assert.equal(refused.error, `That shortcut can't be used: "Nope" is not a key name`);
    assert.equal((await callInPage(main, `host.bridge.invoke('dictation_status')`)).value.shortcut, null);
    xdotool('key', 'ctrl+alt+d');
    await sleep(400);
    assert.equal((await actions()).length, 3, 'the earlier shortcut is gone');
  });
});
