import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  addHistoryEntry,
  clearHistory,
  DEFAULT_STYLES,
  defaultDeviceSettings,
  defaultDictationSettings,
  HISTORY_KEY,
  historyId,
  keepSettings,
  loadDeviceSettings,
  loadDictationSettings,
  loadHistory,
  SETTINGS_KEY,
  Store,
  type KeyValueStorage,
} from './stores';

class MemoryStorage implements KeyValueStorage {
  items = new Map<string, string>();
  broken = false;
  getItem(key: string) {
    if (this.broken) throw new Error('unavailable');
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (this.broken) throw new Error('full');
    this.items.set(key, value);
  }
}

describe('Store', () => {
  it('notifies in subscription order, once per listener, even without a change', () => {
    const store = new Store(1);
    const seen: string[] = [];
    const a = (v: number) => seen.push(`a${v}`);
    store.subscribe(a);
    store.subscribe(a);
    const stopB = store.subscribe((v) => seen.push(`b${v}`));
    store.set(1);
    store.update((v) => v + 1);
    stopB();
    store.set(5);
    expect(seen).toEqual(['a1', 'b1', 'a2', 'b2', 'a5']);
    expect(store.value).toBe(5);
  });
});

describe('stored records', () => {
  let storage: MemoryStorage;
  beforeEach(() => {
    storage = new MemoryStorage();
  });

  it('falls back to the defaults for absent, empty, non-object or broken values', () => {
    const settings = {
      language: 'auto',
      output: 'as-spoken',
      accuracy: 'fast',
      styles: { agent: 'prompt', code: 'prompt', terminal: 'clean', chat: 'casual', email: 'formal', docs: 'clean', browser: 'clean', other: 'clean' },
      terms: [],
      replacements: [],
      snippets: [],
      voiceSend: false,
      transcribeModel: null,
      cleanupModel: null,
    };
    for (const stored of [undefined, '', '42', 'null', '[1]', '{not json']) {
      if (stored !== undefined) storage.items.set(SETTINGS_KEY, stored);
      expect(loadDictationSettings(storage)).toEqual(settings);
    }
    storage.broken = true;
    expect(loadDeviceSettings(storage)).toEqual({ device: null, sounds: true, keepHistory: true, shortcut: null });
  });

  it('lays stored fields over the defaults, styles per category, keeping unknown fields', () => {
    storage.items.set(SETTINGS_KEY, JSON.stringify({ language: 'hi', styles: { chat: 'formal' }, future: { x: 1 }, voiceSend: 'yes' }));
    const settings = loadDictationSettings(storage);
    expect(settings.language).toBe('hi');
    expect(settings.styles).toEqual({ ...DEFAULT_STYLES, chat: 'formal' });
    expect(settings.future).toEqual({ x: 1 });
    expect(settings.voiceSend).toBe('yes'); // types are not tested, only the record's shape
    expect(settings.output).toBe('as-spoken');
  });
});

describe('history', () => {
  it('keeps the newest 50 and drops entries without an id or text', () => {
    const storage = new MemoryStorage();
    const old = Array.from({ length: 50 }, (_, i) => ({ id: `e${i}`, at: '', text: `t${i}`, raw: null, style: null, words: 1, app: null }));
    storage.items.set(HISTORY_KEY, JSON.stringify([...old, { id: 7, text: 'bad id' }, null]));
    expect(loadHistory(storage)).toHaveLength(50);
    const history = addHistoryEntry(storage, { text: 'new', raw: 'new raw', style: 'clean', words: 1, app: { category: 'other' } }, new Date('2026-12-15T03:00:00.123Z'));
    expect(history).toHaveLength(50);
    expect(history[0]).toMatchObject({ text: 'new', at: '2026-12-15T03:00:00.123Z' });
    expect(history.at(-1)!.id).toBe('e48');
    expect(loadHistory(storage)).toEqual(history);
    expect(clearHistory(storage)).toEqual([]);
    expect(loadHistory(storage)).toEqual([]);
    storage.items.set(HISTORY_KEY, '{"a":1}');
    expect(loadHistory(storage)).toEqual([]);
  });

  it('makes ids of the time in base 36 and four random characters', () => {
    expect(historyId(36 ** 3, () => 0.999)).toBe('1000zzzz');
  });
});

describe('keeping the settings', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setUp(paired: boolean) {
    const storage = new MemoryStorage();
    const settings = new Store(defaultDictationSettings());
    const device = new Store(defaultDeviceSettings());
    const uploads: string[] = [];
    const sync = keepSettings({ storage, settings, device, paired: () => paired, upload: async (s) => uploads.push(s.language) });
    return { storage, settings, device, uploads, sync };
  }

  it('sends only the last of a burst, 700 ms after it, and saves every change at once', async () => {
    const { storage, settings, uploads } = setUp(true);
    for (const language of ['en', 'hi', 'ta']) {
      settings.update((s) => ({ ...s, language }));
      expect(JSON.parse(storage.items.get(SETTINGS_KEY)!).language).toBe(language);
      await vi.advanceTimersByTimeAsync(300);
    }
    expect(uploads).toEqual([]);
    await vi.advanceTimersByTimeAsync(700);
    expect(uploads).toEqual(['ta']);
  });

  it('sends nothing while not paired', async () => {
    const { settings, uploads, device, storage } = setUp(false);
    settings.update((s) => ({ ...s, language: 'en' }));
    device.update((d) => ({ ...d, sounds: false }));
    await vi.advanceTimersByTimeAsync(2000);
    expect(uploads).toEqual([]);
    expect(JSON.parse(storage.items.get('pelmar-dictation-device-v1')!).sounds).toBe(false);
  });

  it('does not echo settings that came from the service, but sends the next change', async () => {
    const { settings, uploads, sync, storage } = setUp(true);
    sync.takeFromService({ language: 'bn', styles: { chat: 'verbatim' } });
    expect(settings.value.styles).toEqual({ chat: 'verbatim' }); // replaced whole
    expect(JSON.parse(storage.items.get(SETTINGS_KEY)!).language).toBe('bn');
    await vi.advanceTimersByTimeAsync(1000);
    expect(uploads).toEqual([]);
    settings.update((s) => ({ ...s, language: 'gu' }));
    await vi.advanceTimersByTimeAsync(700);
    expect(uploads).toEqual(['gu']);
  });
});
