// The dictation chord's keys as the platform names them: the Windows key is "Win" on Windows
// and "Super" on Linux desktops, where the keyboard's same key carries that name.

/** The key held with Ctrl, by the browser engine's account of the system it runs on. */
export function chordKey(userAgent: string = globalThis.navigator?.userAgent ?? ''): 'Win' | 'Super' {
  return /Windows/i.test(userAgent) ? 'Win' : 'Super';
}

/** "Ctrl+Win" on Windows, "Ctrl+Super" elsewhere. */
export const CHORD = `Ctrl+${chordKey()}`;
