import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { WebSocket as NodeWebSocket, WebSocketServer } from 'ws';
import { joinText, openTranscriptionStream, type SocketLike, type StreamSpec } from './streams';

class FakeSocket implements SocketLike {
  binaryType = 'blob';
  readyState = 0;
  sent: (string | Uint8Array)[] = [];
  onopen: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  onclose: ((event: { reason?: string }) => void) | null = null;
  constructor(readonly url: string) {}
  send(data: string | ArrayBufferView | ArrayBuffer) {
    this.sent.push(typeof data === 'string' ? data : new Uint8Array(data as ArrayBuffer));
  }
  close() {
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  message(value: unknown) {
    this.onmessage?.({ data: typeof value === 'string' ? value : JSON.stringify(value) });
  }
  texts() {
    return this.sent.filter((s): s is string => typeof s === 'string').map((s) => JSON.parse(s));
  }
}

function open(spec: StreamSpec) {
  let socket!: FakeSocket;
  const texts: { final: string; partial: string }[] = [];
  const errors: string[] = [];
  const stream = openTranscriptionStream(spec, { onText: (t) => texts.push(t), onError: (e) => errors.push(e.message) }, (url) => {
    socket = new FakeSocket(url);
    return socket;
  });
  return { stream, socket, texts, errors };
}

const soniox: StreamSpec = { provider: 'soniox', url: 'wss://stt/soniox', config: { api_key: 'from-service', model: 'rt' } };
const second: StreamSpec = { provider: 'gemini', url: 'wss://stt/live', setup: { model: 'live' } };
const audio = (bytes: number) => new Uint8Array(bytes).fill(7);

describe('joinText', () => {
  it.each([
    ['', '  Hello', 'Hello'],
    ['Hello', '', 'Hello'],
    ['Hello', ' world', 'Hello world'],
    ['Hello', ', world', 'Hello, world'],
    ['don', '\u2019t', 'don\u2019t'],
    ['Hello', 'world', 'Hello world'],
    ['Say', '"hi"', 'Say"hi"'],
  ])('%j + %j', (a, b, joined) => expect(joinText(a, b)).toBe(joined));
});

describe('the Soniox protocol', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('sends the config first, audio as binary, and gathers final and partial text', async () => {
    const { stream, socket, texts } = open(soniox);
    expect(socket.url).toBe('wss://stt/soniox');
    stream.send(audio(3200)); // before the connection opens: queued
    socket.open();
    expect(socket.sent[0]).toBe(JSON.stringify(soniox.config));
    expect(socket.sent[1]).toEqual(audio(3200));
    socket.message({ tokens: [{ text: 'Hello', is_final: true }, { text: ' wor', is_final: false }] });
    socket.message({ tokens: [{ text: ' wor', is_final: false }] }); // the same partial: no call
    const finished = stream.finish();
    expect(socket.texts().at(-1)).toEqual({ type: 'finalize' });
    expect(socket.sent.at(-1)).toEqual(new Uint8Array(0));
    socket.message({ tokens: [{ text: ' world', is_final: true }, { text: '<fin>', is_final: true }], finished: true });
    await expect(finished).resolves.toEqual({ transcript: 'Hello world', audioMs: 100, settledBy: 'finished' });
    expect(texts).toEqual([
      { final: 'Hello', partial: ' wor' },
      { final: 'Hello world', partial: '' },
    ]);
  });

  it('completes at the time limit with the text so far when the recogniser stays silent', async () => {
    const { stream, socket } = open(soniox);
    socket.open();
    stream.send(audio(32000));
    socket.message({ tokens: [{ text: 'half', is_final: true }, { text: ' said', is_final: false }] });
    const finished = stream.finish();
    await vi.advanceTimersByTimeAsync(4999);
    let settled = false;
    void finished.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(finished).resolves.toEqual({ transcript: 'half said', audioMs: 1000, settledBy: 'limit' });
  });

  it('reports only the first failure, fails a finish only when no text came', async () => {
    const first = open(soniox);
    first.socket.open();
    const finished = first.stream.finish();
    first.socket.message({ error_code: 401, error_message: '' });
    first.socket.message({ error_code: 500, error_message: 'later' });
    await expect(finished).rejects.toThrow('Soniox error 401');
    expect(first.errors).toEqual(['Soniox error 401']);

    const second = open(soniox);
    second.socket.open();
    second.socket.message({ tokens: [{ text: 'kept', is_final: true }] });
    const done = second.stream.finish();
    second.socket.message({ error_code: 503, error_message: 'overloaded' });
    await expect(done).resolves.toEqual({ transcript: 'kept', audioMs: 0, settledBy: 'failed' });
    await expect(second.stream.finish()).rejects.toThrow('overloaded');
  });

  it('words connection failures and unreadable messages', () => {
    const broken = open(soniox);
    broken.socket.open();
    broken.socket.message('{not json');
    expect(broken.errors).toEqual(['The speech service sent something unreadable.']);

    const closed = open(soniox);
    closed.socket.open();
    closed.socket.onclose?.({ reason: 'quota' });
    expect(closed.errors).toEqual(['The speech connection closed: quota']);

    const failed = open(soniox);
    failed.socket.onerror?.({});
    expect(failed.errors).toEqual(['The speech connection failed.']);
  });

  it('a close while a finish waits settles it as closed, with the text so far', async () => {
    const { stream, socket, errors } = open(soniox);
    socket.open();
    socket.message({ tokens: [{ text: 'cut', is_final: true }] });
    const finished = stream.finish();
    socket.onclose?.({ reason: 'gone' });
    await expect(finished).resolves.toEqual({ transcript: 'cut', audioMs: 0, settledBy: 'closed' });
    expect(errors).toEqual([]);
  });

  it('a URL the socket refuses is a connection that failed, not a thrown error', async () => {
    const texts: unknown[] = [];
    const errors: string[] = [];
    const stream = openTranscriptionStream(soniox, { onText: (t) => texts.push(t), onError: (e) => errors.push(e.message) }, () => {
      throw new SyntaxError("Failed to construct 'WebSocket': The URL is invalid.");
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(errors).toEqual(['The speech connection failed.']);
    await expect(stream.finish()).rejects.toThrow('The speech connection failed.');
  });

  it('cancel completes a pending finish with the text so far and reports nothing', async () => {
    const { stream, socket, errors } = open(soniox);
    socket.open();
    socket.message({ tokens: [{ text: 'partly', is_final: false }] });
    const finished = stream.finish();
    stream.cancel();
    socket.onerror?.({});
    await expect(finished).resolves.toEqual({ transcript: 'partly', audioMs: 0, settledBy: 'cancelled' });
    expect(errors).toEqual([]);
  });

  it('refuses a second finish', async () => {
    const { stream, socket } = open(soniox);
    socket.open();
    void stream.finish();
    await expect(stream.finish()).rejects.toThrow('finish() was already called.');
  });
});

describe('the second protocol', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('waits for setupComplete; a finish before it sends the queue and then the end of audio', async () => {
    const { stream, socket } = open(second);
    socket.open();
    expect(socket.texts()).toEqual([{ setup: { model: 'live' } }]);
    stream.send(new Uint8Array([1, 2, 3]));
    const finished = stream.finish();
    await vi.advanceTimersByTimeAsync(1000);
    expect(socket.texts()).toHaveLength(1);
    socket.message({ setupComplete: {} });
    expect(socket.texts().slice(1)).toEqual([
      { realtimeInput: { audio: { data: 'AQID', mimeType: 'audio/pcm;rate=16000' } } },
      { realtimeInput: { audioStreamEnd: true } },
    ]);
    socket.message({ serverContent: { interimInputTranscription: { text: 'hel' } } });
    socket.message({ serverContent: { inputTranscription: { text: 'Hello there' } } });
    await vi.advanceTimersByTimeAsync(699);
    socket.message({ serverContent: { interimInputTranscription: { text: ', friend' } } });
    await vi.advanceTimersByTimeAsync(700); // settles 700 ms after the last message
    // The last words were never made final: a quiet time, not the recogniser's end.
    await expect(finished).resolves.toEqual({ transcript: 'Hello there, friend', audioMs: 0, settledBy: 'quiet' });
  });

  it('quiet after its last words were made final is still only quiet: a slow recogniser may have more to say', async () => {
    const { stream, socket } = open(second);
    socket.open();
    socket.message({ setupComplete: {} });
    const finished = stream.finish();
    socket.message({ serverContent: { interimInputTranscription: { text: 'see you' } } });
    socket.message({ serverContent: { inputTranscription: { text: 'See you tomorrow.' } } });
    await vi.advanceTimersByTimeAsync(700);
    // The second sentence's words would have come 1.5 s after the end of audio: the protocol
    // has no end of transcript of its own, so the quiet never counts as one.
    await expect(finished).resolves.toEqual({ transcript: 'See you tomorrow.', audioMs: 0, settledBy: 'quiet' });
  });

  it('settles 700 ms after the end of audio when nothing more comes, and words refusals', async () => {
    const quiet = open(second);
    quiet.socket.open();
    quiet.socket.message({ setupComplete: true });
    const finished = quiet.stream.finish();
    await vi.advanceTimersByTimeAsync(700);
    await expect(finished).resolves.toEqual({ transcript: '', audioMs: 0, settledBy: 'quiet' });

    const refused = open(second);
    refused.socket.open();
    refused.socket.message({ error: {} });
    expect(refused.errors).toEqual(['The speech service refused the stream.']);
  });
});

describe('over a real WebSocket server', () => {
  it('streams audio and reads the transcript in both protocols', async () => {
    const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
    await new Promise((r) => server.once('listening', r));
    server.on('connection', (socket, request) => {
      let audioBytes = 0;
      socket.on('message', (data, isBinary) => {
        if (request.url === '/soniox') {
          if (isBinary) {
            audioBytes += (data as Buffer).length;
            return;
          }
          const message = JSON.parse(String(data));
          if (message.type === 'finalize') {
            socket.send(JSON.stringify({ tokens: [{ text: `heard ${audioBytes} bytes`, is_final: true }, { text: '<fin>', is_final: true }], finished: true }));
          }
        } else {
          const message = JSON.parse(String(data));
          if (message.setup) socket.send(JSON.stringify({ setupComplete: {} }));
          if (message.realtimeInput?.audio) audioBytes += Buffer.from(message.realtimeInput.audio.data, 'base64').length;
          if (message.realtimeInput?.audioStreamEnd) socket.send(Buffer.from(JSON.stringify({ serverContent: { inputTranscription: { text: `got ${audioBytes}` } } })));
        }
      });
    });
    const port = (server.address() as { port: number }).port;
    const factory = (url: string) => new NodeWebSocket(url) as unknown as SocketLike;
    for (const [spec, expected, settledBy] of [
      [{ provider: 'soniox', url: `ws://127.0.0.1:${port}/soniox`, config: {} }, 'heard 6400 bytes', 'finished'],
      [{ provider: 'live', url: `ws://127.0.0.1:${port}/live`, setup: {} }, 'got 6400', 'quiet'],
    ] as const) {
      const stream = openTranscriptionStream(spec, {}, factory);
      stream.send(audio(3200));
      stream.send(audio(3200));
      await new Promise((r) => setTimeout(r, 200));
      await expect(stream.finish()).resolves.toEqual({ transcript: expected, audioMs: 200, settledBy });
    }
    await new Promise((r) => server.close(r));
  });
});
