// Pairing the desktop with the user's account and following the pet's state: the desktop API,
// the pairing record kept in page storage between runs, the loop that pairs and then polls
// the state, the once-per-pairing account load, and the pet's sprite sheet fetched whenever
// its revision changes. Everything runs on the page's one event loop; the loop checks whether
// it was stopped after every request and publishes nothing after that.

import { Store, type KeyValueStorage } from '../engine/stores';
import type { Transport, TransportResponse, UsageRecord } from '../engine/service-client';
import type { PetConfig, PetState } from './model';

export const PAIRING_KEY = 'pelmar-desktop-pair-v1';
export const DESKTOP_NAME = 'Pelmar Desktop';

export const PAIRED_POLL_MS = 4000;
export const WAITING_POLL_MS = 2200;
export const RETRY_MS = 5000;

export const TEXT_UNREACHABLE = 'Pelmar could not be reached.';
export const TEXT_NO_CONNECTION = "Couldn't connect to Pelmar.";
export const TEXT_EXPIRED = 'Pairing expired. Creating a fresh code…';
export const TEXT_DISCONNECTED = 'This desktop was disconnected. Creating a fresh code…';
/** Why the earlier pairing ended, kept beside the fresh code until the user pairs again. */
export const ENDED_EXPIRED = 'Pairing expired.';
export const ENDED_DISCONNECTED = 'This desktop was disconnected.';

export interface PairingRecord {
  deviceId: string;
  token: string;
  pollToken: string;
  paired: boolean;
  pairCode: string;
  [other: string]: unknown;
}

export interface SpriteInfo {
  rev?: string;
  version?: number;
}

export interface PetSnapshot {
  name: string;
  role: string;
  pose: PetState;
  petStatus: string;
  taskTitle?: string;
  taskSessionId?: string;
  updatedAt?: string;
  avatarConfig?: PetConfig;
  sprite?: SpriteInfo;
}

/** What the loop publishes to the pet window; each member is replaced as a whole. */
export interface PairingView<Sheet = unknown> {
  snapshot: PetSnapshot | null;
  paired: boolean;
  pending: PairingRecord | null;
  error: string | null;
  /** Why the earlier pairing ended (expired, disconnected), until the desktop is paired again. */
  ended: string | null;
  /** When the service stopped answering (epoch ms), while it still does not; null otherwise. */
  failingSince: number | null;
  token: string | null;
  sheet: Sheet | null;
}

export function emptyPairingView<Sheet>(): PairingView<Sheet> {
  return { snapshot: null, paired: false, pending: null, error: null, ended: null, failingSince: null, token: null, sheet: null };
}

export class DesktopApiError extends Error {
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = 'DesktopApiError';
    this.status = status;
  }
}

/** The page storage of the pairing record; removing is how a reset forgets it. */
export interface PairingStorage extends KeyValueStorage {
  removeItem(key: string): void;
}

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);

/** The stored record, or null when there is none, it cannot be read, or its fields have the wrong types. */
export function loadPairing(storage: PairingStorage): PairingRecord | null {
  try {
    const text = storage.getItem(PAIRING_KEY);
    if (text === null) return null;
    const parsed: unknown = JSON.parse(text);
    if (!isRecord(parsed)) return null;
    const { deviceId, token, pollToken, paired } = parsed;
    if (typeof deviceId !== 'string' || typeof token !== 'string' || typeof pollToken !== 'string' || typeof paired !== 'boolean') return null;
    return parsed as PairingRecord;
  } catch {
    return null;
  }
}

/** Writes the record, or removes it for null; storage failures are dropped. */
export function savePairing(storage: PairingStorage, record: PairingRecord | null): void {
  try {
    if (record === null) storage.removeItem(PAIRING_KEY);
    else storage.setItem(PAIRING_KEY, JSON.stringify(record));
  } catch {
    // A record that cannot be kept is made again on the next start.
  }
}

/** Where the pairing is kept between runs. Saves are applied in the order they were asked. */
export interface PairingKeeper {
  load(): Promise<PairingRecord | null>;
  save(record: PairingRecord | null): Promise<void>;
}

/** The whole record in page storage (tests, and the loop when no keeper is given). */
export function storageKeeper(storage: PairingStorage): PairingKeeper {
  return { load: async () => loadPairing(storage), save: async (record) => savePairing(storage, record) };
}

/** The host's credential store as the pet page reaches it (one entry; see `pairingSecrets`). */
export interface SecretsChannel {
  read(): Promise<{ available: boolean; value?: string | null }>;
  /** Fails with a value whose `code` is "no-store" where the system has no store. */
  write(value: string): Promise<void>;
  remove(): Promise<void>;
}

export const TEXT_NO_STORE =
  'This system has no password store, so Pelmar Companion keeps the pairing only until it quits. You will pair again at the next start.';

/** The store is there but does not answer (locked, a prompt nobody answered): the pairing it
 *  keeps is picked up once it does. */
export const TEXT_STORE_NOT_ANSWERING =
  "The password store didn't answer; it may be locked. Unlock it and Pelmar Companion picks up its pairing.";
/** The store did not take the pairing: it lasts until the program quits, unless a later try succeeds. */
export const TEXT_PAIRING_NOT_SAVED =
  "The password store didn't keep the pairing, so Pelmar Companion keeps it only until it quits. Unless it is saved meanwhile, you will pair again at the next start.";

const isNoStore = (error: unknown) => isRecord(error) && isRecord((error as { value?: unknown }).value) && (error as { value: { code?: unknown } }).value.code === 'no-store';

/** What the keeper has to say about the store beyond "there is none": a text, or null once it
 *  has nothing more to say. */
export interface StoreTrouble {
  onTrouble?: (text: string | null) => void;
  /** How long to wait before asking a store that did not answer again. */
  retryMs?: number;
  sleep?: (ms: number) => Promise<void>;
}

/**
 * The pairing with its secrets (`token`, `pollToken`) in the system's credential store and
 * every other field in page storage, so no secret is ever written where any program of the
 * user, or a backup, could read it. A record an earlier version stored whole has its secrets
 * moved into the store and erased from page storage. Without a store the secrets stay in memory
 * for this run only, and `onNoStore` is told once. A store that is there but does not answer a
 * read is asked again (every `retryMs`) rather than taken for none: the pairing it keeps is not
 * replaced by a new one. A store that does not take a write is said to, and tried again at the
 * next save.
 */
export function secretKeeper(storage: PairingStorage, secrets: SecretsChannel, onNoStore: () => void, trouble: StoreTrouble = {}): PairingKeeper {
  const { onTrouble = () => undefined, retryMs = 10_000, sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms)) } = trouble;
  let troubled = false;
  const say = (text: string | null) => {
    if (text === null && !troubled) return;
    troubled = text !== null;
    onTrouble(text);
  };
  let memoryOnly = false;
  let stored: string | null = null; // the secrets last written, so an unchanged pairing is not written again
  let queue: Promise<void> = Promise.resolve();
  const noStore = () => {
    if (!memoryOnly) onNoStore();
    memoryOnly = true;
  };

  const write = async (record: PairingRecord | null): Promise<void> => {
    if (record === null) {
      savePairing(storage, null);
      stored = null;
      await secrets.remove().catch(() => undefined);
      return;
    }
    const { token, pollToken, ...rest } = record;
    try {
      storage.setItem(PAIRING_KEY, JSON.stringify(rest));
    } catch {
      // Made again on the next start.
    }
    const text = JSON.stringify({ deviceId: record.deviceId, token, pollToken });
    if (memoryOnly || text === stored) return;
    try {
      await secrets.write(text);
      stored = text;
      say(null);
    } catch (error) {
      // Another failure keeps the pairing for this run, and says so; the next save tries again.
      if (isNoStore(error)) noStore();
      else say(TEXT_PAIRING_NOT_SAVED);
    }
  };

  const save = (record: PairingRecord | null) => (queue = queue.then(() => write(record)));

  return {
    async load() {
      let raw: unknown;
      try {
        raw = JSON.parse(storage.getItem(PAIRING_KEY) ?? 'null');
      } catch {
        return null;
      }
      if (!isRecord(raw) || typeof raw.deviceId !== 'string' || typeof raw.paired !== 'boolean') return null;
      if (typeof raw.token === 'string' && typeof raw.pollToken === 'string') {
        // An earlier version's record: its secrets go to the store and leave page storage.
        const record = raw as PairingRecord;
        await save(record);
        return record;
      }
      let found: { available: boolean; value?: string | null };
      for (;;) {
        try {
          found = await secrets.read();
          break;
        } catch {
          // Locked, slow or refusing: the store is there, and so may be the pairing.
          say(TEXT_STORE_NOT_ANSWERING);
          await sleep(retryMs);
        }
      }
      say(null);
      if (!found.available) {
        noStore();
        return null;
      }
      if (typeof found.value !== 'string') return null;
      try {
        const kept: unknown = JSON.parse(found.value);
        if (!isRecord(kept) || kept.deviceId !== raw.deviceId || typeof kept.token !== 'string' || typeof kept.pollToken !== 'string') return null;
        stored = found.value;
        return { ...raw, token: kept.token, pollToken: kept.pollToken } as PairingRecord;
      } catch {
        return null;
      }
    },
    save,
  };
}

/** The desktop API base: the service base URL without one trailing "/", then "/api/desktop". */
export function desktopApiBase(serviceBase: string): string {
  return `${serviceBase.endsWith('/') ? serviceBase.slice(0, -1) : serviceBase}/api/desktop`;
}

export interface DesktopRequest {
  method?: string;
  body?: Record<string, unknown>;
  token?: string | null;
}

/**
 * One request to the desktop API. A reply that is not JSON counts as an empty record; a reply
 * outside 200–299 fails with a DesktopApiError; a transport failure passes through unchanged.
 */
export async function desktopRequest(transport: Transport, base: string, path: string, request: DesktopRequest = {}): Promise<Record<string, unknown>> {
  const headers: [string, string][] = [];
  if (request.body !== undefined) headers.push(['content-type', 'application/json']);
  if (request.token) headers.push(['authorization', `Bearer ${request.token}`]);
  const reply = await transport({
    method: request.method ?? 'GET',
    url: base + path,
    headers,
    ...(request.body !== undefined ? { body: JSON.stringify(request.body) } : {}),
  });
  let record: Record<string, unknown> = {};
  try {
    const parsed: unknown = JSON.parse(new TextDecoder().decode(reply.body));
    if (isRecord(parsed)) record = parsed;
  } catch {
    // not JSON: an empty record
  }
  if (reply.status < 200 || reply.status > 299) {
    const error = record.error;
    throw new DesktopApiError(error !== undefined && error !== null ? String(error) : TEXT_UNREACHABLE, reply.status);
  }
  return record;
}

export interface PairingLoopOptions<Sheet> {
  transport: Transport;
  /** The desktop API base (`desktopApiBase`). */
  base: string;
  storage: PairingStorage;
  /** Where the record is kept; the whole record in `storage` when not given. */
  keeper?: PairingKeeper;
  /** Waits; the loop stops waiting by itself when it is stopped. */
  sleep?: (ms: number) => Promise<void>;
  /** The clock (epoch ms), for when the service stopped answering. */
  now?: () => number;
  /** The account load, started once per pairing after the first state read and not awaited. */
  loadAccount?: (stillRunning: () => boolean) => Promise<void>;
  /** Whether the page runs inside the host; outside it no sheet is fetched. */
  insideHost?: boolean;
  /** Makes the in-memory image of a sheet (failing when the bytes are not an image it can show);
   *  `release` frees one made earlier. */
  makeSheet?: (bytes: Uint8Array, type: string) => Promise<Sheet>;
  releaseSheet?: (sheet: Sheet) => void;
}

const defaultSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The reply's content type, when the transport tells it. */
function contentType(reply: TransportResponse): string {
  const header = reply.headers?.find(([name]) => name.toLowerCase() === 'content-type');
  return header ? header[1] : '';
}

/**
 * The pairing loop. `view` holds what the pet window draws; `start` runs the loop until `stop`.
 */
export class PairingLoop<Sheet = unknown> {
  readonly view = new Store<PairingView<Sheet>>(emptyPairingView<Sheet>());
  private readonly options: PairingLoopOptions<Sheet>;
  private record: PairingRecord | null = null;
  private readonly keeper: PairingKeeper;
  private accountLoaded = false;
  private stopped = false;
  private wake: (() => void) | null = null;
  private running: Promise<void> | null = null;
  // The sprite sheet: the revision asked for, and a counter that abandons older fetches.
  private sheetRev: string | null = null;
  private sheetFetch = 0;

  constructor(options: PairingLoopOptions<Sheet>) {
    this.options = options;
    this.keeper = options.keeper ?? storageKeeper(options.storage);
  }

  /** Starts the loop (once); the promise settles when the loop has ended. */
  start(): Promise<void> {
    this.running ??= this.run();
    return this.running;
  }

  /** Stops the loop: no more publishing; requests under way are not waited for. */
  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    this.wake?.();
    this.sheetFetch += 1; // abandons a fetch under way
    const sheet = this.view.value.sheet;
    if (sheet !== null) this.options.releaseSheet?.(sheet);
  }

  private publish(changes: Partial<PairingView<Sheet>>): void {
    if (this.stopped) return;
    this.view.set({ ...this.view.value, ...changes });
    const rev = this.view.value.snapshot?.sprite?.rev || null;
    if (rev !== this.sheetRev) void this.followSheet(rev);
  }

  private async wait(ms: number): Promise<void> {
    if (this.stopped) return;
    const sleep = this.options.sleep ?? defaultSleep;
    await Promise.race([sleep(ms), new Promise<void>((resolve) => (this.wake = resolve))]);
    this.wake = null;
  }

  private request(path: string, request: DesktopRequest = {}) {
    return desktopRequest(this.options.transport, this.options.base, path, request);
  }

  private async run(): Promise<void> {
    this.record = await this.keeper.load();
    while (!this.stopped) {
      try {
        await this.pass();
      } catch (error) {
        if (this.stopped) return;
        if (error instanceof DesktopApiError && [401, 404, 410].includes(error.status)) {
          this.record = null;
          this.accountLoaded = false;
          void this.keeper.save(null);
          const expired = error.status === 410;
          this.publish({
            token: null,
            pending: null,
            snapshot: null,
            paired: false,
            error: expired ? TEXT_EXPIRED : TEXT_DISCONNECTED,
            ended: expired ? ENDED_EXPIRED : ENDED_DISCONNECTED,
          });
          continue; // a new pairing at once
        }
        this.publish({
          error: error instanceof DesktopApiError ? error.message : TEXT_NO_CONNECTION,
          failingSince: this.view.value.failingSince ?? (this.options.now ?? Date.now)(),
        });
        await this.wait(RETRY_MS);
      }
    }
  }

  /** One pass; answers after its wait, or at once when the next pass must follow without one. */
  private async pass(): Promise<void> {
    if (this.record === null) {
      const started = await this.request('/pair/start', { method: 'POST', body: { name: DESKTOP_NAME } });
      if (this.stopped) return;
      this.record = { ...started, paired: false } as PairingRecord;
      void this.keeper.save(this.record);
    }
    const record = this.record;
    if (record.paired) {
      this.publish({ token: record.token });
      const state = await this.request('/state', { token: record.token });
      if (this.stopped) return;
      const pet = isRecord(state.pet) ? (state.pet as unknown as PetSnapshot) : null;
      this.publish({ snapshot: pet, paired: true, pending: null, error: null, ended: null, failingSince: null });
      if (!this.accountLoaded) {
        this.accountLoaded = true;
        void this.options.loadAccount?.(() => !this.stopped)?.catch(() => undefined);
      }
      await this.wait(PAIRED_POLL_MS);
      return;
    }
    this.publish({ snapshot: null, paired: false, pending: record });
    const status = await this.request('/pair/status', { method: 'POST', body: { deviceId: record.deviceId, pollToken: record.pollToken } });
    if (this.stopped) return;
    if (status.status === 'paired') {
      this.record = { ...record, paired: true, pairCode: '' };
      void this.keeper.save(this.record);
      this.publish({ pending: null, failingSince: null });
      return; // the state is read at once
    }
    this.publish({ error: null, failingSince: null });
    await this.wait(WAITING_POLL_MS);
  }

  private setSheet(sheet: Sheet | null): void {
    const previous = this.view.value.sheet;
    if (previous !== null && previous !== sheet) this.options.releaseSheet?.(previous);
    if (!this.stopped) this.view.set({ ...this.view.value, sheet });
  }

  /** Runs when the snapshot's sprite revision changes, also to or from none. */
  private async followSheet(rev: string | null): Promise<void> {
    this.sheetRev = rev;
    const fetch = ++this.sheetFetch;
    const token = this.view.value.token;
    if (!rev || !token || !this.options.insideHost || !this.options.makeSheet) {
      this.setSheet(null);
      return;
    }
    // The sheet shown so far stays until the new one is ready, so the drawn pet does not flash
    // in between; artwork that cannot be had or shown gives way to the drawn pet.
    const drawnPet = () => {
      if (fetch === this.sheetFetch) this.setSheet(null);
    };
    try {
      const reply = await this.options.transport({
        method: 'GET',
        url: `${this.options.base}/sprite`,
        headers: [['authorization', `Bearer ${token}`]],
      });
      if (fetch !== this.sheetFetch) return;
      const type = contentType(reply);
      if (reply.status < 200 || reply.status > 299 || !type.toLowerCase().startsWith('image/webp')) return drawnPet();
      const sheet = await this.options.makeSheet(reply.body, type);
      if (fetch !== this.sheetFetch) {
        this.options.releaseSheet?.(sheet);
        return;
      }
      this.setSheet(sheet);
    } catch {
      drawnPet();
    }
  }
}

export interface AccountLoadOptions {
  /** The account reply (`ServiceClient.me` on the desktop API base). */
  me: () => Promise<Record<string, unknown>>;
  /** Lays the service's settings over the current ones without sending them back. */
  takeSettings: (settings: Record<string, unknown>) => void;
  setUsage: (usage: UsageRecord) => void;
}

/** The once-per-pairing account load: the service's dictation settings and the week's usage. */
export function accountLoad(options: AccountLoadOptions) {
  return async (stillRunning: () => boolean): Promise<void> => {
    const reply = await options.me();
    if (!stillRunning() || !isRecord(reply.dictation)) return;
    if (isRecord(reply.dictation.settings)) options.takeSettings(reply.dictation.settings);
    if (isRecord(reply.dictation.quota)) options.setUsage(reply.dictation.quota as unknown as UsageRecord);
  };
}
