import { describe, expect, it } from 'vitest';
import { DEFAULT_TIMEOUT_MS, requestTimeoutMs } from './request-timeouts';

describe('request timeouts', () => {
  it.each([
    ['http://127.0.0.1:8787/api/desktop/state', 15_000],
    ['http://127.0.0.1:8787/api/desktop/pair/start', 15_000],
    ['http://127.0.0.1:8787/api/desktop/sprite', 30_000],
    ['https://pelmar.app/api/dictation/session', 15_000],
    ['https://pelmar.app/api/dictation/session/abc/transcribe', 45_000],
    ['https://pelmar.app/api/dictation/session/abc/finish', 60_000],
    ['https://pelmar.app/api/dictation/usage', 15_000],
    ['https://pelmar.app/api/other', DEFAULT_TIMEOUT_MS],
    ['/api/dictation/session/x/finish', 60_000],
    // The query never decides the kind.
    ['https://pelmar.app/api/dictation/session?x=/finish', 15_000],
  ])('%s: %i ms', (url, ms) => {
    expect(requestTimeoutMs(url)).toBe(ms);
  });
});
