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

export function menuHintSeen(storage: KeyValueStorage): boolean {
  return readStoredRecord(storage, WELCOME_KEY, { menuHintSeen: false }).menuHintSeen === true;
}

export function markMenuHintSeen(storage: KeyValueStorage): void {
  writeStoredRecord(storage, WELCOME_KEY, { menuHintSeen: true });
}
