// The dictation controller: turns the host's hotkey actions into dictations. It arms on the
// chord, records the microphone into a dictation run from that moment, listens on start,
// finishes on release (or the second press in hands-free use), pastes the written-up text into
// the application that had the focus, presses Enter after "send it" in chat and agent apps,
// keeps the history and plays short tones. One PillState record tells the pill all of it.
//
// Everything runs on the page's single event loop. A dictation stops being active as soon as it
// starts finishing, so the next one can be armed while the last is still being written up; the
// paste jobs then run one after another.

import { describeError, DictationApiError, NothingHeard, type DictationResult, type DictationSession, type ServiceClient } from './service-client';
import { KEEP_RECORDING_MS, MemoryRecordings, RecordingsWithFallback, type RecordingStore } from './kept-recordings';
import { retryRecording, RUN_LIMITS, startDictation, type DictationHandle, type StreamOpener } from './run';
import { joinText } from './streams';
import { DEFAULT_STYLES, historyId, Store, type DeviceSettings, type DictationSettings, type HistoryEntry, type HistoryFields, type KeptDictation } from './stores';
import { CHORD } from '../host/keys';

export type DictationPhase = 'idle' | 'arming' | 'listening' | 'finishing' | 'pasting' | 'sending' | 'done' | 'error';

export interface ForegroundApp {
  name?: string;
  category: string;
}

/** What the pill offers under an error: copying the text, or writing up a kept recording. */
export type PillAction = 'copy' | 'retry';

export interface PillState {
  phase: DictationPhase;
  mode: 'talk' | 'command';
  handsFree: boolean;
  text: string;
  message: string;
  level: number;
  seconds: number;
  avatar?: unknown;
  app?: ForegroundApp;
  actions?: PillAction[];
  /** The shortcut that finishes a hands-free dictation when it is not the chord (the extra
   *  shortcut that started it). */
  finishKey?: string;
}

export interface HotkeyAction {
  action: string;
  mode?: 'talk' | 'command';
  handsFree?: boolean;
  /** The shortcut that sent it, when it is not the chord. */
  key?: string;
}

export const PILL_EVENT = 'dictation:pill';
/** The pill's buttons reach the controller as this event: {action: 'dismiss' | PillAction}. */
export const PILL_ACTION_EVENT = 'dictation:pill-action';
/** The host is about to quit; the page answers QUIT_READY_EVENT once it has put away what is
 *  pending (the host waits a few seconds at most). */
export const QUITTING_EVENT = 'app:quitting';
export const QUIT_READY_EVENT = 'app:quit-ready';
export const DONE_IDLE_MS = 1400;
export const ERROR_IDLE_MS = 4200;
/** An error that offers a button stays long enough to reach it. */
export const ACTION_IDLE_MS = 12_000;
export const SEND_COUNTDOWN_MS = 1500;
export const SEND_CHECK_MS = 50;
export const PASTE_WAIT_MS = 150;
/** The longest recording, whatever the session allows: about 19 MB of audio held in memory. */
export const MAX_RECORDING_SECONDS = 600;
const SEND_CATEGORIES = new Set(['agent', 'chat', 'email']);

export const TEXT_NO_SELECTION = `Select some text first, then hold ${CHORD}+Alt and say what to do with it.`;
export const TEXT_ELEVATED = "That window runs as administrator, so Pelmar can't type into it. Your text is on the clipboard.";
export const TEXT_NO_RECEIPT = "That window didn't take the paste. Your text is on the clipboard.";
export const TEXT_KEYS_HELD = 'Let go of the keys to paste. Your text is on the clipboard.';
export const TEXT_PASTE_FAILED = "Couldn't paste that. Copy it from here.";
export const TEXT_KEPT = 'Your words are kept: press Retry when Pelmar answers again.';
export const TEXT_COPIED = 'Copied to the clipboard.';
export const TEXT_RECORDING_GONE = 'That recording is no longer kept.';
export const TEXT_QUIT = 'Pelmar Companion quit before this was written up.';
export const TEXT_NOT_SENT = 'The last dictation was pasted, not sent.';

/** What the controller asks of the host; inside the host these are bridge commands and events. */
export interface ControllerHost {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  emitTo(label: string, event: string, payload: unknown): Promise<void>;
  /** To every window and to the host itself. */
  emit(event: string, payload: unknown): Promise<void>;
  /** A channel for audio frames, to pass as the `frames` argument of dictation_start_audio. */
  framesChannel(onFrame: (bytes: Uint8Array) => void): { close(): void };
}

export type Tone = 'start' | 'stop' | 'error';

export interface ControllerOptions {
  api: ServiceClient;
  settings: () => DictationSettings;
  device: () => DeviceSettings;
  onFinished?: (result: DictationResult) => void;
  host: ControllerHost;
  /** Adds a history entry and answers the new list. */
  addHistory: (fields: HistoryFields) => HistoryEntry[];
  /** Removes the entry with that id; answers the new list. */
  removeHistory?: (id: string) => HistoryEntry[];
  history?: HistoryEntry[];
  /** Where kept recordings' audio lives (memory when not given). */
  recordings?: RecordingStore;
  playTone?: (tone: Tone) => void;
  openStream?: StreamOpener;
  /** Starts a dictation run; tests give a fake. */
  start?: typeof startDictation;
  /** Writes up a kept recording; tests give a fake. */
  retry?: typeof retryRecording;
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
}

// 'waiting': written up, its paste waits for the paste before it.
type DictationStep = 'arming' | 'listening' | 'finishing' | 'waiting' | 'over';

interface ActiveDictation {
  app: ForegroundApp;
  /** The window in front when the chord was pressed, when the host tells it. */
  window?: unknown;
  /** Its process, when the host tells it. */
  process?: unknown;
  /** How many times the window in front had changed then, when the host counts them. */
  front?: unknown;
  /** The host could read the character before the caret there: it is read again for the paste. */
  caret?: boolean;
  /** How many keys and clicks the user had given by hand, and the kind of the last ('break':
   *  the caret moved or a line began; 'text': a character was typed), when the host tells it. */
  typed?: unknown;
  lastTyped?: unknown;
  mode: 'talk' | 'command';
  step: DictationStep;
  frames: number;
  cancelled: boolean;
  dismissed: boolean;
  run: DictationHandle | null;
  maxSeconds?: number;
  channel?: { close(): void };
  /** Settles once capture has started or failed to. */
  audio?: Promise<unknown>;
  /** Frames that came before the run existed (PCM and level), handed to it when it starts. */
  early: [Uint8Array, number][];
  /** Settles once the run exists, or the arming ended without one. */
  ready?: Promise<void>;
  /** The start tone waits for the first frame: it tells the user that audio flows. */
  tonePending?: boolean;
  /** Stops listening for Esc on its behalf (while it is being written up). */
  unwatch?: () => void;
  /** The settings it was started with, for a retry. */
  started?: { language?: string; style?: string; output?: string; selection?: string };
  /** The service's write-up, once it came. */
  result?: DictationResult;
}

/** The text pasted last, and where and when: the next paste into the same line may need a
 *  space before it. */
interface PastedText {
  window: unknown;
  /** The application and process of that window: a window id may be reused by a new window. */
  app: string | null;
  process: unknown;
  /** The count of changes of the window in front once the paste was over: another count at
   *  the next chord means the user was elsewhere meanwhile, and the caret may be anywhere. */
  front: unknown;
  /** The count of the user's keys and clicks once the paste was over, when the host counts them. */
  typed: unknown;
  text: string;
  at: number;
}

/** After this long the caret may be anywhere: no space is added. */
export const SAME_LINE_MS = 60_000;

const idleState = (avatar: unknown): PillState => ({
  phase: 'idle',
  mode: 'talk',
  handsFree: false,
  text: '',
  message: '',
  level: 0,
  seconds: 0,
  ...(avatar !== undefined ? { avatar } : {}),
});

const defaultSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Failures after which the recording is kept for a retry: everything except nothing heard,
 *  a missing selection and the account's quota (final until it resets). */
function worthKeeping(error: unknown): boolean {
  if (error instanceof NothingHeard) return false;
  if (error instanceof Error && error.message === TEXT_NO_SELECTION) return false;
  // The quota is final until it resets; a rate limit (a 429 saying when to come back) is not.
  if (error instanceof DictationApiError && (error.status === 402 || (error.status === 429 && error.retryAfterMs === undefined))) return false;
  return true;
}

/** What the host tells of the window in front; its window, process, count of changes of the
 *  window in front and the character before the caret stay in this page. */
type FrontWindow = ForegroundApp & { window?: unknown; process?: unknown; front?: unknown; before?: unknown; typed?: unknown; lastTyped?: unknown };

/** The app record as the service and the history see it: without what only this page needs. */
function appRecord(app: FrontWindow): ForegroundApp {
  const { window: _window, process: _process, front: _front, before: _before, typed: _typed, lastTyped: _lastTyped, ...record } = app;
  return record;
}

const OPENING = new Set(['(', '[', '{', '"', "'", '\u201C', '\u2018', '\u00AB']);

/** The space a paste needs after the text pasted just before it into the same place: none
 *  after white space or an opening bracket or quote, none before text that glues on. */
export function leadingSpace(before: string, text: string): string {
  const last = before.at(-1);
  if (last === undefined || /\s/.test(last) || OPENING.has(last) || !text) return '';
  return joinText(before, text) === `${before} ${text}` ? ' ' : '';
}

export class DictationController {
  readonly state: Store<PillState>;
  readonly history: Store<HistoryEntry[]>;
  private readonly options: ControllerOptions;
  private readonly recordings: RecordingsWithFallback;
  private active: ActiveDictation | null = null;
  /** The dictation the pill is showing: the latest one armed. No other touches the pill. */
  private shown: ActiveDictation | null = null;
  /** The kept history entry the pill's Retry writes up. */
  private shownKept: string | null = null;
  /** Kept recordings being written up now. */
  private readonly retrying = new Set<string>();
  /** History entries of this run only: with the history off nothing is written to disk. */
  private readonly unstored = new Set<string>();
  private avatar: unknown = undefined;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private pasteQueue: Promise<void> = Promise.resolve();
  private sendArmed = false;
  private escapeWatchers = 0;
  private lastPaste: PastedText | null = null;
  /** Dictations from their release until their paste begins. */
  private readonly pending = new Set<ActiveDictation>();
  private unlisten: (() => void)[] = [];

  constructor(options: ControllerOptions) {
    this.options = options;
    this.recordings = new RecordingsWithFallback(options.recordings ?? new MemoryRecordings());
    this.state = new Store<PillState>(idleState(undefined));
    this.history = new Store<HistoryEntry[]>(options.history ?? []);
    this.state.subscribe((state) => void this.options.host.emitTo('pill', PILL_EVENT, state).catch(() => undefined));
  }

  async attach(): Promise<void> {
    this.unlisten.push(await this.options.host.listen('dictation:hotkey', (payload) => this.handle(payload as HotkeyAction)));
    this.unlisten.push(
      await this.options.host.listen(QUITTING_EVENT, () => {
        void this.putAwayPending().finally(() => this.options.host.emit(QUIT_READY_EVENT, null).catch(() => undefined));
      }),
    );
    this.unlisten.push(
      await this.options.host.listen(PILL_ACTION_EVENT, (payload) => this.pillAction(String((payload as { action?: unknown } | null)?.action ?? ''))),
    );
    void this.dropStaleRecordings();
    // Kept recordings go a day after they were kept, also while the program keeps running.
    const hourly = setInterval(() => void this.dropStaleRecordings(), 60 * 60 * 1000);
    this.unlisten.push(() => clearInterval(hourly));
  }

  detach(): void {
    for (const stop of this.unlisten.splice(0)) stop();
  }

  setAvatar(avatar: unknown): void {
    this.avatar = avatar ?? undefined;
    const next = { ...this.state.value };
    if (this.avatar === undefined) delete next.avatar;
    else next.avatar = this.avatar;
    this.state.set(next);
  }

  handle(action: HotkeyAction): void {
    switch (action.action) {
      case 'arm':
        void this.arm(action.mode ?? 'talk');
        break;
      case 'disarm':
        this.disarm();
        break;
      case 'start':
        this.start(action.mode ?? 'talk', action.handsFree ?? false, typeof action.key === 'string' && action.key ? action.key : undefined);
        break;
      case 'handsfree':
        if (this.active?.step === 'listening') this.change({ handsFree: true });
        break;
      case 'finish':
        void this.finish();
        break;
      case 'cancel':
        if (this.sendArmed) this.sendArmed = false;
        else if (this.active) this.cancel();
        else if (this.shown && this.dismissable(this.shown)) this.dismiss(this.shown);
        // The host lets go of its Esc watch after one Esc; the count here says whether anyone
        // still listens (another dictation being written up, a send countdown), and is what
        // the host's watch follows.
        if (this.escapeWatchers > 0) void this.options.host.invoke('dictation_watch_escape', { watch: true }).catch(() => undefined);
        break;
      default:
        break;
    }
  }

  /** A button of the pill. */
  pillAction(action: string): void {
    const phase = this.state.value.phase;
    if (action === 'dismiss') {
      if (this.shown && this.dismissable(this.shown)) this.dismiss(this.shown);
      else if (phase === 'error' || phase === 'done') this.toIdle();
    } else if (action === 'copy' && phase === 'error' && this.state.value.text) {
      const text = this.state.value.text;
      void this.options.host.invoke('dictation_copy_text', { text }).then(
        () => this.state.value.text === text && this.change({ message: TEXT_COPIED }),
        () => undefined,
      );
    } else if (action === 'retry' && phase === 'error' && this.shownKept && !this.active) {
      void this.retryKept(this.shownKept, 'paste');
    }
  }

  private change(fields: Partial<PillState>): void {
    const next = { ...this.state.value, ...fields };
    if (fields.phase !== undefined && fields.phase !== 'error' && !('actions' in fields)) delete next.actions;
    this.state.set(next);
  }

  private reset(): void {
    this.shownKept = null;
    this.state.set(idleState(this.avatar));
  }

  private toIdle(): void {
    this.cancelTimer();
    if (!this.active) this.reset();
  }

  private tone(tone: Tone): void {
    if (this.options.device().sounds) this.options.playTone?.(tone);
  }

  private cancelTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private idleAfter(ms: number): void {
    this.cancelTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      if (!this.active) this.reset();
    }, ms);
  }

  private stopAudio(dictation?: ActiveDictation): void {
    void this.options.host.invoke('dictation_stop_audio').catch(() => undefined);
    dictation?.channel?.close();
  }

  /** Esc reaches the page while anyone here listens for it; the host is told on the edges. */
  private watchEscape(on: boolean): void {
    const before = this.escapeWatchers;
    this.escapeWatchers = Math.max(0, before + (on ? 1 : -1));
    if ((before === 0) !== (this.escapeWatchers === 0)) {
      void this.options.host.invoke('dictation_watch_escape', { watch: this.escapeWatchers > 0 }).catch(() => undefined);
    }
  }

  private owns(dictation: ActiveDictation): boolean {
    return this.shown === dictation;
  }

  private async arm(mode: 'talk' | 'command'): Promise<void> {
    if (this.active) return;
    this.cancelTimer();
    // A send countdown still running belongs to a dictation the user has moved on from: its
    // Enter is not pressed (the chord is held now), and the new pill says so.
    const unsent = this.sendArmed;
    this.sendArmed = false;
    const dictation: ActiveDictation = { app: { category: 'other' }, mode, step: 'arming', frames: 0, cancelled: false, dismissed: false, run: null, early: [] };
    this.active = dictation;
    this.shown = dictation;
    this.shownKept = null;
    this.state.set({ ...idleState(this.avatar), phase: 'arming', mode, ...(unsent ? { message: TEXT_NOT_SENT } : {}) });
    let made!: () => void;
    dictation.ready = new Promise<void>((resolve) => (made = resolve));

    // Audio first: the microphone opens while the window in front is asked for, and frames that
    // come before the run exists wait for it.
    const channel = this.options.host.framesChannel((bytes) => this.frame(dictation, bytes));
    dictation.channel = channel;
    dictation.audio = this.options.host.invoke('dictation_start_audio', { device: this.options.device().device, frames: channel });
    const audio = dictation.audio.then(
      () => null,
      (error: unknown) => ({ error }),
    );

    try {
      const app = await this.options.host.invoke<FrontWindow>('dictation_foreground_app');
      if (app && typeof app === 'object') {
        if (app.window !== undefined) dictation.window = app.window;
        if (app.process !== undefined) dictation.process = app.process;
        if (app.front !== undefined) dictation.front = app.front;
        dictation.typed = app.typed;
        dictation.lastTyped = app.lastTyped;
        if (typeof app.before === 'string') dictation.caret = true;
        dictation.app = appRecord(app);
      }
    } catch {
      // the "other" record stays
    }
    // Disarmed or cancelled meanwhile: no run. Released meanwhile: the run still comes and
    // takes the frames so far, and the finish waits for it.
    if (dictation.cancelled || dictation.step === 'over') {
      made();
      return;
    }
    if (this.owns(dictation)) this.change({ app: dictation.app });

    const settings = this.options.settings();
    const category = dictation.app.category;
    const style = settings.styles?.[category] ?? DEFAULT_STYLES[category as keyof typeof DEFAULT_STYLES] ?? DEFAULT_STYLES.other;
    dictation.started = { language: settings.language, style, output: settings.output };
    const run = (this.options.start ?? startDictation)({
      client: this.options.api,
      app: dictation.app,
      language: settings.language,
      style,
      output: settings.output,
      onSession: (session: DictationSession) => {
        if (typeof session.maxSeconds === 'number') dictation.maxSeconds = session.maxSeconds;
      },
      onPartial: (text) => {
        if (this.owns(dictation) && dictation.step === 'listening') this.change({ text });
      },
      onTrouble: (error) => {
        if (!this.owns(dictation) || (dictation.step !== 'listening' && dictation.step !== 'finishing')) return;
        this.change({ message: error === null ? '' : describeError(error) });
      },
      ...(this.options.openStream ? { openStream: this.options.openStream } : {}),
    });
    dictation.run = run;
    for (const [pcm, level] of dictation.early.splice(0)) run.push(pcm, level);
    made();

    const failed = await audio;
    if (!failed) return;
    channel.close();
    if (this.active !== dictation) return; // a finish waiting for it reports the failure
    run.cancel();
    dictation.step = 'over';
    this.active = null;
    this.fail(describeError(failed.error));
  }

  /** One audio frame: a little-endian 32-bit float level, then the PCM bytes. */
  private frame(dictation: ActiveDictation, bytes: Uint8Array): void {
    if (this.active !== dictation || dictation.cancelled || bytes.length < 4) return;
    const limit = Math.min(dictation.maxSeconds ?? MAX_RECORDING_SECONDS, MAX_RECORDING_SECONDS);
    if (dictation.frames / 10 >= limit) {
      // Past the limit nothing more is recorded, in whatever step the dictation is.
      if (dictation.step === 'arming') this.disarm();
      return;
    }
    const level = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getFloat32(0, true);
    if (dictation.run) dictation.run.push(bytes.subarray(4), level);
    else dictation.early.push([bytes.subarray(4), level]);
    dictation.frames += 1;
    if (dictation.tonePending) {
      dictation.tonePending = false;
      this.tone('start');
    }
    const seconds = dictation.frames / 10;
    if (dictation.step !== 'listening') return;
    this.change({ level, seconds });
    if (seconds >= limit) void this.finish(`Stopped at the ${limit} second limit.`);
  }

  private disarm(): void {
    const dictation = this.active;
    if (!dictation || dictation.step !== 'arming') return;
    dictation.cancelled = true;
    dictation.step = 'over';
    dictation.run?.cancel();
    this.active = null;
    this.stopAudio(dictation);
    this.reset();
  }

  private start(mode: 'talk' | 'command', handsFree: boolean, finishKey?: string): void {
    const dictation = this.active;
    if (!dictation) return;
    dictation.mode = mode;
    dictation.step = 'listening';
    const { finishKey: _earlier, actions: _actions, ...rest } = this.state.value;
    this.state.set({ ...rest, phase: 'listening', mode, handsFree, ...(finishKey ? { finishKey } : {}) });
    if (dictation.frames > 0) this.tone('start');
    else dictation.tonePending = true;
  }

  private async finish(message = ''): Promise<void> {
    const dictation = this.active;
    if (!dictation || dictation.step !== 'listening') return;
    dictation.step = 'finishing';
    this.active = null;
    this.pending.add(dictation);
    this.change({ phase: 'finishing', level: 0, message });
    this.stopAudio(dictation);
    this.tone('stop');
    this.watchEscape(true);
    // The paste slot is taken now, so results are pasted in the order they were spoken.
    let deliver!: (result: DictationResult | null) => void;
    const outcome = new Promise<DictationResult | null>((resolve) => (deliver = resolve));
    const job = this.pasteQueue.then(async () => {
      const result = await outcome;
      if (!result || dictation.dismissed) return;
      dictation.step = 'over';
      stopWatching();
      await this.pasteJob(dictation, result);
    });
    this.pasteQueue = job.catch(() => undefined);
    let watching = true;
    const stopWatching = () => {
      if (watching) this.watchEscape(false);
      watching = false;
    };
    dictation.unwatch = stopWatching;
    try {
      // A microphone that failed after a quick release says so, not "nothing heard".
      if (dictation.audio) await dictation.audio;
      let selection: string | undefined;
      if (dictation.mode === 'command') {
        selection = String(await this.options.host.invoke('dictation_read_selection')).trim();
        if (!selection) throw new Error(TEXT_NO_SELECTION);
        if (dictation.started) dictation.started.selection = selection;
      }
      await dictation.ready; // released before the window in front was known: the run comes
      if (!dictation.run) throw new NothingHeard();
      const result = await dictation.run.finish(selection);
      if (dictation.dismissed) return deliver(null);
      if (!result || typeof result.text !== 'string' || !result.text.trim()) throw new NothingHeard();
      // Until its paste begins it can still be dismissed (Esc stays watched for it).
      dictation.step = 'waiting';
      dictation.result = result;
      // In the history as soon as the service answered, before it waits its paste turn (a
      // paste before it may take long): a paste that fails or never comes leaves the words there.
      this.addToHistory(dictation, result);
      this.options.onFinished?.(result);
      deliver(result);
      await job;
    } catch (error) {
      stopWatching();
      deliver(null);
      // However it ended (no selection, the microphone, the service), the run ends with it:
      // a run left going would keep asking the service for a session.
      dictation.run?.cancel();
      if (dictation.dismissed) return;
      dictation.step = 'over';
      const kept = worthKeeping(error) ? await this.keep(dictation, describeError(error)) : null;
      if (this.owns(dictation) && !this.active) {
        this.fail(describeError(error), '', kept ? ['retry'] : []);
        this.shownKept = kept;
      }
    } finally {
      this.pending.delete(dictation);
    }
    dictation.step = 'over';
  }

  private dismissable(dictation: ActiveDictation): boolean {
    return !dictation.dismissed && (dictation.step === 'finishing' || dictation.step === 'waiting');
  }

  /** Esc or the pill's close while a dictation is being written up: the pill goes, the
   *  recording is kept for a retry. Written up and waiting for its paste turn: it is not
   *  pasted, and its text is in the history. */
  private dismiss(dictation: ActiveDictation): void {
    if (dictation.dismissed) return;
    void this.putAway(dictation, 'Dismissed while it was being written up.');
    this.cancelTimer();
    this.reset();
  }

  /** Ends a dictation that will not be pasted: written-up text waiting for its turn goes into
   *  the history, a recording still being written up is kept for a Retry with `reason`. */
  private putAway(dictation: ActiveDictation, reason: string): Promise<unknown> {
    const writtenUp = dictation.step === 'waiting' ? dictation.result : undefined;
    dictation.dismissed = true;
    dictation.step = 'over';
    dictation.unwatch?.();
    if (writtenUp) {
      this.keepUnseen(dictation, writtenUp);
      return Promise.resolve();
    }
    dictation.cancelled = true;
    dictation.run?.cancel();
    return this.keep(dictation, reason);
  }

  /** The program is about to quit: what is still being written up (or recorded) is kept for
   *  a Retry at the next start, and written-up text waiting for its paste is in the history. */
  async putAwayPending(): Promise<void> {
    const active = this.active;
    if (active && active.step === 'listening') {
      this.active = null;
      active.step = 'finishing';
      this.pending.add(active);
      this.stopAudio(active);
    }
    // One whose paste is under way has gone to its window already.
    await Promise.all([...this.pending].filter((d) => this.dismissable(d)).map((d) => this.putAway(d, TEXT_QUIT)));
  }

  /** Keeps the recording in a history entry with a Retry; answers the entry's id, or null
   *  when there is nothing worth keeping. */
  private async keep(dictation: ActiveDictation, reason: string): Promise<string | null> {
    const recording = dictation.run?.recording ?? [];
    if (recording.length / 10 < RUN_LIMITS.minSeconds) return null;
    const now = (this.options.now ?? Date.now)();
    const kept: KeptDictation = {
      reason,
      until: new Date(now + KEEP_RECORDING_MS).toISOString(),
      seconds: recording.length / 10,
      ...Object.fromEntries(Object.entries(dictation.started ?? {}).filter(([, v]) => v !== undefined && v !== '')),
    };
    const id = this.addEntry({ text: '', raw: null, style: kept.style ?? null, words: null, app: dictation.app, kept });
    if (!id) return null;
    // With the history off the audio stays in memory; what the storage refuses does too.
    if (this.unstored.has(id)) await this.recordings.keepInMemory(id, recording);
    else await this.recordings.put(id, recording);
    return id;
  }

  /** Writes up a kept recording: `paste` puts it into the application in front (the pill's
   *  Retry: the pill never takes the focus), `copy` onto the clipboard (from the settings). */
  async retryKept(id: string, how: 'paste' | 'copy'): Promise<boolean> {
    // One kept recording is written up at most once at a time: a second click of Retry (or the
    // settings' Retry meanwhile) would send it again and paste the words twice.
    if (this.retrying.has(id)) return false;
    this.retrying.add(id);
    try {
      return await this.writeUpKept(id, how);
    } finally {
      this.retrying.delete(id);
    }
  }

  private async writeUpKept(id: string, how: 'paste' | 'copy'): Promise<boolean> {
    const entry = this.history.value.find((e) => e.id === id && e.kept);
    const frames = entry ? await this.recordings.get(id).catch(() => null) : null;
    const shows = how === 'paste' && !this.active;
    if (!entry?.kept || !frames) {
      if (shows) this.fail(TEXT_RECORDING_GONE);
      return false;
    }
    const kept = entry.kept;
    const app = (entry.app ?? { category: 'other' }) as ForegroundApp;
    const dictation: ActiveDictation = { app, mode: kept.selection ? 'command' : 'talk', step: 'finishing', frames: frames.length, cancelled: false, dismissed: false, run: null, early: [] };
    if (shows) {
      this.shown = dictation;
      this.shownKept = null;
      this.cancelTimer();
      this.state.set({ ...idleState(this.avatar), phase: 'finishing', app });
    }
    try {
      const result = await (this.options.retry ?? retryRecording)(
        {
          client: this.options.api,
          app,
          ...(kept.language !== undefined ? { language: kept.language } : {}),
          ...(kept.style !== undefined ? { style: kept.style } : {}),
          ...(kept.output !== undefined ? { output: kept.output } : {}),
          ...(kept.selection !== undefined ? { selection: kept.selection } : {}),
        },
        frames,
      );
      if (!result || typeof result.text !== 'string' || !result.text.trim()) throw new NothingHeard();
      // A copy that fails leaves the kept recording where it was, to try again.
      if (how === 'copy') await this.options.host.invoke('dictation_copy_text', { text: result.text });
      this.history.set(this.forget(id));
      void this.recordings.remove(id).catch(() => undefined);
      this.options.onFinished?.(result);
      if (how === 'copy') {
        this.addToHistory(dictation, result);
        return true;
      }
      // The text goes to the window in front now: whether Enter follows "send it" is that
      // application's kind, and Enter goes to that window.
      const front = await this.options.host.invoke<FrontWindow>('dictation_foreground_app').catch(() => null);
      if (front && typeof front === 'object') {
        dictation.app = appRecord(front);
        if (front.window !== undefined) dictation.window = front.window;
        if (front.process !== undefined) dictation.process = front.process;
        if (front.front !== undefined) dictation.front = front.front;
        dictation.typed = front.typed;
        dictation.lastTyped = front.lastTyped;
        if (typeof front.before === 'string') dictation.caret = true;
      } else {
        dictation.app = { category: 'other' };
      }
      this.addToHistory(dictation, result);
      await this.paste(dictation, result);
      return true;
    } catch (error) {
      if (this.owns(dictation) && !this.active) {
        this.fail(describeError(error), '', worthKeeping(error) ? ['retry'] : []);
        this.shownKept = id;
      }
      if (how === 'copy') throw error;
      return false;
    }
  }

  /** Forgets a kept recording and its entry. */
  async dismissKept(id: string): Promise<void> {
    this.history.set(this.forget(id));
    await this.recordings.remove(id).catch(() => undefined);
  }

  private forget(id: string): HistoryEntry[] {
    if (this.unstored.delete(id) || !this.options.removeHistory) return this.history.value.filter((e) => e.id !== id);
    return this.withUnstored(this.options.removeHistory(id));
  }

  /** Adds a history entry to page storage or, with the history off, to this run's memory only;
   *  answers its id. */
  private addEntry(fields: HistoryFields): string | null {
    if (this.options.device().keepHistory) {
      const stored = this.options.addHistory(fields);
      this.history.set(this.withUnstored(stored));
      return stored[0]?.id ?? null;
    }
    const now = (this.options.now ?? Date.now)();
    const entry: HistoryEntry = { id: historyId(now), at: new Date(now).toISOString(), ...fields };
    this.unstored.add(entry.id);
    this.history.set([entry, ...this.history.value]);
    return entry.id;
  }

  /** The stored list with this run's own entries still listed (a Clear removes them), newest first. */
  private withUnstored(stored: HistoryEntry[]): HistoryEntry[] {
    const own = this.history.value.filter((e) => this.unstored.has(e.id));
    for (const id of [...this.unstored]) if (!own.some((e) => e.id === id)) this.unstored.delete(id);
    if (own.length === 0) return stored;
    return [...own, ...stored].sort((a, b) => (a.at < b.at ? 1 : a.at > b.at ? -1 : 0));
  }

  /** Drops recordings whose entry has gone (expired, cleared or pushed out of the list). */
  async dropStaleRecordings(): Promise<void> {
    const now = (this.options.now ?? Date.now)();
    try {
      for (const entry of this.history.value) {
        if (entry.kept && Date.parse(entry.kept.until) <= now) this.history.set(this.forget(entry.id));
      }
      const live = new Set(this.history.value.filter((e) => e.kept).map((e) => e.id));
      for (const id of await this.recordings.ids()) if (!live.has(id)) await this.recordings.remove(id);
    } catch {
      // a storage that cannot be read keeps what it has
    }
  }

  private paste(dictation: ActiveDictation, result: DictationResult): Promise<void> {
    const job = this.pasteQueue.then(() => this.pasteJob(dictation, result));
    this.pasteQueue = job.catch(() => undefined);
    return job;
  }

  /** A paste that failed while the pill showed another dictation: nobody saw the text, and
   *  with the history off it would be gone. It goes into the history all the same (with the
   *  history off, this run's memory only). */
  private keepUnseen(dictation: ActiveDictation, result: DictationResult): void {
    if (!this.options.device().keepHistory) this.record(dictation, result); // else already there
  }

  private addToHistory(dictation: ActiveDictation, result: DictationResult): void {
    if (this.options.device().keepHistory) this.record(dictation, result);
  }

  private record(dictation: ActiveDictation, result: DictationResult): void {
    this.addEntry({ text: result.text, raw: result.raw, style: result.style, words: result.words, app: dictation.app });
  }

  private async pasteJob(dictation: ActiveDictation, result: DictationResult): Promise<void> {
    const sleep = this.options.sleep ?? defaultSleep;
    while (this.active?.step === 'listening') await sleep(PASTE_WAIT_MS);
    // Whether this job may touch the pill is decided at each step from the dictation shown
    // then: a new one may be armed while the paste command is on its way.
    const shows = () => this.owns(dictation) && this.active === null;
    if (shows()) this.change({ phase: 'pasting', text: result.text });
    const now = (this.options.now ?? Date.now)();
    const text = (await this.spaceBefore(dictation, result.text, now)) + result.text;
    let pasted: { outcome: string; window?: unknown; front?: unknown; typed?: unknown };
    try {
      pasted = await this.options.host.invoke<{ outcome: string; window?: unknown; front?: unknown; typed?: unknown }>('dictation_paste', { text });
    } catch (error) {
      const said = describeError(error);
      if (shows()) this.fail(said === 'Something went wrong. Try again.' ? TEXT_PASTE_FAILED : said, result.text, ['copy']);
      else this.keepUnseen(dictation, result);
      return;
    }
    this.lastPaste =
      pasted?.outcome === 'pasted'
        ? {
            window: pasted.window ?? dictation.window,
            app: dictation.app.name ?? null,
            process: dictation.process,
            front: pasted.front ?? dictation.front,
            typed: pasted.typed,
            text,
            at: now,
          }
        : null;
    if (pasted?.outcome !== 'pasted') {
      const message = pasted?.outcome === 'elevated' ? TEXT_ELEVATED : pasted?.outcome === 'keys-held' ? TEXT_KEYS_HELD : TEXT_NO_RECEIPT;
      if (shows()) this.fail(message, result.text);
      else this.keepUnseen(dictation, result);
      return;
    }
    if (result.submit === true && SEND_CATEGORIES.has(dictation.app.category) && shows()) {
      await this.send(dictation, pasted.window, result.text);
      return;
    }
    if (shows()) {
      this.change({ phase: 'done', text: result.text, message: '' });
      this.idleAfter(DONE_IDLE_MS);
    }
  }

  /** The space a paste needs first. Where the host reads the character before the caret, that
   *  character decides; elsewhere the text pasted last does, when it went to the same window
   *  with nothing else in front since, less than a minute ago, unless the user gave keys or
   *  clicks there since: then the kind of the last decides (a typed character needs a space,
   *  Enter, an arrow or a click none). */
  private async spaceBefore(dictation: ActiveDictation, text: string, now: number): Promise<string> {
    if (dictation.caret) {
      const front = await this.options.host.invoke<FrontWindow>('dictation_foreground_app').catch(() => null);
      if (front && typeof front === 'object' && typeof front.before === 'string') return leadingSpace(front.before, text);
    }
    const before = this.lastPaste;
    const sameLine =
      before !== null &&
      dictation.window !== undefined &&
      before.window === dictation.window &&
      before.app === (dictation.app.name ?? null) &&
      before.process === dictation.process &&
      before.front === dictation.front &&
      now - before.at < SAME_LINE_MS;
    if (!sameLine) return '';
    // Keys given while the words were written up count too: asked again now.
    const latest = await this.options.host.invoke<FrontWindow>('dictation_foreground_app').catch(() => null);
    const typed = latest && typeof latest === 'object' && latest.window === dictation.window ? latest : dictation;
    if (typeof typed.typed === 'number' && (before.typed ?? 0) !== typed.typed) {
      return typed.lastTyped === 'text' ? leadingSpace('a', text) : '';
    }
    return leadingSpace(before.text, text);
  }

  private async send(dictation: ActiveDictation, window: unknown, text: string): Promise<void> {
    const sleep = this.options.sleep ?? defaultSleep;
    const now = this.options.now ?? Date.now;
    this.sendArmed = true;
    this.change({ phase: 'sending', text, message: 'Sending… Esc to cancel' });
    this.watchEscape(true);
    const since = now();
    while (this.sendArmed && now() - since < SEND_COUNTDOWN_MS) await sleep(SEND_CHECK_MS);
    this.watchEscape(false);
    if (!this.owns(dictation)) return; // a new dictation was armed: not sent, and its pill stays
    if (!this.sendArmed) {
      this.change({ phase: 'done', text, message: 'Pasted, not sent.' });
    } else {
      this.sendArmed = false;
      const pressed = await this.options.host.invoke<boolean>('dictation_press_enter', { window }).catch(() => false);
      if (pressed) this.lastPaste = null; // Enter ended the line (a chat sends it and empties the field)
      if (!this.owns(dictation)) return;
      this.change({ phase: 'done', text, message: pressed ? 'Sent' : "Pasted. The window changed, so Enter wasn't pressed." });
    }
    this.idleAfter(DONE_IDLE_MS);
  }

  private fail(message: string, text = '', actions: PillAction[] = []): void {
    this.tone('error');
    const next: PillState = { ...this.state.value, phase: 'error', message, text, level: 0 };
    if (actions.length) next.actions = actions;
    else delete next.actions;
    this.state.set(next);
    this.idleAfter(actions.length ? ACTION_IDLE_MS : ERROR_IDLE_MS);
  }

  private cancel(): void {
    const dictation = this.active;
    this.active = null;
    if (dictation) {
      dictation.cancelled = true;
      dictation.step = 'over';
      dictation.run?.cancel();
    }
    this.stopAudio(dictation ?? undefined);
    this.cancelTimer();
    this.reset();
  }
}
