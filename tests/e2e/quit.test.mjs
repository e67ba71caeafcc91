// Quitting, as a user meets it: under a window manager with a notification area, where the
// menu takes the focus, from each place the menu opens, during a paste, with a browser engine
// that does not answer, and a start without a display. The harness fails any host that ends
// on a signal or outlives its Quit; these tests also ask for code 0 and a prompt end.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { HOST_BINARY, Host, hostEnv, inPage, makeHome, sleep, startDisplay, startPulse, trayIcon, waitFor, windowsNamed, x11 } from './harness.mjs';

let display;
let home;
let pulse;

before(async () => {
  display = await startDisplay({ tray: true });
  home = makeHome();
  pulse = await startPulse(home);
});

after(() => {
  pulse?.stop();
  display?.close();
});

const xdotool = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display.display } }).toString().trim();

/** Our popup menu is on screen: a mapped window of ours other than the two windows. */
const menuOnScreen = () =>
  /"app\.pelmar\.companion": \("pelmar-companion" "app\.pelmar\.companion"\)\s+(\d{3})x(\d{2,3})/.test(x11(display.display, 'xwininfo', ['-root', '-tree']));

/** Where each way of opening the menu clicks, and with which button. */
const opening = {
  'the tray icon': async () => {
    const icon = await waitFor('the tray icon', () => trayIcon(display.display));
    return [icon.x + Math.floor(icon.width / 2), icon.y + Math.floor(icon.height / 2), 1];
  },
  'a right click on the pet window': async () => {
    const [id] = await waitFor('the pet window', () => windowsNamed(display.display, 'Pelmar Companion', { visibleOnly: true }));
    const geometry = Object.fromEntries(xdotool('getwindowgeometry', '--shell', id).split('\n').map((line) => line.split('=')));
    return [Number(geometry.X) + 180, Number(geometry.Y) + 200, 3];
  },
};

async function openMenu(way) {
  const [x, y, button] = await opening[way]();
  xdotool('mousemove', String(x), String(y), 'click', String(button));
  await waitFor('the menu', () => menuOnScreen());
  await sleep(200);
}

/** "Quit Pelmar Companion", the fourth entry, chosen with the keyboard in the open menu. */
function chooseQuit() {
  for (let i = 0; i < 4; i++) xdotool('key', 'Down');
  xdotool('key', 'Return');
}

/** The host's end within a bound: { code, signal, seconds }, or { code: 'still running' }. */
async function endOf(host, limitMs = 15000) {
  const started = Date.now();
  const ended = await Promise.race([host.exited, sleep(limitMs).then(() => ({ code: 'still running' }))]);
  return { ...ended, seconds: (Date.now() - started) / 1000 };
}

async function startHost(env = {}) {
  const host = await Host.start({ display: display.display, home, env });
  const { main } = await host.pages();
  await waitFor('the pet window', async () => windowsNamed(display.display, 'Pelmar Companion', { visibleOnly: true }).length > 0);
  return { host, main };
}

/** Three rounds of: start the program, open the menu of `way`, do `meanwhile` (with its pet
 *  page), choose Quit; each must end with code 0 and no signal. */
async function quitThreeTimes(way, meanwhile = async () => undefined) {
  for (let round = 1; round <= 3; round++) {
    const { host, main } = await startHost();
    try {
      await openMenu(way);
      await meanwhile(main);
      chooseQuit();
      const { code, signal } = await endOf(host);
      assert.equal(signal ?? null, null, `round ${round}: ${host.output.slice(-2000)}`);
      assert.equal(code, 0, `round ${round}: ${host.output.slice(-2000)}`);
    } finally {
      await host.stop();
    }
  }
}

for (const way of Object.keys(opening)) {
  test(`Quit from the menu of ${way} ends the program with code 0, three times in a row`, () => quitThreeTimes(way));
}

test('Quit while a paste waits for its window ends the program with code 0, three times in a row', () =>
  // The menu has the keyboard, so nothing takes the promised text: the paste waits for its
  // receipt (a second and a half) while Quit comes.
  quitThreeTimes('the tray icon', (main) =>
    inPage(main, `globalThis.paste = host.bridge.invoke('dictation_paste', { text: 'words on their way' }).then((r) => r, (e) => e.message); return true`),
  ));

test('the session ending the program while its menu is open during a recording ends it with code 0', async () => {
  // As a logout or a closed terminal does (SIGTERM, SIGHUP): the same Quit as the menu's,
  // with the menu holding the focus as it goes.
  for (const signal of ['SIGTERM', 'SIGHUP']) {
    const { host, main } = await startHost();
    try {
      await inPage(main, `globalThis.heard = []; await host.bridge.listen('dictation:hotkey', (p) => heard.push(p.action)); return true`);
      xdotool('keydown', 'ctrl', 'keydown', 'super', 'key', 'space', 'keyup', 'super', 'keyup', 'ctrl');
      await waitFor('a hands-free dictation', () => main.evaluate(`heard.includes('start')`));
      await waitFor('a live capture', () => pulse.pactl('list', 'short', 'source-outputs').stdout.trim() !== '');
      await openMenu('the tray icon');
      host.child.kill(signal);
      const ended = await endOf(host);
      assert.equal(ended.signal ?? null, null, `${signal}: ${host.output.slice(-2000)}`);
      assert.equal(ended.code, 0, `${signal}: ${host.output.slice(-2000)}`);
    } finally {
      await host.stop();
    }
  }
});

/** The browser engine's processes of the host (its renderers, GPU and utility processes). */
function engineProcesses(host) {
  const children = [];
  const walk = (pid) => {
    for (const entry of readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
        const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
        if (parent === pid) {
          children.push(Number(entry));
          walk(Number(entry));
        }
      } catch {}
    }
  };
  walk(host.child.pid);
  return children.filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('QtWebEngineProcess');
    } catch {
      return false;
    }
  });
}

test('Quit ends the program with code 0 within its deadline even when the browser engine does not answer, and the next start comes up', async () => {
  const { host } = await startHost();
  let stopped = [];
  try {
    stopped = engineProcesses(host);
    assert.ok(stopped.length > 0, 'the engine runs processes of its own');
    for (const pid of stopped) process.kill(pid, 'SIGSTOP');
    await openMenu('the tray icon');
    chooseQuit();
    // The program's own deadline is 12 s from the Quit.
    const { code, signal, seconds } = await endOf(host, 18000);
    assert.equal(signal ?? null, null, host.output.slice(-2000));
    assert.equal(code, 0, `after ${seconds} s: ${host.output.slice(-2000)}`);
    assert.match(host.output, /^Pelmar Companion: quitting took too long; ending now\.$/m);
  } finally {
    for (const pid of stopped) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
    await host.stop();
  }
  const { host: next } = await startHost();
  await next.stop();
});

test('without a display to reach, it says which variable is wrong and exits with code 1, without a crash', () => {
  let unused = 90;
  while (existsSync(`/tmp/.X11-unix/X${unused}`)) unused++;
  const cases = [
    { display: null, says: /^Pelmar Companion: no display to show its windows on: the DISPLAY environment variable is not set\./ },
    { display: `:${unused}`, says: new RegExp(`^Pelmar Companion: cannot reach the display DISPLAY names \\(:${unused}\\)`) },
  ];
  for (const { display: value, says } of cases) {
    const env = { ...hostEnv({ display: value, home, port: 0 }), QTWEBENGINE_REMOTE_DEBUGGING: null, DISPLAY: value };
    const run = spawnSync(HOST_BINARY, [], {
      env: Object.fromEntries(Object.entries(env).filter(([, v]) => v !== null)),
      encoding: 'utf8',
      timeout: 20000,
    });
    assert.equal(run.signal, null, `${value}: ${run.stderr}`);
    assert.equal(run.status, 1, `${value}: ${run.stderr}`);
    assert.match(run.stderr, says);
    assert.doesNotMatch(run.stderr, /Reinstalling|Aborted|core dumped/);
  }
});
