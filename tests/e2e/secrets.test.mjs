// The desktop's pairing secrets with the real host, the local service and a real Secret Service
// (GNOME Keyring on a session bus of the test's own): kept in the store and nowhere on disk,
// there across a restart, gone when the desktop is disconnected; without a store the program
// says so and the pairing lasts for the run only.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Host, makeHome, sleep, startDisplay, startKeyring, waitFor } from './harness.mjs';
import { paired, startServiceAt } from './service.mjs';

let display;
let service;

before(async () => {
  display = await startDisplay();
  service = await startServiceAt(8787, mkdtempSync(join(tmpdir(), 'pelmar-service-')));
});

after(async () => {
  await service?.stop();
  display?.close();
});

const text = (page, selector) => page.evaluate(`document.querySelector(${JSON.stringify(selector)})?.textContent ?? ''`);

/** Pairs the window's desktop as a user does; answers the desktop's id. */
async function pair(main) {
  const code = await waitFor('the pairing code', () => text(main, '.pet-pair-code'));
  assert.equal((await service.form('/pets/pair', { code })).status, 303);
  await waitFor('the pairing', async () => (await text(main, '.pet-heading')) === 'No pet linked yet');
  const record = JSON.parse(await main.evaluate(`localStorage.getItem('pelmar-desktop-pair-v1')`));
  assert.deepEqual(Object.keys(record).filter((key) => /token/i.test(key)), [], 'no secret in page storage');
  return record.deviceId;
}

/** Every file under `folder` whose bytes hold `needle`. */
function filesHolding(folder, needle) {
  const found = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      const info = statSync(path, { throwIfNoEntry: false });
      if (!info) continue;
      if (info.isDirectory()) walk(path);
      else if (info.isFile() && readFileSync(path).includes(needle)) found.push(path);
    }
  };
  walk(folder);
  return found;
}

test('the pairing secrets live in the credential store only, survive a restart and go with a disconnection', async () => {
  const home = makeHome();
  const keyring = await startKeyring(home);
  let host = await Host.start({ display: display.display, home, env: keyring.env });
  try {
    const { main } = await host.pages();
    const deviceId = await pair(main);
    const secrets = keyring.pairing();
    assert.equal(secrets?.deviceId, deviceId);
    assert.ok(secrets.token.length >= 20 && secrets.pollToken.length >= 20);

    // Stopped, so the browser profile has written everything it keeps.
    assert.equal((await host.stop()).code, 0);
    for (const secret of [secrets.token, secrets.pollToken]) {
      assert.deepEqual(filesHolding(home.home, secret), [], 'a secret in the clear on disk');
    }

    host = await Host.start({ display: display.display, home, env: keyring.env });
    const { main: again } = await host.pages();
    await waitFor('the pairing after the restart', async () => (await text(again, '.pet-heading')) === 'No pet linked yet');
    assert.equal(await again.evaluate(`document.querySelector('.pet-pair-code') === null`), true, 'no new code');

    // Disconnected on the service: the desktop starts afresh and the store forgets the secrets.
    assert.equal((await service.form('/pets/revoke', { deviceId })).status, 303);
    await waitFor('a fresh code', () => text(again, '.pet-pair-code'));
    await waitFor('the secrets of the new pairing', () => keyring.pairing()?.deviceId !== deviceId);

    // The README's clean-up after removing the program takes them out of the keyring.
    await host.stop();
    assert.equal(keyring.secretTool('clear', 'server', 'app.pelmar.companion').status, 0);
    assert.equal(keyring.pairing(), null);
  } finally {
    await host.stop();
    keyring.stop();
  }
});

// A locked or a slow keyring is a store that does not answer, not a missing one: the pairing is
// kept (no new code replaces it), the warning says what happened, and once the store answers
// the pairing is picked up and the warning goes.
test('a locked or slow keyring keeps the pairing, says so, and the pairing is picked up once it answers', async () => {
  const home = makeHome();
  const keyring = await startKeyring(home);
  let host = await Host.start({ display: display.display, home, env: keyring.env });
  try {
    const { main } = await host.pages();
    const deviceId = await pair(main);
    assert.equal((await host.stop()).code, 0);

    for (const [how, hold, release] of [
      ['locked', () => keyring.lock(), () => keyring.unlock()],
      ['not answering', () => keyring.pause(), () => keyring.resume()],
    ]) {
      hold();
      host = await Host.start({ display: display.display, home, env: keyring.env });
      const { main: again } = await host.pages();
      const warning = () => text(again, '.pet-welcome--warning .pet-welcome__text');
      assert.match(await waitFor(`the warning (${how})`, warning, 30000), /^The password store didn't answer; it may be locked\./);
      assert.equal(await text(again, '.pet-pair-code'), '', `no new code replaces the pairing (${how})`);
      assert.equal(JSON.parse(await again.evaluate(`localStorage.getItem('pelmar-desktop-pair-v1')`)).deviceId, deviceId);
      if (how === 'not answering') {
        // The same store answering again: the pairing is picked up while the program runs.
        await release();
        await waitFor('the pairing picked up', async () => (await text(again, '.pet-heading')) === 'No pet linked yet', 40000);
        assert.equal(await warning(), '');
      }
      assert.equal((await host.stop()).code, 0);
      // A keyring unlocked again (its daemon started anew with the password) is read at the next start.
      if (how === 'locked') await release();
    }
  } finally {
    await host.stop();
    keyring.stop();
  }
});

test('without a credential store the program says so once and the pairing lasts for this run only', async () => {
  const home = makeHome();
  const env = { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' };
  let host = await Host.start({ display: display.display, home, env });
  try {
    const { main } = await host.pages();
    await pair(main);
    const notice = await waitFor('the notice', () => text(main, '.pet-welcome--warning .pet-welcome__text'));
    assert.match(notice, /^This system has no password store/);
    // Paired for this run: the pet window goes on with the service.
    await sleep(1000);
    assert.equal(await text(main, '.pet-heading'), 'No pet linked yet');
    assert.equal((await host.stop()).code, 0);

    host = await Host.start({ display: display.display, home, env });
    const { main: again } = await host.pages();
    assert.match(await waitFor('a new code', () => text(again, '.pet-pair-code')), /^[A-Z2-9]{6}$/);
  } finally {
    await host.stop();
  }
});

// The older record where page storage kept it: in the database's log, or, once the storage grew
// past the log's size (a value of 4.5 MiB here), in a table the engine makes of the log at its
// next start.
for (const where of ['log', 'table']) {
  test(`an older version's record has its secrets moved into the store, and no copy stays on disk (in a ${where})`, async () => {
    const home = makeHome();
    const keyring = await startKeyring(home);
    // A desktop paired by the older version: the service knows it.
    const started = await paired(service);
    const old = { deviceId: started.deviceId, token: started.token, pollToken: started.pollToken, paired: true, pairCode: '' };
    // The record as the older version wrote it, put there while no store is in reach.
    let host = await Host.start({ display: display.display, home, env: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' } });
    const { main } = await host.pages();
    // Once this run's own pairing is stored (its code shows), nothing writes the record until
    // that code is used, so the older record put there next stays.
    await waitFor('the pairing code', () => text(main, '.pet-pair-code'));
    await sleep(500);
    await main.evaluate(`localStorage.setItem('pelmar-desktop-pair-v1', ${JSON.stringify(JSON.stringify(old))}); true`);
    const storage = join(home.home, 'data/app.pelmar.companion/webprofile/Local Storage/leveldb');
    if (where === 'table') {
      const logBytes = () => readdirSync(storage).filter((name) => name.endsWith('.log'))
        .reduce((sum, name) => sum + statSync(join(storage, name)).size, 0);
      await main.evaluate(`localStorage.setItem('pelmar-filler', ''.padEnd(4500 * 1024, 'x')); true`);
      await waitFor('the large value written', () => logBytes() > 4_000_000, 30000);
    }
    await sleep(1500);
    assert.equal((await host.stop()).code, 0);
    assert.notDeepEqual(filesHolding(home.home, old.token), [], 'the older record is on disk to begin with');

    host = await Host.start({ display: display.display, home, env: keyring.env });
    try {
      const { main: again } = await host.pages();
      await waitFor('the record without its secrets', async () => (await again.evaluate(`localStorage.getItem('pelmar-desktop-pair-v1')`)) === JSON.stringify({ deviceId: old.deviceId, paired: true, pairCode: '' }));
      await waitFor('the pairing', async () => (await text(again, '.pet-heading')) === 'No pet linked yet');
      assert.deepEqual(keyring.pairing(), { deviceId: old.deviceId, token: old.token, pollToken: old.pollToken });
    } finally {
      assert.equal((await host.stop()).code, 0);
    }
    if (where === 'table') assert.ok(readdirSync(storage).some((name) => name.endsWith('.ldb')), 'the storage has a table');
    for (const secret of [old.token, old.pollToken]) assert.deepEqual(filesHolding(home.home, secret), [], 'an old copy on disk');

    // The storage the scrub left is whole: the next start reads the record and the pairing.
    host = await Host.start({ display: display.display, home, env: keyring.env });
    try {
      const { main: third } = await host.pages();
      await waitFor('the pairing after the scrub', async () => (await text(third, '.pet-heading')) === 'No pet linked yet');
      assert.equal(JSON.parse(await third.evaluate(`localStorage.getItem('pelmar-desktop-pair-v1')`)).deviceId, old.deviceId);
    } finally {
      assert.equal((await host.stop()).code, 0);
      keyring.stop();
    }
  });
}
