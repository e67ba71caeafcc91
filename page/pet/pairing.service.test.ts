// The pairing loop against the real local service on loopback: a code typed on the service's
// page, the pet and its artwork arriving, an injected failure, and a disconnected desktop.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { fetchTransport } from '../engine/service-client';
import { PairingLoop, TEXT_DISCONNECTED, desktopApiBase, type PairingStorage, type PairingView } from './pairing';

const SERVICE = process.env.PELMAR_SERVICE_BINARY ?? resolve(__dirname, '../../build/dev/service/pelmar-service');
const available = existsSync(SERVICE);
// The test command builds the service first and sets this: there a missing binary is a failure,
// not a skip (by hand, without a build, the suite is skipped).
const required = process.env.PELMAR_REQUIRE_SERVICE === '1';

let child: ChildProcess | undefined;
let base = '';

async function freePort(): Promise<number> {
  return new Promise((done) => {
    const server = createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address() as { port: number };
      server.close(() => done(port));
    });
  });
}

beforeAll(async () => {
  if (!available) return;
  const port = await freePort();
  child = spawn(SERVICE, ['--port', String(port), '--data', mkdtempSync(join(tmpdir(), 'pelmar-pairing-')), '--control'], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise<void>((ready) => child!.stdout!.on('data', (d) => String(d).includes('listening') && ready()));
  base = `http://127.0.0.1:${port}`;
});

afterAll(() => void child?.kill());

const form = (path: string, fields: Record<string, string>) =>
  fetch(base + path, { method: 'POST', body: new URLSearchParams(fields), redirect: 'manual' }).then((r) => expect(r.status).toBe(303));

async function until<T>(what: string, loop: PairingLoop<T>, check: (view: PairingView<T>) => boolean): Promise<PairingView<T>> {
  for (let i = 0; i < 400; i++) {
    if (check(loop.view.value)) return loop.view.value;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`waited in vain for ${what}: ${JSON.stringify(loop.view.value)}`);
}

test.runIf(required)('the local service binary is there', () => {
  expect(existsSync(SERVICE), SERVICE).toBe(true);
});

describe.skipIf(!available)('the pairing loop with the local service', () => {
  test('pairs by code, follows the pet and its artwork, survives a failed read and a disconnection', { timeout: 30_000 }, async () => {
    const items = new Map<string, string>();
    const storage: PairingStorage = { getItem: (k) => items.get(k) ?? null, setItem: (k, v) => void items.set(k, v), removeItem: (k) => void items.delete(k) };
    const loop = new PairingLoop<{ type: string; bytes: Uint8Array }>({
      transport: fetchTransport,
      base: desktopApiBase(`${base}/`),
      storage,
      insideHost: true,
      sleep: (ms) => new Promise((r) => setTimeout(r, ms / 20)), // the same rhythm, twenty times faster
      makeSheet: async (bytes, type) => ({ type, bytes }),
    });
    const errors: (string | null)[] = [];
    loop.view.subscribe((v) => errors.push(v.error));
    void loop.start();
    try {
      const waiting = await until('a code', loop, (v) => v.pending !== null);
      await form('/pets/pair', { code: waiting.pending!.pairCode });
      await until('the pairing', loop, (v) => v.paired && v.snapshot === null && v.token !== null);

      await form('/pets/pet', { name: 'Pixel', role: 'Reviewer', look: '8' });
      const withPet = await until('the pet', loop, (v) => v.snapshot?.name === 'Pixel');
      expect(withPet.snapshot).toMatchObject({ role: 'Reviewer', pose: 'ready', avatarConfig: { species: 'frog', palette: 'mint', accessory: 'crown' } });

      await form('/pets/artwork', { draw: '1', layout: '2' });
      const withSheet = await until('the sheet', loop, (v) => v.sheet !== null);
      expect(withSheet.sheet!.type).toBe('image/webp');
      expect(new TextDecoder().decode(withSheet.sheet!.bytes.subarray(8, 12))).toBe('WEBP');

      await fetch(`${base}/control/faults`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ fail: [{ path: '/api/desktop/state', status: 500, body: '{"error":"x"}', count: 1 }] }) });
      await until('the next read after the failure', loop, () => errors.includes('x'));
      expect(loop.view.value.snapshot?.name).toBe('Pixel'); // the pet stays through the failure
      await until('the error cleared', loop, (v) => v.error === null);

      const deviceId = JSON.parse(items.get('pelmar-desktop-pair-v1')!).deviceId as string;
      await form('/pets/revoke', { deviceId });
      const fresh = await until('a new code', loop, (v) => v.pending !== null && v.pending.deviceId !== deviceId);
      expect(errors).toContain(TEXT_DISCONNECTED); // shown until the new pairing's first poll
      expect(fresh).toMatchObject({ paired: false, snapshot: null, token: null });
    } finally {
      loop.stop();
    }
  });
});
