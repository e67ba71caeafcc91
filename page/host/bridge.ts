// The page's typed client of the host: commands, events, frames channels and the shell's
// built-in operations. Every call is checked by the host against the window's rights; a
// refusal arrives here as a rejected promise like any other failure.

import type { HostObject } from './transport';

/** A failed command or operation; `value` is the host's error value (a text or an object). */
export class HostError extends Error {
  readonly value: unknown;
  constructor(value: unknown) {
    super(HostError.describe(value));
    this.name = 'HostError';
    this.value = value;
  }

  private static describe(value: unknown): string {
    if (typeof value === 'string') return value;
    if (value && typeof value === 'object' && typeof (value as { message?: unknown }).message === 'string') {
      return (value as { message: string }).message;
    }
    return 'the host refused the call';
  }
}

/** Key under which a frames channel travels inside a command's arguments. */
export const CHANNEL_KEY = '__pelmarChannel';

export interface FramesChannel {
  readonly id: number;
  close(): void;
  toJSON(): { [CHANNEL_KEY]: number };
}

export type Unlisten = () => void;

interface Pending {
  resolve(value: unknown): void;
  reject(error: HostError): void;
}

export class HostBridge {
  readonly label: string;
  private readonly host: HostObject;
  private nextCallId = 1;
  private nextChannelId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private readonly channels = new Map<number, (bytes: Uint8Array) => void>();

  constructor(host: HostObject) {
    this.host = host;
    this.label = host.label;
    host.replied.connect((callId, ok, json) => this.onReply(callId, ok, json));
    host.eventArrived.connect((name, payloadJson) => this.onEvent(name, payloadJson));
    host.framesArrived.connect((channel, base64) => this.channels.get(channel)?.(decodeBase64(base64)));
  }

  /** Calls a host command by name; resolves with its JSON result. */
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
    return this.call<T>((id) => this.host.invoke(id, command, JSON.stringify(args ?? {})));
  }

  /** Runs one of the shell's built-in operations, such as "window.show". */
  operation<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
    return this.call<T>((id) => this.host.operation(id, name, JSON.stringify(args ?? {})));
  }

  /** Listens to an event by name; the answer stops listening. */
  async listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
    let set = this.listeners.get(event);
    const first = !set;
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    const entry = handler as (payload: unknown) => void;
    set.add(entry);
    if (first) await this.operation('event.listen', { event });
    return () => {
      const current = this.listeners.get(event);
      if (!current?.delete(entry) || current.size > 0) return;
      this.listeners.delete(event);
      void this.operation('event.unlisten', { event }).catch(() => undefined);
    };
  }

  /** Sends an event to every window. */
  emit(event: string, payload: unknown = null): Promise<void> {
    return this.operation('event.emit', { event, payload });
  }

  /** Sends an event to the window with the given label only. */
  emitTo(target: string, event: string, payload: unknown = null): Promise<void> {
    return this.operation('event.emitTo', { target, event, payload });
  }

  /** Makes a channel the host can stream byte buffers on; pass it as a command argument. */
  createFramesChannel(onMessage: (bytes: Uint8Array) => void): FramesChannel {
    const id = this.nextChannelId++;
    this.channels.set(id, onMessage);
    return {
      id,
      close: () => void this.channels.delete(id),
      toJSON: () => ({ [CHANNEL_KEY]: id }),
    };
  }

  private call<T>(send: (id: number) => void): Promise<T> {
    const id = this.nextCallId++;
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
      send(id);
    });
  }

  private onReply(callId: number, ok: boolean, json: string): void {
    const pending = this.pending.get(callId);
    if (!pending) return;
    this.pending.delete(callId);
    let value: unknown = null;
    try {
      value = JSON.parse(json);
    } catch {
      pending.reject(new HostError('the host answered malformed JSON'));
      return;
    }
    if (ok) pending.resolve(value);
    else pending.reject(new HostError(value));
  }

  private onEvent(name: string, payloadJson: string): void {
    const set = this.listeners.get(name);
    if (!set) return;
    let payload: unknown;
    try {
      payload = JSON.parse(payloadJson);
    } catch {
      return;
    }
    for (const handler of [...set]) handler(payload);
  }
}

export function decodeBase64(base64: string): Uint8Array {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

const BASE64_DIGITS = new TextEncoder().encode('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/');
const ASCII = new TextDecoder('latin1');

/** Base64 of `bytes`, written digit by digit into ASCII bytes: a request body of a dictation's
 *  tail (about 100 kB) takes a fraction of a millisecond, where building a binary string for
 *  btoa took several. */
export function encodeBase64(bytes: Uint8Array): string {
  const out = new Uint8Array(Math.ceil(bytes.length / 3) * 4);
  const whole = bytes.length - (bytes.length % 3);
  let o = 0;
  for (let i = 0; i < whole; i += 3) {
    const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8) | bytes[i + 2]!;
    out[o++] = BASE64_DIGITS[n >>> 18]!;
    out[o++] = BASE64_DIGITS[(n >>> 12) & 63]!;
    out[o++] = BASE64_DIGITS[(n >>> 6) & 63]!;
    out[o++] = BASE64_DIGITS[n & 63]!;
  }
  const left = bytes.length - whole;
  if (left > 0) {
    const n = (bytes[whole]! << 16) | (left === 2 ? bytes[whole + 1]! << 8 : 0);
    out[o++] = BASE64_DIGITS[n >>> 18]!;
    out[o++] = BASE64_DIGITS[(n >>> 12) & 63]!;
    out[o++] = left === 2 ? BASE64_DIGITS[(n >>> 6) & 63]! : 61; // '='
    out[o++] = 61;
  }
  return ASCII.decode(out);
}
