// The host's life: one instance per user, windows that hide instead of closing, page
// storage that survives a restart, and a crash that does not block the next start.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { callInPage, grabScreen, Host, HOST_BINARY, hostEnv, freePort, makeHome, openEditor, petBreaths, sleep, startDisplay, waitFor, windowsNamed, x11 } from './harness.mjs';

const EDITOR = join(resolve(dirname(fileURLToPath(import.meta.url)), '../..'), 'build/dev/tests/e2e/editor/pelmar-test-editor');
const XSHAPE = join(resolve(dirname(fileURLToPath(import.meta.url)), '../..'), 'build/dev/tests/e2e/xshape/pelmar-test-xshape');

let display;

before(async () => {
  display = await startDisplay({ windowManager: true });
});

after(() => display?.close());

const visible = async (page) => (await callInPage(page, 'host.window.state()')).value.visible;

test('started as root without the engine\'s sandbox switch, as a menu entry starts it, the windows still open', { skip: process.getuid?.() !== 0 && 'needs root' }, async () => {
  const host = await Host.start({ display: display.display, home: makeHome(), env: { QTWEBENGINE_DISABLE_SANDBOX: null } });
  try {
    const { main } = await host.pages();
    await waitFor('the pet window', () => visible(main));
    assert.match(host.output, /running as root, so the browser engine runs without its sandbox/);
    assert.doesNotMatch(host.output, /Sandboxing disabled by user/, 'the engine blames the user for what the program did');
  } finally {
    await host.stop();
  }
});

test('a start on a machine without a GPU says nothing of it: no OpenGL complaints, no engine report', async () => {
  const host = await Host.start({ display: display.display, home: makeHome() });
  try {
    const { main } = await host.pages();
    await waitFor('the pet window', () => visible(main));
    await sleep(2000);
    const said = host.output.split('\n').filter((line) => line && !/DevTools listening|Remote debugging server/.test(line));
    for (const noise of [/OpenGL context/, /graphics backend/, /GL Type/, /Init Parameters/]) {
      assert.ok(!said.some((line) => noise.test(line)), `${noise}: ${said.join(' | ')}`);
    }
  } finally {
    await host.stop();
  }
});

test('a second start shows the running pet window and exits 0; no second window appears', async () => {
  const home = makeHome();
  const first = await Host.start({ display: display.display, home });
  try {
    const { main } = await first.pages();
    await waitFor('the pet window', () => visible(main));
    await callInPage(main, 'host.window.hide()');
    await waitFor('the hidden pet window', async () => !(await visible(main)));

    const second = spawn(HOST_BINARY, [], { env: hostEnv({ display: display.display, home, port: await freePort() }), stdio: 'ignore' });
    const code = await new Promise((resolve) => second.once('exit', resolve));
    assert.equal(code, 0);
    await waitFor('the pet window to come back', () => visible(main));
    const state = (await callInPage(main, 'host.window.state()')).value;
    assert.equal(state.focused, true);
    assert.equal(windowsNamed(display.display, 'Pelmar Companion').length, 1);
    assert.equal(windowsNamed(display.display, 'Pelmar Dictation').length, 1);
    assert.equal(first.child.exitCode, null, 'the first instance keeps running');
  } finally {
    await first.stop();
  }
});

test('closing a window through the window manager hides it and the process lives on', async () => {
  const home = makeHome();
  const host = await Host.start({ display: display.display, home });
  try {
    const { main, pill } = await host.pages();
    await waitFor('the pet window', () => visible(main));
    await callInPage(pill, 'host.window.show()');
    await waitFor('the pill window', () => visible(pill));
    for (const [page, title] of [[main, 'Pelmar Companion'], [pill, 'Pelmar Dictation']]) {
      const [id] = windowsNamed(display.display, title, { visibleOnly: true });
      assert.ok(id, `${title} is on screen`);
      x11(display.display, 'wmctrl', ['-i', '-c', `0x${Number(id).toString(16)}`]);
      await waitFor(`${title} to hide`, async () => !(await visible(page)));
    }
    await sleep(500);
    assert.equal(host.child.exitCode, null);
    assert.equal(windowsNamed(display.display, 'Pelmar Companion').length, 1, 'hidden, not destroyed');
    // And the page of a hidden window still answers.
    assert.match((await callInPage(main, `host.bridge.invoke('x')`)).error, /unknown command/);
  } finally {
    await host.stop();
  }
});

test('page storage survives a restart; so does dismissing the first start\'s word on the menu', async () => {
  const home = makeHome();
  const first = await Host.start({ display: display.display, home });
  const { main } = await first.pages();
  await main.evaluate(`localStorage.setItem('pelmar-test-v1', JSON.stringify({ kept: 42 })); true`);
  // This display has no notification area, so the menu is the window's own.
  const hint = () => main.evaluate(`document.querySelector('.pet-welcome__text')?.textContent ?? ''`);
  assert.match(await waitFor('the menu hint', hint), /^This desktop has no notification area: ☰ at the top of this window, or a right click on it/);
  // The ☰ it points at shows while it says so, without a pointer over the window.
  const menuShown = () => main.evaluate(`getComputedStyle(document.querySelector('.pet-window-buttons')).opacity`);
  await waitFor('the ☰ shown', async () => (await menuShown()) === '1', 2000);
  await main.evaluate(`document.querySelector('.pet-welcome__dismiss').click(); true`);
  await waitFor('the hint gone', async () => (await hint()) === '');
  await waitFor('the ☰ back to showing on a pointer only', async () => (await menuShown()) === '0', 2000);
  const { code } = await first.stop('SIGTERM');
  assert.equal(code, 0, first.output);

  const second = await Host.start({ display: display.display, home });
  try {
    const { main: again } = await second.pages();
    assert.equal(await again.evaluate(`localStorage.getItem('pelmar-test-v1')`), '{"kept":42}');
    await waitFor('the pet window', () => again.evaluate(`document.querySelector('.pet-heading') !== null`));
    await sleep(500);
    assert.equal(await again.evaluate(`document.querySelector('.pet-welcome')`), null);
  } finally {
    await second.stop();
  }
});

test('the pet window keeps its place across hide and show and across restarts, inside the screen', async () => {
  const home = makeHome();
  const state = async (page) => (await callInPage(page, 'host.window.state()')).value;
  const at = async (page) => {
    const { x, y } = await state(page);
    return [x, y];
  };
  let host = await Host.start({ display: display.display, home });
  try {
    let { main } = await host.pages();
    await waitFor('the pet window', () => visible(main));
    // The first time, it sits in the bottom-right corner of the screen (openbox leaves the
    // whole 1280 × 800 screen as the work area), not over the middle of it.
    const first = await state(main);
    await waitFor('the first place', async () => (await at(main)).join() === [1280 - 24 - first.width, 800 - 24 - first.height].join(), 3000);
    // The Dictation tab makes it taller: it moves up rather than run off the bottom.
    await main.evaluate(`document.querySelector('.pet-tab:nth-child(2)').click(), true`);
    await waitFor('the taller window', async () => (await state(main)).height > first.height);
    await waitFor('the taller window inside the screen', async () => {
      const { y, height } = await state(main);
      return y + height <= 800 && y >= 0;
    }, 3000);
    await main.evaluate(`document.querySelector('.pet-tab:nth-child(1)').click(), true`);
    await waitFor('the pet-sized window', async () => (await state(main)).height === first.height);
    // Moved as the window manager moves it when the user drags it.
    const move = (x, y) => x11(display.display, 'xdotool', ['windowmove', windowsNamed(display.display, 'Pelmar Companion')[0], String(x), String(y)]);
    move(300, 200);
    await waitFor('the window moved', async () => (await at(main)).join() === '300,200');
    await callInPage(main, 'host.window.hide()');
    await callInPage(main, 'host.window.show()');
    await waitFor('the window back', () => visible(main));
    await waitFor('the same place after hide and show', async () => (await at(main)).join() === '300,200', 3000);
    await sleep(1000); // the place is written once the window has settled

    await host.stop();
    host = await Host.start({ display: display.display, home });
    ({ main } = await host.pages());
    await waitFor('the pet window after the restart', () => visible(main));
    assert.deepEqual(await at(main), [300, 200], 'the same place after a restart');

    // Dragged mostly off the screen's right edge, it comes back whole on the screen.
    const { width } = await state(main);
    const screenWidth = Number(/(\d+)x\d+/.exec(x11(display.display, 'xdpyinfo', []).match(/dimensions:\s+\S+/)[0])[1]);
    move(screenWidth - 40, 200);
    await waitFor('the window over the edge', async () => (await at(main))[0] === screenWidth - 40);
    await sleep(1000);
    await host.stop();
    host = await Host.start({ display: display.display, home });
    ({ main } = await host.pages());
    await waitFor('the pet window after the second restart', () => visible(main));
    assert.deepEqual(await at(main), [screenWidth - width, 200], 'pulled back inside the screen');
  } finally {
    await host.stop();
  }
});

test('on a machine without a GPU no OpenGL is loaded: the pet is drawn by Qt\'s software scene', async (t) => {
  const dri = existsSync('/dev/dri') ? readdirSync('/dev/dri').filter((n) => /^(card|renderD)/.test(n)) : [];
  const gpu = [...dri.map((n) => `/dev/dri/${n}`), ...(existsSync('/dev/nvidia0') ? ['/dev/nvidia0'] : [])];
  if (gpu.length > 0) return t.skip(`this machine has a GPU device (${gpu.join(', ')})`);
  const host = await Host.start({ display: display.display, home: makeHome() });
  try {
    const { main } = await host.pages();
    await waitFor('the pet window', () => visible(main));
    await waitFor('the pet drawn', () => main.evaluate(`Boolean(document.querySelector('.pet-stage__pet svg.pet, .pet-stage__pet .pet-sprite'))`));
    const libraries = readFileSync(`/proc/${host.child.pid}/maps`, 'utf8').split('\n').map((line) => line.split(/\s+/)[5] ?? '');
    const gl = [...new Set(libraries.filter((path) => /libGLX_mesa|_dri\.so|libLLVM|libEGL_mesa/.test(path)))];
    assert.deepEqual(gl, []);
  } finally {
    await host.stop();
  }
});

test('without a compositor the windows are opaque rounded cards; a compositor going away turns them into cards', async () => {
  const env = { ...process.env, DISPLAY: display.display };
  const backdrops = async (pages) => Promise.all(pages.map((page) => page.evaluate('document.documentElement.dataset.backdrop ?? null')));
  /** Whether the window's shape holds each point (window coordinates). */
  const shapeHolds = (title, points) => {
    const [id] = windowsNamed(display.display, title);
    const rectangles = execFileSync(XSHAPE, [String(id)], { env, encoding: 'utf8' }).trim().split('\n').map((l) => l.split(' ').map(Number));
    return points.map(([px, py]) => rectangles.some(([x, y, w, h]) => px >= x && px < x + w && py >= y && py < y + h));
  };

  // Started without a compositor: opaque windows (no alpha channel), corners cut, the page's
  // backdrop where it would be transparent.
  let host = await Host.start({ display: display.display, home: makeHome() });
  try {
    const { main, pill } = await host.pages();
    await waitFor('the pet window', () => visible(main));
    await waitFor('solid backdrops', async () => (await backdrops([main, pill])).join() === 'solid,solid');
    const state = (await callInPage(main, 'host.window.state()')).value;
    assert.equal(state.composited, false);
    const [petId] = windowsNamed(display.display, 'Pelmar Companion');
    assert.match(x11(display.display, 'xwininfo', ['-id', String(petId)]), /Depth: 24/);
    const { width: w, height: h } = state;
    assert.deepEqual(shapeHolds('Pelmar Companion', [[0, 0], [w - 1, h - 1], [w / 2, 1], [w / 2, h / 2]]), [false, false, true, true]);
    assert.deepEqual(shapeHolds('Pelmar Dictation', [[0, 0], [170, 38]]), [false, true]);
    await sleep(500);
    const inside = grabScreen(display.display).at(state.x + 6, state.y + Math.round(h / 2));
    assert.ok(inside.every((v, i) => Math.abs(v - [28, 26, 23][i]) <= 6), `beside the pet: ${inside}, not black`);
  } finally {
    await host.stop();
  }

  // Started with one: translucent and unshaped; when it goes, cards; when it is back, clear.
  const compositor = spawn('xcompmgr', [], { env, stdio: 'ignore' });
  try {
    await sleep(500);
    host = await Host.start({ display: display.display, home: makeHome() });
    const { main, pill } = await host.pages();
    await waitFor('clear backdrops', async () => (await backdrops([main, pill])).join() === 'clear,clear');
    const { width: w, height: h } = (await callInPage(main, 'host.window.state()')).value;
    assert.deepEqual(shapeHolds('Pelmar Companion', [[0, 0], [w / 2, h / 2]]), [true, true]);
    compositor.kill();
    await waitFor('solid backdrops', async () => (await backdrops([main, pill])).join() === 'solid,solid');
    assert.equal((await callInPage(main, 'host.window.state()')).value.composited, false);
    assert.deepEqual(shapeHolds('Pelmar Companion', [[0, 0], [w / 2, h / 2]]), [false, true]);
  } finally {
    compositor.kill();
    await host.stop();
  }
});

test('the pet stands still while another window covers it completely, and moves again when it shows', async () => {
  const host = await Host.start({ display: display.display, home: makeHome() });
  let editor;
  try {
    const { main } = await host.pages();
    await waitFor('the pet window', () => visible(main));
    await callInPage(main, 'host.window.setAlwaysOnTop(false)');
    assert.ok((await petBreaths(main)) > 1, 'the pet breathes');
    editor = await openEditor(display.display, 'Covering window', join(tmpdir(), `pelmar-covering-${process.pid}.txt`));
    const [id] = windowsNamed(display.display, 'Covering window', { visibleOnly: true });
    x11(display.display, 'xdotool', ['windowmove', '--sync', id, '0', '0', 'windowsize', '--sync', id, '1280', '800', 'windowraise', id]);
    await waitFor('the pet window covered', async () => (await callInPage(main, 'host.window.state()')).value.covered);
    assert.equal(await petBreaths(main), 1, 'the covered pet stands still');
    x11(display.display, 'xdotool', ['windowminimize', '--sync', id]);
    await waitFor('the pet window shown again', async () => !(await callInPage(main, 'host.window.state()')).value.covered);
    assert.ok((await petBreaths(main)) > 1, 'the pet breathes again');
  } finally {
    editor?.kill();
    await host.stop();
  }
});

test('a crashed instance does not block the next start', async () => {
  const home = makeHome();
  const crashed = await Host.start({ display: display.display, home });
  const { signal } = await crashed.stop('SIGKILL');
  assert.equal(signal, 'SIGKILL');

  const next = await Host.start({ display: display.display, home });
  try {
    const { main } = await next.pages();
    await waitFor('the pet window', () => visible(main));
  } finally {
    await next.stop();
  }
});

test('the display going away ends the program with one clear line and code 1, its page storage written', async () => {
  const own = await startDisplay();
  const home = makeHome();
  const host = await Host.start({ display: own.display, home });
  const { main } = await host.pages();
  await main.evaluate(`localStorage.setItem('pelmar-test-v1', JSON.stringify({ kept: 'at the end' })); true`);
  // Long enough for the page's write to reach the browser process (on a loaded machine too),
  // well short of the few seconds after which the engine would write it to disk by itself.
  await sleep(1000);
  own.close();
  const { code, signal } = await Promise.race([host.exited, sleep(20000).then(() => ({ code: 'still running' }))]);
  assert.equal(signal ?? null, null, host.output.slice(-2000));
  assert.equal(code, 1, host.output.slice(-2000));
  const lines = host.output.split('\n').filter((line) => /display|X11|XIO|X connection/i.test(line));
  assert.deepEqual(lines, ['Pelmar Companion: the connection to the display was lost; quitting.']);

  const again = await Host.start({ display: display.display, home });
  try {
    const { main: page } = await again.pages();
    assert.equal(await page.evaluate(`localStorage.getItem('pelmar-test-v1')`), '{"kept":"at the end"}');
  } finally {
    await again.stop();
  }
});

test('the pet window shows itself without taking the keyboard from the window the user types in', async () => {
  const home = makeHome();
  const host = await Host.start({ display: display.display, home });
  const output = join(home.home, 'typed.txt');
  const editor = spawn(EDITOR, ['Notes', output], { env: { ...process.env, DISPLAY: display.display }, stdio: 'ignore' });
  const xdotool = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display.display } }).toString().trim();
  try {
    const { main } = await host.pages();
    await waitFor('the pet window', () => visible(main));
    const notes = await waitFor('the editor', () => windowsNamed(display.display, 'Notes', { visibleOnly: true })[0]);
    xdotool('windowactivate', '--sync', notes);
    // Shown again while visible (as for a notice), and after being hidden.
    await callInPage(main, 'host.window.show()');
    await callInPage(main, 'host.window.hide()');
    await waitFor('the hidden pet window', async () => !(await visible(main)));
    await callInPage(main, 'host.window.show()');
    await waitFor('the pet window back', () => visible(main));
    await sleep(500);
    assert.equal(xdotool('getactivewindow'), notes);
    xdotool('type', '--delay', '20', 'still here');
    await waitFor('the typing in the editor', () => existsSync(output) && readFileSync(output, 'utf8').includes('still here'));
  } finally {
    editor.kill();
    await host.stop();
  }
});

test('in a Wayland session it runs through XWayland and says once what that means', async () => {
  // No platform chosen: the program picks X11 itself, as it must for the hotkey and the paste.
  const host = await Host.start({ display: display.display, home: makeHome(), env: { WAYLAND_DISPLAY: 'wayland-0', XDG_SESSION_TYPE: 'wayland', QT_QPA_PLATFORM: '' } });
  try {
    const { main } = await host.pages();
    await waitFor('the pet window', () => visible(main));
    const lines = host.output.split('\n').filter((line) => line.includes('Wayland'));
    assert.deepEqual(lines, [
      'Pelmar Companion: this is a Wayland session, so the program runs through XWayland: the dictation keys work only while an XWayland window has the focus, and text is pasted only into XWayland windows.',
    ]);
  } finally {
    await host.stop();
  }
});
