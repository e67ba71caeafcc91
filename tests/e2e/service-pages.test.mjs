// The local service's pages and the pet they feed: pairing and disconnecting desktops, the
// pet's look, pose, task and events as "/state" shows them, task chats, artwork served as WebP
// sheets, the dictation page, forms from other sites refused, and the faults tests switch on
// at run time. One part runs in a real Chromium, as a user would use the pages.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { request as httpRequest } from 'node:http';
import { paired, startService } from './service.mjs';

const { chromium } = createRequire(new URL('../../page/package.json', import.meta.url))('playwright-core');

const freshData = () => mkdtempSync(join(tmpdir(), 'pelmar-service-'));

let service;
let token;

before(async () => {
  service = await startService(freshData(), '--control');
  ({ token } = await paired(service));
});

after(async () => {
  await service?.stop();
});

const form = (path, fields, headers) => service.form(path, fields, headers);
const pet = async () => (await service.call('GET', '/api/desktop/state', { token })).json.pet;

/** Width and height of a WebP image with an extended header (how sheets with transparency are written). */
function webpSize(bytes) {
  assert.equal(bytes.subarray(0, 4).toString('latin1'), 'RIFF');
  assert.equal(bytes.subarray(8, 16).toString('latin1'), 'WEBPVP8X');
  return [1 + bytes.readUIntLE(24, 3), 1 + bytes.readUIntLE(27, 3)];
}

describe('the pet', () => {
  test('is created, posed, given a task and its events, and each change is a new event for the desktop', async () => {
    assert.equal(await pet(), null);
    assert.match((await service.call('GET', '/pets')).text, /No pet is linked to your desktops yet/);

    const created = await form('/pets/pet', { name: 'Biscuit', role: 'Coding buddy', look: '2' });
    assert.equal(created.status, 303);
    assert.equal(created.location, '/pets?done=pet');
    assert.match((await service.call('GET', created.location)).text, /Your pet is saved\./);
    const first = await pet();
    assert.deepEqual(
      { name: first.name, role: first.role, pose: first.pose, petStatus: first.petStatus, avatarConfig: first.avatarConfig },
      { name: 'Biscuit', role: 'Coding buddy', pose: 'ready', petStatus: 'active', avatarConfig: { species: 'owl', palette: 'midnight', accessory: 'glasses' } },
    );

    let last = first.updatedAt;
    const expectNewEvent = async (expected) => {
      const now = await pet();
      for (const [key, value] of Object.entries(expected)) assert.deepEqual(now[key], value, key);
      assert.notEqual(now.updatedAt, last, 'a new event key');
      last = now.updatedAt;
      return now;
    };

    assert.equal((await form('/pets/pose', { pose: 'thinking' })).location, '/pets?done=pose');
    await expectNewEvent({ pose: 'thinking' });

    assert.equal((await form('/pets/task', { title: 'Fix the <script> bug' })).location, '/pets?done=task');
    const working = await expectNewEvent({ pose: 'working', taskTitle: 'Fix the <script> bug' });
    assert.match(working.taskSessionId, /^[0-9a-f]{32}$/);
    assert.match((await service.call('GET', '/pets')).text, /Fix the &lt;script&gt; bug/, 'typed text is escaped');

    for (const event of ['asking', 'done', 'failed']) {
      assert.equal((await form('/pets/event', { event })).location, '/pets?done=event');
      await expectNewEvent({ pose: event, taskSessionId: working.taskSessionId });
    }
    // The chat of the task has the title and what the pet said at each event.
    const chat = await service.call('GET', `/s/${working.taskSessionId}`);
    assert.equal(chat.status, 200);
    assert.match(chat.text, /Fix the &lt;script&gt; bug/);
    assert.match(chat.text, /May I go ahead\? I need your OK\.[\s\S]*Done! It&#39;s ready\.|May I go ahead\? I need your OK\.[\s\S]*Done! It's ready\./);

    // Asking again; the chat's Approve sends the pet back to work.
    await form('/pets/event', { event: 'asking' });
    await expectNewEvent({ pose: 'asking' });
    assert.match((await service.call('GET', `/s/${working.taskSessionId}`)).text, /name=approve/);
    const approved = await form(`/s/${working.taskSessionId}`, { message: 'Go ahead', approve: '1' });
    assert.equal(approved.location, `/s/${working.taskSessionId}?done=approved`);
    await expectNewEvent({ pose: 'working' });
    assert.match((await service.call('GET', approved.location)).text, /Go ahead[\s\S]*Approved\./);

    await form('/pets/pause', { paused: '1' });
    await expectNewEvent({ petStatus: 'paused' });
    await form('/pets/pause', { paused: '0' });
    await expectNewEvent({ petStatus: 'active' });

    await form('/pets/event', { event: 'clear' });
    const cleared = await expectNewEvent({ pose: 'ready' });
    assert.equal(cleared.taskTitle, undefined);
    assert.equal(cleared.taskSessionId, undefined);

    // A new look keeps the rest of the pet.
    await form('/pets/pet', { name: 'Biscuit II', role: 'Reviewer', look: '10' });
    const renamed = await pet();
    assert.deepEqual([renamed.name, renamed.role, renamed.pose, renamed.avatarConfig.species], ['Biscuit II', 'Reviewer', 'ready', 'tiger']);
  });

  test('bad forms get a 400 with the reason and change nothing', async () => {
    const before = await pet();
    const cases = [
      ['/pets/pose', { pose: 'dancing' }, /Pick one of the poses/],
      ['/pets/pet', { name: '', role: 'x', look: '1' }, /Give the pet a name/],
      ['/pets/pet', { name: 'x'.repeat(41), look: '1' }, /up to 40 characters/],
      ['/pets/pet', { name: 'Rex', look: '12' }, /Pick one of the looks/],
      ['/pets/pet', { name: 'Rex', look: 'fox' }, /Pick one of the looks/],
      ['/pets/task', { title: '   ' }, /Give the task a title/],
      ['/pets/event', { event: 'explode' }, /Pick one of the events/],
      ['/pets/revoke', { deviceId: 'nobody' }, /That desktop is not paired/],
      ['/s/0123456789abcdef0123456789abcdef', { message: 'hi' }, /There is no such chat/],
    ];
    for (const [path, fields, reason] of cases) {
      const reply = await form(path, fields);
      assert.ok(reply.status === 400 || reply.status === 404, `${path}: ${reply.status}`);
      assert.match(reply.text, reason, path);
    }
    assert.deepEqual(await pet(), before);
  });

  test('forms sent from another site are refused', async () => {
    const before = await pet();
    const reply = await form('/pets/pose', { pose: 'failed' }, { origin: 'http://evil.example' });
    assert.equal(reply.status, 403);
    assert.match(reply.json.error, /Requests from other sites are refused/);
    assert.equal((await form('/pets/unlink', {}, { origin: 'http://evil.example' })).status, 403);
    assert.deepEqual(await pet(), before);
    // The page's own origin is accepted.
    assert.equal((await form('/pets/pose', { pose: 'done' }, { origin: service.base })).status, 303);
  });
});

describe('artwork', () => {
  test('is drawn as a WebP sheet of either layout, served to the paired desktop, and removed', async () => {
    assert.equal((await service.call('GET', '/api/desktop/sprite', { token })).status, 404, 'no artwork yet');
    const revisions = [];
    for (const [layout, height] of [['1', 1872], ['2', 2288]]) {
      assert.equal((await form('/pets/artwork', { draw: '1', layout })).location, '/pets?done=artwork');
      const { sprite } = await pet();
      assert.equal(sprite.version, Number(layout));
      const sheet = await service.call('GET', '/api/desktop/sprite', { token });
      assert.equal(sheet.status, 200);
      assert.equal(sheet.type, 'image/webp');
      assert.deepEqual(webpSize(sheet.bytes), [1536, height]);
      assert.match((await service.call('GET', '/pets')).text, new RegExp(`<img src="/pets/artwork.webp\\?rev=${sprite.rev}"`), 'the page shows it');
      assert.deepEqual((await service.call('GET', '/pets/artwork.webp')).bytes, sheet.bytes);
      revisions.push(sprite.rev);
    }
    assert.notEqual(revisions[0], revisions[1], 'a new sheet has a new revision');
    assert.equal((await service.call('GET', '/api/desktop/sprite', { token: 'made-up' })).status, 401);

    await form('/pets/artwork', { remove: '1' });
    assert.equal((await pet()).sprite, undefined);
    assert.equal((await service.call('GET', '/api/desktop/sprite', { token })).status, 404);
  });

  test('an uploaded sheet is checked: a WebP of a layout size is taken, anything else refused', async () => {
    await form('/pets/artwork', { draw: '1', layout: '2' });
    const drawn = (await service.call('GET', '/api/desktop/sprite', { token })).bytes;
    await form('/pets/artwork', { remove: '1' });
    const upload = (bytes, name = 'sheet') => {
      const body = new FormData();
      body.append(name, new Blob([bytes], { type: 'image/webp' }), 'pet.webp');
      return service.call('POST', '/pets/artwork', { body, redirect: 'manual' });
    };
    const taken = await upload(drawn);
    assert.equal(taken.status, 303);
    assert.equal((await pet()).sprite.version, 2);
    assert.deepEqual((await service.call('GET', '/api/desktop/sprite', { token })).bytes, drawn);

    const wrongSize = Buffer.from(drawn);
    wrongSize.writeUIntLE(99, 24, 3); // a canvas 100 pixels wide
    for (const [bytes, reason] of [
      [Buffer.from('GIF89a not a sheet'), /not a WebP image/],
      [wrongSize, /1536 pixels wide|not a WebP image/],
    ]) {
      const refused = await upload(bytes);
      assert.equal(refused.status, 400);
      assert.match(refused.text, reason);
    }
    assert.match((await upload(drawn, 'other')).text, /Choose a WebP sheet/);
    assert.equal((await pet()).sprite.version, 2, 'the taken sheet stays');
  });
});

describe('desktops and dictation', () => {
  test('a disconnected desktop is refused as the pairing loop expects', async () => {
    const other = await paired(service);
    assert.match((await service.call('GET', '/pets')).text, new RegExp(`value="${other.deviceId}"`));
    assert.equal((await form('/pets/revoke', { deviceId: other.deviceId })).location, '/pets?done=revoked');
    assert.equal((await service.call('GET', '/api/desktop/state', { token: other.token })).status, 401);
    const status = await service.call('POST', '/api/desktop/pair/status', { json: { deviceId: other.deviceId, pollToken: other.pollToken } });
    assert.equal(status.status, 404);
    assert.doesNotMatch((await service.call('GET', '/pets')).text, new RegExp(other.deviceId));
    assert.equal((await service.call('GET', '/api/desktop/state', { token })).status, 200, 'the other desktop stays paired');
  });

  test('the dictation page shows the week and keeps settings, also fields it does not show', async () => {
    await service.call('PUT', '/api/dictation/settings', { token, json: { style: 'clean', voiceSend: false, future: { kept: 1 } } });
    const page = await service.call('GET', '/dictation');
    assert.match(page.text, /0 of 2000 free words used/);
    // When the count starts again, in words (a Monday at midnight UTC), with the exact moment beside.
    assert.match(page.text, /starts again on <time datetime="\d{4}-\d\d-\d\dT00:00:00(\.000)?Z">Monday \d{1,2} [A-Z][a-z]+ \d{4} at 00:00 UTC<\/time>\./);
    const saved = await form('/dictation/settings', { style: 'formal', voiceSend: '1', stream: 'live' });
    assert.equal(saved.location, '/dictation?done=settings');
    const { settings } = (await service.call('GET', '/api/desktop/me', { token })).json.dictation;
    assert.deepEqual([settings.style, settings.voiceSend, settings.future], ['formal', true, { kept: 1 }]);
    const session = (await service.call('POST', '/api/dictation/session', { token, json: {} })).json;
    assert.equal(session.stream.provider, 'live', 'the stream choice is the service setting');
    assert.equal(new URL(session.stream.url).origin, service.base.replace('http:', 'ws:'), 'streams share the service origin');

    assert.equal((await form('/dictation/settings', { style: 'shouty', stream: 'none' })).status, 400);
    await form('/dictation/settings', { style: 'formal', stream: 'none' });
    assert.equal((await service.call('POST', '/api/dictation/session', { token, json: {} })).json.stream, undefined);
  });
});

describe('the front door', () => {
  /** Sends a request with the given head and a little of its body; answers status and body. */
  const raw = (headers) =>
    new Promise((resolve, reject) => {
      const url = new URL('/api/dictation/session', service.base);
      const request = httpRequest(url, { method: 'POST', headers: { authorization: `Bearer ${token}`, ...headers } }, (response) => {
        let body = '';
        response.on('data', (d) => (body += d));
        response.on('end', () => resolve({ status: response.statusCode, body }));
      });
      request.on('error', reject);
      request.write('{}');
      if (!headers['content-length']) request.end();
    });

  test('refuses bodies larger than any route takes from their head, and bodies without a length', async () => {
    const cases = [
      [{ 'content-length': String(64 * 1024 * 1024), 'content-type': 'application/json' }, 413, /too large/],
      [{ 'transfer-encoding': 'chunked', 'content-type': 'application/json' }, 411, /Content-Length/],
      [{ 'content-length': 'many', 'content-type': 'application/json' }, 400, /not a number/],
    ];
    for (const [headers, status, text] of cases) {
      const reply = await raw(headers);
      assert.equal(reply.status, status);
      assert.match(JSON.parse(reply.body).error, text);
    }
    assert.equal((await service.call('GET', '/api/desktop/state', { token })).status, 200, 'the service goes on');
  });
});

describe('faults switched on at run time', () => {
  const faults = (json) => service.call('POST', '/control/faults', { json });

  test('a path answers a given status and body a given number of times', async () => {
    const state = () => service.call('GET', '/api/desktop/state', { token });
    await faults({ fail: [{ path: '/api/desktop/state', status: 500, body: '{"error":"x"}', count: 1 }] });
    const failed = await state();
    assert.deepEqual([failed.status, failed.json], [500, { error: 'x' }]);
    assert.equal((await state()).status, 200, 'only once');

    await faults({ fail: [{ path: '/api/desktop/', status: 503, body: 'upstream down', count: 2 }] });
    const plain = await state();
    assert.deepEqual([plain.status, plain.text, plain.json], [503, 'upstream down', null]);
    assert.equal((await service.call('POST', '/api/desktop/pair/start', { json: {} })).status, 503);
    assert.equal((await state()).status, 200);
  });

  test('chunk uploads answer each injected status once, then work again', async () => {
    const session = (await service.call('POST', '/api/dictation/session', { token, json: {} })).json;
    // A second of silence as a 16 kHz mono 16-bit WAV.
    const wav = Buffer.alloc(44 + 32000);
    wav.write('RIFF', 0, 'latin1');
    wav.writeUInt32LE(36 + 32000, 4);
    wav.write('WAVEfmt ', 8, 'latin1');
    wav.writeUInt32LE(16, 16);
    wav.writeUInt16LE(1, 20);
    wav.writeUInt16LE(1, 22);
    wav.writeUInt32LE(16000, 24);
    wav.writeUInt32LE(32000, 28);
    wav.writeUInt16LE(2, 32);
    wav.writeUInt16LE(16, 34);
    wav.write('data', 36, 'latin1');
    wav.writeUInt32LE(32000, 40);
    const upload = () => service.call('POST', `/api/dictation/session/${session.id}/transcribe`, { token, body: wav });
    for (const status of [503, 400, 429]) {
      await faults({ failUploads: 1, failStatus: status });
      const failed = await upload();
      assert.equal(failed.status, status);
      assert.match(failed.json.error, new RegExp(String(status)));
      assert.deepEqual((await upload()).json, { transcript: '' });
    }
  });

  test('replies are held back while a delay is set', async () => {
    await faults({ replyDelayMs: 600 });
    const started = Date.now();
    assert.equal((await service.call('GET', '/api/desktop/state', { token })).status, 200);
    assert.ok(Date.now() - started >= 600, 'the reply waited');
    await faults({ replyDelayMs: 0 });
  });

  test('bad faults are refused, and without --control there is no control at all', async () => {
    for (const bad of [{ replyDelayMs: -1 }, { failStatus: 200 }, { fail: [{ path: 'no-slash' }] }, { fail: 'x' }, { stream: 'other' }]) {
      assert.equal((await faults(bad)).status, 400, JSON.stringify(bad));
    }
    assert.equal((await service.call('GET', '/control/faults')).json.replyDelayMs, 0);
    const plain = await startService(freshData());
    try {
      assert.equal((await plain.call('POST', '/control/faults', { json: { replyDelayMs: 1 } })).status, 404);
    } finally {
      await plain.stop();
    }
  });
});

describe('in a browser', () => {
  test('a user pairs a desktop, creates a pet and answers it in its chat', async () => {
    const desktop = await service.call('POST', '/api/desktop/pair/start', { json: { name: 'Kitchen PC' } });
    const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
    try {
      const page = await browser.newPage();
      await page.goto(`${service.base}/pets`);
      await page.fill('input[name=code]', desktop.json.pairCode.toLowerCase());
      await Promise.all([page.waitForNavigation(), page.click('form[action="/pets/pair"] button')]);
      assert.match(await page.textContent('.notice'), /The desktop is paired/);
      assert.match(await page.textContent('body'), /Kitchen PC/);

      await page.fill('form[action="/pets/pet"] input[name=name]', 'Pixel');
      await page.selectOption('select[name=look]', { label: 'Mint frog' });
      await Promise.all([page.waitForNavigation(), page.click('form[action="/pets/pet"] button')]);
      await page.fill('input[name=title]', 'Write the release notes');
      await Promise.all([page.waitForNavigation(), page.click('form[action="/pets/task"] button')]);
      await Promise.all([page.waitForNavigation(), page.click('button[value=asking]')]);
      const state = (await service.call('GET', '/api/desktop/state', { token: desktop.json.token })).json.pet;
      assert.deepEqual([state.name, state.pose, state.taskTitle, state.avatarConfig.species], ['Pixel', 'asking', 'Write the release notes', 'frog']);

      await Promise.all([page.waitForNavigation(), page.click('text=Open the chat')]);
      await page.fill('textarea[name=message]', 'Yes, go');
      await Promise.all([page.waitForNavigation(), page.click('button[name=approve]')]);
      assert.match(await page.textContent('.notice'), /Approved/);
      assert.equal((await service.call('GET', '/api/desktop/state', { token: desktop.json.token })).json.pet.pose, 'working');
    } finally {
      await browser.close();
    }
  });
});
