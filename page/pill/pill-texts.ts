// What the pill says for a PillState: its label, the text line (the newest words of the live
// transcript, or the error), the hint, and the pose of the pet it draws.

import type { PillState } from '../engine/controller';
import type { PetState } from '../pet/model';
import { CHORD } from '../host/keys';

export const LIVE_TEXT_LIMIT = 92;

export const isActive = (state: Pick<PillState, 'phase'>) => state.phase === 'arming' || state.phase === 'listening';

/** White space folded; a text over the limit keeps its newest words after "…". */
export function shortenLiveText(text: string, limit = LIVE_TEXT_LIMIT): string {
  const folded = text.replace(/\s+/g, ' ').trim();
  const chars = [...folded];
  return chars.length > limit ? `…${chars.slice(chars.length - (limit - 1)).join('')}` : folded;
}

export function pillLabel(state: Pick<PillState, 'phase' | 'mode' | 'handsFree' | 'message' | 'actions' | 'finishKey'>): string {
  // The key that finishes: the extra shortcut that started the dictation, else the chord.
  const finish = state.finishKey ?? CHORD;
  switch (state.phase) {
    case 'arming':
    case 'listening':
      if (state.mode === 'command') return state.handsFree ? `Command · ${finish} to finish` : 'Say what to do with the selection';
      return state.handsFree ? `Hands-free · ${finish} to finish` : 'Listening';
    case 'finishing':
      return state.message || 'Writing it up…';
    case 'pasting':
      return 'Pasting…';
    case 'sending':
      return state.message || 'Sending… Esc to cancel';
    case 'done':
      return state.message || 'Pasted';
    case 'error':
      // With the words to copy shown below, the message moves up here.
      return state.actions?.includes('copy') ? state.message : '';
    default:
      return '';
  }
}

export function pillPetPose(phase: string): PetState {
  if (phase === 'error') return 'failed';
  if (phase === 'done') return 'done';
  if (phase === 'listening' || phase === 'arming') return 'asking';
  return 'thinking';
}

/** The text line: the words; for an error the message, unless the error offers the words to copy. */
export function pillTextLine(state: Pick<PillState, 'phase' | 'text' | 'message' | 'actions'>): string {
  return state.phase === 'error' && !state.actions?.includes('copy') ? state.message : shortenLiveText(state.text);
}

/** The buttons the pill shows: its close while a dictation is being written up or an error
 *  shows, and the error's own actions. */
export function pillButtons(state: Pick<PillState, 'phase' | 'actions'>): ('retry' | 'copy' | 'dismiss')[] {
  if (state.phase === 'finishing') return ['dismiss'];
  if (state.phase !== 'error') return [];
  return [...(state.actions ?? []), 'dismiss'];
}

/** The hint under the label while recording: a hands-free dictation goes on without the keys,
 *  so it does not ask to let go to finish. */
export function pillHint(state: Pick<PillState, 'phase' | 'mode' | 'handsFree' | 'message'>): string {
  if (!isActive(state)) return '';
  // What the controller has to say while the user speaks (the service out of reach, the last
  // dictation not sent) comes before the usual hint.
  if (state.message) return state.message;
  if (state.mode === 'command') return '…';
  return state.handsFree ? 'Let go of the keys and keep talking.' : 'Speak, then let go.';
}

/** The seconds counter: whole seconds and "s", only while active and above 0. */
export function pillSeconds(state: Pick<PillState, 'phase' | 'seconds'>): string | null {
  return isActive(state) && state.seconds > 0 ? `${Math.floor(state.seconds)}s` : null;
}
