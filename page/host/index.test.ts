// The engine's transport inside the host: each request's time limit goes to the host's proxy.
import { describe, expect, it } from 'vitest';
import { FINISH_TIMEOUT_MS, DEADLINE_MARGIN_MS } from '../engine/request-timeouts';
import { hostTransport, type Host, type HostRequest } from './index';

describe('hostTransport', () => {
  it.each([
    ['its kind’s time', undefined, FINISH_TIMEOUT_MS],
    ['the shorter time its caller has left', 4321, 4321],
  ])('gives the host %s', async (_, timeoutMs, expected) => {
    const asked: HostRequest[] = [];
    const host = { fetch: async (request: HostRequest) => (asked.push(request), { status: 200, body: new Uint8Array(), headers: [] }) } as unknown as Host;
    await hostTransport(host)({ method: 'POST', url: 'http://127.0.0.1:8787/api/dictation/session/s1/finish', headers: [], ...(timeoutMs !== undefined ? { timeoutMs } : {}) });
    expect(asked[0]).toMatchObject({ timeoutMs: expected, deadlineMarginMs: DEADLINE_MARGIN_MS });
  });
});
