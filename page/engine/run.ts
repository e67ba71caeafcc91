// One dictation from arming to the written-up text: the session on the service, every 100 ms
// frame, live streaming while it stays healthy, otherwise speech chunks uploaded while the
// user talks, and the finish request. The controller holds only the DictationHandle.

import { encodeWav, frameLevel, SpeechChunker, type SpeechChunk } from './chunker';
import { MultipartBody, NothingHeard, type DictationResult, type DictationSession, type ServiceClient } from './service-client';
import type { StreamHandlers, StreamSpec, TranscriptionStream } from './streams';

export interface RunTransport {
  mint(body: { language?: string; app?: unknown }): Promise<DictationSession>;
  post(path: string, body: string | Uint8Array | MultipartBody, headers: [string, string][]): Promise<{ status: number; json: unknown }>;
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
  retries: 2,
  backoffMs: 300,
  retryStatuses: [408, 425, 429, 500, 502, 503, 504],
  minShare: 0.15,
  minPartSpeechMs: 600,
  minTailSpeechMs: 250,
  minSeconds: 0.3,
  pollMs: 50,
  streamFinishMs: 5000,
} as const;

const CANCELLED = 'This dictation was cancelled.';

function serverErrorText(json: unknown, status: number): string {
  const error = (json as { error?: unknown } | null)?.error;
  return typeof error === 'string' && error ? error : `The server answered ${status}.`;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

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
  private cancelled = false;

  constructor(
    private readonly transport: RunTransport,
    readonly options: RunOptions,
    private readonly onPartial: (text: string) => void = () => undefined,
    private readonly openStream?: StreamOpener,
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
    try {
      session = await this.transport.mint(body);
    } catch (error) {
      if (!this.cancelled) this.status = 'failed';
      throw error;
    }
    if (this.cancelled) return session; // created too late: not kept
    this.session = session;
    const spec = session.stream as StreamSpec | undefined;
    if (spec && this.openStream) this.startStream(spec);
    this.status = 'recording';
    this.pump();
    return session;
  }

  push(frame: Uint8Array, level: number): void {
    if (this.cancelled || this.status === 'finishing' || this.status === 'done' || this.status === 'failed') return;
    this.all.push(frame);
    if (this.streamHealthy) {
      this.stream!.send(frame.slice());
      return;
    }
    const chunk = this.chunker.push(frame, level);
    if (chunk) this.enqueue(chunk, false);
  }

  async stop(): Promise<DictationResult> {
    while (this.status === 'starting') await this.wait();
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
  }

  // ---- streaming ----

  private startStream(spec: StreamSpec): void {
    this.streamHealthy = true;
    // The stream hears the whole recording; the chunker starts afresh, so a later fall-back
    // feeds it every frame exactly once, and parts cut before the session are not uploaded.
    this.chunker = new SpeechChunker<Uint8Array>();
    this.parts.length = 0;
    this.stream = this.openStream!(spec, {
      onText: ({ final, partial }) => {
        this.streamText = [final, partial].filter(Boolean).join(' ');
        this.onPartial(this.streamText);
      },
      onError: () => this.streamFailed(),
    });
    for (const frame of this.all) this.stream.send(frame.slice());
  }

  private streamFailed(): void {
    if (!this.streamHealthy) return;
    this.streamHealthy = false;
    for (const frame of this.all) {
      const samples = new Int16Array(frame.buffer, frame.byteOffset, Math.floor(frame.byteLength / 2));
      const chunk = this.chunker.push(frame, frameLevel(samples));
      if (chunk) this.enqueue(chunk, false);
    }
  }

  // ---- chunk uploads ----

  private enqueue(chunk: SpeechChunk<Uint8Array>, tail: boolean): void {
    const least = tail ? RUN_LIMITS.minTailSpeechMs : RUN_LIMITS.minPartSpeechMs;
    if (chunk.speechShare < RUN_LIMITS.minShare || chunk.speechMs < least) return;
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
      });
    }
  }

  private sessionPath(suffix: string): string {
    // The id comes from the network: as one path segment it cannot steer the request elsewhere.
    return `/session/${encodeURIComponent(this.session!.id)}${suffix}`;
  }

  private async upload(part: UploadPart): Promise<void> {
    part.attempts++;
    let retry = false;
    try {
      const reply = await this.transport.post(this.sessionPath('/transcribe'), encodeWav(part.frames), [
        ['content-type', 'audio/wav'],
        ['x-part-index', String(part.index)],
      ]);
      if (reply.status >= 200 && reply.status <= 299) {
        const json = (reply.json ?? {}) as { transcript?: unknown; alternates?: unknown };
        part.transcript = typeof json.transcript === 'string' ? json.transcript : '';
        if (Array.isArray(json.alternates)) part.alternates = json.alternates.filter((a): a is string => typeof a === 'string');
        else delete part.alternates;
        part.state = 'done';
        this.onPartial(this.joinedTranscripts());
        return;
      }
      part.error = new Error(serverErrorText(reply.json, reply.status));
      retry = (RUN_LIMITS.retryStatuses as readonly number[]).includes(reply.status);
    } catch (error) {
      part.error = error instanceof Error ? error : new Error(String(error));
      retry = true;
    }
    if (retry && part.attempts <= RUN_LIMITS.retries && !this.cancelled) {
      await sleep(RUN_LIMITS.backoffMs * part.attempts);
      part.state = this.cancelled ? 'failed' : 'queued';
    } else {
      part.state = 'failed';
    }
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

  private async wait(): Promise<void> {
    await sleep(RUN_LIMITS.pollMs);
    if (this.cancelled) throw new Error(CANCELLED);
  }

  private async finish(): Promise<DictationResult> {
    const request: FinishRequest = { transcript: '', audioSeconds: this.audioSeconds };
    if (this.options.app !== undefined && this.options.app !== null) request.app = this.options.app;
    if (this.options.style) request.style = this.options.style;
    if (this.options.output) request.output = this.options.output;
    if (this.options.selection) request.selection = this.options.selection;

    if (this.streamHealthy && this.stream) {
      let streamed: { transcript: string } | null = null;
      try {
        streamed = await this.stream.finish(RUN_LIMITS.streamFinishMs);
      } catch {
        this.streamFailed();
      }
      if (streamed) return this.postJson({ ...request, transcript: streamed.transcript });
    }

    const flushed = this.chunker.flush();
    const tail = flushed && flushed.speechShare >= RUN_LIMITS.minShare && flushed.speechMs >= RUN_LIMITS.minTailSpeechMs ? flushed : null;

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
    if (!tail) return this.postJson(request);

    const form = new MultipartBody().addFile('audio', 'tail.wav', 'audio/wav', encodeWav(tail.frames)).addField('meta', JSON.stringify(request));
    const reply = await this.transport.post(this.sessionPath('/finish'), form, []);
    if (reply.status < 200 || reply.status > 299) throw new Error(serverErrorText(reply.json, reply.status));
    return reply.json as DictationResult;
  }

  private async drain(): Promise<void> {
    while (this.parts.some((p) => p.state === 'queued' || p.state === 'uploading')) await this.wait();
    if (this.cancelled) throw new Error(CANCELLED);
  }

  private async postJson(request: FinishRequest): Promise<DictationResult> {
    const reply = await this.transport.post(this.sessionPath('/finish'), JSON.stringify(request), [['content-type', 'application/json']]);
    if (reply.status < 200 || reply.status > 299) throw new Error(serverErrorText(reply.json, reply.status));
    return reply.json as DictationResult;
  }
}

export interface DictationHandle {
  push(pcm: Uint8Array, level: number): void;
  readonly seconds: number;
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
      post: (path, body, headers) => options.client.raw('POST', path, body, headers),
    },
    runOptions,
    options.onPartial,
    options.openStream,
  );
  // Session creation begins at once; its failure surfaces from finish().
  const started: Promise<unknown> = run.start().then(
    () => undefined,
    (error: unknown) => ({ error }),
  );
  return {
    push: (pcm, level) => run.push(pcm, level),
    get seconds() {
      return run.audioSeconds;
    },
    async finish(selection?: string) {
      if (selection !== undefined) run.options.selection = selection;
      const outcome = (await started) as { error: unknown } | undefined;
      if (outcome) throw outcome.error;
      if (run.audioSeconds < RUN_LIMITS.minSeconds) throw new NothingHeard();
      return run.stop();
    },
    cancel: () => run.cancel(),
  };
}
