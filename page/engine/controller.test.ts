import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import {
  DictationController,
  leadingSpace,
  MAX_RECORDING_SECONDS,
  TEXT_ELEVATED,
  TEXT_KEYS_HELD,
  TEXT_NO_RECEIPT,
  TEXT_NO_SELECTION,
  type ControllerHost,
  type PillState,
  type Tone,
} from './controller';
import type { DictationHandle } from './run';
import type { RecordingStore } from './kept-recordings';
import { DictationApiError, NothingHeard, type DictationResult, type ServiceClient } from './service-client';
import { defaultDeviceSettings, defaultDictationSettings, type HistoryEntry } from './stores';

/** A host whose commands answer from a table; frames are pushed by the test. */
function fakeHost(answers: Record<string, (args?: Record<string, unknown>) => unknown> = {}) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const pills: PillState[] = [];
  const listeners = new Map<string, (payload: unknown) => void>();
  let onFrame: (bytes: Uint8Array) => void = () => undefined;
  const host: ControllerHost = {
    invoke: async <T,>(command: string, args?: Record<string, unknown>) => {
      calls.push([command, args]);
      const answer = answers[command];
      return (answer ? await answer(args) : null) as T;
    },
    listen: async (event, handler) => {
      listeners.set(event, handler);
      return () => void listeners.delete(event);
    },
    emitTo: async (_label, _event, payload) => void pills.push(payload as PillState),
    emit: async (event) => void calls.push([`emit ${event}`, undefined]),
    framesChannel: (handler) => ((onFrame = handler), { close: () => undefined }),
  };
  const frame = (level = 0.5) => {
    const bytes = new Uint8Array(4 + 3200);
    new DataView(bytes.buffer).setFloat32(0, level, true);
    onFrame(bytes);
  };
  return { host, calls, pills, press: (payload: unknown) => listeners.get('dictation:hotkey')?.(payload),
    quitting: () => listeners.get('app:quitting')?.(null),
    pillAction: (action: string) => listeners.get('dictation:pill-action')?.({ action }), frame, commands: () => calls.map(([c]) => c) };
}

/** Runs whose finish the test settles. */
function fakeRuns() {
  const runs: { pushed: number; frames: Uint8Array[]; cancelled: boolean; selection?: string; settle: (result: DictationResult | Error) => void; options: Record<string, unknown> }[] = [];
  const start = (options: Record<string, unknown>): DictationHandle => {
    let settle!: (result: DictationResult | Error) => void;
    const finished = new Promise<DictationResult>((resolve, reject) => (settle = (r) => (r instanceof Error ? reject(r) : resolve(r))));
    const run = { pushed: 0, frames: [], cancelled: false, settle, options } as (typeof runs)[number];
    runs.push(run);
    (options.onSession as (s: unknown) => void)?.({ id: 's', maxSeconds: options.maxSecondsForTest });
    return {
      push: (pcm: Uint8Array) => {
        run.pushed++;
        run.frames.push(pcm);
      },
      get seconds() {
        return run.pushed / 10;
      },
      get recording() {
        return run.frames;
      },
      finish: async (selection?: string) => {
        if (selection !== undefined) run.selection = selection;
        return finished;
      },
      cancel: () => void (run.cancelled = true),
    };
  };
  return { runs, start };
}

function setup({ answers = {}, device = {}, category = 'docs', maxSeconds, recordings }: { answers?: Record<string, (args?: Record<string, unknown>) => unknown>; device?: object; category?: string; maxSeconds?: number; recordings?: RecordingStore } = {}) {
  const host = fakeHost({ dictation_foreground_app: () => ({ name: 'Editor', category, window: 7, process: 41, front: 2 }), dictation_paste: () => ({ outcome: 'pasted', window: 7, front: 2 }), ...answers });
  const { runs, start } = fakeRuns();
  const tones: Tone[] = [];
  const history: HistoryEntry[] = [];
  const finished: DictationResult[] = [];
  const retries: { options: Record<string, unknown>; frames: readonly Uint8Array[] }[] = [];
  let retryOutcome: DictationResult | Error = result('retried words');
  let ids = 0;
  const controller = new DictationController({
    api: {} as ServiceClient,
    settings: () => defaultDictationSettings(),
    device: () => ({ ...defaultDeviceSettings(), ...device }),
    onFinished: (r) => void finished.push(r),
    host: host.host,
    addHistory: (fields) => (history.unshift({ id: `h${ids++}`, at: '', ...fields }), [...history]),
    removeHistory: (id) => {
      const at = history.findIndex((e) => e.id === id);
      if (at >= 0) history.splice(at, 1);
      return [...history];
    },
    retry: (async (options: Record<string, unknown>, frames: readonly Uint8Array[]) => {
      retries.push({ options, frames });
      if (retryOutcome instanceof Error) throw retryOutcome;
      return retryOutcome;
    }) as never,
    playTone: (t) => void tones.push(t),
    start: ((options: Record<string, unknown>) => start({ ...options, maxSecondsForTest: maxSeconds })) as never,
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
    ...(recordings ? { recordings } : {}),
  });
  void controller.attach();
  return {
    controller,
    host,
    runs,
    tones,
    history,
    finished,
    retries,
    failRetry: (error: Error) => (retryOutcome = error),
    retryWith: (outcome: DictationResult) => (retryOutcome = outcome),
    phase: () => controller.state.value.phase,
    pastes: () => host.calls.filter(([c]) => c === 'dictation_paste').map(([, a]) => a!.text),
  };
}

const flush = () => vi.advanceTimersByTimeAsync(0);
function result(text: string, extra: Partial<DictationResult> = {}): DictationResult {
  return { text, raw: text, style: 'clean', words: text.split(' ').length, ...extra };
}

/** Arms, starts, sends `frames` frames and releases. */
async function dictate(t: ReturnType<typeof setup>, frames = 5) {
  t.controller.handle({ action: 'arm', mode: 'talk' });
  await flush();
  t.controller.handle({ action: 'start', mode: 'talk', handsFree: false });
  for (let i = 0; i < frames; i++) t.host.frame();
  t.controller.handle({ action: 'finish' });
  await flush();
}

beforeEach(() => void vi.useFakeTimers());
afterEach(() => void vi.useRealTimers());

/** A dictation finished and a second one listening while the first is being written up. */
async function secondWhileFirstFinishes() {
  const t = setup();
  for (const which of ['first', 'second']) {
    t.controller.handle({ action: 'arm', mode: 'talk' });
    await flush();
    t.controller.handle({ action: 'start', mode: 'talk', handsFree: false });
    if (which === 'first') t.controller.handle({ action: 'finish' });
  }
  return t;
}

describe('DictationController', () => {
  test('hold, speak, release: pasted, in the history, done, then idle after 1400 ms', async () => {
    const t = setup();
    await flush();
    t.host.press({ action: 'arm', mode: 'talk' });
    await flush();
    expect(t.controller.state.value).toMatchObject({ phase: 'arming', app: { name: 'Editor', category: 'docs' } });
    expect(t.runs[0]!.options).toMatchObject({ style: 'clean', language: 'auto', output: 'as-spoken' });
    t.host.frame(); // frames while arming belong to the recording
    t.host.press({ action: 'start', mode: 'talk', handsFree: false });
    t.host.frame(0.25);
    expect(t.controller.state.value).toMatchObject({ phase: 'listening', level: 0.25, seconds: 0.2 });
    expect(t.runs[0]!.pushed).toBe(2);
    t.host.press({ action: 'finish' });
    await flush();
    expect(t.phase()).toBe('finishing');
    t.runs[0]!.settle(result('hello team'));
    await flush();
    expect(t.controller.state.value).toMatchObject({ phase: 'done', text: 'hello team', message: '' });
    expect(t.host.calls.find(([c]) => c === 'dictation_paste')![1]).toEqual({ text: 'hello team' });
    expect(t.history[0]).toMatchObject({ text: 'hello team', app: { name: 'Editor', category: 'docs' } });
    // The window, its process and the count of changes of the window in front stay in the page.
    expect([t.runs[0]!.options.app, t.history[0]!.app]).toEqual([{ name: 'Editor', category: 'docs' }, { name: 'Editor', category: 'docs' }]);
    expect(t.finished).toHaveLength(1);
    expect(t.tones).toEqual(['start', 'stop']);
    await vi.advanceTimersByTimeAsync(1399);
    expect(t.phase()).toBe('done');
    await vi.advanceTimersByTimeAsync(1);
    expect(t.phase()).toBe('idle');
    expect(t.host.pills.at(-1)!.phase).toBe('idle');
  });

  test('the start tone plays once audio flows, not before', async () => {
    const t = setup();
    t.controller.handle({ action: 'arm', mode: 'talk' });
    await flush();
    t.controller.handle({ action: 'start', mode: 'talk', handsFree: false });
    expect(t.tones).toEqual([]);
    t.host.frame();
    t.host.frame();
    expect(t.tones).toEqual(['start']);
  });

  test('arm then disarm: run cancelled, audio stopped, idle at once, no sound; finish while arming is ignored', async () => {
    const t = setup();
    t.controller.handle({ action: 'arm', mode: 'talk' });
    await flush();
    t.controller.handle({ action: 'finish' });
    expect(t.phase()).toBe('arming');
    t.controller.handle({ action: 'disarm' });
    expect(t.phase()).toBe('idle');
    expect(t.runs[0]!.cancelled).toBe(true);
    expect(t.host.commands()).toContain('dictation_stop_audio');
    expect(t.tones).toEqual([]);
  });

  test('Space pressed during a held dictation makes it hands-free; with none listening it changes nothing', async () => {
    const t = setup();
    t.controller.handle({ action: 'handsfree' });
    expect(t.controller.state.value).toMatchObject({ phase: 'idle', handsFree: false });
    t.controller.handle({ action: 'arm', mode: 'talk' });
    await flush();
    t.controller.handle({ action: 'start', mode: 'talk', handsFree: false });
    expect(t.controller.state.value).toMatchObject({ phase: 'listening', handsFree: false });
    t.controller.handle({ action: 'handsfree' });
    expect(t.controller.state.value).toMatchObject({ phase: 'listening', handsFree: true });
  });

  test('a dictation the extra shortcut started names that shortcut as the key that finishes; the chord\'s next one does not', async () => {
    const t = setup();
    t.controller.handle({ action: 'arm', mode: 'talk', handsFree: true, key: 'Ctrl+Alt+D' });
    await flush();
    t.controller.handle({ action: 'start', mode: 'talk', handsFree: true, key: 'Ctrl+Alt+D' });
    expect(t.controller.state.value).toMatchObject({ phase: 'listening', handsFree: true, finishKey: 'Ctrl+Alt+D' });
    t.controller.handle({ action: 'cancel' });
    await flush();
    t.controller.handle({ action: 'arm', mode: 'talk' });
    await flush();
    t.controller.handle({ action: 'start', mode: 'talk', handsFree: true });
    expect(t.controller.state.value).toMatchObject({ phase: 'listening', handsFree: true });
    expect(t.controller.state.value.finishKey).toBeUndefined();
  });

  test('the session limit finishes the dictation with its message', async () => {
    const t = setup({ maxSeconds: 30 });
    t.controller.handle({ action: 'arm', mode: 'talk' });
    await flush();
    t.controller.handle({ action: 'start', mode: 'talk', handsFree: true });
    for (let i = 0; i < 300; i++) t.host.frame();
    expect(t.controller.state.value).toMatchObject({ phase: 'finishing', message: 'Stopped at the 30 second limit.', level: 0 });
  });

  test.each([
    ['in a terminal: pasted and done, no countdown', 'terminal', undefined, 'done', '', false],
    ['in a chat: Enter after the countdown', 'chat', undefined, 'done', 'Sent', true],
    ['in a chat, Esc during the countdown', 'chat', 'escape', 'done', 'Pasted, not sent.', false],
    ['in a chat whose window changed', 'chat', 'changed', 'done', "Pasted. The window changed, so Enter wasn't pressed.", true],
    ['in an agent: Enter after the countdown', 'agent', undefined, 'done', 'Sent', true],
    ['in an email: Enter after the countdown', 'email', undefined, 'done', 'Sent', true],
    ['in an editor: pasted and done, no countdown', 'docs', undefined, 'done', '', false],
  ])('"send it" %s', async (_, category, twist, phase, message, pressed) => {
    const t = setup({ category, answers: { dictation_press_enter: () => twist !== 'changed' } });
    t.controller.handle({ action: 'arm', mode: 'talk' });
    await flush();
    t.controller.handle({ action: 'start', mode: 'talk', handsFree: false });
    t.controller.handle({ action: 'finish' });
    t.runs[0]!.settle(result('ship it', { submit: true }));
    await flush();
    if (['chat', 'agent', 'email'].includes(category)) {
      expect(t.controller.state.value).toMatchObject({ phase: 'sending', message: 'Sending… Esc to cancel' });
      expect(t.host.calls).toContainEqual(['dictation_watch_escape', { watch: true }]);
      if (twist === 'escape') t.controller.handle({ action: 'cancel' });
      await vi.advanceTimersByTimeAsync(twist === 'escape' ? 100 : 1600); // the countdown, not yet the idle timer
      expect(t.host.calls).toContainEqual(['dictation_watch_escape', { watch: false }]);
    }
    expect(t.controller.state.value).toMatchObject({ phase, message, text: 'ship it' });
    expect(t.host.commands().includes('dictation_press_enter')).toBe(pressed);
    if (pressed) expect(t.host.calls.find(([c]) => c === 'dictation_press_enter')![1]).toEqual({ window: 7 });
  });

  test('"send it" cut short by the next dictation is not sent, and the new pill says so until words come', async () => {
    const t = setup({ category: 'chat', answers: { dictation_press_enter: () => true } });
    t.controller.handle({ action: 'arm', mode: 'talk' });
    await flush();
    t.controller.handle({ action: 'start', mode: 'talk', handsFree: false });
    t.controller.handle({ action: 'finish' });
    t.runs[0]!.settle(result('ship it', { submit: true }));
    await flush();
    expect(t.phase()).toBe('sending');
    t.controller.handle({ action: 'arm', mode: 'talk' });
    await vi.advanceTimersByTimeAsync(1600);
    expect(t.host.commands()).not.toContain('dictation_press_enter');
    expect(t.controller.state.value).toMatchObject({ phase: 'arming', message: 'The last dictation was pasted, not sent.' });
    t.controller.handle({ action: 'start', mode: 'talk', handsFree: false });
    expect(t.controller.state.value).toMatchObject({ phase: 'listening', message: 'The last dictation was pasted, not sent.' });
  });

  test.each([
    ['an elevated window', 'elevated', TEXT_ELEVATED],
    ['keys still held', 'keys-held', TEXT_KEYS_HELD],
    ['a window that did not take the paste', 'no-receipt', TEXT_NO_RECEIPT],
  ])('%s: its message with the text, and the history still gets it', async (_, outcome, message) => {
    const t = setup({ answers: { dictation_paste: () => ({ outcome }) } });
    t.controller.handle({ action: 'arm', mode: 'talk' });
    await flush();
    t.controller.handle({ action: 'start', mode: 'talk', handsFree: false });
    t.controller.handle({ action: 'finish' });
    t.runs[0]!.settle(result('secret plan'));
    await flush();
    expect(t.controller.state.value).toMatchObject({ phase: 'error', message, text: 'secret plan' });
    expect(t.history[0]!.text).toBe('secret plan');
    expect(t.tones.at(-1)).toBe('error');
    await vi.advanceTimersByTimeAsync(4200);
    expect(t.phase()).toBe('idle');
  });

  test.each([
    ['a microphone that cannot start', { dictation_start_audio: () => Promise.reject({ code: 'no-mic', message: 'No microphone found.' }) }, 'talk', 'No microphone found.'],
    ['command mode without a selection', { dictation_read_selection: () => '   ' }, 'command', TEXT_NO_SELECTION],
  ])('%s shows its message', async (_, answers, mode, message) => {
    const t = setup({ answers, device: { sounds: false } });
    t.controller.handle({ action: 'arm', mode: 'talk' });
    await flush();
    t.controller.handle({ action: 'start', mode: mode as 'talk' | 'command', handsFree: false });
    t.controller.handle({ action: 'finish' });
    await flush();
    expect(t.controller.state.value).toMatchObject({ phase: 'error', message });
    expect(t.tones).toEqual([]); // sounds off
  });

  test('command mode hands the trimmed selection to the run', async () => {
    const t = setup({ answers: { dictation_read_selection: () => '  some text ' } });
    t.controller.handle({ action: 'arm', mode: 'talk' });
    await flush();
    t.controller.handle({ action: 'start', mode: 'command', handsFree: false });
    t.controller.handle({ action: 'finish' });
    await flush();
    expect(t.runs[0]!.selection).toBe('some text');
  });

  test('a second dictation while the first finishes: the first pastes quietly once the second stops listening', async () => {
    const t = await secondWhileFirstFinishes();
    t.runs[0]!.settle(result('first'));
    await vi.advanceTimersByTimeAsync(600);
    expect(t.host.commands()).not.toContain('dictation_paste');
    expect(t.phase()).toBe('listening');
    t.controller.handle({ action: 'finish' });
    await vi.advanceTimersByTimeAsync(200);
    expect(t.host.calls.filter(([c]) => c === 'dictation_paste').map(([, a]) => a)).toEqual([{ text: 'first' }]);
    t.runs[1]!.settle(result('second'));
    await flush();
    expect(t.controller.state.value).toMatchObject({ phase: 'done', text: 'second' });
    expect(t.history.map((h) => h.text)).toEqual(['second', 'first']);
  });

  test('a failure of an overtaken dictation is not shown; the newer one still finishes', async () => {
    const t = await secondWhileFirstFinishes();
    t.runs[0]!.settle(new Error('The server answered 500.'));
    await flush();
    expect(t.phase()).toBe('listening');
    t.controller.handle({ action: 'finish' });
    t.runs[1]!.settle(result('second'));
    await flush();
    expect(t.phase()).toBe('done');
  });

  test('every change goes to the pill, and the avatar stays across resets', async () => {
    const t = setup();
    t.controller.setAvatar({ species: 'owl', palette: 'midnight', accessory: 'glasses' });
    t.controller.handle({ action: 'arm', mode: 'talk' });
    await flush();
    t.controller.handle({ action: 'cancel' });
    expect(t.controller.state.value).toEqual({ phase: 'idle', mode: 'talk', handsFree: false, text: '', message: '', level: 0, seconds: 0, avatar: { species: 'owl', palette: 'midnight', accessory: 'glasses' } });
    expect(t.host.pills.map((p) => p.phase)).toEqual(['idle', 'arming', 'arming', 'idle']);
  });
});

describe('DictationController under faults', () => {
  test('overlapping dictations: a job that is no longer shown never touches the pill, and pastes keep dictation order', async () => {
    const t = await secondWhileFirstFinishes();
    t.controller.handle({ action: 'finish' });
    await flush();
    t.runs[1]!.settle(result('second'));
    await vi.advanceTimersByTimeAsync(500);
    expect(t.pastes()).toEqual([]); // the second waits for the first, spoken earlier
    t.runs[0]!.settle(result('first'));
    await flush();
    expect(t.pastes()).toEqual(['first', ' second']);
    expect(t.controller.state.value).toMatchObject({ phase: 'done', text: 'second' });
  });

  test('a new dictation armed during the send countdown: the old one is not sent and leaves the new pill alone', async () => {
    const t = setup({ category: 'chat' });
    await dictate(t);
    t.runs[0]!.settle(result('ship it', { submit: true }));
    await flush();
    expect(t.phase()).toBe('sending');
    t.controller.handle({ action: 'arm', mode: 'talk' });
    await flush();
    t.controller.handle({ action: 'start', mode: 'talk', handsFree: false });
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.phase()).toBe('listening');
    expect(t.host.commands()).not.toContain('dictation_press_enter');
    t.host.frame();
    t.controller.handle({ action: 'finish' }); // the release is heard
    await flush();
    expect(t.phase()).toBe('finishing');
    expect(t.host.commands().filter((c) => c === 'dictation_stop_audio')).toHaveLength(2);
  });

  test.each([
    ['pasted, to be sent', { outcome: 'pasted', window: 7 }, { submit: true }],
    ['pasted', { outcome: 'pasted', window: 7 }, {}],
    ['not taken', { outcome: 'no-receipt', window: 7 }, {}],
    ['failed', new Error('the X server went away'), {}],
  ])('a new dictation armed while the old paste is on its way keeps its pill: %s', async (_name, answer, extra) => {
    let answerPaste!: () => void;
    const t = setup({
      category: 'chat',
      answers: {
        dictation_paste: () =>
          new Promise((resolve, reject) => (answerPaste = () => (answer instanceof Error ? reject(answer) : resolve(answer)))),
        dictation_press_enter: () => true,
      },
    });
    await dictate(t);
    t.runs[0]!.settle(result('old words', extra));
    await flush();
    expect(t.phase()).toBe('pasting');
    t.controller.handle({ action: 'arm', mode: 'talk' });
    await flush();
    t.controller.handle({ action: 'start', mode: 'talk', handsFree: false });
    const tones = t.tones.length;
    answerPaste();
    await vi.advanceTimersByTimeAsync(3000);
    expect(t.controller.state.value).toMatchObject({ phase: 'listening' });
    expect(t.tones.slice(tones)).not.toContain('error');
    expect(t.host.commands()).not.toContain('dictation_press_enter');
  });

  test.each([
    ['command mode with nothing selected', { dictation_read_selection: () => '  ' }, 'command'],
    [
      'a microphone that fails after a quick release',
      { dictation_start_audio: () => new Promise((_, reject) => setTimeout(() => reject({ code: 'mic-failed', message: 'The microphone stopped.' }), 100)) },
      'talk',
    ],
  ])('a dictation that ends before its write-up ends its run: %s', async (_name, answers, mode) => {
    const t = setup({ answers });
    t.controller.handle({ action: 'arm', mode: 'talk' });
    await flush();
    t.controller.handle({ action: 'start', mode: mode as 'talk', handsFree: false });
    for (let i = 0; i < 5; i++) t.host.frame();
    t.controller.handle({ action: 'finish' });
    await vi.advanceTimersByTimeAsync(200);
    expect(t.phase()).toBe('error');
    expect(t.runs[0]!.cancelled).toBe(true);
  });

  test('Esc on the second of two dictations being written up leaves Esc working for the first', async () => {
    const t = await secondWhileFirstFinishes();
    t.controller.handle({ action: 'finish' });
    await flush();
    const watches = () => t.host.calls.filter(([c]) => c === 'dictation_watch_escape').map(([, a]) => a!.watch);
    expect(watches().at(-1)).toBe(true);
    const before = watches().length;
    t.controller.handle({ action: 'cancel' }); // the host's watch took one Esc and let go
    await flush();
    expect(watches().slice(before)).toEqual([true]); // the first is still being written up: watched again
    t.runs[0]!.settle(result('first'));
    await flush();
    expect(watches().at(-1)).toBe(false);
  });

  test('with the history off, a paste that fails unseen behind a newer dictation is still listed, in memory only', async () => {
    let first = true;
    const t = setup({
      device: { keepHistory: false },
      answers: { dictation_paste: () => (first ? ((first = false), { outcome: 'no-receipt', window: 7 }) : { outcome: 'pasted', window: 7 }) },
    });
    for (let i = 0; i < 2; i++) await dictate(t, 1);
    t.runs[0]!.settle(result('lost words'));
    t.runs[1]!.settle(result('shown words'));
    await vi.advanceTimersByTimeAsync(500);
    expect(t.controller.history.value.map((h) => h.text)).toEqual(['lost words']);
    expect(t.history).toEqual([]); // nothing written to disk
  });

  /** A first paste the test answers, and a second dictation written up behind it. */
  async function secondWaitingItsTurn(device: object = {}) {
    let answerFirst!: () => void;
    let calls = 0;
    const t = setup({
      device,
      answers: {
        dictation_paste: () => (++calls === 1 ? new Promise((resolve) => (answerFirst = () => resolve({ outcome: 'pasted', window: 7 }))) : { outcome: 'pasted', window: 7 }),
      },
    });
    await dictate(t);
    t.runs[0]!.settle(result('first'));
    await flush();
    await dictate(t);
    t.runs[1]!.settle(result('second'));
    await flush();
    return { t, answerFirst: () => answerFirst() };
  }

  test('a write-up is in the history as soon as the service returned it, before its paste turn', async () => {
    const { t, answerFirst } = await secondWaitingItsTurn();
    expect(t.pastes()).toEqual(['first']); // the second waits for the first paste
    expect(t.history.map((h) => h.text)).toEqual(['second', 'first']);
    answerFirst();
    await vi.advanceTimersByTimeAsync(100);
    expect(t.pastes()).toEqual(['first', ' second']);
    expect(t.history.map((h) => h.text)).toEqual(['second', 'first']);
  });

  test.each([
    ['Esc, history kept', (t: ReturnType<typeof setup>) => t.controller.handle({ action: 'cancel' }), true],
    ["the pill's close, history off", (t: ReturnType<typeof setup>) => t.host.pillAction('dismiss'), false],
  ])('a written-up dictation waiting for its paste turn can be dismissed (%s): never pasted, its text in the history', async (_, dismiss, keepHistory) => {
    const { t, answerFirst } = await secondWaitingItsTurn({ keepHistory });
    expect([t.phase(), t.pastes()]).toEqual(['finishing', ['first']]);
    dismiss(t);
    expect(t.phase()).toBe('idle');
    expect(t.host.calls.at(-1)).toEqual(['dictation_watch_escape', { watch: false }]);
    answerFirst();
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.pastes()).toEqual(['first']);
    expect(t.controller.history.value.map((h) => h.text)).toEqual(keepHistory ? ['second', 'first'] : ['second']);
    expect(t.history.map((h) => h.text)).toEqual(keepHistory ? ['second', 'first'] : []);
    expect(t.phase()).toBe('idle');
  });

  test('quitting keeps what is pending: a recording being written up for a Retry, written-up text in the history, then says it is done', async () => {
    const { t } = await secondWaitingItsTurn();
    await dictate(t, 8); // a third, still being written up
    t.host.quitting();
    await flush();
    expect(t.history.map((h) => [h.text, h.kept?.reason ?? null, h.kept?.seconds ?? null])).toEqual([
      ['', 'Pelmar Companion quit before this was written up.', 0.8],
      ['second', null, null],
      ['first', null, null],
    ]);
    expect(t.runs[2]!.cancelled).toBe(true);
    expect(t.host.commands().at(-1)).toBe('emit app:quit-ready');
    // Nothing of it is pasted afterwards.
    t.runs[2]!.settle(result('third'));
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.pastes()).toEqual(['first']);
  });

  test('quitting while recording keeps the recording', async () => {
    const t = setup();
    t.controller.handle({ action: 'arm', mode: 'talk' });
    await flush();
    t.controller.handle({ action: 'start', mode: 'talk', handsFree: false });
    for (let i = 0; i < 6; i++) t.host.frame();
    t.host.quitting();
    await flush();
    expect(t.history[0]).toMatchObject({ text: '', kept: { seconds: 0.6 } });
    expect(t.host.commands()).toContain('dictation_stop_audio');
    expect(t.host.commands().at(-1)).toBe('emit app:quit-ready');
  });

  test('the send countdown is 1500 ms', async () => {
    const t = setup({ category: 'chat', answers: { dictation_press_enter: () => true } });
    await dictate(t);
    t.runs[0]!.settle(result('ship it', { submit: true }));
    await flush();
    await vi.advanceTimersByTimeAsync(1450);
    expect(t.host.commands()).not.toContain('dictation_press_enter');
    await vi.advanceTimersByTimeAsync(100);
    expect(t.host.commands()).toContain('dictation_press_enter');
  });

  test('a paste command that fails: the entry is in the history and the pill offers Copy', async () => {
    const t = setup({ answers: { dictation_paste: () => Promise.reject({ value: 'the X server went away' }) } });
    await dictate(t);
    t.runs[0]!.settle(result('important words'));
    await flush();
    expect(t.history.map((h) => h.text)).toEqual(['important words']);
    expect(t.controller.state.value).toMatchObject({ phase: 'error', text: 'important words', actions: ['copy'] });
    t.host.pillAction('copy');
    await flush();
    expect(t.host.calls).toContainEqual(['dictation_copy_text', { text: 'important words' }]);
    expect(t.controller.state.value.message).toBe('Copied to the clipboard.');
  });

  test('a dictation the service could not write up is kept; the pill Retry pastes it and replaces the entry', async () => {
    const t = setup();
    await dictate(t, 12);
    t.runs[0]!.settle(Object.assign(new Error('The server answered 503.'), { status: 503 }));
    await flush();
    expect(t.controller.state.value).toMatchObject({ phase: 'error', message: 'The server answered 503.', actions: ['retry'] });
    expect(t.history).toHaveLength(1);
    expect(t.history[0]).toMatchObject({ text: '', app: { name: 'Editor', category: 'docs' }, kept: { reason: 'The server answered 503.', seconds: 1.2, style: 'clean' } });
    t.failRetry(new Error('The server answered 503.'));
    t.host.pillAction('retry');
    await flush();
    expect(t.controller.state.value).toMatchObject({ phase: 'error', actions: ['retry'] });
    t.failRetry(result('') as never);
    t.host.pillAction('retry');
    await flush();
    expect(t.retries.map((r) => r.frames.length)).toEqual([12, 12]);
    expect(t.retries[1]!.options).toMatchObject({ app: { name: 'Editor', category: 'docs' }, style: 'clean', language: 'auto' });
    // An empty write-up is not a paste: the recording stays kept.
    expect(t.pastes()).toEqual([]);
    expect(t.history[0]!.kept).toBeDefined();
  });

  test('an error with a button stays 12 s, long enough to press it; one without, 4 s', async () => {
    const t = setup();
    await dictate(t, 12);
    t.runs[0]!.settle(Object.assign(new Error('The server answered 503.'), { status: 503 }));
    await flush();
    expect(t.controller.state.value).toMatchObject({ phase: 'error', actions: ['retry'] });
    await vi.advanceTimersByTimeAsync(11_900);
    expect(t.phase()).toBe('error');
    await vi.advanceTimersByTimeAsync(200);
    expect(t.phase()).toBe('idle');
  });

  test('Retry pressed twice in one tick writes the kept recording up once, and pastes it once', async () => {
    const t = setup();
    await dictate(t, 12);
    t.runs[0]!.settle(Object.assign(new Error('The server answered 503.'), { status: 503 }));
    await flush();
    t.host.pillAction('retry');
    t.host.pillAction('retry');
    // The settings' Retry of the same recording meanwhile is turned away too.
    expect(await t.controller.retryKept('h0', 'copy')).toBe(false);
    await flush();
    expect(t.retries).toHaveLength(1);
    expect(t.pastes()).toEqual(['retried words']);
    expect(t.finished.map((r) => r.text)).toEqual(['retried words']);
  });

  test('with the history off nothing reaches the disk: a failed recording is kept in memory, listed, and Retry works', async () => {
    const puts: string[] = [];
    const disk: RecordingStore = { put: async (id) => void puts.push(id), get: async () => null, remove: async () => undefined, ids: async () => [] };
    const t = setup({ device: { keepHistory: false }, recordings: disk });
    await dictate(t, 12);
    t.runs[0]!.settle(Object.assign(new Error('The server answered 503.'), { status: 503 }));
    await flush();
    expect([t.history, puts]).toEqual([[], []]);
    expect(t.controller.history.value).toMatchObject([{ text: '', kept: { seconds: 1.2 } }]);
    expect(t.controller.state.value).toMatchObject({ phase: 'error', actions: ['retry'] });
    t.host.pillAction('retry');
    await flush();
    expect(t.retries.map((r) => r.frames.length)).toEqual([12]);
    expect(t.pastes()).toEqual(['retried words']);
    expect([t.history, puts]).toEqual([[], []]);
    expect(t.controller.history.value).toEqual([]); // the written-up text is not kept either
  });

  test('a recording the storage refuses (a full disk) is kept in memory, and Retry works for this run', async () => {
    const full: RecordingStore = {
      put: async () => Promise.reject(new DOMException('The quota has been exceeded.', 'QuotaExceededError')),
      get: async () => null,
      remove: async () => undefined,
      ids: async () => [],
    };
    const t = setup({ recordings: full });
    await dictate(t, 12);
    t.runs[0]!.settle(Object.assign(new Error('The server answered 503.'), { status: 503 }));
    await flush();
    expect(t.controller.state.value).toMatchObject({ phase: 'error', actions: ['retry'] });
    t.host.pillAction('retry');
    await flush();
    expect(t.retries.map((r) => r.frames.length)).toEqual([12]);
    expect(t.pastes()).toEqual(['retried words']);
  });

  test('Retry that succeeds pastes into the app in front and the kept entry becomes the text', async () => {
    const t = setup();
    await dictate(t, 12);
    t.runs[0]!.settle(new Error("Couldn't reach Pelmar. Check your connection and try again."));
    await flush();
    t.host.pillAction('retry');
    await flush();
    expect(t.pastes()).toEqual(['retried words']);
    expect(t.history.map((h) => [h.text, Boolean(h.kept)])).toEqual([['retried words', false]]);
    expect(t.controller.state.value).toMatchObject({ phase: 'done', text: 'retried words' });
  });

  test.each([
    ['dictated into an editor, retried with a chat in front: sent there', 'docs', 'chat', 9, 1],
    ['dictated into a chat, retried with an editor in front: not sent', 'chat', 'docs', 9, 0],
  ])('Retry decides "send it" by the window in front now: %s', async (_name, then, now, window, enters) => {
    let front = { name: 'First', category: then, window: 7 };
    const t = setup({ answers: { dictation_foreground_app: () => front, dictation_paste: () => ({ outcome: 'pasted', window: front.window }), dictation_press_enter: () => true } });
    await dictate(t, 12);
    t.runs[0]!.settle(new Error("Couldn't reach Pelmar. Check your connection and try again."));
    await flush();
    front = { name: 'Second', category: now, window };
    t.retryWith(result('ship it', { submit: true }));
    t.host.pillAction('retry');
    await vi.advanceTimersByTimeAsync(2000);
    const pressed = t.host.calls.filter(([c]) => c === 'dictation_press_enter');
    expect(pressed).toEqual(Array.from({ length: enters }, () => ['dictation_press_enter', { window }]));
  });

  test.each([
    ['Esc', (t: ReturnType<typeof setup>) => t.controller.handle({ action: 'cancel' })],
    ["the pill's close", (t: ReturnType<typeof setup>) => t.host.pillAction('dismiss')],
  ])('%s dismisses a finishing dictation and keeps its recording', async (_, dismiss) => {
    const t = setup();
    await dictate(t, 8);
    expect(t.host.calls).toContainEqual(['dictation_watch_escape', { watch: true }]);
    dismiss(t);
    await flush();
    expect(t.phase()).toBe('idle');
    expect(t.runs[0]!.cancelled).toBe(true);
    expect(t.history[0]).toMatchObject({ text: '', kept: { seconds: 0.8 } });
    expect(t.host.calls.at(-1)).toEqual(['dictation_watch_escape', { watch: false }]);
    t.runs[0]!.settle(result('too late'));
    await flush();
    expect([t.phase(), t.pastes()]).toEqual(['idle', []]);
  });

  test('the service unreachable while speaking shows at once, and clears when it answers', async () => {
    const t = setup();
    t.controller.handle({ action: 'arm', mode: 'talk' });
    await flush();
    t.controller.handle({ action: 'start', mode: 'talk', handsFree: false });
    const trouble = t.runs[0]!.options.onTrouble as (e: unknown) => void;
    trouble(new DictationApiError("You're offline. Pelmar needs the internet to hear you.", 0));
    expect(t.controller.state.value).toMatchObject({ phase: 'listening', message: "You're offline. Pelmar needs the internet to hear you." });
    trouble(null);
    expect(t.controller.state.value.message).toBe('');
  });

  test.each([
    ['the quota is final: shown, and nothing kept', 402, undefined, false],
    ['a 429 without Retry-After is the quota too', 429, undefined, false],
    ['a rate limit that outlasted the retries keeps the recording', 429, 2000, true],
  ])('%s', async (_name, status, retryAfterMs, kept) => {
    const t = setup();
    await dictate(t, 12);
    const error = new DictationApiError('Out of words this week.', status);
    if (retryAfterMs !== undefined) error.retryAfterMs = retryAfterMs;
    t.runs[0]!.settle(error);
    await flush();
    await flush();
    expect(t.controller.state.value).toMatchObject({ phase: 'error', message: 'Out of words this week.' });
    expect(t.controller.state.value.actions).toEqual(kept ? ['retry'] : undefined);
    expect(t.history).toHaveLength(kept ? 1 : 0);
  });

  test('without a session limit the recording stops at the ceiling, and nothing past it is recorded', async () => {
    const t = setup();
    t.controller.handle({ action: 'arm', mode: 'talk' });
    await flush();
    t.controller.handle({ action: 'start', mode: 'talk', handsFree: true });
    for (let i = 0; i < MAX_RECORDING_SECONDS * 10 + 50; i++) t.host.frame();
    expect(t.controller.state.value).toMatchObject({ phase: 'finishing', message: `Stopped at the ${MAX_RECORDING_SECONDS} second limit.` });
    expect(t.runs[0]!.pushed).toBe(MAX_RECORDING_SECONDS * 10);
  });

  test('an arming that never starts stops recording at the ceiling', async () => {
    const t = setup();
    t.controller.handle({ action: 'arm', mode: 'talk' });
    await flush();
    for (let i = 0; i < MAX_RECORDING_SECONDS * 10 + 1; i++) t.host.frame();
    expect(t.phase()).toBe('idle');
    expect(t.runs[0]!.cancelled).toBe(true);
  });

  test('silence is not a paste: the nothing-heard text, no paste, no history row', async () => {
    const t = setup();
    await dictate(t);
    t.runs[0]!.settle(result('  '));
    await flush();
    expect(t.controller.state.value).toMatchObject({ phase: 'error', message: new NothingHeard().message });
    expect([t.pastes(), t.history]).toEqual([[], []]);
    // An error without a button stays 4.2 s, long enough to read.
    await vi.advanceTimersByTimeAsync(4199);
    expect(t.phase()).toBe('error');
    await vi.advanceTimersByTimeAsync(1);
    expect(t.phase()).toBe('idle');
  });

  test('back-to-back dictations into the same window get the space between them; another window does not', async () => {
    let window = 7;
    const t = setup({ answers: { dictation_foreground_app: () => ({ name: 'Editor', category: 'docs', window }), dictation_paste: () => ({ outcome: 'pasted', window }) } });
    for (const [text, into] of [['I was eating.', 7], ['So the cake', 7], ['went.', 9], ['Next', 9]] as const) {
      window = into;
      await dictate(t);
      t.runs.at(-1)!.settle(result(text));
      await flush();
    }
    expect(t.pastes()).toEqual(['I was eating.', ' So the cake', 'went.', ' Next']);
    expect(t.history.map((h) => h.text)).toEqual(['Next', 'went.', 'So the cake', 'I was eating.']);
  });

  test.each([
    ['Enter sent the line', 0, null, { submit: true }],
    ['a minute went by', 60_000, null, {}],
    ['another program has the window id now', 0, { name: 'Editor', process: 41 }, {}],
    ['a new window of the same program has the window id now', 0, { name: 'Slack', process: 52 }, {}],
    ['the user was in another window meanwhile', 0, { name: 'Slack', process: 41, front: 5 }, {}],
  ])('no space before the next paste into the same window once %s', async (_name, pause, next, extra) => {
    // `front`: the host's count of changes of the window in front.
    let app: { name: string; process: number; front?: number } = { name: 'Slack', process: 41, front: 3 };
    const t = setup({
      category: 'chat',
      answers: {
        dictation_foreground_app: () => ({ ...app, category: 'chat', window: 7 }),
        dictation_paste: () => ({ outcome: 'pasted', window: 7, front: 3 }),
        dictation_press_enter: () => true,
      },
    });
    await dictate(t);
    t.runs[0]!.settle(result('First message.', extra));
    await vi.advanceTimersByTimeAsync(2000 + pause);
    if (next) app = next;
    await dictate(t);
    t.runs[1]!.settle(result('Next message'));
    await flush();
    expect(t.pastes()).toEqual(['First message.', 'Next message']);
  });

  // Where the caret cannot be read, the kind of key the user gave in that window since the
  // paste decides: Enter, an arrow or a click leave no joining space, a typed character one.
  // Keys given while the words are written up count too.
  test.each([
    ['nothing was typed', null, 'beforePaste', ' So the cake'],
    ['Enter was pressed', 'break', 'beforeChord', 'So the cake'],
    ['Enter was pressed while the words were written up', 'break', 'beforePaste', 'So the cake'],
    ['a letter was typed', 'text', 'beforeChord', ' So the cake'],
    ['a letter was typed, and a comma is dictated', 'text', 'beforeChord', ', so the cake'],
  ] as const)('the next paste into the same window when %s', async (name, kind, when, pasted) => {
    let typed: { typed?: number; lastTyped?: string } = { typed: 4, lastTyped: 'text' };
    const t = setup({
      answers: {
        dictation_foreground_app: () => ({ name: 'Editor', category: 'docs', window: 7, process: 41, front: 2, ...typed }),
        dictation_paste: () => ({ outcome: 'pasted', window: 7, front: 2, typed: 4 }),
      },
    });
    await dictate(t);
    t.runs[0]!.settle(result('I was eating.'));
    await flush();
    const give = () => {
      if (kind) typed = { typed: 5, lastTyped: kind };
    };
    if (when === 'beforeChord') give();
    await dictate(t);
    if (when === 'beforePaste') give();
    t.runs[1]!.settle(result(name.endsWith('dictated') ? ', so the cake' : 'So the cake'));
    await flush();
    expect(t.pastes()).toEqual(['I was eating.', pasted]);
  });

  test('where the host reads the character before the caret, it decides the space, read again at the paste', async () => {
    // The caret as the user left it: after a word in another window's field first, then after
    // the dictation's own text, then moved to a line's start.
    let before = 'd';
    let window = 9;
    const t = setup({ answers: { dictation_foreground_app: () => ({ name: 'Notepad', category: 'docs', window, before }), dictation_paste: () => ({ outcome: 'pasted', window }) } });
    for (const [text, caret, into] of [['Hello.', 'd', 9], ['Next one', '.', 7], ['Fresh line', '', 7], ['(aside', ' ', 7]] as const) {
      await dictate(t);
      before = caret;
      window = into;
      t.runs.at(-1)!.settle(result(text));
      await flush();
    }
    expect(t.pastes()).toEqual([' Hello.', ' Next one', 'Fresh line', '(aside']);
    // What was before the caret stays in the page.
    expect(t.runs.map((r) => r.options.app)).toEqual(Array(4).fill({ name: 'Notepad', category: 'docs' }));
    expect(t.history.map((h) => h.app)).toEqual(Array(4).fill({ name: 'Notepad', category: 'docs' }));
  });

  test.each([
    ['after a word', 'the cake', 'was good', ' '],
    ['after a full stop', 'eating.', 'So', ' '],
    ['before a comma', 'well', ', then', ''],
    ['after an opening bracket', 'see (', 'below', ''],
    ['after a newline', 'Dear Sam,\n', 'Thanks', ''],
    ['after a space', 'one ', 'two', ''],
    ['at the start of a field', '', 'Hello', ''],
  ])('the space a paste needs %s', (_, before, text, space) => {
    expect(leadingSpace(before, text)).toBe(space);
  });

  test('a microphone that fails after a quick release says so', async () => {
    let failMic!: (error: unknown) => void;
    const t = setup({ answers: { dictation_start_audio: () => new Promise((_, reject) => (failMic = reject)) } });
    t.controller.handle({ action: 'arm', mode: 'talk' });
    await flush();
    t.controller.handle({ action: 'start', mode: 'talk', handsFree: false });
    t.controller.handle({ action: 'finish' });
    await flush();
    failMic({ code: 'no-mic', message: 'No microphone found.' });
    await flush();
    expect(t.controller.state.value).toMatchObject({ phase: 'error', message: 'No microphone found.' });
  });

  test('audio starts before the window in front is known; a release meanwhile keeps every frame', async () => {
    let answerForeground!: (app: unknown) => void;
    const t = setup({ answers: { dictation_foreground_app: () => new Promise((r) => (answerForeground = r)) } });
    t.controller.handle({ action: 'arm', mode: 'talk' });
    await flush();
    expect(t.host.commands().slice(0, 2)).toEqual(['dictation_start_audio', 'dictation_foreground_app']);
    t.controller.handle({ action: 'start', mode: 'talk', handsFree: false });
    for (let i = 0; i < 4; i++) t.host.frame();
    t.controller.handle({ action: 'finish' });
    await flush();
    expect(t.runs).toEqual([]);
    answerForeground({ name: 'Editor', category: 'docs' });
    await flush();
    expect(t.runs[0]!.pushed).toBe(4);
    t.runs[0]!.settle(result('early words'));
    await flush();
    expect(t.pastes()).toEqual(['early words']);
  });
});

test('a kept recording goes a day later, with its audio', async () => {
  const t = setup();
  await dictate(t, 12);
  t.runs[0]!.settle(new Error('The server answered 503.'));
  await flush();
  expect(t.history[0]!.kept).toBeDefined();
  t.host.pillAction('dismiss');
  await vi.advanceTimersByTimeAsync(23 * 60 * 60 * 1000);
  expect(t.history).toHaveLength(1);
  await vi.advanceTimersByTimeAsync(2 * 60 * 60 * 1000);
  expect(t.history).toEqual([]);
  t.controller.history.set([{ id: 'h0', at: '', text: '', raw: null, style: null, words: null, app: null, kept: { reason: '', until: new Date(Date.now() + 1e6).toISOString(), seconds: 1 } }]);
  expect(await t.controller.retryKept('h0', 'copy')).toBe(false); // its audio went with it
});

test('a kept recording written up for the clipboard stays kept when the copy fails, history off', async () => {
  let copies = 0;
  const t = setup({
    device: { keepHistory: false },
    answers: { dictation_copy_text: () => (++copies === 1 ? Promise.reject({ value: 'the clipboard is busy' }) : null) },
  });
  await dictate(t, 12);
  t.runs[0]!.settle(new Error('The server answered 503.'));
  await flush();
  const id = t.controller.history.value[0]!.id;
  await expect(t.controller.retryKept(id, 'copy')).rejects.toBeDefined();
  expect(t.controller.history.value.find((e) => e.id === id)?.kept).toBeDefined();
  expect(await t.controller.retryKept(id, 'copy')).toBe(true);
  expect(t.host.calls.filter(([c]) => c === 'dictation_copy_text').map(([, a]) => a!.text)).toEqual(['retried words', 'retried words']);
  expect(t.controller.history.value.find((e) => e.id === id)).toBeUndefined();
});
