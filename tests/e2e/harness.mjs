// Runs the real host for end-to-end tests: a virtual display, an optional window manager,
// an isolated home folder, and the host with its browser engine's debugging port open so a
// test can evaluate script in each window's page.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach } from 'node:test';
import { listTargets, PageSession } from './cdp.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const HOST_BINARY = process.env.PELMAR_HOST_BINARY ?? join(root, 'build/dev/src/pelmar-companion');
export const EDITOR = process.env.PELMAR_TEST_EDITOR ?? join(root, 'build/dev/tests/e2e/editor/pelmar-test-editor');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, probe, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

export async function freePort() {
  const server = createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

/** A fresh Xvfb display with a window manager (openbox), as a user's desktop has one: windows
 *  and menus take the focus there, and what that sets off is part of what the tests see. A
 *  test that needs a bare X server says so with `windowManager: false`. With `tray`, a
 *  notification-area panel (trayer) as well. */
export async function startDisplay({ windowManager = true, tray = false } = {}) {
  let number = 90 + Math.floor(Math.random() * 400);
  while (existsSync(`/tmp/.X11-unix/X${number}`)) number++;
  const display = `:${number}`;
  const xvfb = spawn('Xvfb', [display, '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  let wm;
  let panel;
  try {
    // The socket shows before the server answers: clients started then may fail to connect.
    await waitFor('Xvfb', () => existsSync(`/tmp/.X11-unix/X${number}`) && spawnSync('xdpyinfo', [], { env: { ...process.env, DISPLAY: display } }).status === 0);
    // Each helper is started again if it has not shown itself within ten seconds; its output
    // goes into the error when it never does.
    const startHelper = async (what, command, args, ready) => {
      let output = '';
      for (let attempt = 0; attempt < 3; attempt++) {
        const candidate = spawn(command, args, { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'pipe'] });
        candidate.stdout.on('data', (d) => (output += d));
        candidate.stderr.on('data', (d) => (output += d));
        try {
          await waitFor(what, ready, 10000);
          return candidate;
        } catch {
          candidate.kill('SIGKILL');
        }
      }
      throw new Error(`${what} did not start on ${display}: ${output}`);
    };
    if (windowManager) {
      wm = await startHelper('the window manager', 'openbox', ['--sm-disable'], () =>
        x11(display, 'xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']).includes('window id'),
      );
    }
    if (tray) {
      panel = await startHelper('the tray panel', 'trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '100', '--height', '32'], () =>
        x11(display, 'xwininfo', ['-root', '-tree']).includes('"panel"'),
      );
    }
  } catch (error) {
    // Nothing of a display that failed to come up may outlive it (a leftover server kept the
    // test process, and the whole test command, waiting for ever).
    wm?.kill();
    xvfb.kill();
    throw error;
  }
  return {
    display,
    close() {
      panel?.kill();
      wm?.kill();
      xvfb.kill();
    },
  };
}

/** Runs an X11 tool on `display` and answers its output. */
export function x11(display, tool, args) {
  const result = spawnSync(tool, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  return result.stdout ?? '';
}

/** The screen as it shows now: { width, height, at(x, y) → [r, g, b] } (xwd and netpbm). */
export function grabScreen(display) {
  const ppm = execFileSync('sh', ['-c', 'xwd -root -silent | xwdtopnm 2>/dev/null'], {
    env: { ...process.env, DISPLAY: display },
    maxBuffer: 64 * 1024 * 1024,
  });
  // A binary PPM: "P6", width, height, the largest value, one white space, then RGB samples
  // (two bytes each, big-endian, when the largest value is above 255).
  const header = /^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/.exec(ppm.subarray(0, 64).toString('latin1'));
  if (!header) throw new Error('the screen picture is not a PPM');
  const [width, height, max] = [Number(header[1]), Number(header[2]), Number(header[3])];
  const start = header[0].length;
  const size = max > 255 ? 2 : 1;
  const sample = (i) => (size === 2 ? ppm.readUInt16BE(start + 2 * i) : ppm[start + i]);
  return {
    width,
    height,
    ppm,
    at: (x, y) => [0, 1, 2].map((c) => Math.round((sample(3 * (y * width + x) + c) * 255) / max)),
  };
}

/** An isolated home for one or more runs of the host; `xdg-open` calls are recorded. */
export function makeHome() {
  const home = mkdtempSync(join(tmpdir(), 'pelmar-e2e-'));
  const dirs = {
    home,
    runtime: join(home, 'run'),
    config: join(home, 'config'),
    data: join(home, 'data'),
    cache: join(home, 'cache'),
    bin: join(home, 'bin'),
    opened: join(home, 'opened.txt'),
  };
  for (const dir of [dirs.runtime, dirs.config, dirs.data, dirs.cache, dirs.bin]) mkdirSync(dir, { recursive: true });
  chmodSync(dirs.runtime, 0o700);
  // Stands in for the desktop's default handler: records what it was asked to open.
  writeFileSync(join(dirs.bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${dirs.opened}'\n`);
  chmodSync(join(dirs.bin, 'xdg-open'), 0o755);
  return dirs;
}

/** How long a host may take to end once asked to quit (the program's own deadline is 12 s). */
export const QUIT_LIMIT_MS = 20000;

// What went wrong with a host outside the test's own assertions: an end on a signal nobody
// sent (a crash, a core dump), a sanitizer's report, a host still running after its Quit.
// Reported once: by the test during which it happened, or else by the test file's exit code.
const hostFaults = [];

// Only under the test runner: a benchmark or a script that uses the harness has no tests.
if (process.env.NODE_TEST_CONTEXT) {
  afterEach(() => {
    const faults = hostFaults.splice(0);
    if (faults.length) throw new Error(faults.join('\n\n'));
  });
}

process.on('exit', () => {
  const faults = hostFaults.splice(0);
  if (!faults.length) return;
  console.error(`host faults after the last test:\n${faults.join('\n\n')}`);
  process.exitCode = 1;
});

/** The sanitizers' reports in a host's output (a build with them ends the process with code 1). */
const SANITIZER_REPORT = /ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error: |WARNING: ThreadSanitizer/;

export class Host {
  /** Starts the host (`command`: the program and its arguments, the development build by
   *  default); resolves once both pages have connected to their bridges. */
  static async start({ display, home, expectWindows = true, env = {}, command = [HOST_BINARY] }) {
    const port = await freePort();
    const child = spawn(command[0], command.slice(1), {
      // A variable given as null is left out.
      env: Object.fromEntries(Object.entries({ ...hostEnv({ display, home, port }), ...env }).filter(([, value]) => value !== null)),
      stdio: ['ignore', 'pipe', 'pipe'],
      // A process group of its own, so what it leaves behind can be ended with it (below).
      detached: true,
    });
    const host = new Host(child, port);
    if (expectWindows) await host.pages();
    return host;
  }

  constructor(child, port) {
    this.child = child;
    this.port = port;
    this.output = '';
    child.stdout.on('data', (d) => (this.output += d));
    child.stderr.on('data', (d) => (this.output += d));
    this.expectedSignal = null;
    this.exited = new Promise((r) =>
      child.once('exit', (code, signal) => {
        this.checkEnd(code, signal);
        // Anything of its group still there once it has ended (a child of the browser engine
        // forked under AddressSanitizer can hang before it runs its program, holding the
        // host's output open, and the test process with it) goes too.
        try {
          process.kill(-child.pid, 'SIGKILL');
        } catch {}
        r({ code, signal });
      }),
    );
    this.sessions = null;
  }

  checkEnd(code, signal) {
    const tail = () => this.output.slice(-3000);
    if (signal && signal !== this.expectedSignal) hostFaults.push(`the host (pid ${this.child.pid}) ended on ${signal}:\n${tail()}`);
    if (SANITIZER_REPORT.test(this.output)) hostFaults.push(`a sanitizer reported on the host (pid ${this.child.pid}), exit code ${code}:\n${tail()}`);
  }

  /** { main, pill }: a debugging session on each window's page, once its bridge is ready. */
  async pages() {
    if (this.sessions) return this.sessions;
    const sessions = {};
    await waitFor('both pages', async () => {
      const targets = await listTargets(this.port);
      if (targets.length < 2) return false;
      for (const target of targets) {
        if (Object.values(sessions).some((s) => s.target.id === target.id)) continue;
        const session = await PageSession.open(target);
        const label = await session.evaluate('globalThis.pelmar?.host?.bridge.label ?? null');
        if (label) sessions[label] = session;
        else session.close();
      }
      return sessions.main && sessions.pill;
    });
    this.sessions = sessions;
    return sessions;
  }

  /** Asks the host to quit (SIGTERM, as a session's end does; the program quits as from its
   *  menu) or, with SIGKILL, ends it as a crash would; answers { code, signal }. A host still
   *  running QUIT_LIMIT_MS after it was asked is ended and counts as a fault. */
  async stop(signal = 'SIGTERM') {
    for (const session of Object.values(this.sessions ?? {})) session.close();
    if (this.child.exitCode === null && this.child.signalCode === null) {
      if (signal === 'SIGKILL') this.expectedSignal = signal;
      this.child.kill(signal);
      const ended = await Promise.race([this.exited, sleep(QUIT_LIMIT_MS).then(() => null)]);
      if (!ended) {
        hostFaults.push(`the host (pid ${this.child.pid}) was still running ${QUIT_LIMIT_MS / 1000} s after it was asked to quit:\n${this.output.slice(-3000)}`);
        this.expectedSignal = 'SIGKILL';
        this.child.kill('SIGKILL');
      }
    }
    return this.exited;
  }
}

/** A fixed-offset time zone in which the local hour is `hour` now (give or take the rest of the
 *  current hour), so that what the pages show by the time of day (the pet dozes from 23:00 to
 *  06:00) does not depend on when, or in which zone, a test runs. */
export function zoneWhereItIs(hour, now = new Date()) {
  const offset = ((((hour - now.getUTCHours()) % 24) + 36) % 24) - 12; // in -12..11 hours east
  // The Etc zones count the other way round: Etc/GMT+5 is five hours west of Greenwich.
  return offset === 0 ? 'Etc/GMT' : `Etc/GMT${offset > 0 ? '-' : '+'}${Math.abs(offset)}`;
}

export function hostEnv({ display, home, port }) {
  return {
    TZ: zoneWhereItIs(12),
    PATH: `${home.bin}:${process.env.PATH}`,
    HOME: home.home,
    DISPLAY: display,
    XDG_RUNTIME_DIR: home.runtime,
    XDG_CONFIG_HOME: home.config,
    XDG_DATA_HOME: home.data,
    XDG_CACHE_HOME: home.cache,
    QT_QPA_PLATFORM: 'xcb',
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    LANG: 'C.UTF-8',
    // A host built with the sanitizers reads its options from these.
    ...Object.fromEntries(['ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS'].filter((name) => process.env[name]).map((name) => [name, process.env[name]])),
  };
}

/** Evaluates `body` (an async function body with `host` bound to the page's host client). */
export function inPage(session, body) {
  return session.evaluate(`(async () => { const host = globalThis.pelmar.host; ${body} })()`);
}

/** Runs a host call in the page and answers {ok, value} or {ok: false, error}. */
export function callInPage(session, call) {
  return inPage(
    session,
    `try { return { ok: true, value: await (${call}) ?? null }; } catch (e) { return { ok: false, error: e.message, value: e.value ?? null }; }`,
  );
}

/** The program's icon in the tray panel of `display`: { x, y, width, height } on screen, or null. */
export function trayIcon(display) {
  const tree = x11(display, 'xwininfo', ['-root', '-tree']).split('\n');
  const panel = tree.findIndex((line) => line.includes('"panel"'));
  if (panel < 0) return null;
  for (const line of tree.slice(panel + 1)) {
    const match = line.match(/"app\.pelmar\.companion".*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/);
    if (match) return { width: +match[1], height: +match[2], x: +match[3], y: +match[4] };
  }
  return null;
}

/** X11 window ids of visible or all windows with exactly this title. */
export function windowsNamed(display, title, { visibleOnly = false } = {}) {
  const args = ['search', ...(visibleOnly ? ['--onlyvisible'] : []), '--name', `^${title}$`];
  return x11(display, 'xdotool', args).split('\n').filter(Boolean);
}

/** A session bus with an unlocked GNOME Keyring (the Secret Service) for `home`, as a desktop
 *  login has; `env` goes to the host. Its keyrings live in the home's data folder, so they
 *  outlast a restart of the host and of the keyring. */
export async function startKeyring(home) {
  const env = { ...process.env, HOME: home.home, XDG_RUNTIME_DIR: home.runtime, XDG_DATA_HOME: home.data, XDG_CONFIG_HOME: home.config };
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  let address = '';
  bus.stdout.on('data', (d) => (address += d));
  await waitFor('the session bus', () => address.includes('\n'));
  const busEnv = { DBUS_SESSION_BUS_ADDRESS: address.trim() };
  /** Starts the keyring daemon with its login keyring unlocked; answers its process id. */
  const startDaemon = async () => {
    const keyring = spawnSync('gnome-keyring-daemon', ['--unlock', '--components=secrets'], { env: { ...env, ...busEnv }, input: 'throw-away-password', encoding: 'utf8' });
    if (keyring.status !== 0) throw new Error(`gnome-keyring-daemon: ${keyring.stderr}`);
    await waitFor('the Secret Service', () => spawnSync('secret-tool', ['search', '--all', 'probe', 'none'], { env: { ...env, ...busEnv } }).status !== null);
    // Its process, from the bus (the daemon does not always print it).
    const owner = spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/', 'org.freedesktop.DBus.GetConnectionUnixProcessID', 'string:org.freedesktop.secrets'], {
      env: { ...env, ...busEnv },
      encoding: 'utf8',
    });
    return Number(/GNOME_KEYRING_PID=(\d+)/.exec(keyring.stdout)?.[1] ?? /uint32 (\d+)/.exec(owner.stdout)?.[1] ?? 0);
  };
  let pid = await startDaemon();
  const dbusSend = (...args) => spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.secrets', ...args], { env: { ...env, ...busEnv }, encoding: 'utf8', timeout: 5000 });
  return {
    env: busEnv,
    /** The stored secrets of `service`, as "attribute = value" text from secret-tool. */
    search(service) {
      const found = spawnSync('secret-tool', ['search', '--all', '--unlock', 'server', service], { env: { ...env, ...busEnv }, encoding: 'utf8' });
      return found.stdout + found.stderr;
    },
    /** The program's pairing secrets in the store ({ deviceId, token, pollToken }), or null. */
    pairing() {
      const listing = this.search('app.pelmar.companion');
      const secret = /^secret = (.*)$/m.exec(listing)?.[1];
      if (!secret || !/attribute\.user = desktop-pairing/.test(listing)) return null;
      return JSON.parse(Buffer.from(secret, /attribute\.type = base64/.test(listing) ? 'base64' : 'utf8').toString('utf8'));
    },
    /** Locks the login keyring, as a screen lock or a user does; reading it then needs an
     *  unlock prompt, which nobody answers here. */
    lock() {
      const locked = dbusSend('/org/freedesktop/secrets', 'org.freedesktop.Secret.Service.Lock', 'array:objpath:/org/freedesktop/secrets/collection/login');
      if (locked.status !== 0) throw new Error(`locking the keyring: ${locked.stderr}`);
    },
    /** The keyring unlocked again: its daemon started anew with the password, as at a login. */
    async unlock() {
      if (!pid) throw new Error('the keyring daemon did not say its process id');
      try {
        process.kill(pid);
      } catch {}
      const owned = () =>
        spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], {
          env: { ...env, ...busEnv },
          encoding: 'utf8',
        }).stdout.includes('boolean true');
      await waitFor('the old keyring daemon gone', () => !owned(), 5000);
      pid = await startDaemon();
    },
    /** Holds the keyring daemon still (a store that does not answer), and lets it go on. */
    pause() {
      process.kill(pid, 'SIGSTOP');
    },
    resume() {
      process.kill(pid, 'SIGCONT');
    },
    /** Runs secret-tool against this keyring, as a user's shell would. */
    secretTool(...args) {
      return spawnSync('secret-tool', args, { env: { ...env, ...busEnv }, encoding: 'utf8' });
    },
    stop() {
      if (pid) {
        try {
          process.kill(pid, 'SIGCONT');
          process.kill(pid);
        } catch {}
      }
      bus.kill();
    },
  };
}

/** A PulseAudio server of the test's own in `home`'s runtime folder, with a stereo 48 kHz
 *  source "testmic" ("Test-Microphone") that carries a 1 kHz tone in real time, or, with
 *  `tone` false, silence and whatever `play` sends to it. */
export async function startPulse(home, { tone = true } = {}) {
  const env = { ...process.env, HOME: home.home, XDG_RUNTIME_DIR: home.runtime, XDG_CONFIG_HOME: home.config };
  const server = spawn(
    'pulseaudio',
    [
      '--daemonize=no', '--exit-idle-time=-1', '-n', '--log-target=stderr',
      '--load=module-native-protocol-unix',
      '--load=module-null-sink sink_name=micsink rate=48000 channels=2',
      ...(tone ? ['--load=module-sine sink=micsink frequency=1000'] : []),
      '--load=module-remap-source master=micsink.monitor source_name=testmic source_properties=device.description=Test-Microphone',
    ],
    { env, stdio: 'ignore' },
  );
  const pactl = (...args) => spawnSync('pactl', args, { env, encoding: 'utf8' });
  await waitFor('the sound server', () => pactl('info').status === 0);
  pactl('set-default-source', 'testmic');
  /** Plays a sound file into the test microphone; resolves when it has been played. */
  const play = (file) => new Promise((resolve) => spawn('paplay', ['--device=micsink', file], { env, stdio: 'ignore' }).once('exit', resolve));
  return {
    stop: () => server.kill('SIGKILL'),
    /** A hung server: it keeps its connections and answers nothing until resumed. */
    pause: () => server.kill('SIGSTOP'),
    resume: () => server.kill('SIGCONT'),
    pactl,
    play,
  };
}

/** `text` spoken by espeak-ng, `times` over, as a microphone delivers it (48 kHz stereo WAV);
 *  answers the file. */
export function speechFile(text, { times = 1 } = {}) {
  const folder = mkdtempSync(join(tmpdir(), 'pelmar-speech-'));
  const raw = join(folder, 'raw.wav');
  const speech = join(folder, 'speech.wav');
  execFileSync('espeak-ng', ['-w', raw, text]);
  execFileSync('sox', [...Array(times).fill(raw), '-r', '48000', '-c', '2', speech]);
  return speech;
}

/** The test editor titled `title` on `display`, writing its text to `output` after every change;
 *  resolves with its process once its window is in front. */
/** How many different breaths the pet window's pet shows in a second and a half (1: it stands
 *  still). */
export async function petBreaths(main) {
  const seen = new Set();
  for (let i = 0; i < 6; i++) {
    seen.add(await main.evaluate(`document.querySelector('.pet-stage__pet svg.pet')?.style.getPropertyValue('--pet-body') ?? 'no pet'`));
    await sleep(250);
  }
  return seen.size;
}

export async function openEditor(display, title, output) {
  const editor = spawn(EDITOR, [title, output], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  await waitFor(`${title} in front`, () => {
    const [id] = windowsNamed(display, title, { visibleOnly: true });
    return id && x11(display, 'xdotool', ['getactivewindow']).trim() === id;
  });
  return editor;
}
