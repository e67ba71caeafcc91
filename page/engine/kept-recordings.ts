// Recordings that could not be written up, kept so the words can still be had once the
// service answers again. The audio lives here, keyed by the history entry that offers the
// Retry; the entry itself (small JSON) stays in page storage with the rest of the history.
// A day's PCM would not fit page storage, so inside the browser engine the audio goes to
// IndexedDB; tests and pages without it keep it in memory for the run.

/** Kept recordings are dropped this long after they were kept. */
export const KEEP_RECORDING_MS = 24 * 60 * 60 * 1000;

export interface RecordingStore {
  put(id: string, frames: readonly Uint8Array[]): Promise<void>;
  get(id: string): Promise<Uint8Array[] | null>;
  remove(id: string): Promise<void>;
  /** Every id held, so recordings whose entry is gone can be dropped. */
  ids(): Promise<string[]>;
}

export class MemoryRecordings implements RecordingStore {
  private readonly held = new Map<string, Uint8Array[]>();

  async put(id: string, frames: readonly Uint8Array[]): Promise<void> {
    this.held.set(id, [...frames]);
  }

  async get(id: string): Promise<Uint8Array[] | null> {
    return this.held.get(id) ?? null;
  }

  async remove(id: string): Promise<void> {
    this.held.delete(id);
  }

  async ids(): Promise<string[]> {
    return [...this.held.keys()];
  }
}

/** A store that keeps in memory, for this run, what its storage refuses (a full disk, storage
 *  switched off): a recording offered for Retry is always there to retry until the program
 *  quits. */
export class RecordingsWithFallback implements RecordingStore {
  private readonly memory = new MemoryRecordings();

  constructor(private readonly storage: RecordingStore) {}

  async put(id: string, frames: readonly Uint8Array[]): Promise<void> {
    try {
      await this.storage.put(id, frames);
    } catch {
      await this.memory.put(id, frames);
    }
  }

  /** For this run only, never to the storage (the history is off). */
  async keepInMemory(id: string, frames: readonly Uint8Array[]): Promise<void> {
    await this.memory.put(id, frames);
  }

  async get(id: string): Promise<Uint8Array[] | null> {
    return (await this.memory.get(id)) ?? (await this.storage.get(id).catch(() => null));
  }

  async remove(id: string): Promise<void> {
    await this.memory.remove(id);
    await this.storage.remove(id);
  }

  async ids(): Promise<string[]> {
    const stored = await this.storage.ids().catch(() => []);
    return [...new Set([...(await this.memory.ids()), ...stored])];
  }
}

const DATABASE = 'pelmar-recordings-v1';
const TABLE = 'recordings';

function request<T>(operation: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    operation.onsuccess = () => resolve(operation.result);
    operation.onerror = () => reject(operation.error ?? new Error('IndexedDB request failed'));
  });
}

/** Settles once the transaction is on disk: a request's own success comes before that, and a
 *  transaction can still fail after it (a full disk), leaving nothing stored. */
function committed(transaction: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    transaction.oncomplete = () => resolve();
    transaction.onabort = () => reject(transaction.error ?? new Error('IndexedDB transaction aborted'));
    transaction.onerror = () => reject(transaction.error ?? new Error('IndexedDB transaction failed'));
  });
}

/** One record per recording: its frames joined into one buffer (every frame is 3200 bytes,
 *  but the length of each is kept so the split never depends on that). */
export class IndexedDbRecordings implements RecordingStore {
  private database: Promise<IDBDatabase> | null = null;

  constructor(private readonly factory: IDBFactory = indexedDB) {}

  private open(): Promise<IDBDatabase> {
    this.database ??= new Promise((resolve, reject) => {
      const opening = this.factory.open(DATABASE, 1);
      opening.onupgradeneeded = () => opening.result.createObjectStore(TABLE);
      opening.onsuccess = () => resolve(opening.result);
      opening.onerror = () => reject(opening.error ?? new Error('IndexedDB did not open'));
    });
    return this.database;
  }

  private async table(mode: IDBTransactionMode): Promise<IDBObjectStore> {
    return (await this.open()).transaction(TABLE, mode).objectStore(TABLE);
  }

  async put(id: string, frames: readonly Uint8Array[]): Promise<void> {
    const lengths = frames.map((frame) => frame.length);
    const bytes = new Uint8Array(lengths.reduce((a, b) => a + b, 0));
    let offset = 0;
    for (const frame of frames) {
      bytes.set(frame, offset);
      offset += frame.length;
    }
    const table = await this.table('readwrite');
    const stored = committed(table.transaction);
    stored.catch(() => undefined); // a failed request fails the transaction too: told once, below
    await request(table.put({ lengths, bytes: bytes.buffer }, id));
    await stored;
  }

  async get(id: string): Promise<Uint8Array[] | null> {
    const record = (await request((await this.table('readonly')).get(id))) as { lengths: number[]; bytes: ArrayBuffer } | undefined;
    if (!record) return null;
    const frames: Uint8Array[] = [];
    let offset = 0;
    for (const length of record.lengths) {
      frames.push(new Uint8Array(record.bytes, offset, length));
      offset += length;
    }
    return frames;
  }

  async remove(id: string): Promise<void> {
    await request((await this.table('readwrite')).delete(id));
  }

  async ids(): Promise<string[]> {
    return (await request((await this.table('readonly')).getAllKeys())).map(String);
  }
}

/** IndexedDB where the page has it, else memory. */
export function pageRecordings(): RecordingStore {
  return typeof indexedDB === 'object' && indexedDB !== null ? new IndexedDbRecordings() : new MemoryRecordings();
}
