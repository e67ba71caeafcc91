// The real host under Xvfb: its two windows, their pages, the bridge between them and the
// rules that keep the pages inside their origin.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { callInPage, Host, inPage, makeHome, sleep, startDisplay, waitFor, windowsNamed, x11 } from './harness.mjs';

const WebSocket = createRequire(new URL('../../page/package.json', import.meta.url))('ws');

const SERVICE_PORT = 8787; // the build's default service base URL is http://127.0.0.1:8787

/** A plain HTTP server on loopback that records every request it gets. */
async function recordingServer(port, routes = {}) {
  const hits = [];
  const server = createServer((request, response) => {
    hits.push({ method: request.method, url: request.url, headers: request.headers });
    const route = routes[request.url.split('?')[0]];
    if (route) return route(request, response);
    response.writeHead(200, { 'content-type': 'text/plain', 'access-control-allow-origin': '*' }).end('open');
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return { hits, server, port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

let display;
let home;
let host;
let main;
let pill;
let service;
let foreign;

before(async () => {
  display = await startDisplay();
  home = makeHome();
  foreign = await recordingServer(0);
  service = await recordingServer(SERVICE_PORT, {
    '/api/desktop/echo': (request, response) => {
      let body = '';
      request.on('data', (chunk) => (body += chunk));
      request.on('end', () => {
        response.writeHead(201, { 'content-type': 'application/json', 'x-answer': 'yes' });
        response.end(JSON.stringify({ method: request.method, auth: request.headers.authorization ?? null, body }));
      });
    },
    '/api/desktop/redirect-away': (_, response) => {
      response.writeHead(302, { location: `http://127.0.0.1:${foreign.port}/api/desktop/echo` }).end();
    },
    '/api/dictation/redirect-outside': (_, response) => {
      response.writeHead(302, { location: '/private' }).end();
    },
  });
  // The service's live streams share its origin.
  new WebSocket.WebSocketServer({ server: service.server }).on('connection', (socket) => socket.send('stream open'));
  host = await Host.start({ display: display.display, home });
  ({ main, pill } = await host.pages());
});

after(async () => {
  await host?.stop();
  await service?.close();
  await foreign?.close();
  display?.close();
});

describe('windows', () => {
  test('each page renders its own view; the pet shows itself and the pill stays hidden', async () => {
    assert.equal(await main.evaluate(`document.querySelector('[data-view]')?.dataset.view`), 'pet');
    assert.equal(await pill.evaluate(`document.querySelector('[data-view]')?.dataset.view`), 'pill');
    await waitFor('the pet window to show', async () => (await callInPage(main, 'host.window.state()')).value.visible);
    const pillState = (await callInPage(pill, 'host.window.state()')).value;
    assert.equal(pillState.visible, false);
    assert.deepEqual(windowsNamed(display.display, 'Pelmar Companion', { visibleOnly: true }).length, 1);
    assert.deepEqual(windowsNamed(display.display, 'Pelmar Dictation', { visibleOnly: true }), []);
    assert.equal(windowsNamed(display.display, 'Pelmar Dictation').length, 1);
  });

  test('the window table: titles, sizes, no frame, always on top, out of the taskbar, pill never focused', async () => {
    const pet = (await callInPage(main, 'host.window.state()')).value;
    assert.deepEqual([pet.title, pet.width, pet.height], ['Pelmar Companion', 360, 410]);
    const pillState = (await callInPage(pill, 'host.window.state()')).value;
    assert.deepEqual([pillState.title, pillState.width, pillState.height], ['Pelmar Dictation', 340, 76]);

    // Utility windows are left out of taskbars and window switchers.
    for (const [title, acceptsFocus] of [['Pelmar Companion', 'True'], ['Pelmar Dictation', 'False']]) {
      const [id] = windowsNamed(display.display, title);
      const props = x11(display.display, 'xprop', ['-id', id]);
      assert.match(props, /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x1, 0x0/, `${title} has no frame`);
      assert.match(props, /_NET_WM_WINDOW_TYPE\(ATOM\) = _NET_WM_WINDOW_TYPE_UTILITY/, `${title} is a utility window`);
      assert.match(props, new RegExp(`Client accepts input or input focus: ${acceptsFocus}`));
    }
    const [petId] = windowsNamed(display.display, 'Pelmar Companion');
    const petState = x11(display.display, 'xprop', ['-id', petId]);
    assert.match(petState, /_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_ABOVE/);
    assert.match(petState, /WM_TRANSIENT_FOR/);
    // Equal minimum and maximum sizes: the user cannot resize.
    const hints = x11(display.display, 'xprop', ['-id', petId, 'WM_NORMAL_HINTS']);
    assert.match(hints, /program specified minimum size: 360 by 410/);
    assert.match(hints, /program specified maximum size: 360 by 410/);
  });

  test('the pet page resizes but cannot position; the pill positions but cannot resize', async () => {
    assert.deepEqual(await callInPage(main, 'host.window.setSize(360, 640)'), { ok: true, value: null });
    await waitFor('the taller pet window', async () => (await callInPage(main, 'host.window.state()')).value.height === 640);
    // Below the minimum inner size of 340 × 390 the window stops at the minimum.
    await callInPage(main, 'host.window.setSize(100, 100)');
    await waitFor('the minimum size', async () => {
      const s = (await callInPage(main, 'host.window.state()')).value;
      return s.width === 340 && s.height === 390;
    });
    await callInPage(main, 'host.window.setSize(360, 410)');

    const before = (await callInPage(main, 'host.window.state()')).value;
    const refused = await callInPage(main, 'host.window.setPosition(5, 5)');
    assert.equal(refused.ok, false);
    assert.match(refused.error, /operation `window.setPosition` is not allowed in window `main`/);
    const after = (await callInPage(main, 'host.window.state()')).value;
    assert.deepEqual([after.x, after.y], [before.x, before.y]);

    assert.deepEqual(await callInPage(pill, 'host.window.setPosition(200, 300)'), { ok: true, value: null });
    await waitFor('the moved pill', async () => {
      const s = (await callInPage(pill, 'host.window.state()')).value;
      return s.x === 200 && s.y === 300;
    });
    for (const call of ['host.window.setSize(500, 500)', 'host.window.startDragging()']) {
      const answer = await callInPage(pill, call);
      assert.equal(answer.ok, false, call);
      assert.match(answer.error, /is not allowed in window `pill`/);
    }
    assert.equal((await callInPage(pill, 'host.window.state()')).value.width, 340);
  });

  test('the extra browser arguments reach the engine: a hidden page keeps its timers running', async () => {
    // Without --disable-background-timer-throttling a hidden page's 100 ms timer fires
    // about once a second.
    const ticks = await inPage(
      pill,
      `let n = 0; const id = setInterval(() => n++, 100); await new Promise(r => setTimeout(r, 2000)); clearInterval(id);
       return { n, hidden: document.visibilityState };`,
    );
    assert.equal(ticks.hidden, 'hidden');
    assert.ok(ticks.n >= 10, `only ${ticks.n} ticks in 2 s`);
  });
});

describe('commands and events', () => {
  test('a command round-trip from each page, with the bridge rejections', async () => {
    for (const page of [main, pill]) {
      const missing = await callInPage(page, `host.bridge.invoke('dictation_set_enabled', {})`);
      assert.deepEqual(missing, {
        ok: false,
        error: 'invalid argument `enabled` for command `dictation_set_enabled`: missing',
        value: 'invalid argument `enabled` for command `dictation_set_enabled`: missing',
      });
      const wrongType = await callInPage(page, `host.bridge.invoke('dictation_press_enter', { window: 'x' })`);
      assert.match(wrongType.error, /argument `window` for command `dictation_press_enter`/);
      const wrongCase = await callInPage(page, `host.bridge.invoke('Dictation_status')`);
      assert.deepEqual([wrongCase.ok, wrongCase.error], [false, 'unknown command `Dictation_status`']);
    }
  });

  test('events reach every window, or only the window they are sent to', async () => {
    const listen = (page, name) =>
      inPage(page, `globalThis.seen = globalThis.seen ?? []; await host.bridge.listen('${name}', (p) => globalThis.seen.push(['${name}', p])); return true;`);
    for (const page of [main, pill]) {
      await listen(page, 'pelmar:test');
      await listen(page, 'dictation:pill');
    }
    await callInPage(main, `host.bridge.emit('pelmar:test', { n: 1 })`);
    await callInPage(main, `host.bridge.emitTo('pill', 'dictation:pill', { phase: 'listening' })`);
    await waitFor('the pill to see both', async () => (await pill.evaluate('globalThis.seen.length')) === 2);
    await sleep(300);
    assert.deepEqual(await pill.evaluate('globalThis.seen'), [
      ['pelmar:test', { n: 1 }],
      ['dictation:pill', { phase: 'listening' }],
    ]);
    assert.deepEqual(await main.evaluate('globalThis.seen'), [['pelmar:test', { n: 1 }]]);

    const badName = await callInPage(main, `host.bridge.emit('bad name', 1)`);
    assert.match(badName.error, /invalid event name/);
  });
});

describe('shell operations by window', () => {
  test('HTTP through the host reaches the service API from the pet page only', async () => {
    const answer = await inPage(
      main,
      `const r = await host.fetch({ method: 'POST', url: 'http://127.0.0.1:${SERVICE_PORT}/api/desktop/echo',
         headers: { authorization: 'Bearer abc' }, body: 'hello' });
       return { status: r.status, answer: r.headers.find(([n]) => n.toLowerCase() === 'x-answer')?.[1], body: new TextDecoder().decode(r.body) };`,
    );
    assert.deepEqual(answer, {
      status: 201,
      answer: 'yes',
      body: JSON.stringify({ method: 'POST', auth: 'Bearer abc', body: 'hello' }),
    });

    const before = service.hits.length + foreign.hits.length;
    const refusals = [
      [main, `http://127.0.0.1:${SERVICE_PORT}/private`, /refused/],
      [main, `http://127.0.0.1:${SERVICE_PORT}/api/desktop/%2e%2e/%2e%2e/private`, /refused/],
      [main, `http://127.0.0.1:${foreign.port}/api/desktop/echo`, /refused/],
      [pill, `http://127.0.0.1:${SERVICE_PORT}/api/desktop/echo`, /`http.fetch` is not allowed in window `pill`/],
    ];
    for (const [page, url, why] of refusals) {
      const refused = await callInPage(page, `host.fetch({ url: '${url}' })`);
      assert.equal(refused.ok, false, url);
      assert.match(refused.error, why);
    }
    assert.equal(service.hits.length + foreign.hits.length, before, 'a refused request reached a server');

    for (const path of ['/api/desktop/redirect-away', '/api/dictation/redirect-outside']) {
      const redirected = await callInPage(main, `host.fetch({ url: 'http://127.0.0.1:${SERVICE_PORT}${path}' })`);
      assert.equal(redirected.ok, false, path);
      assert.match(redirected.error, /redirect refused/);
    }
    assert.equal(foreign.hits.length, 0);
    assert.ok(!service.hits.some((h) => h.url === '/private'));
  });

  test('launch at login from the pet page only', async () => {
    const entry = join(home.config, 'autostart', 'app.pelmar.companion.desktop');
    const refused = await callInPage(pill, `host.bridge.operation('autostart.enable')`);
    assert.match(refused.error, /`autostart.enable` is not allowed in window `pill`/);
    assert.equal(existsSync(entry), false);
    assert.match((await callInPage(pill, `host.bridge.operation('autostart.isEnabled')`)).error, /not allowed/);

    assert.deepEqual(await callInPage(main, `host.bridge.operation('autostart.isEnabled')`), { ok: true, value: false });
    assert.deepEqual(await callInPage(main, `host.bridge.operation('autostart.enable')`), { ok: true, value: null });
    assert.match(readFileSync(entry, 'utf8'), /^Exec=\/.*pelmar-companion$/m);
    assert.deepEqual(await callInPage(main, `host.bridge.operation('autostart.isEnabled')`), { ok: true, value: true });
    assert.deepEqual(await callInPage(main, `host.bridge.operation('autostart.disable')`), { ok: true, value: null });
    assert.equal(existsSync(entry), false);
  });

  test('URLs open with the default handler for the pet page, for web, mail and phone links only', async () => {
    const opened = () => (existsSync(home.opened) ? readFileSync(home.opened, 'utf8').split('\n').filter(Boolean) : []);
    assert.deepEqual(await callInPage(main, `host.bridge.operation('opener.openUrl', { url: 'https://pelmar.app/pets' })`), { ok: true, value: null });
    assert.match((await callInPage(main, `host.bridge.operation('opener.openUrl', { url: 'file:///etc/passwd' })`)).error, /only http, https, mailto and tel/);
    assert.match((await callInPage(pill, `host.bridge.operation('opener.openUrl', { url: 'https://pelmar.app/' })`)).error, /not allowed in window `pill`/);
    await waitFor('the handler', () => opened().length >= 1);
    await sleep(300);
    assert.deepEqual(opened(), ['https://pelmar.app/pets']);

    // No browser: xdg-open finds no tool for the address (its exit code 3), although handing it
    // over went fine. The operation fails, and "Open Pelmar" says so with the address.
    const handler = join(home.bin, 'xdg-open');
    const recording = readFileSync(handler, 'utf8');
    writeFileSync(handler, '#!/bin/sh\nexit 3\n');
    try {
      assert.match((await callInPage(main, `host.bridge.operation('opener.openUrl', { url: 'https://pelmar.app/pets' })`)).error, /no application could open/);
      await main.evaluate(`document.querySelector('.pet-footer__open').click()`);
      // It replaces whatever the warning line said before (here: no credential store).
      const warning = () => main.evaluate(`document.querySelector('.pet-welcome--warning .pet-welcome__text')?.textContent ?? null`);
      await waitFor('the browser warning', async () => /^Couldn't open a web browser\./.test((await warning()) ?? '')).catch(async (error) => {
        throw new Error(`${error.message}; the line says ${JSON.stringify(await warning())}`);
      });
      assert.match(await warning(), /^Couldn't open a web browser\. Go to http:\/\/\S+\/(pets|dictation) to open Pelmar\.$/);
    } finally {
      writeFileSync(handler, recording);
    }
  });
});

describe('the page stays on its origin', () => {
  test('the content security policy is in force', async () => {
    const result = await inPage(
      main,
      `const violations = [];
       document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
       const script = document.createElement('script');
       script.textContent = 'globalThis.inlineRan = true';
       document.head.append(script);
       let fetched = 'no';
       try { await fetch('http://127.0.0.1:${foreign.port}/steal'); fetched = 'yes'; } catch { fetched = 'blocked'; }
       const socket = await new Promise((resolve) => {
         try {
           const ws = new WebSocket('ws://127.0.0.1:${foreign.port}/socket');
           ws.onopen = () => resolve('open');
           ws.onerror = () => resolve('error');
         } catch { resolve('blocked'); }
       });
       const stream = await new Promise((resolve) => {
         const ws = new WebSocket('ws://127.0.0.1:${SERVICE_PORT}/api/dictation/stream');
         ws.onmessage = (e) => { resolve(String(e.data)); ws.close(); };
         ws.onerror = () => resolve('error');
       });
       await new Promise((r) => setTimeout(r, 300));
       return { inline: globalThis.inlineRan === true, fetched, socket, stream, violations: [...new Set(violations)].sort(),
                policy: document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content };`,
    );
    assert.equal(result.inline, false);
    assert.equal(result.fetched, 'blocked');
    assert.notEqual(result.socket, 'open');
    assert.equal(result.stream, 'stream open', 'a WebSocket to the service origin is allowed');
    assert.deepEqual(result.violations, ['connect-src', 'script-src-elem']);
    assert.equal(
      result.policy,
      "default-src 'self'; img-src 'self' pelmar: pelmar://app data: blob:; style-src 'self' 'unsafe-inline'; " +
        `script-src 'self'; connect-src 'self' pelmar: pelmar://app http://127.0.0.1:${SERVICE_PORT} ws://127.0.0.1:${SERVICE_PORT}`,
    );
    assert.equal(foreign.hits.length, 0);
  });

  test('navigating away or opening windows leaves the page where it was', async () => {
    const hitsBefore = foreign.hits.length;
    await main.evaluate(`location.href = 'http://127.0.0.1:${foreign.port}/elsewhere'; true`);
    await main.evaluate(`(() => { const a = document.createElement('a'); a.href = 'http://127.0.0.1:${foreign.port}/link'; document.body.append(a); a.click(); return true; })()`);
    await sleep(800);
    assert.equal(await main.evaluate('location.href'), 'pelmar://app/index.html');
    assert.equal(foreign.hits.length, hitsBefore);
    // The bridge still answers the page that stayed.
    assert.match((await callInPage(main, `host.bridge.invoke('Nope')`)).error, /unknown command/);

    // New windows never open inside the program; web links go to the default handler.
    const opened = () => (existsSync(home.opened) ? readFileSync(home.opened, 'utf8').split('\n').filter(Boolean) : []);
    const openedBefore = opened().length;
    await main.send('Runtime.evaluate', {
      expression: `(() => { const a = document.createElement('a'); a.href = 'https://pelmar.app/s/abc'; a.target = '_blank'; document.body.append(a); a.click(); })()`,
      userGesture: true,
    });
    await main.evaluate(`window.open('file:///etc/passwd'); true`);
    await waitFor('the default handler', () => opened().length > openedBefore);
    await sleep(500);
    assert.deepEqual(opened().slice(openedBefore), ['https://pelmar.app/s/abc']);
    const pages = async () => (await (await fetch(`http://127.0.0.1:${host.port}/json/list`)).json()).filter((t) => t.type === 'page').length;
    assert.equal(await pages(), 2);

    // Mail and phone addresses go to the default handler too (a mail address without the
    // fields that would attach a file); other schemes are dropped; no page is ever made.
    const openedNow = opened().length;
    for (let round = 0; round < 5; round++) {
      for (const url of ['mailto:help@pelmar.app?subject=Hi&attach=/etc/passwd', 'tel:+441234567', 'smb://server/share', 'data:text/html,<p>hi</p>']) {
        await main.send('Runtime.evaluate', { expression: `window.open(${JSON.stringify(url)}); true`, userGesture: true });
        await main.send('Runtime.evaluate', {
          expression: `(() => { const a = document.createElement('a'); a.href = ${JSON.stringify(url)}; a.target = '_blank'; document.body.append(a); a.click(); a.remove(); })()`,
          userGesture: true,
        });
      }
    }
    await waitFor('the mail and phone links', () => opened().length >= openedNow + 20);
    await sleep(800);
    const handed = opened().slice(openedNow);
    assert.deepEqual([...new Set(handed)].sort(), ['mailto:help@pelmar.app?subject=Hi', 'tel:+441234567']);
    assert.equal(handed.length, 20);
    assert.equal(await pages(), 2);
  });

  test('frames inside the page get no bridge', async () => {
    const frame = await inPage(
      main,
      `const iframe = document.createElement('iframe');
       iframe.src = 'index.html';
       document.body.append(iframe);
       await new Promise((r) => iframe.addEventListener('load', r, { once: true }));
       const w = iframe.contentWindow;
       return { transport: Boolean(w.qt?.webChannelTransport), channel: typeof w.QWebChannel, host: w.pelmar?.host ?? null };`,
    );
    assert.deepEqual(frame, { transport: false, channel: 'undefined', host: null });
  });

  test('web permissions are denied', async () => {
    const result = await inPage(
      main,
      `const notify = await Notification.requestPermission();
       const where = await new Promise((r) => navigator.geolocation.getCurrentPosition(() => r('granted'), (e) => r(e.code)));
       return { notify, where };`,
    );
    assert.equal(result.notify, 'denied');
    assert.equal(result.where, 1); // PERMISSION_DENIED
  });
});

describe('the microphone belongs to the host', () => {
  test('a page asking for the microphone is refused even where a device exists', async () => {
    // A separate host whose engine offers a fake capture device, so the request reaches the
    // permission decision instead of failing for want of a device.
    const micHome = makeHome();
    const micHost = await Host.start({
      display: display.display,
      home: micHome,
      env: { QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream' },
    });
    try {
      const { main: page } = await micHost.pages();
      const outcome = await inPage(
        page,
        `const devices = await navigator.mediaDevices.enumerateDevices();
         const mic = await navigator.mediaDevices.getUserMedia({ audio: true }).then(() => 'granted', (e) => e.name);
         return { inputs: devices.filter((d) => d.kind === 'audioinput').length, mic };`,
      );
      assert.ok(outcome.inputs > 0, 'the fake device is there');
      assert.equal(outcome.mic, 'NotAllowedError');
    } finally {
      await micHost.stop();
    }
  });
});
