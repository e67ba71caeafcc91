// The first start's word on where the program's menu is: the notification area's icon where
// the desktop has one, the pet window's right-click menu everywhere (and only there without a
// notification area). Shown until the user dismisses it once.

import { readStoredRecord, writeStoredRecord, type KeyValueStorage } from '../engine/stores';

export const WELCOME_KEY = 'pelmar-welcome-v1';

export function menuHintText(trayAvailable: boolean): string {
  return trayAvailable
    ? 'Pelmar Companion lives in the notification area: its icon has Dictation, Settings and Quit. ☰ at the top of this window, or a right click on it, opens the same menu.'
    : 'This desktop has no notification area: ☰ at the top of this window, or a right click on it, opens Dictation, Settings and Quit.';
}

/** What runs differently in a Wayland session, said in the pet window's warning line. */
export const TEXT_XWAYLAND =
  'This is a Wayland session, so Pelmar runs through XWayland: hold-to-talk works only while an XWayland window has the focus, and text is pasted only into XWayland windows.';

interface WelcomeRecord {
  menuHintSeen: boolean;
  xwaylandNoticeSeen: boolean;
}

const read = (storage: KeyValueStorage): WelcomeRecord => ({
  menuHintSeen: false,
  xwaylandNoticeSeen: false,
  ...readStoredRecord<Partial<WelcomeRecord>>(storage, WELCOME_KEY, {}),
});

export function menuHintSeen(storage: KeyValueStorage): boolean {
  return read(storage).menuHintSeen === true;
}

export function markMenuHintSeen(storage: KeyValueStorage): void {
  writeStoredRecord(storage, WELCOME_KEY, { ...read(storage), menuHintSeen: true });
}

export function xwaylandNoticeSeen(storage: KeyValueStorage): boolean {
  return read(storage).xwaylandNoticeSeen === true;
}

export function markXwaylandNoticeSeen(storage: KeyValueStorage): void {
  writeStoredRecord(storage, WELCOME_KEY, { ...read(storage), xwaylandNoticeSeen: true });
}
