import { describe, expect, test } from 'vitest';
import type { TransportRequest, TransportResponse } from '../engine/service-client';
import {
  PAIRING_KEY,
  PairingLoop,
  TEXT_DISCONNECTED,
  TEXT_EXPIRED,
  TEXT_NO_CONNECTION,
  TEXT_UNREACHABLE,
  accountLoad,
  desktopRequest,
  loadPairing,
  type PairingStorage,
} from './pairing';

const BASE = 'http://service.test/api/desktop';

type Reply = { status?: number; json?: unknown; text?: string; type?: string } | 'no connection';

/** A desktop API that answers each path from its own list of replies, the last one repeating. */
function fakeService(routes: Record<string, Reply[]>) {
  const requests: { path: string; request: TransportRequest }[] = [];
  const transport = async (request: TransportRequest): Promise<TransportResponse> => {
    const path = request.url.slice(BASE.length);
    requests.push({ path, request });
    const list = routes[path];
    if (!list?.length) throw new Error(`no reply for ${path}`);
    const reply = list.length > 1 ? list.shift()! : list[0]!;
    if (reply === 'no connection') throw new TypeError('fetch failed');
    const body = reply.text ?? JSON.stringify(reply.json ?? {});
    return { status: reply.status ?? 200, body: new TextEncoder().encode(body), headers: [['content-type', reply.type ?? 'application/json']] };
  };
  return { transport, requests, paths: () => requests.map((r) => r.path) };
}

function memoryStorage(initial: Record<string, string> = {}): PairingStorage & { items: Map<string, string> } {
  const items = new Map(Object.entries(initial));
  return {
    items,
    getItem: (key) => items.get(key) ?? null,
    setItem: (key, value) => void items.set(key, value),
    removeItem: (key) => void items.delete(key),
  };
}

/** Waits that the test lets run out one at a time. */
function manualClock() {
  const waits: { ms: number; done: () => void }[] = [];
  return {
    sleep: (ms: number) => new Promise<void>((done) => waits.push({ ms, done })),
    /** The length of the wait the loop is in now, once it is in one. */
    async waiting(): Promise<number> {
      for (let i = 0; i < 200 && waits.length === 0; i++) await new Promise((r) => setTimeout(r, 0));
      if (waits.length === 0) throw new Error('the loop is not waiting');
      return waits[0]!.ms;
    },
    async runOut(): Promise<void> {
      await this.waiting();
      waits.shift()!.done();
    },
  };
}

const started = { deviceId: 'd1', token: 't1', pollToken: 'p1', pairCode: 'ABC234', expiresAt: '2030-01-01T00:00:00Z' };
const pet = { name: 'Biscuit', role: 'Coding buddy', pose: 'working', petStatus: 'active' };
const pairedRecord = JSON.stringify({ ...started, paired: true, pairCode: '' });

function loopWith(routes: Record<string, Reply[]>, storage = memoryStorage(), extra: Partial<ConstructorParameters<typeof PairingLoop>[0]> = {}) {
  const service = fakeService(routes);
  const clock = manualClock();
  const loop = new PairingLoop({ transport: service.transport, base: BASE, storage, sleep: clock.sleep, ...extra });
  return { loop, service, clock, storage };
}

describe('desktopRequest', () => {
  test('sends JSON and the bearer only when given, and words failures', async () => {
    const { transport, requests } = fakeService({ '/x': [{ json: { ok: 1 } }, { status: 500, json: { error: 'x' } }, { status: 503, text: '<html>' }], '/y': ['no connection'] });
    expect(await desktopRequest(transport, BASE, '/x', { method: 'POST', body: { a: 1 }, token: 'tok' })).toEqual({ ok: 1 });
    expect(requests[0]!.request).toEqual({ method: 'POST', url: `${BASE}/x`, headers: [['content-type', 'application/json'], ['authorization', 'Bearer tok']], body: '{"a":1}' });
    await expect(desktopRequest(transport, BASE, '/x')).rejects.toMatchObject({ name: 'DesktopApiError', message: 'x', status: 500 });
    expect(requests[1]!.request.headers).toEqual([]);
    await expect(desktopRequest(transport, BASE, '/x')).rejects.toMatchObject({ message: TEXT_UNREACHABLE, status: 503 });
    await expect(desktopRequest(transport, BASE, '/y')).rejects.toBeInstanceOf(TypeError);
  });
});

describe('loadPairing', () => {
  test.each([
    ['a paired record', pairedRecord, true],
    ['a waiting record with extra fields', JSON.stringify({ ...started, paired: false }), true],
    ['paired given as the text "true"', JSON.stringify({ ...started, paired: 'true' }), false],
    ['no token', JSON.stringify({ deviceId: 'd', pollToken: 'p', paired: false }), false],
    ['not JSON', '{', false],
    ['an array', '[]', false],
  ])('%s', (_, text, accepted) => {
    expect(loadPairing(memoryStorage({ [PAIRING_KEY]: text })) !== null).toBe(accepted);
  });

  test('unreadable storage means no record', () => {
    const storage = { ...memoryStorage(), getItem: () => { throw new Error('denied'); } };
    expect(loadPairing(storage)).toBeNull();
  });
});

describe('PairingLoop', () => {
  test('pairs from empty storage: code stored before the first poll, state read at once after "paired"', async () => {
    const { loop, service, clock, storage } = loopWith({
      '/pair/start': [{ json: started }],
      '/pair/status': [{ json: { status: 'pending' } }, { json: {} }, { json: { status: 'paired' } }],
      '/state': [{ json: { pet } }],
    });
    void loop.start();
    expect(await clock.waiting()).toBe(2200);
    expect(service.requests[0]!.request.body).toBe('{"name":"Pelmar Desktop"}');
    expect(JSON.parse(storage.items.get(PAIRING_KEY)!)).toEqual({ ...started, paired: false });
    expect(loop.view.value).toMatchObject({ pending: { pairCode: 'ABC234' }, paired: false, snapshot: null, error: null });

    await clock.runOut(); // status without "status": still waiting, same code
    expect(await clock.waiting()).toBe(2200);
    await clock.runOut();
    expect(await clock.waiting()).toBe(4000);
    expect(service.paths()).toEqual(['/pair/start', '/pair/status', '/pair/status', '/pair/status', '/state']);
    expect(service.requests.filter((r) => r.path === '/pair/status').every((r) => r.request.body === '{"deviceId":"d1","pollToken":"p1"}')).toBe(true);
    expect(service.requests[4]!.request.headers).toEqual([['authorization', 'Bearer t1']]);
    expect(JSON.parse(storage.items.get(PAIRING_KEY)!)).toMatchObject({ paired: true, pairCode: '' });
    expect(loop.view.value).toMatchObject({ snapshot: pet, paired: true, pending: null, token: 't1', error: null });
    loop.stop();
  });

  test.each([
    [404, TEXT_DISCONNECTED, 'This desktop was disconnected.'],
    [401, TEXT_DISCONNECTED, 'This desktop was disconnected.'],
    [410, TEXT_EXPIRED, 'Pairing expired.'],
  ])('a state read answering %i forgets the pairing and starts a new one at once, the reason kept beside the new code', async (status, text, ended) => {
    const { loop, service, clock, storage } = loopWith(
      { '/state': [{ status, json: { error: 'gone' } }], '/pair/start': [{ json: { ...started, pairCode: 'NEW234' } }], '/pair/status': [{ json: { status: 'pending' } }] },
      memoryStorage({ [PAIRING_KEY]: pairedRecord }),
    );
    const views: unknown[] = [];
    loop.view.subscribe((v) => views.push({ ...v }));
    void loop.start();
    expect(await clock.waiting()).toBe(2200); // no wait between the reset and the new pairing
    expect(service.paths()).toEqual(['/state', '/pair/start', '/pair/status']);
    expect(views).toContainEqual(expect.objectContaining({ error: text, pending: null, snapshot: null, paired: false, token: null }));
    expect(JSON.parse(storage.items.get(PAIRING_KEY)!).pairCode).toBe('NEW234');
    // After the new pairing's first poll the error is gone, the reason is not.
    expect(loop.view.value).toMatchObject({ error: null, ended, pending: { pairCode: 'NEW234' } });
    loop.stop();
  });

  test('"/pair/start" answering 410 is followed at once by the next "/pair/start"', async () => {
    const { loop, service, clock } = loopWith({ '/pair/start': [{ status: 410, json: {} }, { json: started }], '/pair/status': [{ json: {} }] });
    void loop.start();
    expect(await clock.waiting()).toBe(2200);
    expect(service.paths()).toEqual(['/pair/start', '/pair/start', '/pair/status']);
    loop.stop();
  });

  test.each([
    ['an error reply keeps the pet and shows its text', { status: 500, json: { error: 'x' } } as Reply, 'x'],
    ['a reply that is not JSON', { status: 503, text: 'upstream down', type: 'text/plain' } as Reply, TEXT_UNREACHABLE],
    ['no connection', 'no connection' as Reply, TEXT_NO_CONNECTION],
  ])('%s, and retries after 5000 ms', async (_, failure, text) => {
    const { loop, clock, storage } = loopWith({ '/state': [{ json: { pet } }, failure, { json: { pet: null } }] }, memoryStorage({ [PAIRING_KEY]: pairedRecord }));
    void loop.start();
    await clock.runOut();
    expect(await clock.waiting()).toBe(5000);
    expect(loop.view.value).toMatchObject({ snapshot: pet, paired: true, error: text });
    expect(storage.items.get(PAIRING_KEY)).toBe(pairedRecord);
    await clock.runOut();
    expect(await clock.waiting()).toBe(4000);
    // pet null clears the snapshot; the desktop stays paired
    expect(loop.view.value).toMatchObject({ snapshot: null, paired: true, error: null });
    loop.stop();
  });

  test('the loop says since when the service has not answered, from the first failure until an answer', async () => {
    let now = 1_000;
    const { loop, clock } = loopWith(
      { '/state': [{ json: { pet } }, 'no connection' as Reply, 'no connection' as Reply, { json: { pet } }] },
      memoryStorage({ [PAIRING_KEY]: pairedRecord }),
      { now: () => now },
    );
    void loop.start();
    await clock.runOut(); // answered
    expect(loop.view.value.failingSince).toBeNull();
    now = 5_000;
    await clock.runOut(); // the first failure
    expect(loop.view.value.failingSince).toBe(5_000);
    now = 10_000;
    await clock.runOut(); // still failing: since the first
    expect(loop.view.value.failingSince).toBe(5_000);
    await clock.runOut(); // answered again
    expect(loop.view.value).toMatchObject({ failingSince: null, error: null, snapshot: pet });
    loop.stop();
  });

  test('a stored record whose paired is the text "true" is replaced by a new pairing', async () => {
    const { loop, service, clock } = loopWith({ '/pair/start': [{ json: started }], '/pair/status': [{ json: {} }] }, memoryStorage({ [PAIRING_KEY]: JSON.stringify({ ...started, paired: 'true' }) }));
    void loop.start();
    await clock.waiting();
    expect(service.paths()[0]).toBe('/pair/start');
    loop.stop();
  });

  test('the account loads once per pairing, after the first state read', async () => {
    const loads: number[] = [];
    const { loop, clock } = loopWith(
      {
        '/state': [{ json: { pet } }, { json: { pet } }, { status: 404, json: {} }, { json: { pet } }],
        '/pair/start': [{ json: started }],
        '/pair/status': [{ json: { status: 'paired' } }],
      },
      memoryStorage({ [PAIRING_KEY]: pairedRecord }),
      { loadAccount: async () => void loads.push(loads.length) },
    );
    void loop.start();
    await clock.runOut();
    await clock.runOut();
    expect(loads).toHaveLength(1);
    await clock.waiting(); // reset, new pairing, paired at once, state read
    expect(loads).toHaveLength(2);
    loop.stop();
  });

  test('a stopped loop publishes nothing more, also for a request under way', async () => {
    let answer!: (reply: TransportResponse) => void;
    const storage = memoryStorage({ [PAIRING_KEY]: pairedRecord });
    const loop = new PairingLoop({ transport: () => new Promise((resolve) => (answer = resolve)), base: BASE, storage, sleep: manualClock().sleep });
    const ended = loop.start();
    await new Promise((r) => setTimeout(r, 0));
    const before = loop.view.value;
    loop.stop();
    answer({ status: 200, body: new TextEncoder().encode(JSON.stringify({ pet })) });
    await ended;
    expect(loop.view.value).toBe(before);
  });
});

describe('the sprite sheet', () => {
  const withSprite = (rev: string | undefined) => ({ ...pet, ...(rev ? { sprite: { rev, version: 2 } } : {}) });

  test('is fetched when the revision changes, not on unchanged polls, and released when it goes', async () => {
    const made: string[] = [];
    const released: string[] = [];
    const { loop, service, clock } = loopWith(
      {
        '/state': [{ json: { pet: withSprite('r1') } }, { json: { pet: withSprite('r1') } }, { json: { pet: withSprite('r2') } }, { json: { pet: withSprite(undefined) } }],
        '/sprite': [{ text: 'sheet-1', type: 'image/webp' }, { text: 'sheet-2', type: 'image/webp' }],
      },
      memoryStorage({ [PAIRING_KEY]: pairedRecord }),
      {
        insideHost: true,
        makeSheet: async (bytes) => {
          const name = new TextDecoder().decode(bytes);
          made.push(name);
          return name;
        },
        releaseSheet: (sheet) => void released.push(sheet as string),
      },
    );
    const shown: unknown[] = [];
    loop.view.subscribe((view) => shown.at(-1) !== view.sheet && shown.push(view.sheet));
    void loop.start();
    await clock.runOut();
    expect(loop.view.value.sheet).toBe('sheet-1');
    await clock.runOut();
    expect(service.paths().filter((p) => p === '/sprite')).toHaveLength(1);
    await clock.runOut();
    expect(loop.view.value.sheet).toBe('sheet-2');
    expect(shown).toEqual([null, 'sheet-1', 'sheet-2']); // no drawn pet between the two sheets
    expect(service.requests.at(-1)!.request.headers).toEqual([['authorization', 'Bearer t1']]);
    await clock.waiting();
    expect(loop.view.value.sheet).toBeNull();
    expect([made, released]).toEqual([['sheet-1', 'sheet-2'], ['sheet-1', 'sheet-2']]);
    loop.stop();
  });

  test.each([
    ['a sheet served as PNG', { insideHost: true }, { text: 'png', type: 'image/png' } as Reply],
    // A picture with a failure status is still a failure.
    ['a failed fetch', { insideHost: true }, { status: 500, text: 'sheet', type: 'image/webp' } as Reply],
    ['a page outside the host', { insideHost: false }, { text: 'sheet', type: 'image/webp' } as Reply],
    ['bytes that are not a picture', { insideHost: true }, { text: 'not an image', type: 'image/webp' } as Reply],
  ])('%s leaves the vector pet', async (_, options, reply) => {
    const { loop, clock } = loopWith({ '/state': [{ json: { pet: withSprite('r1') } }], '/sprite': [reply] }, memoryStorage({ [PAIRING_KEY]: pairedRecord }), {
      ...options,
      // As the page's sheet maker does, bytes that do not decode are refused.
      makeSheet: async (bytes) => {
        if (new TextDecoder().decode(bytes) === 'not an image') throw new Error('The source image cannot be decoded.');
        return 'made';
      },
    });
    void loop.start();
    await clock.waiting();
    await new Promise((r) => setTimeout(r, 0));
    expect(loop.view.value.sheet).toBeNull();
    loop.stop();
  });
});

describe('accountLoad', () => {
  test('lays the service settings and usage over the local ones unless the loop stopped', async () => {
    const taken: unknown[] = [];
    const usage: unknown[] = [];
    const reply = { dictation: { settings: { style: 'formal' }, quota: { plan: 'free', wordsUsed: 3, wordsLimit: 2000 } } };
    const load = accountLoad({ me: async () => reply, takeSettings: (s) => void taken.push(s), setUsage: (u) => void usage.push(u) });
    await load(() => true);
    expect([taken, usage]).toEqual([[{ style: 'formal' }], [reply.dictation.quota]]);
    await load(() => false);
    expect(taken).toHaveLength(1);
  });
});
