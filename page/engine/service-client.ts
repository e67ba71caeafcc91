// The page layer's one client of the dictation service's HTTP API: the bearer token on every
// request, JSON bodies, and every failure turned into a DictationApiError whose message can
// be shown as it is. The transport is a dependency: inside the host it is the host's HTTP
// operation, in tests a real server on loopback.

import { requestTimeoutMs } from './request-timeouts';

/** One HTTP exchange as the transport carries it. */
export interface TransportRequest {
  method: string;
  url: string;
  headers: [string, string][];
  body?: string | Uint8Array;
  /** Less time than the request's kind has (request-timeouts.ts), when the caller has less left. */
  timeoutMs?: number;
}

export interface TransportResponse {
  status: number;
  body: Uint8Array;
  /** The reply's headers, when the transport tells them. */
  headers?: [string, string][];
}

/** Sends a request; rejects only when no reply came at all. */
export type Transport = (request: TransportRequest) => Promise<TransportResponse>;

export class DictationApiError extends Error {
  readonly status: number;
  readonly resetsAt?: string;
  /** How long the service asked us to wait before trying again (its Retry-After). */
  retryAfterMs?: number;
  constructor(message: string, status: number, resetsAt?: string) {
    super(message);
    this.name = 'DictationApiError';
    this.status = status;
    if (resetsAt !== undefined) this.resetsAt = resetsAt;
  }
}

/** A dictation in which nothing was heard. */
export class NothingHeard extends Error {
  constructor() {
    super("Didn't catch anything. Try again, a little closer to the microphone.");
    this.name = 'NothingHeard';
  }
}

/** A multipart/form-data body, encoded by hand so it can travel as bytes. */
export class MultipartBody {
  readonly boundary: string;
  private readonly parts: Uint8Array[] = [];
  private readonly encoder = new TextEncoder();

  constructor(boundary = `----pelmar${Math.random().toString(36).slice(2)}${Date.now().toString(36)}`) {
    this.boundary = boundary;
  }

  get contentType(): string {
    return `multipart/form-data; boundary=${this.boundary}`;
  }

  addFile(name: string, fileName: string, type: string, data: Uint8Array): this {
    this.parts.push(
      this.encoder.encode(
        `--${this.boundary}\r\nContent-Disposition: form-data; name="${name}"; filename="${fileName}"\r\nContent-Type: ${type}\r\n\r\n`,
      ),
      data,
      this.encoder.encode('\r\n'),
    );
    return this;
  }

  addField(name: string, value: string): this {
    this.parts.push(this.encoder.encode(`--${this.boundary}\r\nContent-Disposition: form-data; name="${name}"\r\n\r\n${value}\r\n`));
    return this;
  }

  toBytes(): Uint8Array {
    const end = this.encoder.encode(`--${this.boundary}--\r\n`);
    const all = [...this.parts, end];
    const bytes = new Uint8Array(all.reduce((n, part) => n + part.length, 0));
    let offset = 0;
    for (const part of all) {
      bytes.set(part, offset);
      offset += part.length;
    }
    return bytes;
  }
}

export type RequestBody = string | Uint8Array | Blob | MultipartBody | Record<string, unknown> | unknown[] | null | undefined;

export interface DictationSession {
  id: string;
  stream?: unknown;
  maxSeconds?: number;
}

export interface UsageRecord {
  plan: string;
  wordsUsed: number;
  wordsLimit: number | null;
  monthWords?: number;
  resetsAt?: string;
}

export interface ModelInfo {
  id: string;
  name: string;
  role: 'transcribe' | 'cleanup';
  isDefault: boolean;
  paid: boolean;
}

export interface DictationResult {
  text: string;
  raw?: unknown;
  style?: unknown;
  words?: unknown;
  submit?: boolean;
  quota?: Partial<UsageRecord>;
}

export interface ServiceClientOptions {
  /** The service base URL (one trailing "/" is removed). */
  serviceBase: string;
  /** The current bearer token, read anew for every request. */
  token: () => string | null | undefined;
  transport: Transport;
  /** True only when the platform positively reports no network. */
  isOffline?: () => boolean;
}

const NO_TOKEN = 'Pair this desktop with Pelmar first.';
const OFFLINE = "You're offline. Pelmar needs the internet to hear you.";
const UNREACHABLE = "Couldn't reach Pelmar. Check your connection and try again.";
export const TOO_SLOW = "Pelmar didn't answer in time. Try again in a moment.";

/** A transport failure that is a time limit running out (the host's proxy, the page's own
 *  deadline over it, or the platform's fetch), as opposed to no connection at all. */
function timedOut(error: unknown): boolean {
  if (isRecord(error) || error instanceof Error) {
    const { name, message } = error as { name?: unknown; message?: unknown };
    if (name === 'TimeoutError') return true;
    if (typeof message === 'string' && /did not answer within|no answer within/.test(message)) return true;
  }
  return false;
}

function parseJson(bytes: Uint8Array): unknown {
  const text = new TextDecoder().decode(bytes);
  if (!text.trim()) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

/** The reply's Retry-After in milliseconds: whole seconds or an HTTP date; none when absent or
 *  unreadable. */
export function retryAfter(headers: [string, string][] | undefined, now = Date.now()): number | undefined {
  const value = headers?.find(([name]) => name.toLowerCase() === 'retry-after')?.[1]?.trim();
  if (!value) return undefined;
  if (/^\d+$/.test(value)) return Number(value) * 1000;
  // Otherwise only an HTTP date ("Wed, 16 Dec 2026 00:00:30 GMT"): Date.parse takes "-5" too.
  if (!/^[A-Za-z]{3}, \d{2} [A-Za-z]{3} \d{4} \d{2}:\d{2}:\d{2} GMT$/.test(value)) return undefined;
  const when = Date.parse(value);
  return Number.isNaN(when) ? undefined : Math.max(0, when - now);
}

/** A base URL on this machine's loopback. */
export function isLoopbackBase(base: string): boolean {
  try {
    const host = new URL(base).hostname;
    return host === 'localhost' || host.endsWith('.localhost') || host === '[::1]' || /^127\.\d+\.\d+\.\d+$/.test(host);
  } catch {
    return false;
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/**
 * The bytes or text a body goes out as, with the content type it brings in front of the
 * caller's headers (so a caller's own content type wins). Forms carry their boundary; other
 * records become JSON only where `structured` allows it (`request`, not `raw`).
 */
async function encodeBody(
  body: RequestBody,
  extra: [string, string][],
  structured: boolean,
): Promise<{ sent: string | Uint8Array | undefined; headers: [string, string][] }> {
  if (body instanceof MultipartBody) return { sent: body.toBytes(), headers: [['content-type', body.contentType], ...extra] };
  if (body instanceof Blob) return { sent: new Uint8Array(await body.arrayBuffer()), headers: extra };
  if (typeof body === 'string' || body instanceof Uint8Array) return { sent: body, headers: extra };
  if (body === undefined || body === null || !structured) return { sent: undefined, headers: extra };
  return { sent: JSON.stringify(body), headers: [['content-type', 'application/json'], ...extra] };
}

export class ServiceClient {
  readonly base: string;
  readonly desktopBase: string;
  private readonly options: ServiceClientOptions;
  /** A service on this machine needs no network: "offline" is no reason it does not answer. */
  private readonly local: boolean;

  constructor(options: ServiceClientOptions) {
    this.options = options;
    const root = options.serviceBase.endsWith('/') ? options.serviceBase.slice(0, -1) : options.serviceBase;
    this.base = `${root}/api/dictation`;
    this.desktopBase = `${root}/api/desktop`;
    this.local = isLoopbackBase(root);
  }

  /** Authorization first (when paired), then the extra headers; a later name replaces an earlier one. */
  headers(extra: [string, string][] = []): [string, string][] {
    const merged = new Map<string, [string, string]>();
    const token = this.options.token();
    if (token) merged.set('authorization', ['authorization', `Bearer ${token}`]);
    for (const [name, value] of extra) merged.set(name.toLowerCase(), [name, value]);
    return [...merged.values()];
  }

  async request<T = Record<string, unknown>>(method: string, url: string, body?: RequestBody, extra: [string, string][] = []): Promise<T> {
    this.requireToken();
    const { sent, headers } = await encodeBody(body, extra, true);
    const reply = await this.send(method, url, headers, sent);
    const parsed = parseJson(reply.body);
    const record = parsed === undefined ? {} : parsed;
    if (reply.status < 200 || reply.status > 299) {
      const fields = isRecord(record) ? record : {};
      const wait = retryAfter(reply.headers);
      const message =
        fields.error !== undefined && fields.error !== null ? String(fields.error) : `Pelmar answered ${reply.status}.`;
      const quota = isRecord(fields.quota) ? fields.quota : {};
      const resetsAt = fields.resetsAt ?? quota.resetsAt;
      const error = new DictationApiError(message, reply.status, resetsAt === undefined || resetsAt === null ? undefined : String(resetsAt));
      if (wait !== undefined) error.retryAfterMs = wait;
      throw error;
    }
    return record as T;
  }

  post<T = Record<string, unknown>>(path: string, body?: RequestBody, extra?: [string, string][]): Promise<T> {
    return this.request<T>('POST', this.base + path, body, extra);
  }

  get<T = Record<string, unknown>>(path: string): Promise<T> {
    return this.request<T>('GET', this.base + path);
  }

  /** The plain request: the body as it is; fails only without a token or without a reply. */
  async raw(
    method: string,
    path: string,
    body?: string | Uint8Array | Blob | MultipartBody,
    extra: [string, string][] = [],
    timeoutMs?: number,
  ): Promise<{ status: number; json: unknown; retryAfterMs?: number }> {
    this.requireToken();
    const { sent, headers } = await encodeBody(body, extra, false);
    const reply = await this.send(method, this.base + path, headers, sent, timeoutMs);
    const json = parseJson(reply.body);
    const retryAfterMs = retryAfter(reply.headers);
    return { status: reply.status, json: json === undefined ? null : json, ...(retryAfterMs !== undefined ? { retryAfterMs } : {}) };
  }

  mintSession(body: { language?: string; app?: unknown }): Promise<DictationSession> {
    return this.post<DictationSession>('/session', body);
  }

  async saveSettings(settings: Record<string, unknown>): Promise<void> {
    await this.request('PUT', `${this.base}/settings`, settings);
  }

  usage(): Promise<UsageRecord> {
    return this.get<UsageRecord>('/usage');
  }

  async models(): Promise<ModelInfo[]> {
    const reply = await this.get<unknown>('/models');
    if (Array.isArray(reply)) return reply as ModelInfo[];
    if (isRecord(reply) && Array.isArray(reply.models)) return reply.models as ModelInfo[];
    return [];
  }

  me(desktopBase: string = this.desktopBase): Promise<Record<string, unknown>> {
    return this.request('GET', `${desktopBase}/me`);
  }

  private requireToken(): void {
    if (!this.options.token()) throw new DictationApiError(NO_TOKEN, 401);
  }

  private async send(method: string, url: string, extra: [string, string][], body?: string | Uint8Array, timeoutMs?: number): Promise<TransportResponse> {
    try {
      return await this.options.transport({
        method,
        url,
        headers: this.headers(extra),
        ...(body !== undefined ? { body } : {}),
        ...(timeoutMs !== undefined ? { timeoutMs } : {}),
      });
    } catch (error) {
      if (!this.local && this.options.isOffline?.()) throw new DictationApiError(OFFLINE, 0);
      throw new DictationApiError(timedOut(error) ? TOO_SLOW : UNREACHABLE, 0);
    }
  }
}

/** The message plus when the quota resets, in the user's locale and time zone. */
export function quotaMessage(error: DictationApiError, locale?: string): string {
  if (!error.resetsAt) return error.message;
  const when = new Date(error.resetsAt);
  if (Number.isNaN(when.getTime())) return error.message;
  const text = new Intl.DateTimeFormat(locale, { weekday: 'short', hour: 'numeric', minute: '2-digit' }).format(when);
  return `${error.message} More words on ${text}.`;
}

/** The one line the pill shows for any failed dictation. */
export function describeError(error: unknown): string {
  if (error instanceof NothingHeard) return error.message;
  if (error instanceof DictationApiError) {
    if (error.status === 401) return 'This desktop was disconnected from Pelmar. Pair it again.';
    if (error.status === 402 || error.status === 429) return quotaMessage(error);
    return error.message;
  }
  // A host command that failed with a bare text (not a {code, message} record) gets the
  // general wording; the host client keeps such a text as the error's `value`.
  if (isRecord(error) && typeof (error as { value?: unknown }).value === 'string') return 'Something went wrong. Try again.';
  if (isRecord(error) || error instanceof Error) {
    const message = (error as { message?: unknown }).message;
    if (typeof message === 'string' && message) return message;
  }
  return 'Something went wrong. Try again.';
}

/** Transport over the platform's fetch (a plain browser or tests), each request within its
 *  kind's time. */
export const fetchTransport: Transport = async (request) => {
  const response = await fetch(request.url, {
    method: request.method,
    headers: request.headers,
    ...(request.body !== undefined ? { body: request.body } : {}),
    signal: AbortSignal.timeout(request.timeoutMs ?? requestTimeoutMs(request.url)),
  });
  return { status: response.status, body: new Uint8Array(await response.arrayBuffer()), headers: [...response.headers.entries()] };
};

