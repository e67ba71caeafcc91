// How long each kind of service request may take, in one place. A request past its time fails
// like any other network failure, so the caller's usual handling takes over: the pairing loop
// retries, a dictation falls back or reports. The host's HTTP proxy is given the same figure
// (it ends a request when nothing has moved for that long) and the page's own deadline, a
// little later, also ends a request the host never answers.

/** The write-up of a whole dictation, its tries of the finish request together. */
export const FINISH_TIMEOUT_MS = 60_000;

/** [what the path looks like, milliseconds], first match wins. */
const TIMEOUTS: readonly [RegExp, number][] = [
  [/\/api\/desktop\/sprite$/, 30_000], // a sheet of up to 8 MiB
  [/\/api\/desktop\//, 15_000], // pairing, state, account
  [/\/api\/dictation\/session\/[^/]+\/transcribe$/, 45_000], // a chunk's transcription
  [/\/api\/dictation\/session\/[^/]+\/finish$/, FINISH_TIMEOUT_MS],
  [/\/api\/dictation\//, 15_000], // session, settings, usage, models
];

export const DEFAULT_TIMEOUT_MS = 30_000;

/** The page's deadline comes this long after the host's, so the host's clearer error wins. */
export const DEADLINE_MARGIN_MS = 2_000;

export function requestTimeoutMs(url: string): number {
  let path = url;
  try {
    path = new URL(url).pathname;
  } catch {
    // a relative or malformed URL: matched as it is
  }
  for (const [pattern, ms] of TIMEOUTS) if (pattern.test(path)) return ms;
  return DEFAULT_TIMEOUT_MS;
}
