import { describe, expect, it } from 'vitest';
import { PAIRING_KEY, secretKeeper, TEXT_PAIRING_NOT_SAVED, TEXT_STORE_NOT_ANSWERING, type PairingRecord, type SecretsChannel } from './pairing';

function memoryStorage(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return {
    items,
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => void items.set(key, value),
    removeItem: (key: string) => void items.delete(key),
  };
}

/** A credential store in memory: `available` false behaves as a system without one. */
function fakeStore(available = true, initial: string | null = null) {
  const calls: string[] = [];
  let value = initial;
  const channel: SecretsChannel = {
    read: async () => (calls.push('read'), available ? { available: true, value } : { available: false }),
    write: async (text) => {
      calls.push('write');
      if (!available) throw Object.assign(new Error('no store'), { value: { code: 'no-store', message: 'none' } });
      value = text;
    },
    remove: async () => {
      calls.push('remove');
      value = null;
    },
  };
  return { channel, calls, stored: () => value };
}

const record: PairingRecord = { deviceId: 'd1', token: 'secret-token', pollToken: 'secret-poll', paired: true, pairCode: '' };
const stripped = JSON.stringify({ deviceId: 'd1', paired: true, pairCode: '' });
const secrets = JSON.stringify({ deviceId: 'd1', token: 'secret-token', pollToken: 'secret-poll' });

describe('the pairing secrets in the credential store', () => {
  it('keeps the secrets in the store and every other field in page storage, and reads them back', async () => {
    const storage = memoryStorage();
    const store = fakeStore();
    const keeper = secretKeeper(storage, store.channel, () => expect.fail('there is a store'));
    await keeper.save(record);
    expect(storage.items.get(PAIRING_KEY)).toBe(stripped);
    expect(store.stored()).toBe(secrets);
    expect(await secretKeeper(storage, store.channel, () => undefined).load()).toEqual(record);
    // An unchanged pairing is not written again.
    await keeper.save(record);
    expect(store.calls.filter((c) => c === 'write')).toHaveLength(1);
  });

  it("moves an earlier version's record out of page storage", async () => {
    const storage = memoryStorage({ [PAIRING_KEY]: JSON.stringify(record) });
    const store = fakeStore();
    expect(await secretKeeper(storage, store.channel, () => undefined).load()).toEqual(record);
    expect(storage.items.get(PAIRING_KEY)).toBe(stripped);
    expect(storage.items.get(PAIRING_KEY)).not.toContain('secret');
    expect(store.stored()).toBe(secrets);
  });

  it('without a store: says so once, keeps the pairing for the run and never writes a secret to page storage', async () => {
    const notices: string[] = [];
    const storage = memoryStorage({ [PAIRING_KEY]: JSON.stringify(record) });
    const store = fakeStore(false);
    const keeper = secretKeeper(storage, store.channel, () => notices.push('no store'));
    expect(await keeper.load()).toEqual(record); // migrated in memory
    await keeper.save({ ...record, pairCode: 'X' });
    expect(notices).toEqual(['no store']);
    expect(storage.items.get(PAIRING_KEY)).not.toContain('secret');
    expect(store.calls.filter((c) => c === 'write')).toHaveLength(1); // not tried again
    // The next start has nothing to resume and says so once more.
    const next: string[] = [];
    expect(await secretKeeper(storage, store.channel, () => next.push('no store')).load()).toBeNull();
    expect(next).toEqual(['no store']);
  });

  it.each([
    ['no record', {}, secrets, null],
    ['nothing in the store', { [PAIRING_KEY]: stripped }, null, null],
    ['the store holds another desktop', { [PAIRING_KEY]: stripped }, JSON.stringify({ deviceId: 'd2', token: 't', pollToken: 'p' }), null],
    ['a damaged secret', { [PAIRING_KEY]: stripped }, '{not json', null],
    ['a damaged record', { [PAIRING_KEY]: '{"deviceId":5}' }, secrets, null],
    ['both whole', { [PAIRING_KEY]: stripped }, secrets, record],
  ])('loads nothing it cannot trust: %s', async (_name, initial, inStore, expected) => {
    const keeper = secretKeeper(memoryStorage(initial as Record<string, string>), fakeStore(true, inStore).channel, () => undefined);
    expect(await keeper.load()).toEqual(expected);
  });

  it('a store that does not answer a read is asked again, not taken for none: the pairing comes back once it answers', async () => {
    const storage = memoryStorage({ [PAIRING_KEY]: stripped });
    const store = fakeStore(true, secrets);
    const said: (string | null)[] = [];
    let silent = 2;
    const read = store.channel.read;
    store.channel.read = async () => {
      if (silent-- > 0) throw Object.assign(new Error('not answering'), { value: { code: 'store-not-answering', message: 'locked' } });
      return read();
    };
    const waits: number[] = [];
    const keeper = secretKeeper(storage, store.channel, () => expect.fail('there is a store'), {
      onTrouble: (text) => said.push(text),
      retryMs: 7000,
      sleep: async (ms) => void waits.push(ms),
    });
    expect(await keeper.load()).toEqual(record);
    expect(waits).toEqual([7000, 7000]);
    expect(said).toEqual([TEXT_STORE_NOT_ANSWERING, TEXT_STORE_NOT_ANSWERING, null]);
  });

  it('a write the store does not take is said, and tried again at the next save', async () => {
    const storage = memoryStorage();
    const store = fakeStore();
    const said: (string | null)[] = [];
    let refusals = 1;
    const write = store.channel.write;
    store.channel.write = async (text) => {
      if (refusals-- > 0) throw new Error('the credential store refused: locked');
      return write(text);
    };
    const keeper = secretKeeper(storage, store.channel, () => expect.fail('there is a store'), { onTrouble: (text) => said.push(text) });
    await keeper.save(record);
    expect([said, store.stored()]).toEqual([[TEXT_PAIRING_NOT_SAVED], null]);
    await keeper.save(record);
    expect([said, store.stored()]).toEqual([[TEXT_PAIRING_NOT_SAVED, null], secrets]);
  });

  it('a reset forgets the pairing in both places, in the order asked', async () => {
    const storage = memoryStorage();
    const store = fakeStore();
    const keeper = secretKeeper(storage, store.channel, () => undefined);
    void keeper.save(record);
    await keeper.save(null);
    expect(storage.items.has(PAIRING_KEY)).toBe(false);
    expect(store.stored()).toBeNull();
    expect(store.calls).toEqual(['write', 'remove']);
  });
});
