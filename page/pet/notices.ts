// The pet's speech bubble: which events of the service's pet deserve one, its words, and how
// long it stays. An `asking` bubble stays until dismissed or until the pet is back at ready,
// working or thinking; the others go after 14 s. A repeated event (same key) shows nothing.

import type { PetState } from './model';
import type { PetSnapshot } from './pairing';

export const NOTICE_MS = 14000;

export interface PetNotice {
  key: string;
  pose: 'done' | 'asking' | 'failed';
  text: string;
  sessionId: string | null;
  sticky: boolean;
}

/** The pet's name as the window says it: a record without one is "Your pet", never "undefined". */
export function petName(name: unknown): string {
  return typeof name === 'string' && name.trim() ? name.trim() : 'Your pet';
}

/** The bubble's words for a pose, or null for a pose that has none. */
export function noticeText(pose: PetState, name: string, title: string | undefined): string | null {
  let quoted: string | null = null;
  if (title) {
    const chars = [...title];
    quoted = `"${chars.length > 60 ? `${chars.slice(0, 57).join('').trimEnd()}…` : title}"`;
  }
  switch (pose) {
    case 'done':
      return quoted ? `Done! ${quoted} is ready.` : `${name} finished a task.`;
    case 'asking':
      return quoted ? `I need your OK on ${quoted}.` : `${name} needs your OK on something.`;
    case 'failed':
      return quoted ? `Hmm, ${quoted} hit a snag.` : `${name} hit a snag.`;
    default:
      return null;
  }
}

export interface NoticeOptions {
  /** Called with the notice (or null) whenever it changes. */
  onChange: (notice: PetNotice | null) => void;
  /** Asks the host to show the window, so a hidden pet comes back to report. */
  showWindow?: () => void;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
}

/** Runs the notice rule on every snapshot the pairing loop publishes. */
export class Notices {
  private notice: PetNotice | null = null;
  private lastKey: string | null = null;
  private timer: unknown = null;
  /** Why the bubble cannot be seen now (another tab, a window over the pet, a locked screen). */
  private readonly unseen = new Set<string>();
  private readonly options: Required<NoticeOptions>;

  constructor(options: NoticeOptions) {
    this.options = {
      showWindow: () => undefined,
      setTimer: (run, ms) => setTimeout(run, ms),
      clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
      ...options,
    };
  }

  get current(): PetNotice | null {
    return this.notice;
  }

  take(snapshot: PetSnapshot | null): void {
    if (!snapshot) {
      this.lastKey = null;
      this.set(null);
      return;
    }
    const pose = snapshot.pose;
    if (pose === 'ready' || pose === 'working' || pose === 'thinking') {
      if (this.notice?.sticky) this.set(null);
      return;
    }
    const key = `${pose}:${snapshot.taskSessionId ?? ''}:${snapshot.updatedAt || snapshot.taskTitle || ''}`;
    if (key === this.lastKey) return;
    this.lastKey = key;
    const text = noticeText(pose, petName(snapshot.name), snapshot.taskTitle);
    if (text === null) return;
    const notice: PetNotice = { key, pose: pose as PetNotice['pose'], text, sessionId: snapshot.taskSessionId ?? null, sticky: pose === 'asking' };
    this.set(notice);
    if (this.unseen.size === 0) this.startTimer();
    this.options.showWindow();
  }

  /** Whether the bubble can be seen, for one `reason` it may not be: the Dictation tab is open
   *  ("tab"), another window covers the pet ("covered"), the screen is locked ("locked"). A
   *  bubble's 14 s run only while nothing hides it: one that arrives unseen waits for the user. */
  setSeen(seen: boolean, reason = 'tab'): void {
    if (seen) this.unseen.delete(reason);
    else this.unseen.add(reason);
    if (this.unseen.size > 0) this.cancelTimer();
    else if (this.timer === null) this.startTimer();
  }

  private startTimer(): void {
    const notice = this.notice;
    if (!notice || notice.sticky) return;
    this.cancelTimer();
    this.timer = this.options.setTimer(() => {
      this.timer = null;
      if (this.notice?.key === notice.key) this.set(null);
    }, NOTICE_MS);
  }

  dismiss(): void {
    this.set(null);
  }

  /** Stops the dismissal timer; nothing more changes. */
  stop(): void {
    this.cancelTimer();
  }

  private cancelTimer(): void {
    if (this.timer !== null) this.options.clearTimer(this.timer);
    this.timer = null;
  }

  private set(notice: PetNotice | null): void {
    this.cancelTimer();
    if (notice === this.notice) return;
    this.notice = notice;
    this.options.onChange(notice);
  }
}
