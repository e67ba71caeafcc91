// The notification-area icon and its menu, in a real tray panel (trayer) on a virtual display.
import { after, before, beforeEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { callInPage, Host, inPage, makeHome, sleep, startDisplay, startPulse, trayIcon, waitFor, windowsNamed, x11 } from './harness.mjs';

let display;
let host;
let pulse; // a sound server, so the Quit test ends a live capture
let main;
let pill;

const xdotool = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display.display } });

/** Our popup menu, once it is on screen: a mapped window of ours other than the two windows. */
function menuOnScreen() {
  return menuGeometry() !== null;
}

/** The menu's place on the screen, {x, y, width, height}, or null while it is not there. */
function menuGeometry() {
  const tree = x11(display.display, 'xwininfo', ['-root', '-tree']);
  const found = /"app\.pelmar\.companion": \("pelmar-companion" "app\.pelmar\.companion"\)\s+(\d{3})x(\d{2,3})\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/.exec(tree);
  return found ? { width: Number(found[1]), height: Number(found[2]), x: Number(found[3]), y: Number(found[4]) } : null;
}

/** The centre of the tray icon, or with `onWindow` a point inside the pet window. */
async function clickPoint(onWindow) {
  if (!onWindow) {
    const icon = await waitFor('the tray icon', () => trayIcon(display.display));
    return [icon.x + Math.floor(icon.width / 2), icon.y + Math.floor(icon.height / 2)];
  }
  const [id] = await waitFor('the pet window', () => windowsNamed(display.display, 'Pelmar Companion', { visibleOnly: true }));
  const geometry = Object.fromEntries(xdotool('getwindowgeometry', '--shell', id).toString().trim().split('\n').map((line) => line.split('=')));
  return [Number(geometry.X) + 180, Number(geometry.Y) + 200];
}

async function openMenu(button = 1, onWindow = false) {
  const [x, y] = await clickPoint(onWindow);
  xdotool('mousemove', String(x), String(y), 'click', String(button));
  await waitFor('the tray menu', () => menuOnScreen());
  await sleep(200);
}

/** Chooses the n-th item (1-based, the separator not counted) with the keyboard. */
async function choose(n, button = 1, onWindow = false) {
  await openMenu(button, onWindow);
  for (let i = 0; i < n; i++) xdotool('key', 'Down');
  xdotool('key', 'Return');
  await sleep(300);
}

before(async () => {
  display = await startDisplay({ tray: true });
  const home = makeHome();
  pulse = await startPulse(home);
  host = await Host.start({ display: display.display, home });
  ({ main, pill } = await host.pages());
  await inPage(
    main,
    `globalThis.events = [];
     for (const name of ['dictation:enabled', 'pelmar:settings', 'dictation:hotkey'])
       await host.bridge.listen(name, (p) => events.push([name, p]));
     return true;`,
  );
});

after(async () => {
  await host?.stop();
  pulse?.stop();
  display?.close();
});

beforeEach(async () => {
  await main.evaluate('events.length = 0; true');
});

const visible = async () => (await callInPage(main, 'host.window.state()')).value;

test('left and right clicks open the same menu', async () => {
  for (const button of [1, 3]) {
    await main.evaluate('events.length = 0; true');
    await choose(3, button); // "Settings", the third entry of either
    await waitFor('the settings event', async () => (await main.evaluate('events')).length === 1);
    assert.deepEqual(await main.evaluate('events'), [['pelmar:settings', null]], `button ${button}`);
  }
  await openMenu(3);
  xdotool('key', 'Escape');
  await waitFor('the menu to close', () => !menuOnScreen());
});

test('"Dictation" switches dictation and stays in step with the page', async () => {
  await choose(2);
  await waitFor('dictation:enabled false', async () => (await main.evaluate('events')).length === 1);
  assert.deepEqual(await main.evaluate('events'), [['dictation:enabled', false]]);
  assert.equal((await callInPage(main, `host.bridge.invoke('dictation_status')`)).value.enabled, false);

  // Switched on from the page, the check mark follows: choosing the item again turns it off.
  await callInPage(main, `host.bridge.invoke('dictation_set_enabled', { enabled: true })`);
  await choose(2);
  await waitFor('three events', async () => (await main.evaluate('events')).length === 3);
  assert.deepEqual(await main.evaluate('events'), [
    ['dictation:enabled', false],
    ['dictation:enabled', true],
    ['dictation:enabled', false],
  ]);
  await callInPage(main, `host.bridge.invoke('dictation_set_enabled', { enabled: true })`);
});

test('"Show Pelmar Pet" brings the hidden pet window back with the focus', async () => {
  await callInPage(main, 'host.window.hide()');
  await waitFor('the hidden window', async () => !(await visible()).visible);
  await choose(1);
  await waitFor('the window back', async () => (await visible()).visible);
  await waitFor('the focus', async () => (await visible()).focused);
});

test('"Settings" shows the pet window and tells the page', async () => {
  await callInPage(main, 'host.window.hide()');
  await waitFor('the hidden window', async () => !(await visible()).visible);
  await choose(3);
  await waitFor('the window back', async () => (await visible()).visible);
  await waitFor('the settings event', async () => (await main.evaluate('events')).length === 1);
  assert.deepEqual(await main.evaluate('events'), [['pelmar:settings', null]]);
  // The page opens its Dictation tab, and the window grows to hold it.
  await waitFor('the Dictation tab', () => main.evaluate(`document.querySelector('.pet-tab[aria-pressed="true"]')?.textContent === 'Dictation'`));
  await waitFor('the taller window', async () => (await visible()).height === 640);
});

test('a right click on the pet window opens the same menu, never the browser engine\'s; the page knows there is a tray', async () => {
  assert.equal((await callInPage(main, `host.bridge.operation('app.info')`)).value.trayAvailable, true);
  await main.evaluate(`document.querySelector('.pet-tab').click(); true`); // back to the Pet tab
  assert.match(await waitFor('the menu hint', () => main.evaluate(`document.querySelector('.pet-welcome__text')?.textContent ?? ''`)), /^Pelmar Companion lives in the notification area/);
  await callInPage(main, 'host.window.show()');
  // It opens where the click was: that point is on the menu's edge or corner.
  const [x, y] = await clickPoint(true);
  await openMenu(3, true);
  const menu = menuGeometry();
  assert.ok(x >= menu.x - 4 && x <= menu.x + menu.width + 4 && y >= menu.y - 4 && y <= menu.y + menu.height + 4,
    `the menu at ${JSON.stringify(menu)} for a click at ${x},${y}`);
  for (let i = 0; i < 3; i++) xdotool('key', 'Down'); // "Settings": the engine's own menu has no such third entry
  xdotool('key', 'Return');
  await waitFor('the settings event', async () => (await main.evaluate('events')).length === 1);
  assert.deepEqual(await main.evaluate('events'), [['pelmar:settings', null]]);
});

test('the menu button in the top bar opens the same menu', async () => {
  await main.evaluate('events.length = 0; true');
  await main.evaluate(`document.querySelector('.pet-window-button--menu').click(); true`);
  await waitFor('the menu', () => menuOnScreen());
  await sleep(200);
  for (let i = 0; i < 3; i++) xdotool('key', 'Down');
  xdotool('key', 'Return');
  await waitFor('the settings event', async () => (await main.evaluate('events')).length === 1);
  assert.deepEqual(await main.evaluate('events'), [['pelmar:settings', null]]);
  // The pill has no menu to open.
  assert.equal((await callInPage(pill, `host.bridge.operation('menu.popup')`)).ok, false);
});

test('"Quit Pelmar Companion" ends the process with code 0, even while recording', async () => {
  xdotool('keydown', 'ctrl', 'keydown', 'super', 'key', 'space', 'keyup', 'super', 'keyup', 'ctrl');
  await waitFor('a hands-free dictation', async () =>
    (await main.evaluate('events')).some(([name, p]) => name === 'dictation:hotkey' && p.action === 'start'),
  );
  // The microphone is recording when Quit comes.
  await waitFor('a live capture', () => pulse.pactl('list', 'short', 'source-outputs').stdout.trim() !== '');
  await choose(4);
  const { code, signal } = await Promise.race([host.exited, sleep(15000).then(() => ({ code: 'still running' }))]);
  assert.equal(signal ?? null, null);
  assert.equal(code, 0, host.output.slice(-2000));
});
