// A locked session starts no dictation and the pet's motions wait: the real host watching a
// screen locker on D-Bus (the screensaver service on the session bus, or logind's LockedHint on
// the system bus, each a small stand-in on a bus of the test's own), and the chord pressed with
// xdotool.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Host, inPage, makeHome, petBreaths, sleep, startDisplay, waitFor, windowsNamed } from './harness.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const LOCKER = process.env.PELMAR_TEST_LOCKSCREEN ?? join(root, 'build/dev/tests/e2e/lockscreen/pelmar-test-lockscreen');

const stops = [];
after(async () => {
  for (const stop of stops.reverse()) await stop();
});

async function privateBus() {
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  let address = '';
  bus.stdout.on('data', (d) => (address += d));
  await waitFor('a bus', () => address.includes('\n'));
  stops.push(() => bus.kill());
  return address.trim();
}

// logind's session is found by the process, by the id the desktop names (a program started in
// a systemd scope of its own has no session by process), or as logind's "auto" session.
for (const [kind, how, hostEnv] of [
  ['screensaver', '', {}],
  ['logind', '', {}],
  ['logind', 'scope', { XDG_SESSION_ID: 'c7' }],
  ['logind', 'auto', {}],
]) {
  test(`locked through ${kind} ${how}: the chord starts nothing; unlocked, it arms`, async () => {
    const bus = await privateBus();
    const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus, DBUS_SYSTEM_BUS_ADDRESS: bus };
    const locker = spawn(LOCKER, [kind, how], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    stops.push(() => locker.kill());
    let said = '';
    locker.stdout.on('data', (d) => (said += d));
    await waitFor('the locker', () => said.includes('ready'));

    const display = await startDisplay();
    stops.push(() => display.close());
    const host = await Host.start({ display: display.display, home: makeHome(), env: { DBUS_SESSION_BUS_ADDRESS: bus, DBUS_SYSTEM_BUS_ADDRESS: bus, ...hostEnv } });
    stops.push(() => host.stop());
    const { main } = await host.pages();
    await inPage(main, `globalThis.actions = []; await host.bridge.listen('dictation:hotkey', (p) => actions.push(p.action)); return true;`);
    const [petWindow] = windowsNamed(display.display, 'Pelmar Companion', { visibleOnly: true });
    const xdotool = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display.display } });
    xdotool('windowfocus', '--sync', petWindow);
    const chord = async () => {
      xdotool('keydown', 'ctrl', 'keydown', 'super');
      await sleep(400);
      xdotool('keyup', 'super', 'keyup', 'ctrl');
      await sleep(500);
    };

    const breaths = () => petBreaths(main);

    await chord(); // the watch is running and the chord works while unlocked
    assert.deepEqual(await main.evaluate('actions.splice(0)'), ['arm', 'start', 'finish']);
    assert.ok((await breaths()) > 1, 'the pet breathes');

    locker.stdin.write('lock\n');
    await sleep(500);
    await chord();
    assert.deepEqual(await main.evaluate('actions.splice(0)'), [], 'nothing starts while locked');
    assert.equal(await breaths(), 1, 'the pet stands still while locked');

    locker.stdin.write('unlock\n');
    await sleep(500);
    await chord();
    assert.deepEqual(await main.evaluate('actions.splice(0)'), ['arm', 'start', 'finish']);
    assert.ok((await breaths()) > 1, 'the pet breathes again');
  });
}

test('started while the screen is locked, the pet stands still until it is unlocked', async () => {
  const bus = await privateBus();
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus, DBUS_SYSTEM_BUS_ADDRESS: bus };
  const locker = spawn(LOCKER, ['screensaver'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  stops.push(() => locker.kill());
  let said = '';
  locker.stdout.on('data', (d) => (said += d));
  await waitFor('the locker', () => said.includes('ready'));
  locker.stdin.write('lock\n');
  await sleep(300);

  const display = await startDisplay();
  stops.push(() => display.close());
  const host = await Host.start({ display: display.display, home: makeHome(), env: { DBUS_SESSION_BUS_ADDRESS: bus, DBUS_SYSTEM_BUS_ADDRESS: bus } });
  stops.push(() => host.stop());
  const { main } = await host.pages();
  await waitFor('the pet drawn', () => main.evaluate(`Boolean(document.querySelector('.pet-stage__pet svg.pet'))`));
  await sleep(500);
  assert.equal(await petBreaths(main), 1, 'the pet stands still while locked');
  locker.stdin.write('unlock\n');
  await sleep(500);
  assert.ok((await petBreaths(main)) > 1, 'the pet breathes once unlocked');
});
