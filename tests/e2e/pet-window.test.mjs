// The pet window of the real host with the real local service on the address the development
// build uses: the code to type, pairing, the pet and its task as the service has them, its
// artwork, the pairing surviving a restart, and a disconnected desktop starting afresh.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { callInPage, Host, makeHome, openEditor, sleep, startDisplay, startKeyring, startPulse, waitFor, windowsNamed, x11, zoneWhereItIs } from './harness.mjs';
import { startServiceAt } from './service.mjs';

const SERVICE_PORT = 8787; // the development build's service base URL

let display;
let service;
let home;
let keyring; // a desktop session's credential store, where the pairing's secrets are kept

before(async () => {
  display = await startDisplay({ windowManager: true });
  service = await startServiceAt(SERVICE_PORT, mkdtempSync(join(tmpdir(), 'pelmar-service-')), '--control');
  home = makeHome();
  keyring = await startKeyring(home);
});

after(async () => {
  await service?.stop();
  keyring?.stop();
  display?.close();
});

const form = async (path, fields) => {
  const reply = await service.form(path, fields);
  assert.equal(reply.status, 303, `${path}: ${reply.text}`);
};

/** The window's words: { status, title, note }. */
const words = (main) =>
  main.evaluate(`(() => {
    const text = (selector) => document.querySelector(selector)?.textContent ?? null;
    return { status: text('.pet-status__text'), title: text('.pet-heading'), note: text('.pet-description') };
  })()`);

/** The contrast of each selector's text over a white and over a black desktop, the window being
 *  transparent: its own and its ancestors' backgrounds laid over the desktop colour in turn. */
const contrasts = (main, selectors) =>
  main.evaluate(`(() => {
    const rgba = (text) => { const [r, g, b, a = 1] = text.match(/[\\d.]+/g).map(Number); return [r, g, b, a]; };
    const over = (top, below) => top.slice(0, 3).map((c, i) => c * top[3] + below[i] * (1 - top[3]));
    const luminance = (rgb) => { const [r, g, b] = rgb.map((c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; }); return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
    const ratio = (a, b) => { const [l1, l2] = [luminance(a), luminance(b)].sort((x, y) => y - x); return (l1 + 0.05) / (l2 + 0.05); };
    const result = {};
    for (const selector of ${JSON.stringify(selectors)}) {
      const element = document.querySelector(selector);
      if (!element) { result[selector] = null; continue; }
      const layers = [];
      for (let e = element; e; e = e.parentElement) layers.unshift(rgba(getComputedStyle(e).backgroundColor));
      const text = rgba(getComputedStyle(element).color);
      result[selector] = [[255, 255, 255], [0, 0, 0]].map((desktop) => {
        const ground = layers.reduce((below, layer) => over(layer, below), desktop);
        return Math.round(ratio(over(text, ground), ground) * 100) / 100;
      });
    }
    return result;
  })()`);

/** Every selector reads at 4.5 : 1 or better over white and over black. */
async function assertReadable(main, selectors) {
  const seen = await contrasts(main, selectors);
  for (const selector of selectors) {
    assert.ok(seen[selector], `${selector} is shown`);
    assert.ok(Math.min(...seen[selector]) >= 4.5, `${selector} reads at ${seen[selector].join(' and ')} : 1 over white and black`);
  }
}

async function until(main, what, check, timeoutMs = 30000) {
  let last;
  await waitFor(what, async () => check((last = await words(main))), timeoutMs).catch((error) => {
    throw new Error(`${error.message}; the window says ${JSON.stringify(last)}`);
  });
  return last;
}

test('the window pairs by code and then shows the pet the service has, also after a restart', async () => {
  let host = await Host.start({ display: display.display, home, env: keyring.env });
  try {
    let { main } = await host.pages();
    const waiting = await until(main, 'a code', (w) => w.title === 'Connect your Pelmar pet');
    assert.equal(waiting.status, 'Waiting for you to pair');
    const code = /^Enter code ([A-Z2-9]{6}) in Pelmar → Dictation or Pets$/.exec(waiting.note)?.[1];
    assert.ok(code, waiting.note);
    await assertReadable(main, ['.pet-pair-code', '.pet-description--pairing', '.pet-heading', '.pet-status__text']);

    await form('/pets/pair', { code });
    const paired = await until(main, 'the pairing', (w) => w.title === 'No pet linked yet');
    assert.deepEqual(paired, { status: 'Paired · hold Ctrl+Super to dictate', title: 'No pet linked yet', note: 'Dictation works. Link a pet from Pelmar → Pets to see it here.' });

    await form('/pets/pet', { name: 'Biscuit', role: 'Coding buddy', look: '3' });
    await form('/pets/task', { title: 'Tidy the release notes' });
    await form('/pets/event', { event: 'asking' });
    assert.deepEqual(await until(main, 'the pet asking', (w) => w.status === 'Needs your approval'), {
      status: 'Needs your approval',
      title: 'Biscuit',
      note: 'Tidy the release notes',
    });
    await assertReadable(main, ['.pet-heading', '.pet-description', '.pet-status__text']);

    // Its artwork replaces the drawn pet.
    assert.equal(await main.evaluate(`document.querySelector('.pet-sprite-sheet') === null`), true);
    await form('/pets/artwork', { draw: '1', layout: '1' });
    await waitFor('the sprite sheet', () => main.evaluate(`document.querySelector('.pet-sprite-sheet')?.style.backgroundImage.startsWith('url("blob:') ?? false`));
    assert.equal(await main.evaluate(`document.querySelector('.pet-sprite-sheet').dataset.animation`), 'waiting');

    // The pairing is kept: after a restart the pet shows without a new code.
    await host.stop();
    host = await Host.start({ display: display.display, home, env: keyring.env });
    ({ main } = await host.pages());
    await until(main, 'the pet after the restart', (w) => w.title === 'Biscuit');

    // The account's usage shows in the Dictation tab while paired.
    const usageHint = () =>
      main.evaluate(`[...document.querySelectorAll('.settings__section')].find((s) => s.querySelector('h3')?.textContent === 'Usage this week')?.querySelector('.settings__hint')?.textContent ?? null`);
    const tab = (n) => main.evaluate(`document.querySelector('.pet-tab:nth-child(${n})').click(), true`);
    await tab(2);
    await waitFor('the usage line', async () => !['Loading…', 'Pair first.', null].includes(await usageHint()));
    await tab(1);

    // Disconnected on the service: a fresh code, and no usage of the account it was paired with.
    const deviceId = /name=deviceId value="([0-9a-f]{32})"/.exec((await service.call('GET', '/pets')).text)[1];
    await form('/pets/revoke', { deviceId });
    const fresh = await until(main, 'a fresh code', (w) => w.title === 'Connect your Pelmar pet');
    assert.notEqual(/code (\w+)/.exec(fresh.note)[1], code);
    await tab(2);
    assert.equal(await usageHint(), 'Pair first.');
    await tab(1);
  } finally {
    await host.stop();
  }
});

test('the bubble tells of the pet\'s events and opens its chat; window buttons, tabs and looks', async () => {
  const ownHome = makeHome();
  const ownKeyring = await startKeyring(ownHome);
  // Two microphones on the sound server; a third comes while the Dictation tab is closed.
  const pulse = await startPulse(ownHome);
  const addMicrophone = (name, description) =>
    assert.equal(pulse.pactl('load-module', 'module-remap-source', 'master=micsink.monitor', `source_name=${name}`, `source_properties=device.description=${description}`).status, 0);
  addMicrophone('deskmic', 'Desk-Mic');
  const host = await Host.start({ display: display.display, home: ownHome, env: ownKeyring.env });
  const opened = () => (existsSync(ownHome.opened) ? readFileSync(ownHome.opened, 'utf8').split('\n').filter(Boolean) : []);
  const state = async () => (await callInPage(main, 'host.window.state()')).value;
  const click = (selector) => main.evaluate(`document.querySelector(${JSON.stringify(selector)}).click()`);
  const bubble = () => main.evaluate(`document.querySelector('.pet-notice__text')?.textContent ?? null`);
  let main;
  try {
    await form('/pets/unlink', {}); // the pet of the test before
    ({ main } = await host.pages());
    const waiting = await until(main, 'a code', (w) => w.title === 'Connect your Pelmar pet');

    // "Try another look" changes the preview (its pose, then its look: the first ready-made look
    // is the default one) while nothing is linked.
    const preview = () => main.evaluate(`(() => { const pet = document.querySelector('.pet-stage svg.pet'); return pet && [pet.dataset.species, pet.dataset.pose]; })()`);
    assert.deepEqual(await preview(), ['fox', 'ready']);
    await click('.pet-footer__look');
    await waitFor('the next pose', async () => JSON.stringify(await preview()) === JSON.stringify(['fox', 'thinking']));
    await click('.pet-footer__look');
    await waitFor('the next look', async () => JSON.stringify(await preview()) === JSON.stringify(['cat', 'working']));
    assert.equal((await words(main)).status, 'Waiting for you to pair');

    await form('/pets/pair', { code: /code (\w{6})/.exec(waiting.note)[1] });
    await until(main, 'the pairing', (w) => w.title === 'No pet linked yet');
    // Paired without a pet, "Open Pelmar" goes to the dictation page.
    await click('.pet-footer__open');
    await waitFor('the dictation page handed over', () => opened().length === 1);
    assert.deepEqual(opened(), ['http://127.0.0.1:8787/dictation']);

    await form('/pets/pet', { name: 'Pixel', role: 'Reviewer', look: '1' });
    await form('/pets/task', { title: 'Review the pull request' });
    await form('/pets/event', { event: 'asking' });
    await waitFor('the asking bubble', async () => (await bubble()) === 'I need your OK on "Review the pull request".');
    await click('.pet-notice__open');
    await waitFor('the chat handed over', () => opened().length === 2);
    assert.match(opened()[1], /^http:\/\/127\.0\.0\.1:8787\/s\/[0-9a-f]{32}$/);
    await click('.pet-notice__dismiss');
    assert.equal(await bubble(), null);

    // A long bubble starts below the top bar, stays in the window and reads on any desktop.
    await form('/pets/task', { title: 'Go through every open pull request, read each change with care, run the whole test suite on each of them and write a short review for every one' });
    await until(main, 'the pet on the new task', (w) => w.status === 'Working now');
    await form('/pets/event', { event: 'asking' });
    await waitFor('the long bubble', async () => (await bubble())?.includes('every open pull request'));
    const geometry = await main.evaluate(`(() => {
      const box = (selector) => document.querySelector(selector).getBoundingClientRect();
      return { bar: box('.pet-top').bottom, top: box('.pet-notice').top, bottom: box('.pet-notice').bottom, height: innerHeight };
    })()`);
    assert.ok(geometry.top >= geometry.bar, `the bubble at ${geometry.top} px starts below the top bar's ${geometry.bar} px`);
    assert.ok(geometry.bottom <= geometry.height, 'and ends inside the window');
    await assertReadable(main, ['.pet-notice__text']);
    // No browser takes the chat's address: said at once, under the bubble, which stays.
    const handler = join(ownHome.bin, 'xdg-open');
    const recording = readFileSync(handler, 'utf8');
    writeFileSync(handler, '#!/bin/sh\nexit 3\n');
    try {
      await click('.pet-notice__open');
      const warning = () => main.evaluate(`document.querySelector('.pet-welcome--warning .pet-welcome__text')?.textContent ?? null`);
      await waitFor('the browser warning with the bubble', async () => /^Couldn't open a web browser\./.test((await warning()) ?? ''));
      assert.ok((await bubble())?.includes('every open pull request'), 'the bubble stays');
      const boxes = await main.evaluate(`(() => {
        const box = (selector) => document.querySelector(selector).getBoundingClientRect();
        return { notice: box('.pet-notice').bottom, warning: box('.pet-welcome--warning').top, end: box('.pet-welcome--warning').bottom, height: innerHeight };
      })()`);
      assert.ok(boxes.warning >= boxes.notice && boxes.end <= boxes.height, `the warning under the bubble, in the window: ${JSON.stringify(boxes)}`);
      await click('.pet-welcome--warning .pet-welcome__dismiss');
    } finally {
      writeFileSync(handler, recording);
    }
    await click('.pet-notice__dismiss');
    await form('/pets/task', { title: 'Review the pull request' });
    await until(main, 'the pet back on its task', (w) => w.note === 'Review the pull request');

    // Keep on top, off and on again.
    const [id] = windowsNamed(display.display, 'Pelmar Companion');
    const above = () => /_NET_WM_STATE_ABOVE/.test(x11(display.display, 'xprop', ['-id', id, '_NET_WM_STATE']));
    assert.equal(above(), true);
    await click('.pet-window-button--pin');
    await waitFor('the window unpinned', () => !above());
    assert.equal(await main.evaluate(`document.querySelector('.pet-window-button--pin').getAttribute('aria-label')`), 'Keep pet above other windows');
    await click('.pet-window-button--pin');
    await waitFor('the window pinned again', () => above());

    // Hidden, the pet comes back to tell of a new event.
    await click('[aria-label="Hide companion"]');
    await waitFor('the hidden window', async () => !(await state()).visible);
    await form('/pets/event', { event: 'done' });
    await waitFor('the window back', async () => (await state()).visible);
    assert.equal(await bubble(), 'Done! "Review the pull request" is ready.');

    // The Dictation tab makes the window taller and holds the settings.
    await click('.pet-tab:nth-child(2)');
    await waitFor('the taller window', async () => (await state()).height === 640);
    await waitFor('the usage', async () => /^0 of 2,000 words · resets /.test(await main.evaluate(`[...document.querySelectorAll('.settings__hint')].at(-1)?.textContent ?? ''`)));
    assert.equal(await main.evaluate(`document.querySelector('.settings__banner')`), null, 'paired: no banner');
    // Asked when the tab opens: the sound server's microphones, the default marked, and the
    // service's models, the paid ones marked and closed to the free plan.
    const choices = (label) =>
      main.evaluate(`[...[...document.querySelectorAll('.field')].find((f) => f.querySelector('.field__label').textContent === ${JSON.stringify(label)}).querySelectorAll('option')].map((o) => [o.textContent, o.disabled])`);
    const microphones = async () => (await choices('Microphone')).map(([name]) => name);
    await waitFor('the microphones', async () => (await microphones()).length > 1);
    assert.deepEqual(await microphones(), ['System default', 'Test-Microphone (default)', 'Desk-Mic']);
    await waitFor('the models', async () => (await choices('Listen with')).length > 1);
    assert.deepEqual(await choices('Listen with'), [['Pelmar default', false], ['PocketSphinx English (large) (paid)', true]]);
    assert.deepEqual(await choices('Write up with'), [['Pelmar default', false], ['Formal rules (paid)', true]]);
    // A style per application reaches the service's settings record.
    await main.evaluate(`(() => {
      const field = [...document.querySelectorAll('.field')].find((f) => f.querySelector('.field__label').textContent === 'Documents');
      const select = field.querySelector('select');
      select.value = [...select.options].findIndex((o) => o.textContent === 'Formal').toString();
      select.dispatchEvent(new Event('change', { bubbles: true }));
    })()`);
    const token = ownKeyring.pairing().token;
    await waitFor('the settings on the service', async () => (await service.call('GET', '/api/desktop/me', { token })).json.dictation.settings.styles?.docs === 'formal');
    // Switching dictation off reaches the host.
    await click('.settings__row .toggle input');
    await waitFor('dictation off', async () => (await callInPage(main, `host.bridge.invoke('dictation_status')`)).value.enabled === false);
    assert.equal(await main.evaluate(`document.querySelector('.settings__row .toggle__text').textContent`), 'Off');
    await click('.settings__row .toggle input');
    await waitFor('dictation on', async () => (await callInPage(main, `host.bridge.invoke('dictation_status')`)).value.enabled === true);
    // An extra shortcut: applied with its note; a bad one shows the host's reason.
    const applyShortcut = async (text) => {
      await main.evaluate(`(() => {
        const input = document.querySelector('.settings__shortcut input');
        input.value = ${JSON.stringify(text)};
        input.dispatchEvent(new Event('input', { bubbles: true }));
      })()`);
      await sleep(50);
      await click('.settings__shortcut button');
      let note = null;
      await waitFor('the note', async () => (note = await main.evaluate(`document.querySelector('.settings__note')?.textContent ?? null`)) !== null && note !== lastNote);
      lastNote = note;
      return note;
    };
    let lastNote = null;
    // The panel's scroll bar is the thin one in the shipped engine too.
    const [scrolls, bar] = await main.evaluate(`(() => { const e = document.querySelector('.pet-dictation'); return [e.scrollHeight > e.clientHeight, e.offsetWidth - e.clientWidth - 2]; })()`);
    assert.equal(scrolls, true, 'the Dictation panel scrolls');
    assert.ok(bar > 0 && bar <= 6, `a thin scroll bar: ${bar} px`);
    assert.equal(await applyShortcut('  Ctrl+Alt+P  '), 'Ctrl+Alt+P also starts and stops dictation.');
    assert.match(await applyShortcut('Ctrl+Nope'), /^That shortcut can't be used: /);
    assert.equal(await applyShortcut('   '), 'Extra shortcut removed.');
    await click('.pet-tab:nth-child(1)');
    await waitFor('the pet-sized window', async () => (await state()).height === 410);
    addMicrophone('headset', 'Headset');
    await click('.pet-tab:nth-child(2)');
    await waitFor('the new microphone', async () => (await microphones()).includes('Headset'));
    assert.deepEqual(await microphones(), ['System default', 'Test-Microphone (default)', 'Desk-Mic', 'Headset']);
    await click('.pet-tab:nth-child(1)');
    await waitFor('the pet-sized window', async () => (await state()).height === 410);

    // A click on the pet pokes it and leaves the window where it was.
    const before = await state();
    const env = { ...process.env, DISPLAY: display.display };
    const mouse = (...args) => execFileSync('xdotool', args, { env });
    const poked = () => main.evaluate(`Boolean(document.querySelector('.pet-body[data-motion="pet-poke"], .pet-sprite--poked'))`);
    const centre = await main.evaluate(`(() => { const r = document.querySelector('.pet-stage__pet').getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()`);
    mouse('mousemove', String(before.x + centre[0]), String(before.y + centre[1]));
    mouse('click', '1');
    await waitFor('the poke', poked, 2000);
    await sleep(300);
    assert.deepEqual([(await state()).x, (await state()).y], [before.x, before.y], 'a click does not move the window');

    // Dragging the stage moves the window.
    mouse('mousemove', String(before.x + 60), String(before.y + 200)); // on the stage, beside the pet and below the bubble
    mouse('mousedown', '1');
    // Past a few pixels the press is a drag and the window manager takes over the move (a
    // person's hand is slower than xdotool: the rest of the way comes once it has).
    mouse('mousemove', String(before.x + 66), String(before.y + 203));
    await sleep(300);
    for (const step of [60, 120]) mouse('mousemove', String(before.x + 60 + step), String(before.y + 200 + step / 2));
    mouse('mouseup', '1');
    await waitFor('the window moved', async () => (await state()).x !== before.x);
    const moved = await state();
    assert.ok(Math.abs(moved.x - before.x - 120) <= 10 && Math.abs(moved.y - before.y - 60) <= 10, JSON.stringify({ before, moved }));
  } finally {
    await host.stop();
    ownKeyring.stop();
    pulse.stop();
  }
});

/** Pairs the window `main` shows a code in, and gives the account the pet Biscuit. */
async function pairWithBiscuit(main) {
  const waiting = await until(main, 'a code', (w) => w.title === 'Connect your Pelmar pet');
  await form('/pets/pair', { code: /code ([A-Z2-9]{6})/.exec(waiting.note)[1] });
  await form('/pets/pet', { name: 'Biscuit', role: 'Coding buddy', look: '3' });
}

test('a service that stops answering holds the window only until the request\'s time is up', async () => {
  const host = await Host.start({ display: display.display, home: makeHome() });
  try {
    const { main } = await host.pages();
    await pairWithBiscuit(main);
    await form('/pets/pose', { pose: 'ready' });
    await until(main, 'the pet', (w) => w.title === 'Biscuit' && w.status === 'Ready');

    // Every reply is held back for ten minutes: the window's next state request hangs.
    const faults = (json) => fetch(`${service.base}/control/faults`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(json), signal: AbortSignal.timeout(3000) });
    await faults({ replyDelayMs: 600000 }).catch(() => undefined); // its own reply is held back too
    await sleep(6000);
    assert.equal((await faults({ replyDelayMs: 0 })).status, 200);
    await form('/pets/pose', { pose: 'working' });
    // Past the state request's 15 s and the retry, the window reads the service again.
    await until(main, 'the window to go on', (w) => w.status === 'Working now', 45000);
  } finally {
    await host.stop();
  }
});

// A bubble that comes while another window covers the unpinned pet waits to be seen: its time
// starts once the pet shows again.
test('a bubble that comes while the window is covered is there when it shows again', async () => {
  const host = await Host.start({ display: display.display, home: makeHome() });
  let editor;
  try {
    const { main } = await host.pages();
    await pairWithBiscuit(main);
    await form('/pets/task', { title: 'Sort the inbox' });
    await until(main, 'the pet', (w) => w.title === 'Biscuit');
    await callInPage(main, 'host.window.setAlwaysOnTop(false)');
    const covered = async () => (await callInPage(main, 'host.window.state()')).value.covered;
    editor = await openEditor(display.display, 'Covering window', join(tmpdir(), `pelmar-covering-${process.pid}.txt`));
    const [id] = windowsNamed(display.display, 'Covering window', { visibleOnly: true });
    x11(display.display, 'xdotool', ['windowmove', '--sync', id, '0', '0', 'windowsize', '--sync', id, '1280', '800', 'windowraise', id]);
    await waitFor('the pet window covered', covered);
    const bubble = () => main.evaluate(`document.querySelector('.pet-notice__text')?.textContent ?? null`);
    await form('/pets/event', { event: 'done' });
    await waitFor('the bubble', async () => (await bubble()) === 'Done! "Sort the inbox" is ready.');
    await sleep(16000); // longer than a bubble of a finished task shows
    x11(display.display, 'xdotool', ['windowminimize', '--sync', id]);
    await waitFor('the pet window shown again', async () => !(await covered()));
    assert.equal(await bubble(), 'Done! "Sort the inbox" is ready.');
  } finally {
    editor?.kill();
    await host.stop();
  }
});

test('a ready pet dozes at night by the desktop\'s own clock, whenever the test runs', async () => {
  const host = await Host.start({ display: display.display, home: makeHome(), env: { TZ: zoneWhereItIs(2) } });
  try {
    const { main } = await host.pages();
    await pairWithBiscuit(main);
    await form('/pets/pose', { pose: 'ready' });
    await until(main, 'the pet dozing', (w) => w.title === 'Biscuit' && w.status === 'Dozing');
    assert.ok([2, 3].includes(await main.evaluate(`new Date().getHours()`)), 'the page runs in the zone the test chose');
  } finally {
    await host.stop();
  }
});

test('in a Wayland session the window says once what runs through XWayland', async () => {
  const ownHome = makeHome();
  const ownKeyring = await startKeyring(ownHome);
  const wayland = { ...ownKeyring.env, XDG_SESSION_TYPE: 'wayland' };
  const warningText = (main) => main.evaluate(`document.querySelector('.pet-welcome--warning .pet-welcome__text')?.textContent ?? null`);
  let host = await Host.start({ display: display.display, home: ownHome, env: wayland });
  try {
    let { main } = await host.pages();
    const said = await waitFor('the warning', () => warningText(main));
    assert.match(said, /^This is a Wayland session, so Pelmar runs through XWayland: hold-to-talk works only while an XWayland window has the focus/);
    await main.evaluate(`document.querySelector('.pet-welcome--warning .pet-welcome__dismiss').click(), true`);
    await sleep(500);
    await host.stop();
    host = await Host.start({ display: display.display, home: ownHome, env: wayland });
    ({ main } = await host.pages());
    await sleep(2000);
    assert.equal(await warningText(main), null, 'dismissed once, not said again');
  } finally {
    await host.stop();
    ownKeyring.stop();
  }
});
