// One dictation from arming to the written-up text: the session on the service, every 100 ms
// frame, live streaming while it stays healthy, otherwise speech chunks uploaded while the
// user talks, and the finish request. The controller holds only the DictationHandle.

import { encodeWav, frameLevel, SpeechChunker, type SpeechChunk } from './chunker';
import { DictationApiError, MultipartBody, NothingHeard, TOO_SLOW, type DictationResult, type DictationSession, type ServiceClient } from './service-client';
import { FINISH_TIMEOUT_MS } from './request-timeouts';
import type { StreamHandlers, StreamResult, StreamSpec, TranscriptionStream } from './streams';

export interface RunTransport {
  mint(body: { language?: string; app?: unknown }): Promise<DictationSession>;
  post(
    path: string,
    body: string | Uint8Array | MultipartBody,
    headers: [string, string][],
    /** Less than the request's usual time, when the run has less left. */
    timeoutMs?: number,
  ): Promise<{ status: number; json: unknown; retryAfterMs?: number }>;
}

export type StreamOpener = (spec: StreamSpec, handlers: StreamHandlers) => TranscriptionStream;

export interface RunOptions {
  language?: string;
  app?: unknown;
  style?: string;
  output?: string;
  selection?: string;
}

export type RunStatus = 'idle' | 'starting' | 'recording' | 'finishing' | 'done' | 'failed' | 'cancelled';

export interface UploadPart {
  index: number;
  frames: Uint8Array[];
  seconds: number;
  attempts: number;
  state: 'queued' | 'uploading' | 'done' | 'failed';
  transcript: string;
  alternates?: string[];
  error?: Error;
}

export interface FinishRequest {
  transcript: string;
  audioSeconds: number;
  app?: unknown;
  style?: string;
  output?: string;
  selection?: string;
  alternates?: string[];
}

export const RUN_LIMITS = {
  inFlight: 3,
  backoffMs: 300,
  /** The longest wait between two tries of one request, unless the service asks for more. */
  backoffMaxMs: 5000,
  /** How long a run keeps trying through a service outage, counted from its first failure
   *  (and afresh from the release when the session is still missing then). */
  outageMs: 30_000,
  retryStatuses: [408, 425, 429, 500, 502, 503, 504],
  /** Speech that can hold a word; a chunk with less is noise and stays unsent. */
  minSpeechMs: 250,
  minSeconds: 0.3,
  pollMs: 50,
  streamFinishMs: 5000,
  /** A finish try with less time than this left of the write-up is not started. */
  finishTryMinMs: 5000,
} as const;

const CANCELLED = 'This dictation was cancelled.';

/** A reply outside 200-299, worded from the service's own error text. A plain error for the
 *  pill (no quota sentence), with the status kept to decide whether to try again. */
export class ServiceReplyError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
    this.name = 'ServiceReplyError';
  }
}

function serverErrorText(json: unknown, status: number): string {
  const error = (json as { error?: unknown } | null)?.error;
  return typeof error === 'string' && error ? error : `The server answered ${status}.`;
}

/** A dictation the service does not know (it restarted, or let the session go): its own text
 *  ("No such dictation.") would not tell the user that the words are still here to send. */
const LOST = 'Pelmar lost this dictation. Press Retry to send it again.';

function replyError(reply: { status: number; json: unknown }): ServiceReplyError {
  if (reply.status === 404) return new ServiceReplyError(LOST, reply.status);
  return new ServiceReplyError(serverErrorText(reply.json, reply.status), reply.status);
}

const isRetryStatus = (status: number) => (RUN_LIMITS.retryStatuses as readonly number[]).includes(status);

/** A failure worth another try: no reply at all (status 0), or a status the service sends
 *  while it is briefly unable. */
export function isPassing(error: unknown): boolean {
  const status = (error as { status?: unknown } | null)?.status;
  if (typeof status !== 'number') return true; // no reply: the transport itself failed
  return status === 0 || isRetryStatus(status);
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Session failures that no retry mends: the account's quota, a desktop that is not paired. A
 *  429 that says when to come back (Retry-After) is a rate limit, not the quota: tried again. */
function isFinalSessionFailure(error: unknown): boolean {
  const status = (error as { status?: unknown } | null)?.status;
  if (typeof status !== 'number' || status === 0) return false;
  if (status === 429) return typeof (error as { retryAfterMs?: unknown }).retryAfterMs !== 'number';
  return !isRetryStatus(status);
}

/** A 2xx reply whose body is not the service's JSON record (a captive portal's or a proxy's
 *  page): a failure of the service, not an answer. */
const UNREADABLE = "Pelmar's answer couldn't be read.";
const isRecordReply = (json: unknown): json is Record<string, unknown> => typeof json === 'object' && json !== null && !Array.isArray(json);

export class DictationRun {
  status: RunStatus = 'idle';
  session: DictationSession | null = null;
  readonly all: Uint8Array[] = [];
  readonly parts: UploadPart[] = [];
  private streamHealthy = false;
  private stream: TranscriptionStream | null = null;
  private streamText = '';
  private chunker = new SpeechChunker<Uint8Array>();
  private inFlight = 0;
  private partWaiters: (() => void)[] = [];
  private cancelled = false;
  private stopping = false;
  /** From the release on, everything the user waits for (the uploads still out, the finish and
   *  every try of them) ends by this time: one write-up time in all. */
  private writeUpDeadline = Infinity;
  private troubleSince: number | null = null;
  private sessionError: unknown = null;

  constructor(
    private readonly transport: RunTransport,
    readonly options: RunOptions,
    private readonly onPartial: (text: string) => void = () => undefined,
    private readonly openStream?: StreamOpener,
    /** Told when the service cannot be reached while the user speaks (null: reached again). */
    private readonly onTrouble: (error: unknown) => void = () => undefined,
  ) {}

  get audioSeconds(): number {
    return (this.all.length * 100) / 1000;
  }

  async start(): Promise<DictationSession> {
    if (this.status !== 'idle') throw new Error('This dictation already started.');
    this.status = 'starting';
    const body: { language?: string; app?: unknown } = {};
    if (this.options.language) body.language = this.options.language;
    if (this.options.app !== undefined && this.options.app !== null) body.app = this.options.app;
    let session: DictationSession;
    for (let attempt = 1; ; attempt++) {
      try {
        session = await this.transport.mint(body);
        break;
      } catch (error) {
        if (this.cancelled) throw error;
        // While the user still speaks the session is tried again without end; once released,
        // within the outage time.
        const wait = isFinalSessionFailure(error) ? null : this.retryDelay(attempt, error, !this.stopping);
        this.onTrouble(error);
        if (wait === null) {
          this.sessionError = error;
          this.status = 'failed';
          throw error;
        }
        if (!(await this.waitForSession(wait))) {
          this.sessionError = error;
          this.status = 'failed';
          throw error;
        }
      }
    }
    if (this.troubleSince !== null) {
      this.troubleSince = null;
      this.onTrouble(null);
    }
    if (this.cancelled) return session; // created too late: not kept
    this.session = session;
    const spec = session.stream as StreamSpec | undefined;
    if (spec && this.openStream) this.startStream(spec);
    this.status = 'recording';
    this.pump();
    return session;
  }

  /** Waits `ms` before the next session try, or less: a release during the wait puts what is
   *  left of it under the outage time from the release. False when that time is spent. */
  private async waitForSession(ms: number): Promise<boolean> {
    const until = Date.now() + ms;
    let released = this.stopping;
    while (Date.now() < until) {
      await sleep(Math.min(RUN_LIMITS.pollMs, until - Date.now()));
      if (this.cancelled) throw new Error(CANCELLED);
      if (!released && this.stopping) {
        released = true;
        if (this.troubleSince !== null && until - this.troubleSince > RUN_LIMITS.outageMs) return false;
      }
    }
    return true;
  }

  push(frame: Uint8Array, level: number): void {
    if (this.cancelled || this.stopping || this.status === 'finishing' || this.status === 'done') return;
    this.all.push(frame);
    // After a final session failure the frames are only kept, for a later retry.
    if (this.status === 'failed') return;
    if (this.streamHealthy) {
      this.stream!.send(frame.slice());
      return;
    }
    const chunk = this.chunker.push(frame, level);
    if (chunk) this.enqueue(chunk);
  }

  async stop(): Promise<DictationResult> {
    if (this.stopping) throw new Error('This dictation already stopped.');
    this.stopping = true;
    this.writeUpDeadline = Date.now() + FINISH_TIMEOUT_MS;
    // A session still being tried gets the outage time from the release on.
    if (this.troubleSince !== null) this.troubleSince = Date.now();
    while (this.status === 'starting') await this.wait();
    if (this.status === 'failed' && this.sessionError !== null) throw this.sessionError;
    if (this.cancelled || !this.session) throw new Error(CANCELLED);
    if (this.status !== 'recording') throw new Error('This dictation already stopped.');
    this.status = 'finishing';
    try {
      const result = await this.finish();
      this.status = 'done';
      return result;
    } catch (error) {
      if (!this.cancelled) this.status = 'failed';
      throw error;
    }
  }

  cancel(): void {
    if (this.cancelled) return;
    this.cancelled = true;
    this.stream?.cancel();
    this.status = 'cancelled';
    this.partSettled();
  }

  /** The wait before the next try, or null when the outage time is spent. `endless` while
   *  the user is still speaking: only the back-off applies. */
  private retryDelay(attempts: number, error: unknown, endless = false): number | null {
    const now = Date.now();
    if (this.troubleSince === null) this.troubleSince = now;
    const asked = (error as { retryAfterMs?: unknown } | null)?.retryAfterMs;
    const wait = Math.max(Math.min(RUN_LIMITS.backoffMs * attempts, RUN_LIMITS.backoffMaxMs), typeof asked === 'number' ? asked : 0);
    if (!endless && now + wait - this.troubleSince > RUN_LIMITS.outageMs) return null;
    return wait;
  }

  private recovered(): void {
    this.troubleSince = null;
  }

  // ---- streaming ----

  private startStream(spec: StreamSpec): void {
    this.streamHealthy = true;
    // The stream hears the whole recording; the chunker starts afresh, so a later fall-back
    // feeds it every frame exactly once, and parts cut before the session are not uploaded.
    this.chunker = new SpeechChunker<Uint8Array>();
    this.parts.length = 0;
    try {
      this.stream = this.openStream!(spec, {
        onText: ({ final, partial }) => {
          this.streamText = [final, partial].filter(Boolean).join(' ');
          this.onPartial(this.streamText);
        },
        onError: () => this.streamFailed(),
      });
    } catch {
      this.streamFailed();
      return;
    }
    for (const frame of this.all) this.stream.send(frame.slice());
  }

  private streamFailed(): void {
    if (!this.streamHealthy) return;
    this.streamHealthy = false;
    for (const frame of this.all) {
      const chunk = this.chunker.push(frame, levelOf(frame));
      if (chunk) this.enqueue(chunk);
    }
  }

  /** Whether the recording holds enough speech for a word, judged as the chunker judges it. */
  private heldSpeech(): boolean {
    const chunker = new SpeechChunker<null>();
    let speechMs = 0;
    for (const frame of this.all) speechMs += chunker.push(null, levelOf(frame))?.speechMs ?? 0;
    speechMs += chunker.flush()?.speechMs ?? 0;
    return speechMs >= RUN_LIMITS.minSpeechMs;
  }

  // ---- chunk uploads ----

  private enqueue(chunk: SpeechChunk<Uint8Array>): void {
    if (chunk.speechMs < RUN_LIMITS.minSpeechMs) return;
    this.parts.push({ index: this.parts.length, frames: chunk.frames, seconds: chunk.seconds, attempts: 0, state: 'queued', transcript: '' });
    this.pump();
  }

  private pump(): void {
    if (!this.session || this.cancelled) return;
    while (this.inFlight < RUN_LIMITS.inFlight) {
      const part = this.parts.find((p) => p.state === 'queued');
      if (!part) return;
      part.state = 'uploading';
      this.inFlight++;
      void this.upload(part).finally(() => {
        this.inFlight--;
        this.pump();
        this.partSettled();
      });
    }
  }

  private sessionPath(suffix: string): string {
    // The id comes from the network: as one path segment it cannot steer the request elsewhere.
    return `/session/${encodeURIComponent(this.session!.id)}${suffix}`;
  }

  private async upload(part: UploadPart): Promise<void> {
    part.attempts++;
    let failure: Error & { retryAfterMs?: number };
    try {
      const reply = await this.transport.post(
        this.sessionPath('/transcribe'),
        encodeWav(part.frames),
        [
          ['content-type', 'audio/wav'],
          ['x-part-index', String(part.index)],
        ],
        ...this.timeLeft(),
      );
      if (reply.status >= 200 && reply.status <= 299 && !isRecordReply(reply.json)) {
        failure = new ServiceReplyError(UNREADABLE, reply.status);
      } else if (reply.status >= 200 && reply.status <= 299) {
        const json = reply.json as { transcript?: unknown; alternates?: unknown };
        part.transcript = typeof json.transcript === 'string' ? json.transcript : '';
        if (Array.isArray(json.alternates)) part.alternates = json.alternates.filter((a): a is string => typeof a === 'string');
        else delete part.alternates;
        part.state = 'done';
        this.recovered();
        this.onPartial(this.joinedTranscripts());
        return;
      } else {
        failure = Object.assign(replyError(reply), reply.retryAfterMs !== undefined ? { retryAfterMs: reply.retryAfterMs } : {});
      }
    } catch (error) {
      failure = error instanceof Error ? error : new Error(String(error));
    }
    part.error = failure;
    const wait = isPassing(failure) && !this.cancelled ? this.retryDelay(part.attempts, failure) : null;
    if (wait === null) {
      part.state = 'failed';
      return;
    }
    await sleep(wait);
    part.state = this.cancelled ? 'failed' : 'queued';
  }

  private doneParts(): UploadPart[] {
    return this.parts.filter((p) => p.state === 'done').sort((a, b) => a.index - b.index);
  }

  joinedTranscripts(): string {
    return this.doneParts()
      .map((p) => p.transcript.trim())
      .filter(Boolean)
      .join(' ');
  }

  joinedAlternates(): string[] {
    const done = this.doneParts();
    const n = Math.max(0, ...done.map((p) => p.alternates?.length ?? 0));
    return Array.from({ length: n }, (_, k) =>
      done
        .map((p) => (p.alternates && k < p.alternates.length ? p.alternates[k]! : p.transcript).trim())
        .filter(Boolean)
        .join(' '),
    );
  }

  // ---- finishing ----

  private async wait(ms: number = RUN_LIMITS.pollMs): Promise<void> {
    await sleep(ms);
    if (this.cancelled) throw new Error(CANCELLED);
  }

  private async finish(): Promise<DictationResult> {
    const request: FinishRequest = { transcript: '', audioSeconds: this.audioSeconds };
    if (this.options.app !== undefined && this.options.app !== null) request.app = this.options.app;
    if (this.options.style) request.style = this.options.style;
    if (this.options.output) request.output = this.options.output;
    if (this.options.selection) request.selection = this.options.selection;

    if (this.streamHealthy && this.stream) {
      let streamed: StreamResult | null = null;
      try {
        streamed = await this.stream.finish(RUN_LIMITS.streamFinishMs);
      } catch {
        // handled below, as every other way the stream can fall short
      }
      if (this.cancelled) throw new Error(CANCELLED);
      // Only the recogniser's own end of transcript is trusted; a stream that failed, went
      // quiet past its limit or closed early, or heard nothing in a recording that held
      // speech, has its recording cut into chunks and uploaded instead.
      const trusted =
        streamed !== null && this.streamHealthy && streamed.settledBy === 'finished' && (streamed.transcript !== '' || !this.heldSpeech());
      if (trusted) return this.postFinish(() => JSON.stringify({ ...request, transcript: streamed!.transcript }), [['content-type', 'application/json']]);
      this.streamFailed();
    }

    const flushed = this.chunker.flush();
    const tail = flushed && flushed.speechMs >= RUN_LIMITS.minSpeechMs ? flushed : null;

    await this.drain();
    if (this.parts.some((p) => p.state === 'failed')) {
      for (const part of this.parts) {
        if (part.state === 'failed') {
          part.attempts = 0;
          part.state = 'queued';
        }
      }
      this.pump();
      await this.drain();
      const failed = this.parts.find((p) => p.state === 'failed');
      if (failed) throw failed.error ?? new Error("Part of the recording couldn't be transcribed.");
    }

    request.transcript = this.joinedTranscripts();
    const alternates = this.joinedAlternates();
    if (alternates.length > 0) request.alternates = alternates;
    if (!tail) return this.postFinish(() => JSON.stringify(request), [['content-type', 'application/json']]);
    return this.postFinish(
      () => new MultipartBody().addFile('audio', 'tail.wav', 'audio/wav', encodeWav(tail.frames)).addField('meta', JSON.stringify(request)),
      [],
    );
  }

  /** The time limit of a request sent after the release: what is left of the write-up time
   *  (nothing to add while the user still speaks, or with all of it left). */
  private timeLeft(): [number] | [] {
    const left = this.writeUpDeadline - Date.now();
    return left < FINISH_TIMEOUT_MS ? [Math.max(1, left)] : [];
  }

  /** Waits until every part is transcribed or has failed. Woken by each upload that settles
   *  (and by a cancel), so the finish leaves as soon as the last part is back; an upload still
   *  out when the write-up time is over fails the write-up (the recording is kept for Retry). */
  private async drain(): Promise<void> {
    while (!this.cancelled && this.parts.some((p) => p.state === 'queued' || p.state === 'uploading')) {
      const left = this.writeUpDeadline - Date.now();
      if (left <= 0) throw new DictationApiError(TOO_SLOW, 0);
      let timer: ReturnType<typeof setTimeout> | undefined;
      await new Promise<void>((resolve) => {
        this.partWaiters.push(resolve);
        if (Number.isFinite(left)) timer = setTimeout(resolve, left);
      });
      clearTimeout(timer);
    }
    if (this.cancelled) throw new Error(CANCELLED);
  }

  private partSettled(): void {
    const waiters = this.partWaiters.splice(0);
    for (const wake of waiters) wake();
  }

  /** Posts the finish request, trying again through a short outage like the uploads. The
   *  write-up as a whole (the uploads still out at the release, the finish's tries and the
   *  waits between them) has the time one finish request has: a try gets only what is left. */
  private async postFinish(body: () => string | MultipartBody, headers: [string, string][]): Promise<DictationResult> {
    const path = this.sessionPath('/finish');
    const deadline = this.writeUpDeadline;
    for (let attempt = 1; ; attempt++) {
      let failure: Error & { retryAfterMs?: number };
      try {
        const reply = await this.transport.post(path, body(), headers, ...this.timeLeft());
        if (reply.status >= 200 && reply.status <= 299 && isRecordReply(reply.json)) return reply.json as unknown as DictationResult;
        failure =
          reply.status >= 200 && reply.status <= 299
            ? new ServiceReplyError(UNREADABLE, reply.status)
            : Object.assign(replyError(reply), reply.retryAfterMs !== undefined ? { retryAfterMs: reply.retryAfterMs } : {});
      } catch (error) {
        failure = error instanceof Error ? error : new Error(String(error));
      }
      const wait = isPassing(failure) ? this.retryDelay(attempt, failure) : null;
      if (wait === null || Date.now() + wait + RUN_LIMITS.finishTryMinMs > deadline) throw failure;
      await this.wait(wait);
    }
  }
}

function levelOf(frame: Uint8Array): number {
  return frameLevel(new Int16Array(frame.buffer, frame.byteOffset, Math.floor(frame.byteLength / 2)));
}

export interface DictationHandle {
  push(pcm: Uint8Array, level: number): void;
  readonly seconds: number;
  /** Every frame recorded so far, in order: what a later retry sends again. */
  readonly recording: readonly Uint8Array[];
  finish(selection?: string): Promise<DictationResult>;
  cancel(): void;
}

export interface StartDictationOptions {
  client: ServiceClient;
  app?: unknown;
  language?: string;
  style?: string;
  output?: string;
  onSession?: (session: DictationSession) => void;
  onPartial?: (text: string) => void;
  /** The service could not be reached while recording (null once it is reached again). */
  onTrouble?: (error: unknown) => void;
  openStream?: StreamOpener;
}

export function startDictation(options: StartDictationOptions): DictationHandle {
  const runOptions: RunOptions = {};
  if (options.app !== undefined) runOptions.app = options.app;
  if (options.language !== undefined) runOptions.language = options.language;
  if (options.style !== undefined) runOptions.style = options.style;
  if (options.output !== undefined) runOptions.output = options.output;
  const run = new DictationRun(
    {
      mint: async (body) => {
        const session = await options.client.mintSession(body);
        options.onSession?.(session);
        return session;
      },
      post: (path, body, headers, timeoutMs) => options.client.raw('POST', path, body, headers, timeoutMs),
    },
    runOptions,
    options.onPartial,
    options.openStream,
    options.onTrouble,
  );
  // Session creation begins at once and is tried again while the user speaks; a failure
  // surfaces from finish(), not earlier.
  void run.start().catch(() => undefined);
  return {
    push: (pcm, level) => run.push(pcm, level),
    get seconds() {
      return run.audioSeconds;
    },
    get recording() {
      return run.all;
    },
    async finish(selection?: string) {
      if (selection !== undefined) run.options.selection = selection;
      if (run.audioSeconds < RUN_LIMITS.minSeconds) {
        run.cancel();
        throw new NothingHeard();
      }
      return run.stop();
    },
    cancel: () => run.cancel(),
  };
}

/** Sends a kept recording through a new dictation, on the chunk path. */
export function retryRecording(options: Omit<StartDictationOptions, 'openStream' | 'onSession'> & { selection?: string }, recording: readonly Uint8Array[]): Promise<DictationResult> {
  const { selection, ...rest } = options;
  const handle = startDictation(rest);
  for (const frame of recording) handle.push(frame, levelOf(frame));
  return handle.finish(selection);
}
