// The dictation engine's small persistent records: the account's dictation settings (kept on
// the service too), this computer's own choices, and the recent results; each in an
// observable `Store`.

/** An observable holder of one value; listeners run synchronously, in subscription order. */
export class Store<T> {
  private current: T;
  private readonly listeners = new Set<(value: T) => void>();

  constructor(first: T) {
    this.current = first;
  }

  get value(): T {
    return this.current;
  }

  set(value: T): void {
    this.current = value;
    for (const listener of [...this.listeners]) listener(value);
  }

  update(change: (value: T) => T): void {
    this.set(change(this.current));
  }

  /** Adds a listener (once, however often it subscribes); the answer unsubscribes it. */
  subscribe(listener: (value: T) => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }
}

/** The page's persistent key-value storage (localStorage in the host's persistent profile). */
export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export const SETTINGS_KEY = 'pelmar-dictation-settings-v1';
export const DEVICE_KEY = 'pelmar-dictation-device-v1';
export const HISTORY_KEY = 'pelmar-dictation-history-v1';
export const HISTORY_LIMIT = 50;

export type WriteUpStyle = 'verbatim' | 'clean' | 'casual' | 'formal' | 'prompt';
export type StyleCategory = 'agent' | 'code' | 'terminal' | 'chat' | 'email' | 'docs' | 'browser' | 'other';

export const DEFAULT_STYLES: Readonly<Record<StyleCategory, WriteUpStyle>> = {
  agent: 'prompt',
  code: 'prompt',
  terminal: 'clean',
  chat: 'casual',
  email: 'formal',
  docs: 'clean',
  browser: 'clean',
  other: 'clean',
};

export interface DictationSettings {
  language: string;
  output: string;
  accuracy: string;
  styles: Record<string, string>;
  terms: unknown[];
  replacements: unknown[];
  snippets: unknown[];
  voiceSend: boolean;
  transcribeModel: string | null;
  cleanupModel: string | null;
  [extra: string]: unknown;
}

export function defaultDictationSettings(): DictationSettings {
  return {
    language: 'auto',
    output: 'as-spoken',
    accuracy: 'fast',
    styles: { ...DEFAULT_STYLES },
    terms: [],
    replacements: [],
    snippets: [],
    voiceSend: false,
    transcribeModel: null,
    cleanupModel: null,
  };
}

export interface DeviceSettings {
  device: string | null;
  sounds: boolean;
  keepHistory: boolean;
  shortcut: string | null;
  [extra: string]: unknown;
}

export function defaultDeviceSettings(): DeviceSettings {
  return { device: null, sounds: true, keepHistory: true, shortcut: null };
}

/** A dictation that could not be written up: its recording is kept (by the entry's id) until
 *  a Retry writes it up, the user dismisses it, or `until` passes. */
export interface KeptDictation {
  /** Why it was kept, as the pill said it. */
  reason: string;
  until: string;
  seconds: number;
  /** What the dictation was started with, for the retry. */
  language?: string;
  style?: string;
  output?: string;
  selection?: string;
}

export interface HistoryEntry {
  id: string;
  at: string;
  text: string;
  raw: unknown;
  style: unknown;
  words: unknown;
  app: unknown;
  kept?: KeptDictation;
}

export type HistoryFields = { text: string; raw: unknown; style: unknown; words: unknown; app: unknown; kept?: KeptDictation };

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function readJson(storage: KeyValueStorage, key: string): unknown {
  let text: string | null = null;
  try {
    text = storage.getItem(key);
  } catch {
    return undefined;
  }
  if (!text) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

/** The defaults with every stored field laid over them, one level deep. */
export function readStoredRecord<T extends object>(storage: KeyValueStorage, key: string, defaults: T): T {
  const stored = readJson(storage, key);
  if (!isRecord(stored)) return { ...defaults };
  return { ...defaults, ...stored } as T;
}

/** Stores the value's JSON text; a storage that is full or unavailable is ignored. */
export function writeStoredRecord(storage: KeyValueStorage, key: string, value: unknown): void {
  try {
    storage.setItem(key, JSON.stringify(value));
  } catch {
    // Nothing depends on the write: the value stays in memory for this run.
  }
}

export function loadDictationSettings(storage: KeyValueStorage): DictationSettings {
  const settings = readStoredRecord(storage, SETTINGS_KEY, defaultDictationSettings());
  const stored = isRecord(settings.styles) ? settings.styles : {};
  return { ...settings, styles: { ...DEFAULT_STYLES, ...stored } };
}

export const saveDictationSettings = (storage: KeyValueStorage, settings: DictationSettings) =>
  writeStoredRecord(storage, SETTINGS_KEY, settings);

export const loadDeviceSettings = (storage: KeyValueStorage) => readStoredRecord(storage, DEVICE_KEY, defaultDeviceSettings());

export const saveDeviceSettings = (storage: KeyValueStorage, settings: DeviceSettings) =>
  writeStoredRecord(storage, DEVICE_KEY, settings);

export function loadHistory(storage: KeyValueStorage): HistoryEntry[] {
  const stored = readJson(storage, HISTORY_KEY);
  if (!Array.isArray(stored)) return [];
  return stored.filter(
    (entry): entry is HistoryEntry => isRecord(entry) && typeof entry.id === 'string' && typeof entry.text === 'string',
  );
}

export function saveHistory(storage: KeyValueStorage, history: HistoryEntry[]): void {
  writeStoredRecord(storage, HISTORY_KEY, history.slice(0, HISTORY_LIMIT));
}

/** The time in base 36 and four random base-36 characters. */
export function historyId(now = Date.now(), random = Math.random): string {
  let suffix = '';
  for (let i = 0; i < 4; i++) suffix += Math.floor(random() * 36).toString(36);
  return now.toString(36) + suffix;
}

export function addHistoryEntry(storage: KeyValueStorage, fields: HistoryFields, now = new Date()): HistoryEntry[] {
  const entry: HistoryEntry = { id: historyId(now.getTime()), at: now.toISOString(), ...fields };
  const history = [entry, ...loadHistory(storage)].slice(0, HISTORY_LIMIT);
  saveHistory(storage, history);
  return history;
}

/** Removes the entry with the given id; an id that is not there changes nothing. */
export function removeHistoryEntry(storage: KeyValueStorage, id: string): HistoryEntry[] {
  const history = loadHistory(storage).filter((entry) => entry.id !== id);
  saveHistory(storage, history);
  return history;
}

export function clearHistory(storage: KeyValueStorage): HistoryEntry[] {
  saveHistory(storage, []);
  return [];
}

export interface SettingsSyncOptions {
  storage: KeyValueStorage;
  settings: Store<DictationSettings>;
  device: Store<DeviceSettings>;
  /** Whether the desktop is paired now. */
  paired: () => boolean;
  /** Sends the whole record to the service (PUT /settings); failures are ignored. */
  upload: (settings: DictationSettings) => Promise<unknown>;
  delayMs?: number;
}

/**
 * Keeps the two settings stores: every change is saved locally at once; changes to the
 * account's settings are also sent to the service 700 ms after the last of a burst, unless
 * they came from the service. Answers a function that stops it and one that takes the
 * service's settings.
 */
export function keepSettings(options: SettingsSyncOptions) {
  const delay = options.delayMs ?? 700;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let fromService = false;
  const stopDevice = options.device.subscribe((value) => saveDeviceSettings(options.storage, value));
  const stopSettings = options.settings.subscribe((value) => {
    saveDictationSettings(options.storage, value);
    if (fromService) {
      fromService = false;
      return;
    }
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = undefined;
      if (options.paired()) void options.upload(options.settings.value).catch(() => undefined);
    }, delay);
  });
  return {
    /** Lays the service's settings over the current ones without sending them back. */
    takeFromService(settings: Record<string, unknown>) {
      fromService = true;
      options.settings.set({ ...options.settings.value, ...settings } as DictationSettings);
    },
    stop() {
      if (timer !== undefined) clearTimeout(timer);
      stopDevice();
      stopSettings();
    },
  };
}
