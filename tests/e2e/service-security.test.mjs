// The local service against hostile callers, over raw HTTP and WebSocket on loopback: rebound
// host names, other sites' requests, framing tricks, idle and slow connections, oversized
// stream messages, guessed pairing codes, framing by other sites and the files it leaves.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, sleep, waitFor } from './harness.mjs';
import { paired, startService } from './service.mjs';

const WebSocket = createRequire(new URL('../../page/package.json', import.meta.url))('ws');
const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const newData = () => mkdtempSync(join(tmpdir(), 'pelmar-security-'));

/** Sends `bytes` on a fresh connection; answers everything the service sent back and whether
 *  it closed the connection within `waitMs`. */
function exchange(port, bytes, waitMs = 1500) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    let received = '';
    let closed = false;
    socket.on('data', (d) => (received += d));
    socket.on('error', () => {});
    socket.on('close', () => {
      closed = true;
      resolve({ received, closed });
    });
    socket.write(bytes);
    setTimeout(() => {
      socket.destroy();
      if (!closed) resolve({ received, closed: false });
    }, waitMs);
  });
}

// Replies follow each other directly (a JSON body ends without a newline).
const statusLines = (text) => [...text.matchAll(/HTTP\/1\.1 (\d{3}) /g)].map((m) => Number(m[1]));

let service;
let port;

before(async () => {
  service = await startService(newData());
  port = Number(new URL(service.base).port);
});

after(() => service?.stop());

describe('who may ask', () => {
  test('only loopback host names are answered (a rebound name is not)', async () => {
    const cases = [
      [`127.0.0.1:${port}`, 200],
      [`localhost:${port}`, 200],
      [`LOCALHOST:${port}`, 200],
      [`[::1]:${port}`, 200],
      [`attacker.example:${port}`, 421],
      [`127.0.0.1.attacker.example:${port}`, 421],
      [`127.0.0.1:${port + 1}`, 421],
      [`127.0.0.1`, 421],
    ];
    for (const [host, status] of cases) {
      const { received } = await exchange(port, `GET /local-service HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`);
      assert.deepEqual(statusLines(received), [status], host);
    }
    assert.deepEqual(statusLines((await exchange(port, `GET /local-service HTTP/1.1\r\nConnection: close\r\n\r\n`)).received), [421], 'no Host');
    // A WebSocket upgrade is held to the same rule.
    const upgrade = `GET /api/dictation/stream/soniox/x?key=y HTTP/1.1\r\nHost: attacker.example:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n`;
    assert.deepEqual(statusLines((await exchange(port, upgrade)).received), [421]);
  });

  test("another site's page can neither pair a desktop nor change anything", async () => {
    const start = await service.call('POST', '/api/desktop/pair/start', { json: { name: 'Desk' } });
    const code = start.json.pairCode;
    const status = async () => (await service.call('POST', '/api/desktop/pair/status', { json: { deviceId: start.json.deviceId, pollToken: start.json.pollToken } })).json.status;
    const attempts = [
      ['JSON from another origin', { origin: 'http://attacker.example', 'content-type': 'application/json' }, JSON.stringify({ code }), 403],
      ['text/plain JSON from another origin', { origin: 'http://attacker.example', 'content-type': 'text/plain' }, JSON.stringify({ code }), 403],
      ['a form from a rebound origin', { origin: `http://attacker.example:${port}`, 'content-type': 'application/x-www-form-urlencoded' }, `code=${code}`, 403],
      ['a form from a null origin', { origin: 'null', 'content-type': 'application/x-www-form-urlencoded' }, `code=${code}`, 403],
      ['text/plain JSON without an origin', { 'content-type': 'text/plain' }, JSON.stringify({ code }), 404],
    ];
    for (const [name, headers, body, expected] of attempts) {
      const reply = await fetch(`${service.base}/pets/pair`, { method: 'POST', headers, body, redirect: 'manual' });
      assert.equal(reply.status, expected, name);
      assert.equal(await status(), 'pending', name);
    }
    for (const path of ['/pets/unlink', '/pets/pet', '/dictation/settings']) {
      const reply = await fetch(service.base + path, { method: 'POST', headers: { origin: 'http://attacker.example', 'content-type': 'application/x-www-form-urlencoded' }, body: 'a=b', redirect: 'manual' });
      assert.equal(reply.status, 403, path);
    }
    // The service's own page, and a caller that is no browser, still pair.
    const own = await fetch(`${service.base}/pets/pair`, { method: 'POST', headers: { origin: service.base, 'content-type': 'application/x-www-form-urlencoded' }, body: `code=${code}`, redirect: 'manual' });
    assert.equal(own.status, 303);
    assert.equal(await status(), 'paired');
  });

  test('no reply may be framed by another site', async () => {
    for (const path of ['/pets', '/dictation', '/local-service']) {
      const reply = await fetch(service.base + path);
      assert.equal(reply.headers.get('x-frame-options'), 'DENY', path);
      assert.match(reply.headers.get('content-security-policy') ?? '', /frame-ancestors 'none'/, path);
    }
  });

  test('pairing codes cannot be guessed: wrong ones are limited with a clear 429', async () => {
    const guarded = await startService(newData());
    try {
      const start = await guarded.call('POST', '/api/desktop/pair/start', { json: { name: 'Desk' } });
      const statuses = [];
      for (let i = 0; i < 10; i++) statuses.push((await guarded.call('POST', '/pets/pair', { json: { code: 'ZZZZZZ' } })).status);
      assert.deepEqual(statuses, Array(10).fill(404));
      // Then even the right code waits, and the reply says how long.
      const limited = await fetch(`${guarded.base}/pets/pair`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ code: start.json.pairCode }) });
      assert.equal(limited.status, 429);
      assert.match((await limited.json()).error, /Too many wrong codes/);
      const seconds = Number(limited.headers.get('retry-after'));
      assert.ok(seconds >= 1 && seconds <= 60, `Retry-After: ${seconds}`);
      const form = await guarded.form('/pets/pair', { code: start.json.pairCode });
      assert.equal(form.status, 429);
      assert.match(form.text, /Too many wrong codes/);
    } finally {
      await guarded.stop();
    }
  });
});

describe('framing', () => {
  test('folded, repeated or conflicting framing headers are refused, and nothing hidden behind them is served', async () => {
    const hidden = `GET /pets HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`;
    const head = (lines) => `POST /api/desktop/pair/start HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${lines}\r\n`;
    const cases = [
      ['folded Content-Length', head(`Content-Type: application/json\r\nContent-Length:\r\n 2\r\n`) + '{}' + hidden, 400],
      ['Content-Length twice, same value', head(`Content-Length: 2\r\nContent-Length: 2\r\n`) + '{}' + hidden, 400],
      ['Content-Length twice, different values', head(`Content-Length: 2\r\nContent-Length: 60\r\n`) + '{}' + hidden, 400],
      ['Content-Length and Transfer-Encoding', head(`Content-Length: 2\r\nTransfer-Encoding: chunked\r\n`) + '0\r\n\r\n' + hidden, 400],
      ['chunked body', head(`Transfer-Encoding: chunked\r\n`) + '0\r\n\r\n' + hidden, 411],
      ['space before the colon', head(`Content-Length : 2\r\n`) + '{}' + hidden, 400],
      ['a signed length', head(`Content-Length: +2\r\n`) + '{}' + hidden, 400],
      ['Host twice', `GET /pets HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nHost: attacker.example\r\n\r\n`, 400],
      // The server behind the door also ends a head at a blank line of a bare line feed: the
      // bytes after it would be a second request the door never checked (a rebound Host and a
      // foreign Origin pairing a desktop).
      ...(() => {
        // To the door: one GET whose head goes on past the bare blank line (the padding is a
        // header) and whose body is the smuggled request. To the server: a GET whose body is the
        // padding, then the smuggled request.
        const smuggled = `POST /api/desktop/pair/start HTTP/1.1\r\nHost: attacker.example\r\nOrigin: http://attacker.example\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}`;
        const padding = `X-Pad: ${'a'.repeat(smuggled.length - 'X-Pad: \r\n\r\n'.length)}\r\n\r\n`;
        return [
          ['a blank line of a bare line feed', `GET /pets HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Length: ${smuggled.length}\r\n\n${padding}${smuggled}`, 400],
          ['a head of bare line feeds', `GET /pets HTTP/1.1\nHost: 127.0.0.1:${port}\n\n`, 400],
        ];
      })(),
      ['a Content-Length of twenty digits', head(`Content-Length: 18446744073709551617\r\n`) + '{}' + hidden, 400],
    ];
    for (const [name, bytes, status] of cases) {
      const started = Date.now();
      const { received, closed } = await exchange(port, bytes, 3000);
      assert.deepEqual(statusLines(received), [status], name);
      assert.ok(closed, `${name}: the connection is closed`);
      assert.ok(Date.now() - started < 2500, `${name}: refused at once, not after the head's time`);
    }
  });

  test('a refused request after a good one in the same packet: the good reply first, then the refusal', async () => {
    const refused = `GET /pets HTTP/1.1\r\nHost: attacker.example\r\n\r\n`;
    const alone = await exchange(port, refused, 3000);
    const [refusal] = statusLines(alone.received);
    assert.ok(refusal >= 400, `the rebound name alone is refused: ${alone.received}`);
    const good = `GET /local-service HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`;
    const { received, closed } = await exchange(port, good + good + refused + good, 3000);
    assert.deepEqual(statusLines(received), [200, 200, refusal], received);
    assert.equal((received.match(/pelmar-local-service/g) ?? []).length, 2, 'both good replies whole');
    assert.ok(closed, 'the connection ends after the refusal');
  });

  test('the inner HTTP server is unreachable from outside the process', async () => {
    const listening = spawnSync('ss', ['-ltnpH'], { encoding: 'utf8' }).stdout.split('\n');
    const ports = listening
      .filter((line) => line.includes(`pid=${service.pid},`))
      .map((line) => Number(/127\.0\.0\.1:(\d+)/.exec(line)?.[1]))
      .filter((p) => p && p !== port);
    assert.ok(ports.length > 0, 'the test sees the inner listener');
    for (const inner of ports) {
      const { received } = await exchange(inner, `GET /pets HTTP/1.1\r\nHost: 127.0.0.1:${inner}\r\nConnection: close\r\n\r\n`);
      assert.equal(received, '', `port ${inner} answered`);
    }
  });

  test('Connection: close ends the connection after its reply; keep-alive holds it for the next request', async () => {
    const closing = await exchange(port, `GET /local-service HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`, 3000);
    assert.deepEqual(statusLines(closing.received), [200]);
    assert.ok(closing.closed, 'closed after the reply');
    // A kept connection takes a second request after the first reply.
    const socket = connect(port, '127.0.0.1');
    let received = '';
    let closed = false;
    socket.on('data', (d) => (received += d));
    socket.on('close', () => (closed = true));
    const request = `GET /local-service HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`;
    socket.write(request);
    await waitFor('the first reply', () => statusLines(received).length === 1, 3000);
    socket.write(request);
    await waitFor('the second reply', () => statusLines(received).length === 2, 3000);
    assert.equal(closed, false);
    socket.destroy();
  });
});

describe('slow and idle connections', () => {
  test('idle connections and slow bodies are closed, and the service answers through a burst with few descriptors', async () => {
    const data = newData();
    const servicePort = await freePort();
    // 64 descriptors at start: three per connection, so 30 idle ones would take them all
    // unless the service raises its own limit and closes connections left idle.
    const child = spawn('prlimit', ['--nofile=64:4096', join(root, 'build/dev/service/pelmar-service'), '--port', String(servicePort), '--data', data, '--idle-timeout-ms', '1000', '--body-timeout-ms', '1500'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    try {
      await waitFor('the service', () => output.includes('listening'));
      const request = `GET /local-service HTTP/1.1\r\nHost: 127.0.0.1:${servicePort}\r\n\r\n`;
      const idle = await Promise.all(Array.from({ length: 30 }, () => exchange(servicePort, request, 4000)));
      for (const { received, closed } of idle) {
        assert.deepEqual(statusLines(received), [200]);
        assert.ok(closed, 'an idle connection is closed by the service');
      }
      const slow = await exchange(servicePort, `POST /api/desktop/pair/start HTTP/1.1\r\nHost: 127.0.0.1:${servicePort}\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{`, 4000);
      assert.deepEqual(statusLines(slow.received), [408]);
      assert.ok(slow.closed);
      // A body that comes a byte at a time still has to be there within its time.
      const drip = await new Promise((resolve) => {
        const socket = connect(servicePort, '127.0.0.1');
        let received = '';
        const started = Date.now();
        socket.on('data', (d) => (received += d));
        socket.on('error', () => {});
        const dripping = setInterval(() => socket.write('a'), 300);
        socket.on('close', () => (clearInterval(dripping), resolve({ received, ms: Date.now() - started })));
        socket.write(`POST /api/desktop/pair/start HTTP/1.1\r\nHost: 127.0.0.1:${servicePort}\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{`);
        setTimeout(() => socket.destroy(), 6000);
      });
      assert.deepEqual(statusLines(drip.received), [408]);
      assert.ok(drip.ms < 3000, `a dripping body held the connection ${drip.ms} ms`);
      const after = await fetch(`http://127.0.0.1:${servicePort}/local-service`);
      assert.equal(after.status, 200);
    } finally {
      child.kill();
    }
  });

  test('streams that close in the packet of their handshake free their decoders', async () => {
    const live = await startService(newData(), '--stream', 'soniox');
    const rss = () => Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${live.pid}/status`, 'utf8'))[1]) / 1024;
    try {
      const { token } = await paired(live);
      const livePort = Number(new URL(live.base).port);
      const handshake = (url) => {
        const { pathname, search } = new URL(url);
        return `GET ${pathname}${search} HTTP/1.1\r\nHost: 127.0.0.1:${livePort}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n`;
      };
      // A masked close frame (code 1000), and a frame with a reserved opcode.
      const close = Buffer.from([0x88, 0x82, 1, 2, 3, 4, 0x03 ^ 1, 0xe8 ^ 2]);
      const broken = Buffer.from([0x83, 0x80, 1, 2, 3, 4]);
      // The first stream makes the idle decoders; what follows must not add to them.
      const stream = async (ending) => {
        const session = (await live.call('POST', '/api/dictation/session', { token, json: {} })).json;
        await exchange(livePort, Buffer.concat([Buffer.from(handshake(session.stream.url)), ending]), 1500);
      };
      await stream(close);
      await sleep(500);
      const before = rss();
      for (let i = 0; i < 10; i++) await stream(i % 2 ? close : broken);
      await sleep(1000);
      const grown = rss() - before;
      assert.ok(grown < 150, `the service grew by ${Math.round(grown)} MiB over ten streams`);
    } finally {
      await live.stop();
    }
  });

  test('pipelined requests whose replies nobody reads do not pile up in the service', async () => {
    const rss = () => Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${service.pid}/status`, 'utf8'))[1]) / 1024;
    const before = rss();
    const request = `GET /pets HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`;
    const socket = connect(port, '127.0.0.1');
    socket.on('error', () => {});
    socket.pause(); // never reads a reply
    await new Promise((resolve) => socket.once('connect', resolve));
    socket.write(request.repeat(Math.ceil(1_400_000 / request.length)));
    await sleep(4000);
    const grown = rss() - before;
    socket.destroy();
    assert.ok(grown < 40, `the service grew by ${Math.round(grown)} MiB`);
    assert.equal((await fetch(`${service.base}/local-service`)).status, 200, 'others are still answered');
  });

  test('a stream message far larger than audio closes that stream, and other callers are not held up', async () => {
    const live = await startService(newData(), '--stream', 'soniox');
    try {
      const { token } = await paired(live);
      const session = (await live.call('POST', '/api/dictation/session', { token, json: {} })).json;
      const socket = new WebSocket(session.stream.url);
      await new Promise((resolve, reject) => (socket.once('open', resolve), socket.once('error', reject)));
      const closed = new Promise((resolve) => socket.once('close', (code) => resolve(code)));
      socket.send(JSON.stringify(session.stream.config));
      socket.send(Buffer.alloc(8 * 1024 * 1024));
      const started = Date.now();
      assert.equal((await fetch(`${live.base}/local-service`)).status, 200);
      assert.ok(Date.now() - started < 2000, `a plain request took ${Date.now() - started} ms`);
      // 1009 (too big), or 1006 when the service dropped the connection while we still sent.
      assert.ok([1006, 1009].includes(await Promise.race([closed, sleep(5000).then(() => 'open')])));
    } finally {
      await live.stop();
    }
  });
});

test('the database and its folder are the user\'s alone', async () => {
  const home = newData();
  const servicePort = await freePort();
  const child = spawn(join(root, 'build/dev/service/pelmar-service'), ['--port', String(servicePort)], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data') },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  try {
    await waitFor('the service', () => output.includes('listening'));
    const folder = join(home, 'data', 'pelmar-service');
    assert.equal(statSync(folder).mode & 0o777, 0o700);
    assert.equal(statSync(join(folder, 'service.sqlite')).mode & 0o777, 0o600);
  } finally {
    child.kill();
  }
});
