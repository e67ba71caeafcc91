// One clock for every idle motion of the page: a timer that wakes on the wall clock's 250 ms
// grid (so the pet and the pill, each in its own window, step together), only while someone
// listens. It stops while the page is hidden or paused from outside (the screen locked), and
// under reduced motion it tells its listeners to stand still.

import type { RefObject } from 'preact';
import { useEffect } from 'preact/hooks';
import { IDLE_STEP_MS, type IdleFrame } from './idle-motion';

/** Told each step; `null` means stand still (reduced motion). */
export type StepListener = (step: number | null) => void;

/** What the clock needs of its surroundings; the page's own is `browserClockSurroundings`. */
export interface ClockSurroundings {
  now(): number;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
  hidden(): boolean;
  reducedMotion(): boolean;
  /** Calls `changed` when visibility or the motion preference changes; answers the undo. */
  watch(changed: () => void): () => void;
}

export class IdleClock {
  private readonly listeners = new Set<StepListener>();
  private readonly pauses = new Set<string>();
  private timer: unknown = null;
  private unwatch: (() => void) | null = null;
  private wasStill = false;

  constructor(private readonly surroundings: ClockSurroundings) {}

  /** Adds a listener, tells it the current step (or `null`) at once, answers its removal. */
  subscribe(listener: StepListener): () => void {
    this.listeners.add(listener);
    if (!this.unwatch) {
      this.unwatch = this.surroundings.watch(() => this.update());
      this.wasStill = this.surroundings.reducedMotion();
    }
    listener(this.surroundings.reducedMotion() ? null : this.step());
    this.update();
    return () => {
      this.listeners.delete(listener);
      if (this.listeners.size === 0) {
        this.unwatch?.();
        this.unwatch = null;
      }
      this.update();
    };
  }

  /** Stops (or restarts) the clock for a named reason, such as the screen being locked. */
  setPaused(reason: string, paused: boolean): void {
    if (paused) this.pauses.add(reason);
    else this.pauses.delete(reason);
    this.update();
  }

  /** Whether the timer is set. */
  get running(): boolean {
    return this.timer !== null;
  }

  private step(): number {
    return Math.floor(this.surroundings.now() / IDLE_STEP_MS);
  }

  private update(): void {
    const still = this.surroundings.reducedMotion();
    const shouldRun = this.listeners.size > 0 && !still && this.pauses.size === 0 && !this.surroundings.hidden();
    if (still !== this.wasStill) {
      this.wasStill = still;
      this.tell(still ? null : this.step());
    } else if (shouldRun && !this.running) {
      this.tell(this.step()); // back from a pause: catch up at once
    }
    if (shouldRun && !this.running) this.schedule();
    if (!shouldRun && this.running) {
      this.surroundings.clearTimer(this.timer);
      this.timer = null;
    }
  }

  private schedule(): void {
    // A millisecond past the next step's start, so the step read on waking is the new one.
    const wait = IDLE_STEP_MS - (this.surroundings.now() % IDLE_STEP_MS) + 1;
    this.timer = this.surroundings.setTimer(() => {
      this.timer = null;
      this.tell(this.step());
      this.update();
    }, wait);
  }

  private tell(step: number | null): void {
    for (const listener of [...this.listeners]) listener(step);
  }
}

/** The page's surroundings: the wall clock, the document's visibility and the user's motion
 *  preference. */
export function browserClockSurroundings(): ClockSurroundings {
  const query = globalThis.matchMedia?.('(prefers-reduced-motion: reduce)');
  return {
    now: () => Date.now(),
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
    hidden: () => globalThis.document?.visibilityState === 'hidden',
    reducedMotion: () => query?.matches ?? false,
    watch: (changed) => {
      document.addEventListener('visibilitychange', changed);
      query?.addEventListener('change', changed);
      return () => {
        document.removeEventListener('visibilitychange', changed);
        query?.removeEventListener('change', changed);
      };
    },
  };
}

let pageClock: IdleClock | null = null;

/** The page's one clock. */
export function idleClock(): IdleClock {
  pageClock ??= new IdleClock(browserClockSurroundings());
  return pageClock;
}

/** Moves an element's custom properties from the frame shown to the next one, touching only
 *  what changed (an unchanged element is not drawn again). */
export function showFrame(element: HTMLElement | SVGElement, shown: IdleFrame, next: IdleFrame): void {
  for (const name of Object.keys(shown)) {
    if (!(name in next)) element.style.removeProperty(name);
  }
  for (const [name, value] of Object.entries(next)) {
    if (shown[name] !== value) element.style.setProperty(name, value);
  }
}

/** Shows on `element` the frame of each step of the page's clock (`frameAt(null)`: standing
 *  still), until the inputs in `deps` change or the element goes; then its frame is cleared. */
export function useIdleFrames(element: RefObject<HTMLElement | SVGElement>, frameAt: (step: number | null) => IdleFrame, deps: unknown[]): void {
  useEffect(() => {
    const target = element.current;
    if (!target) return;
    let shown: IdleFrame = {};
    const show = (next: IdleFrame) => {
      showFrame(target, shown, next);
      shown = next;
    };
    const stop = idleClock().subscribe((step) => show(frameAt(step)));
    return () => {
      stop();
      show({});
    };
    // The caller names the inputs `frameAt` depends on.
  }, deps);
}
