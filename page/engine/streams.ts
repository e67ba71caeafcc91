// Live transcription over a WebSocket to a real-time recogniser, in the two protocols the
// service may offer. The base buffers audio until the recogniser is ready, collects final and
// partial text, finishes within a time limit and reports only its first failure, so the
// dictation run can fall back to uploading chunks.

import { AudioFormat } from './chunker';

export interface StreamSpec {
  provider: string;
  url: string;
  config?: unknown;
  setup?: unknown;
}

/** The part of a WebSocket the streams use; the browser's WebSocket fits as it is. */
export interface SocketLike {
  binaryType: string;
  readonly readyState: number;
  send(data: string | ArrayBufferView | ArrayBuffer): void;
  close(): void;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onclose: ((event: { reason?: string }) => void) | null;
}

export type SocketFactory = (url: string) => SocketLike;

export interface StreamHandlers {
  onText?: (text: { final: string; partial: string }) => void;
  onError?: (error: Error) => void;
}

/** How a finish ended: the protocol's own end of transcript ('finished', Soniox's), the second
 *  protocol's quiet time after the end of audio ('quiet': the recogniser may merely be slow),
 *  or cut short. */
export type SettledBy = 'finished' | 'quiet' | 'limit' | 'closed' | 'failed' | 'cancelled';

export interface StreamResult {
  transcript: string;
  audioMs: number;
  settledBy: SettledBy;
}

const CONNECTING = 0;
const OPEN = 1;
const SETTLE_QUIET_MS = 700;
const GLUE = new Set([',', '.', ';', ':', '!', '?', ')', ']', '}', "'", '"', '\u201D', '\u2019']);

/** Joins a new piece of text to the text so far with a space, unless the piece glues on. */
export function joinText(sofar: string, piece: string): string {
  if (!sofar) return piece.replace(/^\s+/, '');
  if (!piece) return sofar;
  const first = piece[0]!;
  if (/\s/.test(first) || GLUE.has(first)) return sofar + piece;
  return `${sofar} ${piece}`;
}

export class StreamError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'StreamError';
  }
}

interface PendingFinish {
  resolve(result: StreamResult): void;
  reject(error: Error): void;
  timer: ReturnType<typeof setTimeout>;
}

export abstract class TranscriptionStream {
  protected readonly socket: SocketLike;
  private readonly handlers: StreamHandlers;
  private ready = false;
  private queue: Uint8Array[] = [];
  private audioMsSent = 0;
  private closed = false;
  private cancelled = false;
  private finalText = '';
  private partialText = '';
  private finishing: PendingFinish | null = null;
  private error: Error | null = null;

  constructor(url: string, handlers: StreamHandlers, socketFactory: SocketFactory) {
    this.handlers = handlers;
    this.socket = openSocket(socketFactory, url);
    this.socket.binaryType = 'arraybuffer';
    this.socket.onopen = () => this.opened();
    this.socket.onmessage = (event) => this.received(event.data);
    this.socket.onerror = () => this.fail(new StreamError('The speech connection failed.'));
    this.socket.onclose = (event) => {
      if (this.finishing) {
        this.settle('closed');
      } else if (!this.closed) {
        this.fail(new StreamError(event.reason ? `The speech connection closed: ${event.reason}` : 'The speech connection closed.'));
      }
    };
  }

  get text(): { final: string; partial: string } {
    return { final: this.finalText, partial: this.partialText };
  }

  get isFinishing(): boolean {
    return this.finishing !== null;
  }

  send(buffer: Uint8Array): void {
    if (this.closed || this.finishing) return;
    this.audioMsSent += buffer.length / 32;
    if (this.ready) this.transmit(buffer);
    else this.queue.push(buffer);
  }

  finish(limitMs = 5000): Promise<StreamResult> {
    if (this.error) return Promise.reject(this.error);
    if (this.finishing) return Promise.reject(new StreamError('finish() was already called.'));
    return new Promise<StreamResult>((resolve, reject) => {
      this.finishing = { resolve, reject, timer: setTimeout(() => this.settle('limit'), limitMs) };
      if (this.closed) this.settle(this.error ? 'failed' : 'closed');
      else if (this.ready) this.endAudio();
    });
  }

  cancel(): void {
    if (this.closed) return;
    this.cancelled = true;
    this.closed = true;
    this.settle('cancelled');
    this.closeSocket();
  }

  // ---- for the protocols ----

  protected abstract opened(): void;
  protected abstract transmit(buffer: Uint8Array): void;
  protected abstract endAudio(): void;
  protected abstract handle(message: Record<string, unknown>): void;

  protected becomeReady(): void {
    this.ready = true;
    const queued = this.queue;
    this.queue = [];
    for (const buffer of queued) this.transmit(buffer);
    if (this.finishing) this.endAudio();
  }

  protected setPartial(partial: string): void {
    this.partialText = partial;
    this.handlers.onText?.(this.text);
  }

  protected appendFinal(piece: string, partial = ''): void {
    this.finalText = joinText(this.finalText, piece);
    this.partialText = partial;
    this.handlers.onText?.(this.text);
  }

  protected get partial(): string {
    return this.partialText;
  }

  protected fail(error: Error): void {
    if (this.error || this.cancelled) return;
    this.error = error;
    if (!this.closed || this.finishing) this.handlers.onError?.(error);
    if (this.finishing) this.settle('failed');
    this.closeSocket();
  }

  protected settle(settledBy: SettledBy): void {
    const pending = this.finishing;
    if (!pending) return;
    this.finishing = null;
    clearTimeout(pending.timer);
    this.closeSocket();
    if (this.error && !this.finalText && !this.partialText) {
      pending.reject(this.error);
      return;
    }
    pending.resolve({ transcript: joinText(this.finalText, this.partialText).trim(), audioMs: Math.round(this.audioMsSent), settledBy });
  }

  private received(data: unknown): void {
    let text: string;
    if (typeof data === 'string') text = data;
    else if (data instanceof ArrayBuffer) text = new TextDecoder().decode(data);
    else if (ArrayBuffer.isView(data)) text = new TextDecoder().decode(data);
    else return this.fail(new StreamError('The speech service sent something unreadable.'));
    try {
      const message = JSON.parse(text) as unknown;
      if (typeof message !== 'object' || message === null) throw new Error('not a record');
      this.handle(message as Record<string, unknown>);
    } catch {
      this.fail(new StreamError('The speech service sent something unreadable.'));
    }
  }

  private closeSocket(): void {
    this.closed = true;
    try {
      if (this.socket.readyState === OPEN || this.socket.readyState === CONNECTING) this.socket.close();
    } catch {
      // closing is best effort
    }
  }
}

/** A socket whose constructor refused the URL: it fails as soon as its handlers are set, like a
 *  connection that could not be made, so the run falls back instead of losing the dictation. */
function openSocket(factory: SocketFactory, url: string): SocketLike {
  try {
    return factory(url);
  } catch {
    const refused: SocketLike = {
      binaryType: 'arraybuffer',
      readyState: 3,
      send: () => undefined,
      close: () => undefined,
      onopen: null,
      onmessage: null,
      onerror: null,
      onclose: null,
    };
    queueMicrotask(() => refused.onerror?.({}));
    return refused;
  }
}

export class SonioxStream extends TranscriptionStream {
  constructor(private readonly spec: StreamSpec, handlers: StreamHandlers, socketFactory: SocketFactory) {
    super(spec.url, handlers, socketFactory);
  }

  protected opened(): void {
    this.socket.send(JSON.stringify(this.spec.config ?? {}));
    this.becomeReady();
  }

  protected transmit(buffer: Uint8Array): void {
    this.socket.send(buffer);
  }

  protected endAudio(): void {
    this.socket.send(JSON.stringify({ type: 'finalize' }));
    this.socket.send(new Uint8Array(0));
  }

  protected handle(message: Record<string, unknown>): void {
    if ('error_code' in message) {
      const text = typeof message.error_message === 'string' ? message.error_message : '';
      this.fail(new StreamError(text || `Soniox error ${String(message.error_code)}`));
      return;
    }
    let finalPiece = '';
    let partialPiece = '';
    const tokens = Array.isArray(message.tokens) ? (message.tokens as Record<string, unknown>[]) : [];
    for (const token of tokens) {
      const text = typeof token.text === 'string' ? token.text : '';
      if (text === '<fin>') continue;
      if (token.is_final === true) finalPiece += text;
      else partialPiece += text;
    }
    if (finalPiece || partialPiece !== this.partial) this.appendFinal(finalPiece, partialPiece);
    if (message.finished === true) this.settle('finished');
  }
}

function base64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

export class RealtimeInputStream extends TranscriptionStream {
  private quietTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly spec: StreamSpec, handlers: StreamHandlers, socketFactory: SocketFactory) {
    super(spec.url, handlers, socketFactory);
  }

  protected opened(): void {
    this.socket.send(JSON.stringify({ setup: this.spec.setup ?? {} }));
  }

  protected transmit(buffer: Uint8Array): void {
    this.socket.send(
      JSON.stringify({ realtimeInput: { audio: { data: base64(buffer), mimeType: `audio/pcm;rate=${AudioFormat.sampleRate}` } } }),
    );
  }

  protected endAudio(): void {
    this.socket.send(JSON.stringify({ realtimeInput: { audioStreamEnd: true } }));
    this.armSettle();
  }

  protected handle(message: Record<string, unknown>): void {
    if ('setupComplete' in message) {
      this.becomeReady();
      return;
    }
    if ('error' in message) {
      const error = message.error as { message?: unknown } | null;
      const text = error && typeof error.message === 'string' ? error.message : '';
      this.fail(new StreamError(text || 'The speech service refused the stream.'));
      return;
    }
    const content = (message.serverContent ?? {}) as Record<string, { text?: unknown } | undefined>;
    const final = content.inputTranscription?.text;
    const interim = content.interimInputTranscription;
    if (typeof final === 'string' && final) this.appendFinal(final);
    else if (interim && 'text' in interim && typeof interim.text === 'string') this.setPartial(interim.text);
    if (this.isFinishing) this.armSettle();
  }

  protected override settle(settledBy: SettledBy): void {
    if (this.quietTimer !== undefined) clearTimeout(this.quietTimer);
    this.quietTimer = undefined;
    super.settle(settledBy);
  }

  private armSettle(): void {
    if (this.quietTimer !== undefined) clearTimeout(this.quietTimer);
    // This protocol has no end of transcript of its own: a quiet time is only quiet, even with
    // every word so far made final, since a slow recogniser's last words can come later (the
    // run then writes the recording up from chunks instead).
    this.quietTimer = setTimeout(() => this.settle('quiet'), SETTLE_QUIET_MS);
  }
}

export function openTranscriptionStream(spec: StreamSpec, handlers: StreamHandlers, socketFactory: SocketFactory): TranscriptionStream {
  return spec.provider === 'soniox'
    ? new SonioxStream(spec, handlers, socketFactory)
    : new RealtimeInputStream(spec, handlers, socketFactory);
}
