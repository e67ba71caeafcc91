// The dictation controller: turns the host's hotkey actions into dictations. It arms on the
// chord, records the microphone into a dictation run from that moment, listens on start,
// finishes on release (or the second press in hands-free use), pastes the written-up text into
// the application that had the focus, presses Enter after "send it" in chat and agent apps,
// keeps the history and plays short tones. One PillState record tells the pill all of it.
//
// Everything runs on the page's single event loop. A dictation stops being active as soon as it
// starts finishing, so the next one can be armed while the last is still being written up; the
// paste jobs then run one after another.

import { describeError, type DictationResult, type DictationSession, type ServiceClient } from './service-client';
import { startDictation, type DictationHandle, type StreamOpener } from './run';
import { DEFAULT_STYLES, Store, type DeviceSettings, type DictationSettings, type HistoryEntry } from './stores';

export type DictationPhase = 'idle' | 'arming' | 'listening' | 'finishing' | 'pasting' | 'sending' | 'done' | 'error';

export interface ForegroundApp {
  name?: string;
  category: string;
}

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
}

export interface HotkeyAction {
  action: string;
  mode?: 'talk' | 'command';
  handsFree?: boolean;
}

export const PILL_EVENT = 'dictation:pill';
export const DONE_IDLE_MS = 1400;
export const ERROR_IDLE_MS = 4200;
export const SEND_COUNTDOWN_MS = 1500;
export const SEND_CHECK_MS = 50;
export const PASTE_WAIT_MS = 150;
const SEND_CATEGORIES = new Set(['agent', 'chat', 'email']);

export const TEXT_NO_SELECTION = 'Select some text first, then hold Ctrl+Win+Alt and say what to do with it.';
export const TEXT_ELEVATED = "That window runs as administrator, so Pelmar can't type into it. Your text is on the clipboard.";
export const TEXT_NO_RECEIPT = "That window didn't take the paste. Your text is on the clipboard.";

/** What the controller asks of the host; inside the host these are bridge commands and events. */
export interface ControllerHost {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  emitTo(label: string, event: string, payload: unknown): Promise<void>;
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
  addHistory: (fields: { text: string; raw: unknown; style: unknown; words: unknown; app: unknown }) => HistoryEntry[];
  history?: HistoryEntry[];
  playTone?: (tone: Tone) => void;
  openStream?: StreamOpener;
  /** Starts a dictation run; tests give a fake. */
  start?: typeof startDictation;
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
}

interface ActiveDictation {
  app: ForegroundApp;
  mode: 'talk' | 'command';
  frames: number;
  cancelled: boolean;
  run: DictationHandle | null;
  maxSeconds?: number;
  channel?: { close(): void };
}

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

export class DictationController {
  readonly state: Store<PillState>;
  readonly history: Store<HistoryEntry[]>;
  private readonly options: ControllerOptions;
  private active: ActiveDictation | null = null;
  private avatar: unknown = undefined;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private pasteQueue: Promise<void> = Promise.resolve();
  private sendArmed = false;
  private unlisten: (() => void)[] = [];

  constructor(options: ControllerOptions) {
    this.options = options;
    this.state = new Store<PillState>(idleState(undefined));
    this.history = new Store<HistoryEntry[]>(options.history ?? []);
    this.state.subscribe((state) => void this.options.host.emitTo('pill', PILL_EVENT, state).catch(() => undefined));
  }

  async attach(): Promise<void> {
    const stop = await this.options.host.listen('dictation:hotkey', (payload) => this.handle(payload as HotkeyAction));
    this.unlisten.push(stop);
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
        this.start(action.mode ?? 'talk', action.handsFree ?? false);
        break;
      case 'handsfree':
        this.change({ handsFree: true });
        break;
      case 'finish':
        void this.finish();
        break;
      case 'cancel':
        if (this.sendArmed) this.sendArmed = false;
        else this.cancel();
        break;
      default:
        break;
    }
  }

  private change(fields: Partial<PillState>): void {
    this.state.set({ ...this.state.value, ...fields });
  }

  private reset(): void {
    this.state.set(idleState(this.avatar));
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

  private async arm(mode: 'talk' | 'command'): Promise<void> {
    if (this.active) return;
    this.cancelTimer();
    const dictation: ActiveDictation = { app: { category: 'other' }, mode, frames: 0, cancelled: false, run: null };
    this.active = dictation;
    this.state.set({ ...idleState(this.avatar), phase: 'arming', mode });

    try {
      dictation.app = await this.options.host.invoke<ForegroundApp>('dictation_foreground_app');
    } catch {
      // the "other" record stays
    }
    if (this.active !== dictation) return;
    this.change({ app: dictation.app });

    const settings = this.options.settings();
    const category = dictation.app.category;
    const style = settings.styles?.[category] ?? DEFAULT_STYLES[category as keyof typeof DEFAULT_STYLES] ?? DEFAULT_STYLES.other;
    dictation.run = (this.options.start ?? startDictation)({
      client: this.options.api,
      app: dictation.app,
      language: settings.language,
      style,
      output: settings.output,
      onSession: (session: DictationSession) => {
        if (typeof session.maxSeconds === 'number') dictation.maxSeconds = session.maxSeconds;
      },
      onPartial: (text) => {
        if (this.active === dictation && this.state.value.phase === 'listening') this.change({ text });
      },
      ...(this.options.openStream ? { openStream: this.options.openStream } : {}),
    });

    const channel = this.options.host.framesChannel((bytes) => this.frame(dictation, bytes));
    dictation.channel = channel;
    try {
      await this.options.host.invoke('dictation_start_audio', { device: this.options.device().device, frames: channel });
    } catch (error) {
      channel.close();
      if (this.active !== dictation) return;
      dictation.run.cancel();
      this.active = null;
      this.fail(describeError(error));
    }
  }

  /** One audio frame: a little-endian 32-bit float level, then the PCM bytes. */
  private frame(dictation: ActiveDictation, bytes: Uint8Array): void {
    if (this.active !== dictation || dictation.cancelled || !dictation.run || bytes.length < 4) return;
    const level = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getFloat32(0, true);
    dictation.run.push(bytes.subarray(4), level);
    dictation.frames += 1;
    const seconds = dictation.frames / 10;
    if (this.state.value.phase !== 'listening') return;
    this.change({ level, seconds });
    if (dictation.maxSeconds !== undefined && seconds >= dictation.maxSeconds) {
      void this.finish(`Stopped at the ${dictation.maxSeconds} second limit.`);
    }
  }

  private disarm(): void {
    const dictation = this.active;
    if (!dictation || this.state.value.phase !== 'arming') return;
    dictation.cancelled = true;
    dictation.run?.cancel();
    this.active = null;
    this.stopAudio(dictation);
    this.reset();
  }

  private start(mode: 'talk' | 'command', handsFree: boolean): void {
    if (!this.active) return;
    this.active.mode = mode;
    this.change({ phase: 'listening', mode, handsFree });
    this.tone('start');
  }

  private async finish(message = ''): Promise<void> {
    const dictation = this.active;
    if (!dictation || this.state.value.phase !== 'listening') return;
    this.active = null;
    this.change({ phase: 'finishing', level: 0, message });
    this.stopAudio(dictation);
    this.tone('stop');
    try {
      let selection: string | undefined;
      if (dictation.mode === 'command') {
        selection = String(await this.options.host.invoke('dictation_read_selection')).trim();
        if (!selection) throw new Error(TEXT_NO_SELECTION);
      }
      if (!dictation.run) throw new Error('Something went wrong. Try again.');
      const result = await dictation.run.finish(selection);
      this.options.onFinished?.(result);
      await this.paste(dictation, result);
    } catch (error) {
      if (!this.active) this.fail(describeError(error));
    }
  }

  private paste(dictation: ActiveDictation, result: DictationResult): Promise<void> {
    const job = this.pasteQueue.then(() => this.pasteJob(dictation, result));
    this.pasteQueue = job.catch(() => undefined);
    return job;
  }

  private async pasteJob(dictation: ActiveDictation, result: DictationResult): Promise<void> {
    const sleep = this.options.sleep ?? defaultSleep;
    while (this.state.value.phase === 'listening') await sleep(PASTE_WAIT_MS);
    const quiet = this.active !== null;
    if (!quiet) this.change({ phase: 'pasting', text: result.text });
    const pasted = await this.options.host.invoke<{ outcome: string; window?: unknown }>('dictation_paste', { text: result.text });
    if (this.options.device().keepHistory) {
      this.history.set(this.options.addHistory({ text: result.text, raw: result.raw, style: result.style, words: result.words, app: dictation.app }));
    }
    if (pasted.outcome !== 'pasted') {
      if (!quiet) this.fail(pasted.outcome === 'elevated' ? TEXT_ELEVATED : TEXT_NO_RECEIPT, result.text);
      return;
    }
    if (result.submit === true && SEND_CATEGORIES.has(dictation.app.category) && !quiet) {
      await this.send(pasted.window, result.text);
      return;
    }
    if (!quiet) {
      this.change({ phase: 'done', text: result.text, message: '' });
      this.idleAfter(DONE_IDLE_MS);
    }
  }

  private async send(window: unknown, text: string): Promise<void> {
    const sleep = this.options.sleep ?? defaultSleep;
    const now = this.options.now ?? Date.now;
    this.sendArmed = true;
    this.change({ phase: 'sending', text, message: 'Sending… Esc to cancel' });
    await this.options.host.invoke('dictation_watch_escape', { watch: true }).catch(() => undefined);
    const since = now();
    while (this.sendArmed && now() - since < SEND_COUNTDOWN_MS) await sleep(SEND_CHECK_MS);
    await this.options.host.invoke('dictation_watch_escape', { watch: false }).catch(() => undefined);
    if (!this.sendArmed) {
      this.change({ phase: 'done', text, message: 'Pasted, not sent.' });
    } else {
      this.sendArmed = false;
      const pressed = await this.options.host.invoke<boolean>('dictation_press_enter', { window }).catch(() => false);
      this.change({ phase: 'done', text, message: pressed ? 'Sent' : "Pasted. The window changed, so Enter wasn't pressed." });
    }
    this.idleAfter(DONE_IDLE_MS);
  }

  private fail(message: string, text = ''): void {
    this.tone('error');
    this.change({ phase: 'error', message, text, level: 0 });
    this.idleAfter(ERROR_IDLE_MS);
  }

  private cancel(): void {
    const dictation = this.active;
    this.active = null;
    if (dictation) {
      dictation.cancelled = true;
      dictation.run?.cancel();
    }
    this.stopAudio(dictation ?? undefined);
    this.cancelTimer();
    this.reset();
  }
}
