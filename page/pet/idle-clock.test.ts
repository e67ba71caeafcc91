import { describe, expect, test } from 'vitest';
import { IdleClock, showFrame, type ClockSurroundings } from './idle-clock';

/** A hand-driven clock: time moves only when the test says, timers fire as it passes them. */
function fakeSurroundings(start: number) {
  let now = start;
  let timers: { at: number; run: () => void; id: number }[] = [];
  let nextId = 1;
  const state = { hidden: false, reduced: false, changed: null as (() => void) | null, waits: [] as number[] };
  const surroundings: ClockSurroundings = {
    now: () => now,
    setTimer: (run, ms) => {
      state.waits.push(ms);
      timers.push({ at: now + ms, run, id: nextId });
      return nextId++;
    },
    clearTimer: (id) => {
      timers = timers.filter((t) => t.id !== id);
    },
    hidden: () => state.hidden,
    reducedMotion: () => state.reduced,
    watch: (changed) => {
      state.changed = changed;
      return () => {
        state.changed = null;
      };
    },
  };
  const advance = (ms: number) => {
    const end = now + ms;
    for (;;) {
      const due = timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      timers = timers.filter((t) => t !== due);
      now = due.at;
      due.run();
    }
    now = end;
  };
  const set = (change: Partial<{ hidden: boolean; reduced: boolean }>) => {
    Object.assign(state, change);
    state.changed?.();
  };
  return { surroundings, advance, set, state, pending: () => timers.length };
}

describe('the idle clock', () => {
  test('wakes on the 250 ms grid of the wall clock and tells each step once', () => {
    const fake = fakeSurroundings(10_100); // 100 ms into step 40
    const clock = new IdleClock(fake.surroundings);
    const seen: (number | null)[] = [];
    const stop = clock.subscribe((step) => seen.push(step));
    fake.advance(1000);
    expect([...new Set(seen)]).toEqual([40, 41, 42, 43, 44]);
    expect(fake.state.waits[0]).toBe(151); // to the next step's start, plus a millisecond
    stop();
    expect(clock.running).toBe(false);
    expect(fake.pending()).toBe(0);
  });

  test('stops while the page is hidden or paused from outside, and catches up when back', () => {
    const fake = fakeSurroundings(0);
    const clock = new IdleClock(fake.surroundings);
    const seen: (number | null)[] = [];
    clock.subscribe((step) => seen.push(step));
    fake.set({ hidden: true });
    expect(clock.running).toBe(false);
    fake.advance(5000);
    const whileHidden = seen.length;
    fake.set({ hidden: false });
    expect(seen.slice(whileHidden)).toEqual([20]);
    clock.setPaused('locked', true);
    fake.advance(5000);
    expect(seen.at(-1)).toBe(20);
    expect(fake.pending()).toBe(0);
    clock.setPaused('locked', false);
    expect(seen.at(-1)).toBe(40);
    expect(clock.running).toBe(true);
  });

  test('under reduced motion listeners stand still and no timer runs', () => {
    const fake = fakeSurroundings(0);
    fake.state.reduced = true;
    const clock = new IdleClock(fake.surroundings);
    const seen: (number | null)[] = [];
    clock.subscribe((step) => seen.push(step));
    fake.advance(2000);
    expect(seen).toEqual([null]);
    expect(clock.running).toBe(false);
    fake.set({ reduced: false });
    expect(seen.at(-1)).toBe(8);
    expect(clock.running).toBe(true);
    fake.set({ reduced: true });
    expect(seen.at(-1)).toBe(null);
    expect(clock.running).toBe(false);
  });
});

describe('showing a frame', () => {
  test('sets what changed, removes what went, leaves the rest untouched', () => {
    const calls: string[] = [];
    const element = {
      style: {
        setProperty: (name: string, value: string) => calls.push(`set ${name} ${value}`),
        removeProperty: (name: string) => calls.push(`remove ${name}`),
      },
    } as unknown as HTMLElement;
    showFrame(element, { '--a': '1', '--b': '2', '--c': '3' }, { '--a': '1', '--b': '5', '--d': '4' });
    expect(calls.sort()).toEqual(['remove --c', 'set --b 5', 'set --d 4']);
  });
});
