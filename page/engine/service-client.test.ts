// The client against a real HTTP server on loopback.
import { createServer, type IncomingMessage, type Server } from 'node:http';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  DictationApiError,
  describeError,
  fetchTransport,
  MultipartBody,
  NothingHeard,
  quotaMessage,
  retryAfter,
  ServiceClient,
  type TransportRequest,
} from './service-client';

interface Seen {
  method: string;
  url: string;
  headers: IncomingMessage['headers'];
  body: Buffer;
}

let server: Server;
let base: string;
const seen: Seen[] = [];
const replies = new Map<string, { status: number; body: string; headers?: Record<string, string> }>();

beforeAll(async () => {
  server = createServer((request, response) => {
    const chunks: Buffer[] = [];
    request.on('data', (c: Buffer) => chunks.push(c));
    request.on('end', () => {
      seen.push({ method: request.method!, url: request.url!, headers: request.headers, body: Buffer.concat(chunks) });
      const reply = replies.get(`${request.method} ${request.url}`) ?? { status: 200, body: '{"ok":true}' };
      if (reply.status === 0) return; // held: never answered
      response.writeHead(reply.status, { 'content-type': 'application/json', ...reply.headers }).end(reply.body);
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(server.address() as { port: number }).port}/`;
});

afterAll(() => new Promise<void>((r) => server.close(() => r())));

function client(token: string | null = 't0k', transport = fetchTransport, isOffline?: () => boolean) {
  return new ServiceClient({ serviceBase: base, token: () => token, transport, ...(isOffline ? { isOffline } : {}) });
}

describe('ServiceClient', () => {
  it('sends the token, JSON bodies and the paths under the dictation API', async () => {
    seen.length = 0;
    replies.set('POST /api/dictation/session', { status: 200, body: '{"id":"s1","maxSeconds":300}' });
    const session = await client().mintSession({ language: 'en', app: { category: 'chat' } });
    expect(session).toEqual({ id: 's1', maxSeconds: 300 });
    expect(seen[0]!.headers.authorization).toBe('Bearer t0k');
    expect(seen[0]!.headers['content-type']).toBe('application/json');
    expect(JSON.parse(seen[0]!.body.toString())).toEqual({ language: 'en', app: { category: 'chat' } });

    await client().saveSettings({ language: 'hi' });
    expect([seen[1]!.method, seen[1]!.url]).toEqual(['PUT', '/api/dictation/settings']);
    await client().me();
    expect(seen[2]!.url).toBe('/api/desktop/me');
  });

  it('reads the token anew for every request and refuses without one', async () => {
    seen.length = 0;
    let token: string | null = 'first';
    const c = new ServiceClient({ serviceBase: base, token: () => token, transport: fetchTransport });
    await c.usage();
    token = null;
    for (const call of [() => c.usage(), () => c.models(), () => c.raw('POST', '/session/x/finish', '{}'), () => c.me()]) {
      const error = await call().catch((e: unknown) => e);
      expect(error).toBeInstanceOf(DictationApiError);
      expect(error).toMatchObject({ message: 'Pair this desktop with Pelmar first.', status: 401 });
    }
    expect(seen).toHaveLength(1);
  });

  it('words error replies from their text, their status and the quota reset', async () => {
    replies.set('GET /api/dictation/usage', { status: 429, body: '{"error":"Weekly words used up.","quota":{"resetsAt":"2026-12-18T09:00:00Z"}}' });
    const quota = (await client().usage().catch((e: unknown) => e)) as DictationApiError;
    expect(quota).toMatchObject({ status: 429, message: 'Weekly words used up.', resetsAt: '2026-12-18T09:00:00Z' });
    const when = new Intl.DateTimeFormat(undefined, { weekday: 'short', hour: 'numeric', minute: '2-digit' }).format(new Date('2026-12-18T09:00:00Z'));
    expect(describeError(quota)).toBe(`Weekly words used up. More words on ${when}.`);
    expect(quotaMessage(quota, 'en-US')).toMatch(/^Weekly words used up\. More words on Fri \d{1,2}:00 (AM|PM)\.$/);

    replies.set('GET /api/dictation/models', { status: 402, body: '{"error":"Paid plans only.","resetsAt":"soon"}' });
    expect(describeError(await client().models().catch((e: unknown) => e))).toBe('Paid plans only.');

    replies.set('POST /api/dictation/session', { status: 500, body: '' });
    const bare = await client().mintSession({}).catch((e: unknown) => e);
    expect(bare).toMatchObject({ status: 500, message: 'Pelmar answered 500.' });

    replies.set('GET /api/dictation/usage', { status: 400, body: '{"error":""}' });
    expect(await client().usage().catch((e: unknown) => (e as Error).message)).toBe('');
  });

  it('carries the Retry-After of a refusal to the error and to a plain reply', async () => {
    replies.set('POST /api/dictation/session', { status: 429, body: '{"error":"Slow down."}', headers: { 'Retry-After': '2' } });
    expect(await client().mintSession({}).catch((e: unknown) => e)).toMatchObject({ status: 429, message: 'Slow down.', retryAfterMs: 2000 });
    replies.set('POST /api/dictation/session/s1/finish', { status: 503, body: '', headers: { 'retry-after': '7' } });
    expect(await client().raw('POST', '/session/s1/finish', '{}')).toEqual({ status: 503, json: null, retryAfterMs: 7000 });
    replies.set('POST /api/dictation/session', { status: 503, body: '{}' });
    expect(((await client().mintSession({}).catch((e: unknown) => e)) as DictationApiError).retryAfterMs).toBeUndefined();
  });

  it('ends a request at the shorter time its caller gives, as a request without a reply', async () => {
    replies.set('POST /api/dictation/session/held/finish', { status: 0, body: '' });
    const failure = await client().raw('POST', '/session/held/finish', '{}', [], 300).catch((e: unknown) => e);
    expect(failure).toMatchObject({ status: 0 });
    const asked: TransportRequest[] = [];
    await client('t', async (request) => (asked.push(request), { status: 200, body: new Uint8Array() })).raw('POST', '/session/s1/finish', '{}', [], 1234);
    expect(asked[0]!.timeoutMs).toBe(1234);
  });

  it.each([
    ['whole seconds', '120', 120_000],
    ['an HTTP date', 'Wed, 16 Dec 2026 00:00:30 GMT', 30_000],
    ['a date gone by', 'Tue, 15 Dec 2026 23:00:00 GMT', 0],
    ['nonsense', 'soon', undefined],
    ['a negative number', '-5', undefined],
  ])('reads Retry-After as %s', (_name, value, ms) => {
    const now = Date.parse('2026-12-16T00:00:00Z');
    expect(retryAfter([['Retry-After', value]], now)).toBe(ms);
  });

  it('reads models from a list or from a record, and empty replies as empty records', async () => {
    const list = [{ id: 'a', name: 'A', role: 'transcribe', isDefault: true, paid: false }];
    replies.set('GET /api/dictation/models', { status: 200, body: JSON.stringify(list) });
    expect(await client().models()).toEqual(list);
    replies.set('GET /api/dictation/models', { status: 200, body: JSON.stringify({ models: list }) });
    expect(await client().models()).toEqual(list);
    replies.set('GET /api/dictation/models', { status: 200, body: '{}' });
    expect(await client().models()).toEqual([]);
    replies.set('GET /api/dictation/usage', { status: 200, body: '' });
    expect(await client().usage()).toEqual({});
    replies.set('POST /api/dictation/session/s1/finish', { status: 200, body: '' });
    expect(await client().raw('POST', '/session/s1/finish', '{}')).toEqual({ status: 200, json: null });
  });

  it('sends raw bodies as they are, and multipart forms with their boundary', async () => {
    seen.length = 0;
    replies.set('POST /api/dictation/session/s1/transcribe', { status: 503, body: '{"error":"busy"}' });
    const wav = new Uint8Array([82, 73, 70, 70, 0, 255]);
    const reply = await client().raw('POST', '/session/s1/transcribe', wav, [['content-type', 'audio/wav'], ['x-part-index', '0']]);
    expect(reply).toEqual({ status: 503, json: { error: 'busy' } });
    expect([...seen[0]!.body]).toEqual([...wav]);
    expect(seen[0]!.headers['x-part-index']).toBe('0');

    const form = new MultipartBody().addFile('audio', 'tail.wav', 'audio/wav', wav).addField('meta', '{"parts":1}');
    await client().raw('POST', '/session/s1/finish', form);
    const sent = seen[1]!;
    expect(sent.headers['content-type']).toBe(form.contentType);
    const text = sent.body.toString('latin1');
    expect(text).toContain('name="audio"; filename="tail.wav"');
    expect(text).toContain('name="meta"\r\n\r\n{"parts":1}');
    // A real multipart parser reads the same two fields back.
    const parsed = await new Response(sent.body, { headers: { 'content-type': sent.headers['content-type']! } }).formData();
    expect(parsed.get('meta')).toBe('{"parts":1}');
    expect([...new Uint8Array(await (parsed.get('audio') as Blob).arrayBuffer())]).toEqual([...wav]);
  });

  it.each([
    ['an online service, the machine offline', 'https://pelmar.app', true, "You're offline. Pelmar needs the internet to hear you."],
    ['an online service, the machine online', 'https://pelmar.app', false, "Couldn't reach Pelmar. Check your connection and try again."],
    // An offline laptop with only loopback up, using the service on this machine.
    ['the local service, the machine offline', 'http://127.0.0.1:8787', true, "Couldn't reach Pelmar. Check your connection and try again."],
    ['the local service by name, the machine offline', 'http://localhost:8787/', true, "Couldn't reach Pelmar. Check your connection and try again."],
  ])('words a missing reply for %s', async (_name, serviceBase, offline, message) => {
    const dead = async (_: TransportRequest) => Promise.reject(new TypeError('fetch failed'));
    const unreachable = new ServiceClient({ serviceBase, token: () => 't', transport: dead, isOffline: () => offline });
    expect(await unreachable.usage().catch((e: unknown) => e)).toMatchObject({ status: 0, message });
  });

  it.each([
    // The host's proxy ended a request that went quiet; the page's own deadline came first.
    ["the host's time limit", () => new Error('HTTP request failed: the service did not answer within 45 s')],
    ["the page's deadline over the host", () => Object.assign(new Error('no answer within 47 s'), { name: 'HostError' })],
    ["the platform's fetch timing out", () => new DOMException('The operation was aborted due to timeout', 'TimeoutError')],
  ])('words a request that got no answer in time (%s) as such, not as an unreachable service', async (_, failure) => {
    const slow = async (_: TransportRequest) => Promise.reject(failure());
    const quiet = new ServiceClient({ serviceBase: 'https://pelmar.app', token: () => 't', transport: slow, isOffline: () => false });
    expect(await quiet.usage().catch((e: unknown) => e)).toMatchObject({ status: 0, message: "Pelmar didn't answer in time. Try again in a moment." });
  });

  it('answers held by a real server time out with that wording', async () => {
    replies.set('GET /api/dictation/usage', { status: 0, body: '' });
    const held = client('t0k', (request) => fetchTransport({ ...request, timeoutMs: 200 }));
    expect(await held.usage().catch((e: unknown) => e)).toMatchObject({ status: 0, message: "Pelmar didn't answer in time. Try again in a moment." });
    replies.delete('GET /api/dictation/usage');
  });
});

describe('describeError', () => {
  it.each([
    ['nothing heard', new NothingHeard(), "Didn't catch anything. Try again, a little closer to the microphone."],
    ['a lost pairing', new DictationApiError('x', 401), 'This desktop was disconnected from Pelmar. Pair it again.'],
    ['a quota without a reset time', new DictationApiError('No words left.', 402), 'No words left.'],
    ['any other service error', new DictationApiError('Bad audio.', 400), 'Bad audio.'],
    ['a microphone error record', { code: 'no-mic', message: 'No microphone found.' }, 'No microphone found.'],
    ['a host failure that is a bare text', { value: 'The clipboard is busy.', message: 'The clipboard is busy.' }, 'Something went wrong. Try again.'],
    ['a bare text', 'boom', 'Something went wrong. Try again.'],
    ['nothing', undefined, 'Something went wrong. Try again.'],
  ])('%s', (_, error, expected) => {
    expect(describeError(error)).toBe(expected);
  });
});
