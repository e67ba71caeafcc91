import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { FINISH_TIMEOUT_MS } from './request-timeouts';
import { DictationRun, startDictation, type RunTransport } from './run';
import { WebSocket as NodeWebSocket, WebSocketServer } from 'ws';
import { fetchTransport, MultipartBody, NothingHeard, ServiceClient } from './service-client';
import { openTranscriptionStream, type SocketLike, type StreamHandlers, type TranscriptionStream } from './streams';

const QUIET = 0.001;
const LOUD = 0.1;

/** A frame whose samples carry a level close to `level`. */
function frame(level: number): Uint8Array {
  const samples = new Int16Array(1600).map((_, i) => (i % 2 ? 1 : -1) * Math.round(level * 32768));
  return new Uint8Array(samples.buffer);
}

interface Posted {
  path: string;
  body: string | Uint8Array | MultipartBody;
  headers: [string, string][];
  at: number;
}

type Reply = { status: number; json: unknown; retryAfterMs?: number };

class FakeTransport implements RunTransport {
  posted: Posted[] = [];
  mints: number[] = [];
  session: { id: string; stream?: unknown } = { id: 's1' };
  mintGate: Promise<void> = Promise.resolve();
  /** Failures of the next session creations, in order. */
  mintFailures: unknown[] = [];
  uploadReplies: Reply[] = [];
  /** When set, answers every upload (given the time since the test began) instead of the list. */
  uploadReply?: (ms: number) => Reply;
  finishReplies: (Reply | 'held')[] = [];
  finishReply = { status: 200, json: { text: 'written up', submit: false } };
  /** The time limit each finish try was given (undefined: its kind's usual one). */
  finishLimits: (number | undefined)[] = [];
  readonly began = Date.now();
  now = () => Date.now();

  async mint(_body?: unknown) {
    this.mints.push(this.now() - this.began);
    await this.mintGate;
    if (this.mintFailures.length) throw this.mintFailures.shift();
    return this.session as never;
  }
  async post(path: string, body: string | Uint8Array | MultipartBody, headers: [string, string][], timeoutMs?: number) {
    this.posted.push({ path, body, headers, at: this.now() });
    if (path.endsWith('/transcribe')) {
      if (this.uploadReply) return this.uploadReply(this.now() - this.began);
      return this.uploadReplies.shift() ?? { status: 200, json: { transcript: `part ${headers[1]![1]}` } };
    }
    this.finishLimits.push(timeoutMs);
    const reply = this.finishReplies.shift() ?? this.finishReply;
    if (reply !== 'held') return reply;
    // A service that never answers: the request ends at its time limit, as the transports end it.
    await new Promise((resolve) => setTimeout(resolve, timeoutMs ?? FINISH_TIMEOUT_MS));
    throw Object.assign(new Error("Couldn't reach Pelmar. Check your connection and try again."), { status: 0 });
  }
  uploads() {
    return this.posted.filter((p) => p.path.endsWith('/transcribe'));
  }
  finishes() {
    return this.posted.filter((p) => p.path.endsWith('/finish'));
  }
}

async function started(transport: FakeTransport, openStream?: (spec: never, handlers: StreamHandlers) => TranscriptionStream) {
  const run = new DictationRun(transport, { language: 'en', app: { category: 'chat' }, style: 'casual' }, undefined, openStream as never);
  await run.start();
  return run;
}

function pushAll(run: DictationRun, levels: number[]) {
  for (const level of levels) run.push(frame(level), level);
}

const repeat = (n: number, level: number) => Array<number>(n).fill(level);
const speechThenPause = [...repeat(45, QUIET), ...repeat(30, LOUD), ...repeat(5, QUIET)];

describe('DictationRun', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('needs three frames: two give NothingHeard, three finish', async () => {
    for (const [frames, outcome] of [[2, 'nothing'], [3, 'done']] as const) {
      const transport = new FakeTransport();
      const client = { mintSession: (b: never) => transport.mint(b), raw: (_m: string, p: string, b: never, h: never) => transport.post(p, b, h) };
      const handle = startDictation({ client: client as never });
      for (let i = 0; i < frames; i++) handle.push(frame(QUIET), QUIET);
      const result = handle.finish().catch((e: unknown) => e);
      await vi.runAllTimersAsync();
      if (outcome === 'nothing') expect(await result).toBeInstanceOf(NothingHeard);
      else {
        expect(await result).toEqual({ text: 'written up', submit: false });
        expect(JSON.parse(transport.finishes()[0]!.body as string)).toEqual({ transcript: '', audioSeconds: 0.3 });
      }
    }
  });

  it('uploads speech chunks while recording, numbered from 0, and finishes with their transcripts', async () => {
    const transport = new FakeTransport();
    const run = await started(transport);
    pushAll(run, [...speechThenPause, ...speechThenPause]);
    await vi.advanceTimersByTimeAsync(0);
    expect(transport.uploads().map((u) => u.headers)).toEqual([
      [['content-type', 'audio/wav'], ['x-part-index', '0']],
      [['content-type', 'audio/wav'], ['x-part-index', '1']],
    ]);
    expect(transport.uploads()[0]!.body).toHaveLength(44 + 80 * 3200);
    const result = run.stop();
    await vi.runAllTimersAsync();
    await expect(result).resolves.toEqual({ text: 'written up', submit: false });
    const request = JSON.parse(transport.finishes()[0]!.body as string);
    expect(request).toEqual({ transcript: 'part 0 part 1', audioSeconds: 16, app: { category: 'chat' }, style: 'casual' });
    expect(transport.finishes()[0]!.headers).toEqual([['content-type', 'application/json']]);
  });

  it('uploads sparse speech whatever its share, and never a chunk too short to hold a word', async () => {
    const transport = new FakeTransport();
    const run = await started(transport);
    pushAll(run, [...repeat(50, QUIET), ...repeat(28, LOUD), ...repeat(122, QUIET)]); // 2.8 s of speech in a forced 20 s cut
    pushAll(run, [...repeat(30, QUIET), ...repeat(2, LOUD), ...repeat(168, QUIET)]); // a 200 ms click in the next 20 s
    await vi.advanceTimersByTimeAsync(0);
    expect(run.parts.map((p) => [p.index, p.seconds])).toEqual([[0, 20]]);
    expect(transport.uploads()).toHaveLength(1);
  });

  it('keeps at most three uploads in flight', async () => {
    const transport = new FakeTransport();
    const gates: (() => void)[] = [];
    const post = transport.post.bind(transport);
    transport.post = async (path, body, headers) => {
      if (path.endsWith('/transcribe')) await new Promise<void>((r) => gates.push(r));
      return post(path, body, headers);
    };
    const run = await started(transport);
    pushAll(run, [...speechThenPause, ...speechThenPause, ...speechThenPause, ...speechThenPause, ...speechThenPause]);
    await vi.advanceTimersByTimeAsync(0);
    expect([gates.length, run.parts.filter((p) => p.state === 'uploading').length]).toEqual([3, 3]);
    gates.shift()!();
    await vi.advanceTimersByTimeAsync(0);
    expect(gates.length).toBe(3); // one ended, the fourth took its place
  });

  it('sends the finish as soon as the last part is back, not at the next poll', async () => {
    const transport = new FakeTransport();
    let answer!: () => void;
    const post = transport.post.bind(transport);
    transport.post = async (path, body, headers) => {
      if (path.endsWith('/transcribe')) await new Promise<void>((r) => (answer = r));
      return post(path, body, headers);
    };
    const run = await started(transport);
    pushAll(run, speechThenPause);
    await vi.advanceTimersByTimeAsync(0);
    const result = run.stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(transport.finishes()).toHaveLength(0); // the part is still being transcribed
    const back = Date.now();
    answer();
    await vi.advanceTimersByTimeAsync(0); // no time passes
    expect(transport.finishes().map((f) => f.at - back)).toEqual([0]);
    await expect(result).resolves.toEqual({ text: 'written up', submit: false });
  });

  it('retries 503s after 300 and 600 ms', async () => {
    const transport = new FakeTransport();
    transport.uploadReplies = [{ status: 503, json: null }, { status: 503, json: { error: 'busy' } }];
    const run = await started(transport);
    const start = Date.now();
    pushAll(run, speechThenPause);
    await vi.advanceTimersByTimeAsync(2000);
    expect(transport.uploads().map((u) => u.at - start)).toEqual([0, 300, 900]);
    expect(run.parts[0]).toMatchObject({ state: 'done', transcript: 'part 0', attempts: 3 });
  });

  it('fails the finish when a part keeps failing, without sending the finish request', async () => {
    const transport = new FakeTransport();
    transport.uploadReplies = [{ status: 400, json: { error: 'Bad audio.' } }, { status: 400, json: {} }];
    const run = await started(transport);
    pushAll(run, speechThenPause);
    await vi.advanceTimersByTimeAsync(0);
    expect(run.parts[0]!.state).toBe('failed'); // no retry for a 400
    const result = run.stop().catch((e: unknown) => (e as Error).message);
    await vi.runAllTimersAsync();
    expect(await result).toBe('The server answered 400.');
    expect(transport.uploads()).toHaveLength(2); // once more in the drain
    expect(transport.finishes()).toEqual([]);
  });

  it.each([
    ['an upload', 'upload'],
    ['the finish', 'finish'],
  ])('a service that no longer knows the dictation (%s after its restart) is told as lost, to send again', async (_, where) => {
    const transport = new FakeTransport();
    const gone = { status: 404, json: { error: 'No such dictation.' } };
    if (where === 'upload') transport.uploadReplies = [gone, gone];
    else transport.finishReplies = [gone];
    const run = await started(transport);
    pushAll(run, speechThenPause);
    const failure = run.stop().catch((e: unknown) => e);
    await vi.runAllTimersAsync();
    expect(await failure).toMatchObject({ status: 404, message: 'Pelmar lost this dictation. Press Retry to send it again.' });
  });

  it('joins alternates across parts, using the transcript where a part has none', async () => {
    const transport = new FakeTransport();
    transport.uploadReplies = [
      { status: 200, json: { transcript: 'write a', alternates: ['right a', 'rite a'] } },
      { status: 200, json: { transcript: 'letter' } },
    ];
    const run = await started(transport);
    pushAll(run, [...speechThenPause, ...speechThenPause]);
    const result = run.stop();
    await vi.runAllTimersAsync();
    await result;
    const request = JSON.parse(transport.finishes()[0]!.body as string);
    expect(request.transcript).toBe('write a letter');
    expect(request.alternates).toEqual(['right a letter', 'rite a letter']);
  });

  it('sends a speech tail with the finish as a multipart form', async () => {
    const transport = new FakeTransport();
    const run = await started(transport);
    pushAll(run, [...repeat(10, QUIET), ...repeat(8, LOUD)]);
    const result = run.stop();
    await vi.runAllTimersAsync();
    await result;
    const finish = transport.finishes()[0]!;
    expect(finish.body).toBeInstanceOf(MultipartBody);
    const form = await new Response((finish.body as MultipartBody).toBytes(), {
      headers: { 'content-type': (finish.body as MultipartBody).contentType },
    }).formData();
    expect(JSON.parse(form.get('meta') as string)).toMatchObject({ transcript: '', audioSeconds: 1.8 });
    const wav = new Uint8Array(await (form.get('audio') as File).arrayBuffer());
    expect((form.get('audio') as File).name).toBe('tail.wav');
    expect(wav.length).toBe(44 + 18 * 3200);
  });

  it('falls back to the whole recording when the stream fails at release', async () => {
    const transport = new FakeTransport();
    transport.session = { id: 's1', stream: { provider: 'soniox', url: 'wss://x' } };
    const sent: number[] = [];
    let handlers!: StreamHandlers;
    const fakeStream = {
      send: (b: Uint8Array) => sent.push(b.length),
      finish: () => Promise.reject(new Error('The speech connection failed.')),
      cancel: () => undefined,
    } as unknown as TranscriptionStream;
    const open = (_: never, h: StreamHandlers) => ((handlers = h), fakeStream);
    const run = new DictationRun(transport, {}, undefined, open as never);
    // Frames before the session exists are kept and reach the stream once it opens.
    pushAll(run, repeat(5, QUIET));
    await run.start();
    pushAll(run, speechThenPause.slice(5));
    expect(sent).toHaveLength(80);
    expect(transport.uploads()).toEqual([]);
    expect(handlers).toBeDefined();
    const result = run.stop();
    await vi.runAllTimersAsync();
    await result;
    // Re-cut from the first frame: the whole recording became one part, sent once.
    expect(transport.uploads()).toHaveLength(1);
    expect(transport.uploads()[0]!.body).toHaveLength(44 + 80 * 3200);
    expect(JSON.parse(transport.finishes()[0]!.body as string).transcript).toBe('part 0');
  });

  it('uses the stream transcript when the stream stays healthy', async () => {
    const transport = new FakeTransport();
    transport.session = { id: 's1', stream: { provider: 'soniox', url: 'wss://x' } };
    const partials: string[] = [];
    let handlers!: StreamHandlers;
    const stream = { send: () => undefined, finish: async () => ({ transcript: 'live words', audioMs: 300, settledBy: 'finished' }), cancel: () => undefined };
    const run = new DictationRun(transport, {}, (t) => partials.push(t), ((_: never, h: StreamHandlers) => ((handlers = h), stream)) as never);
    await run.start();
    pushAll(run, speechThenPause);
    handlers.onText?.({ final: 'live', partial: 'wor' });
    const result = run.stop();
    await vi.runAllTimersAsync();
    await result;
    expect(partials).toEqual(['live wor']);
    expect(transport.uploads()).toEqual([]);
    expect(JSON.parse(transport.finishes()[0]!.body as string).transcript).toBe('live words');
  });

  /** A run over a fake stream whose finish answers `outcome` after `onFinish` ran. */
  async function streamed(
    outcome: { transcript: string; settledBy: string } | Error,
    levels: number[],
    onFinish?: (h: StreamHandlers, run: DictationRun) => void,
  ) {
    const transport = new FakeTransport();
    transport.session = { id: 's1', stream: { provider: 'soniox', url: 'wss://x' } };
    let handlers!: StreamHandlers;
    const stream = {
      send: () => undefined,
      finish: async () => {
        onFinish?.(handlers, run);
        if (outcome instanceof Error) throw outcome;
        return { ...outcome, audioMs: levels.length * 100 };
      },
      cancel: () => undefined,
    };
    const run = new DictationRun(transport, {}, undefined, ((_: never, h: StreamHandlers) => ((handlers = h), stream)) as never);
    await run.start();
    pushAll(run, levels);
    const result = run.stop().catch((e: unknown) => e);
    await vi.runAllTimersAsync();
    return { transport, run, result: await result };
  }

  it.each([
    ['its own end of transcript: the stream text', { transcript: 'live words', settledBy: 'finished' }, speechThenPause, 'live words', 0],
    ['its end with nothing heard over silence: an empty finish', { transcript: '', settledBy: 'finished' }, repeat(20, QUIET), '', 0],
    ['an empty transcript over speech: the chunk path', { transcript: '', settledBy: 'finished' }, speechThenPause, 'part 0', 1],
    ['the time limit with words cut short: the chunk path', { transcript: 'half of wh', settledBy: 'limit' }, speechThenPause, 'part 0', 1],
    ['a close during the finish: the chunk path', { transcript: 'half', settledBy: 'closed' }, speechThenPause, 'part 0', 1],
    ['a quiet time with its last words not final: the chunk path', { transcript: 'slow recognis', settledBy: 'quiet' }, speechThenPause, 'part 0', 1],
    ['no set-up confirmed: the chunk path', { transcript: '', settledBy: 'limit' }, speechThenPause, 'part 0', 1],
  ])('a stream that settles by %s', async (_, outcome, levels, transcript, uploads) => {
    const { transport } = await streamed(outcome, levels);
    expect(transport.uploads()).toHaveLength(uploads);
    expect(transport.finishes()).toHaveLength(1);
    expect(JSON.parse(transport.finishes()[0]!.body as string).transcript).toBe(transcript);
  });

  it('an error after some stream text: only the chunk path text is used', async () => {
    const { transport } = await streamed({ transcript: 'cut sho', settledBy: 'failed' }, speechThenPause, (h) => {
      h.onText?.({ final: 'cut sho', partial: '' });
      h.onError?.(new Error('Soniox error 503'));
    });
    expect(transport.uploads()).toHaveLength(1);
    expect(transport.finishes().map((f) => JSON.parse(f.body as string).transcript)).toEqual(['part 0']);
  });

  it('a cancel during the stream finish sends nothing', async () => {
    const out = await streamed({ transcript: 'words', settledBy: 'cancelled' }, speechThenPause, (_, run) => run.cancel());
    expect((out.result as Error).message).toBe('This dictation was cancelled.');
    expect(out.transport.posted).toEqual([]);
  });

  it('a stream that cannot even be opened falls back to chunks', async () => {
    const transport = new FakeTransport();
    transport.session = { id: 's1', stream: { provider: 'live', url: 'not a url' } };
    const open = () => {
      throw new SyntaxError("Failed to construct 'WebSocket': The URL 'not a url' is invalid.");
    };
    const run = new DictationRun(transport, {}, undefined, open as never);
    await run.start();
    pushAll(run, speechThenPause);
    const result = run.stop();
    await vi.runAllTimersAsync();
    await expect(result).resolves.toEqual({ text: 'written up', submit: false });
    expect(JSON.parse(transport.finishes()[0]!.body as string).transcript).toBe('part 0');
  });

  it.each([
    ['503 for 5 s, then answers', (ms: number) => (ms < 5000 ? { status: 503, json: null } : null), 300],
    ['429 asking for 2 s, then answers', (ms: number) => (ms < 100 ? { status: 429, json: null, retryAfterMs: 2000 } : null), 2000],
    ['no reply for 8 s, then answers', (ms: number) => (ms < 8000 ? new Error('offline') : null), 300],
  ])('an outage of the uploads: %s; every transcript is kept', async (_, outage, firstRetryMs) => {
    const transport = new FakeTransport();
    let n = 0;
    transport.uploadReply = (ms) => {
      const fault = outage(ms);
      if (fault instanceof Error) throw fault;
      return fault ?? { status: 200, json: { transcript: `part ${n++}` } };
    };
    const run = await started(transport);
    pushAll(run, [...speechThenPause, ...speechThenPause]);
    const result = run.stop();
    await vi.runAllTimersAsync();
    await expect(result).resolves.toEqual({ text: 'written up', submit: false });
    expect(JSON.parse(transport.finishes()[0]!.body as string).transcript).toBe('part 0 part 1');
    expect(transport.uploads().map((u) => u.at - transport.began).filter((ms) => ms > 0)[0]).toBe(firstRetryMs);
  });

  it('an outage longer than the run keeps trying fails with the service text, and no finish is sent', async () => {
    const transport = new FakeTransport();
    transport.uploadReply = () => ({ status: 503, json: { error: 'Pelmar is down for maintenance.' } });
    const run = await started(transport);
    pushAll(run, speechThenPause);
    const result = run.stop().catch((e: unknown) => e as Error);
    await vi.runAllTimersAsync();
    expect(((await result) as Error).message).toBe('Pelmar is down for maintenance.');
    const last = transport.uploads().at(-1)!.at - transport.began;
    expect(last).toBeGreaterThan(25_000);
    expect(last).toBeLessThan(40_000);
    expect(transport.finishes()).toEqual([]);
  });

  it('the finish request is tried again through a short outage', async () => {
    const transport = new FakeTransport();
    transport.finishReplies = [{ status: 502, json: null }, { status: 503, json: null, retryAfterMs: 1000 }];
    const run = await started(transport);
    pushAll(run, repeat(10, QUIET));
    const result = run.stop();
    await vi.runAllTimersAsync();
    await expect(result).resolves.toEqual({ text: 'written up', submit: false });
    expect(transport.finishes().map((f) => f.at - transport.began)).toEqual([0, 300, 1300]);
  });

  it.each([
    ['held from the first try: not tried again', ['held'] as const, [undefined]],
    ['a 503, then held: the second try gets only what is left', [{ status: 503, json: null }, 'held'] as const, [undefined, 59_700]],
  ])('a finish the service holds fails within one finish time in all: %s', async (_, replies, limits) => {
    const transport = new FakeTransport();
    transport.finishReplies = [...replies];
    const run = await started(transport);
    pushAll(run, repeat(10, QUIET));
    const result = run.stop().catch((e: unknown) => e);
    await vi.runAllTimersAsync();
    expect(await result).toMatchObject({ status: 0 });
    expect(transport.finishLimits).toEqual(limits);
    expect(Date.now() - transport.began).toBeLessThanOrEqual(60_000);
  });

  it('an upload whose reply never comes: the write-up gives up within one finish time of the release, uploads included', async () => {
    const transport = new FakeTransport();
    const limits: (number | undefined)[] = [];
    const post = transport.post.bind(transport);
    transport.post = async (path, body, headers, timeoutMs) => {
      if (!path.endsWith('/transcribe')) return post(path, body, headers, timeoutMs);
      limits.push(timeoutMs);
      return new Promise<never>(() => undefined); // the service never answers
    };
    const run = await started(transport);
    pushAll(run, speechThenPause); // one part uploading while the user speaks
    await vi.advanceTimersByTimeAsync(10_000);
    pushAll(run, [...repeat(30, LOUD), ...repeat(5, QUIET)]); // and one more, cut at the release
    const released = Date.now();
    const result = run.stop().catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(61_000);
    expect(await result).toMatchObject({ status: 0, message: "Pelmar didn't answer in time. Try again in a moment." });
    expect(Date.now() - released).toBeLessThanOrEqual(61_000);
    expect(transport.finishes()).toEqual([]);
  });

  it('session creation that fails twice is tried again while the user speaks; nothing is lost', async () => {
    const transport = new FakeTransport();
    const failure = Object.assign(new Error("Couldn't reach Pelmar. Check your connection and try again."), { status: 0 });
    transport.mintFailures = [failure, Object.assign(new Error('The server answered 500.'), { status: 500 })];
    const troubles: unknown[] = [];
    const run = new DictationRun(transport, {}, undefined, undefined, (e) => troubles.push(e === null ? null : (e as Error).message));
    const starting = run.start();
    pushAll(run, speechThenPause);
    await vi.advanceTimersByTimeAsync(1000);
    await starting;
    expect(transport.mints).toEqual([0, 300, 900]);
    expect(troubles).toEqual([failure.message, 'The server answered 500.', null]);
    const result = run.stop();
    await vi.runAllTimersAsync();
    await expect(result).resolves.toEqual({ text: 'written up', submit: false });
    expect(JSON.parse(transport.finishes()[0]!.body as string)).toMatchObject({ transcript: 'part 0', audioSeconds: 8 });
  });

  it('a session that stays away: tried while recording, then 30 s after the release', async () => {
    const transport = new FakeTransport();
    transport.mintFailures = Array.from({ length: 100 }, () => Object.assign(new Error('offline'), { status: 0 }));
    const run = new DictationRun(transport, {});
    const starting = run.start().catch((e: unknown) => e);
    for (let s = 0; s < 60; s++) {
      pushAll(run, repeat(10, LOUD));
      await vi.advanceTimersByTimeAsync(1000);
    }
    expect(run.all).toHaveLength(600); // a minute of speech, all of it kept
    const result = run.stop().catch((e: unknown) => e as Error);
    await vi.runAllTimersAsync();
    expect(((await result) as Error).message).toBe('offline');
    await starting;
    const last = transport.mints.at(-1)!;
    expect(last).toBeGreaterThan(60_000 + 25_000);
    expect(last).toBeLessThan(60_000 + 31_000);
    expect(transport.posted).toEqual([]);
  });

  it('a quota refusal of the session is final: not tried again', async () => {
    const transport = new FakeTransport();
    transport.mintFailures = [Object.assign(new Error('Out of words this week.'), { status: 402 })];
    const troubles: unknown[] = [];
    const run = new DictationRun(transport, {}, undefined, undefined, (e) => troubles.push(e));
    const starting = run.start().catch(() => undefined);
    pushAll(run, speechThenPause);
    await starting;
    const result = run.stop().catch((e: unknown) => e as Error);
    await vi.runAllTimersAsync();
    expect(((await result) as Error).message).toBe('Out of words this week.');
    expect([transport.mints.length, troubles.length, run.all.length]).toEqual([1, 1, 80]);
  });

  it.each([
    ['a 429 without Retry-After is the quota: final', { status: 429 }, 1],
    ['a 429 with Retry-After is a rate limit: waited for and tried again', { status: 429, retryAfterMs: 2000 }, 2],
  ])('%s', async (_name, fields, mints) => {
    const transport = new FakeTransport();
    transport.mintFailures = [Object.assign(new Error('Slow down.'), fields)];
    const run = new DictationRun(transport, {});
    const starting = run.start().catch(() => undefined);
    pushAll(run, speechThenPause);
    await vi.advanceTimersByTimeAsync(2500);
    await starting;
    const result = run.stop().catch((e: unknown) => e as Error);
    await vi.runAllTimersAsync();
    expect(transport.mints).toHaveLength(mints);
    if (mints === 2) {
      expect(transport.mints[1]).toBe(2000);
      await expect(result).resolves.toEqual({ text: 'written up', submit: false });
    } else {
      expect(((await result) as Error).message).toBe('Slow down.');
    }
  });

  it('a long Retry-After on the session does not hold the release past the outage time', async () => {
    const transport = new FakeTransport();
    transport.mintFailures = Array.from({ length: 5 }, () => Object.assign(new Error('Pelmar is busy.'), { status: 503, retryAfterMs: 120_000 }));
    const run = new DictationRun(transport, {});
    const starting = run.start().catch(() => undefined);
    pushAll(run, speechThenPause);
    await vi.advanceTimersByTimeAsync(5000);
    const releasedAt = Date.now();
    const result = run.stop().catch((e: unknown) => e as Error);
    let settledAt = 0;
    void result.then(() => (settledAt = Date.now()));
    await vi.runAllTimersAsync();
    await starting;
    expect(((await result) as Error).message).toBe('Pelmar is busy.');
    expect(settledAt - releasedAt).toBeLessThanOrEqual(1000);
    expect(transport.mints).toHaveLength(1);
    expect(run.all).toHaveLength(80); // every frame kept for a retry
  });

  it.each([
    ['the finish', { finishReplies: [{ status: 200, json: null }] }],
    // An upload that failed is tried once more at the finish.
    ['an upload', { uploadReplies: [0, 1].map(() => ({ status: 200, json: '<html>Sign in to the Wi-Fi</html>' })) }],
  ])('a 2xx answer that is not the service\'s JSON, for %s, is a failure and not "nothing heard"', async (_name, replies) => {
    const transport = Object.assign(new FakeTransport(), replies);
    const run = await started(transport);
    pushAll(run, speechThenPause);
    const result = run.stop().catch((e: unknown) => e as Error);
    await vi.runAllTimersAsync();
    const error = (await result) as Error;
    expect(error).not.toBeInstanceOf(NothingHeard);
    expect(error.message).toBe("Pelmar's answer couldn't be read.");
  });

  it('keeps no session that arrives after a cancel', async () => {
    const transport = new FakeTransport();
    let release!: () => void;
    transport.mintGate = new Promise((r) => (release = r));
    const run = new DictationRun(transport, {});
    const starting = run.start();
    pushAll(run, speechThenPause);
    run.cancel();
    release();
    await starting;
    const stopped = run.stop().catch((e: unknown) => (e as Error).message);
    await vi.runAllTimersAsync();
    expect(await stopped).toBe('This dictation was cancelled.');
    expect(run.status).toBe('cancelled');
    expect(transport.posted).toEqual([]);
  });

  it('puts the session id into the path as one segment', async () => {
    const transport = new FakeTransport();
    transport.session = { id: '../../admin?x=1' };
    const run = await started(transport);
    pushAll(run, speechThenPause);
    await vi.advanceTimersByTimeAsync(0);
    expect(transport.uploads()[0]!.path).toBe('/session/..%2F..%2Fadmin%3Fx%3D1/transcribe');
  });
});

describe('a dictation against a real server', () => {
  let server: Server;
  let base: string;
  const seen: { url: string; headers: Record<string, unknown>; body: Buffer }[] = [];

  beforeAll(async () => {
    server = createServer((request, response) => {
      const chunks: Buffer[] = [];
      request.on('data', (c: Buffer) => chunks.push(c));
      request.on('end', () => {
        seen.push({ url: request.url!, headers: request.headers, body: Buffer.concat(chunks) });
        const json = (value: unknown) => response.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(value));
        if (request.url === '/api/dictation/session') return json({ id: 'live-1', maxSeconds: 120 });
        if (request.url!.endsWith('/transcribe')) return json({ transcript: `heard part ${request.headers['x-part-index']}` });
        return json({ text: 'Final text.', raw: 'final text', style: 'clean', words: 2, submit: false });
      });
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    base = `http://127.0.0.1:${(server.address() as { port: number }).port}`;
  });

  afterAll(() => new Promise<void>((r) => server.close(() => r())));

  it('creates the session, uploads WAV parts and finishes with the tail as a form', async () => {
    const client = new ServiceClient({ serviceBase: base, token: () => 'tok', transport: fetchTransport });
    const sessions: string[] = [];
    const handle = startDictation({ client, app: { category: 'other' }, language: 'hi', style: 'formal', output: 'devanagari', onSession: (s) => sessions.push(s.id) });
    for (const level of [...speechThenPause, ...repeat(5, QUIET), ...repeat(8, LOUD)]) handle.push(frame(level), level);
    expect(handle.seconds).toBeCloseTo(9.3);
    const result = await handle.finish('the selected words');
    expect(result).toMatchObject({ text: 'Final text.', words: 2 });
    expect(sessions).toEqual(['live-1']);
    // The session is made for the language and the kind of application.
    expect(JSON.parse(seen.find((s) => s.url === '/api/dictation/session')!.body.toString())).toEqual({ language: 'hi', app: { category: 'other' } });
    const upload = seen.find((s) => s.url.endsWith('/transcribe'))!;
    expect(upload.headers['x-part-index']).toBe('0');
    expect(upload.headers.authorization).toBe('Bearer tok');
    // A real WAV reader (sox) takes the body: 16 kHz, mono, 16-bit, every frame's samples.
    const file = join(mkdtempSync(join(tmpdir(), 'pelmar-wav-')), 'part.wav');
    writeFileSync(file, upload.body);
    const info = (flag: string) => execFileSync('soxi', [flag, file]).toString().trim();
    expect([info('-r'), info('-c'), info('-b'), info('-e'), info('-s')]).toEqual(['16000', '1', '16', 'Signed Integer PCM', String(80 * 1600)]);
    const finish = seen.find((s) => s.url.endsWith('/finish'))!;
    const form = await new Response(finish.body, { headers: { 'content-type': String(finish.headers['content-type']) } }).formData();
    expect(JSON.parse(form.get('meta') as string)).toEqual({
      transcript: 'heard part 0',
      audioSeconds: 9.3,
      app: { category: 'other' },
      style: 'formal',
      output: 'devanagari',
      selection: 'the selected words',
    });
    expect((form.get('audio') as File).name).toBe('tail.wav');
  });
});

describe('a live stream that drops mid-recording', () => {
  it('hands the whole recording to the chunk path, which delivers the transcript', async () => {
    // The recogniser takes the configuration and a little audio, then hangs up.
    const recogniser = new WebSocketServer({ host: '127.0.0.1', port: 0 });
    await new Promise((r) => recogniser.once('listening', r));
    recogniser.on('connection', (socket) => {
      let messages = 0;
      socket.on('message', () => {
        if (++messages === 3) socket.close(1011, 'overloaded');
      });
    });
    const wsPort = (recogniser.address() as { port: number }).port;
    const uploads: Buffer[] = [];
    const service = createServer((request, response) => {
      const chunks: Buffer[] = [];
      request.on('data', (c: Buffer) => chunks.push(c));
      request.on('end', () => {
        const json = (value: unknown) => response.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(value));
        if (request.url === '/api/dictation/session') return json({ id: 'd1', stream: { provider: 'soniox', url: `ws://127.0.0.1:${wsPort}/`, config: {} } });
        if (request.url!.endsWith('/transcribe')) {
          uploads.push(Buffer.concat(chunks));
          return json({ transcript: 'the whole thing' });
        }
        return json({ text: 'done', echo: JSON.parse(Buffer.concat(chunks).toString() || '{}') });
      });
    });
    await new Promise<void>((r) => service.listen(0, '127.0.0.1', r));
    const base = `http://127.0.0.1:${(service.address() as { port: number }).port}`;
    const client = new ServiceClient({ serviceBase: base, token: () => 'tok', transport: fetchTransport });
    const errors: string[] = [];
    const handle = startDictation({
      client,
      openStream: (spec, handlers) =>
        openTranscriptionStream(spec, { ...handlers, onError: (e) => (errors.push(e.message), handlers.onError?.(e)) }, (url) => new NodeWebSocket(url) as unknown as SocketLike),
    });
    for (const level of speechThenPause) {
      handle.push(frame(level), level);
      await new Promise((r) => setTimeout(r, 5));
    }
    await new Promise((r) => setTimeout(r, 200));
    const result = (await handle.finish()) as unknown as { echo: { transcript: string; audioSeconds: number } };
    expect(errors).toEqual(['The speech connection closed: overloaded']);
    expect(uploads).toHaveLength(1);
    expect(uploads[0]!.length).toBe(44 + 80 * 3200); // every frame from the first one, once
    expect(result.echo).toEqual({ transcript: 'the whole thing', audioSeconds: 8 });
    await new Promise((r) => recogniser.close(r));
    await new Promise((r) => service.close(r));
  });
});
