import { describe, expect, test } from 'vitest';
import { bodyMotion, IDLE_STEP_MS, idleFrame, spriteColumn, type IdleFrame } from './idle-motion';
import type { PetState } from './model';

const framesOf = (pose: PetState, lively: boolean, steps: number, from = 0): IdleFrame[] =>
  Array.from({ length: steps }, (_, i) => idleFrame(pose, lively, bodyMotion(pose, lively, false), from + i));

/** The steps (after the first) whose frame differs from the one before. */
function changes(frames: IdleFrame[]): number[] {
  return frames.flatMap((frame, i) => (i > 0 && JSON.stringify(frame) !== JSON.stringify(frames[i - 1]) ? [i] : []));
}

describe('idle frames', () => {
  // A minute of each pose: what moves, and how often something changes (each change is a frame
  // the window draws). The budget: the motions change together at most on every second step
  // (two a second), and the end of each of the three blinks of a 6.5 s loop adds one.
  test.each([
    { pose: 'ready', moves: ['--pet-body', '--pet-eye', '--pet-look'] },
    { pose: 'thinking', moves: ['--pet-body', '--pet-eye', '--pet-look', '--pet-orbit'] },
    { pose: 'asking', moves: ['--pet-badge', '--pet-body', '--pet-eye', '--pet-look'] },
    { pose: 'working', moves: ['--pet-body', '--pet-eye', '--pet-look'] },
    { pose: 'failed', moves: ['--pet-eye', '--pet-look'] },
    { pose: 'done', moves: ['--pet-sparkle', '--pet-sparkle-opacity'] },
    { pose: 'sleepy', moves: ['--pet-body', ...[1, 2, 3].flatMap((n) => [`--pet-z${n}`, `--pet-z${n}-opacity`])] },
  ] as const)('$pose: the right parts move, at most 2 changes a second', ({ pose, moves }) => {
    const minute = framesOf(pose, true, 60_000 / IDLE_STEP_MS);
    expect(changes(minute).length / 60).toBeLessThanOrEqual(2 + 3 / 6.5);
    const moving = Object.keys(minute[0]).filter((name) => new Set(minute.map((f) => f[name])).size > 1);
    expect(moving.sort()).toEqual([...moves].sort());
  });

  test.each(['ready', 'thinking', 'asking', 'working', 'failed', 'done', 'sleepy'] as const)(
    '%s: motions change together on even steps; only a blink ending adds an odd one',
    (pose) => {
      const minute = framesOf(pose, true, 240);
      for (const step of changes(minute).filter((s) => s % 2 === 1)) {
        const [before, now] = [minute[step - 1], minute[step]];
        expect([before['--pet-eye'], now['--pet-eye']]).toEqual(['0.08', '1']);
        expect({ ...now, '--pet-eye': '' }).toEqual({ ...before, '--pet-eye': '' });
      }
    },
  );

  test('each 6.5 s loop has a double blink, then a single one, a step each', () => {
    const loop = framesOf('ready', true, 26);
    expect(loop.flatMap((f, i) => (f['--pet-eye'] === '0.08' ? [i * IDLE_STEP_MS] : []))).toEqual([2500, 3000, 5000]);
    expect(framesOf('ready', true, 26, 26 * 7).map((f) => f['--pet-eye'])).toEqual(loop.map((f) => f['--pet-eye']));
  });

  test('the thinking ring turns once in 7 s, a seventh a second, its dots seen moving forward', () => {
    const angles = framesOf('thinking', true, 32).map((f) => Number(/rotate\(([\d.]+)deg\)/.exec(f['--pet-orbit']!)![1]));
    const perSecond = [...new Set(angles)];
    expect(perSecond).toHaveLength(7);
    expect(angles[28]).toBe(angles[0]);
    // The ring (radius 54) is dotted every 9 units: a turn by one step moves each dot less than
    // half a period on, so the eye follows it forward, not backwards.
    const moved = ((perSecond[1]! - perSecond[0]!) * Math.PI * 54) / 180;
    expect(moved % 9).toBeGreaterThan(0);
    expect(moved % 9).toBeLessThan(4.5);
  });

  test('a breath goes from rest to its fullest and back in 4 s, and the same step gives the same frame', () => {
    const body = framesOf('ready', true, 17).map((f) => f['--pet-body']);
    expect(body[0]).toBe('scale(1, 1)');
    expect(body[8]).toBe('scale(1.012, 1.025)');
    expect(body[16]).toBe(body[0]);
    // The breath is the same at the same point of its loop, however long the clock has run.
    expect(idleFrame('ready', true, 'pet-breathe', 16 * 771 + 8)['--pet-body']).toBe(body[8]);
  });

  test('a pet that is not lively keeps eyes and marks still; a hop or poke leaves the body to its keyframes', () => {
    expect(idleFrame('thinking', false, bodyMotion('thinking', false, false), 7)).toEqual({});
    expect(Object.keys(idleFrame('working', false, 'pet-avatar-breathe', 3))).toEqual(['--pet-body']);
    expect(idleFrame('ready', true, 'pet-poke', 3)['--pet-body']).toBeUndefined();
    expect(idleFrame('done', true, 'pet-hop', 3)['--pet-body']).toBeUndefined();
  });

  test('the sleep letters take turns: never two at the same point of their loop', () => {
    for (const frame of framesOf('sleepy', true, 12)) {
      const letters = [1, 2, 3].map((n) => frame[`--pet-z${n}`]);
      expect(new Set(letters).size).toBe(3);
    }
    const first = framesOf('sleepy', true, 12).map((f) => Number(f['--pet-z1-opacity']));
    expect(first[0]).toBe(0);
    expect(Math.max(...first)).toBeGreaterThan(0.8);
  });
});

describe('sprite columns', () => {
  test.each([4, 5, 6, 7, 8])('%i columns: from column 0, in order, each within a step of its own length, no hitch', (frames) => {
    const loopMs = Math.max(frames * 260, 1400);
    const steps = 200;
    const columns = Array.from({ length: steps }, (_, step) => spriteColumn(frames, loopMs, step));
    expect(columns[0]).toBe(0);
    // Runs of one column, in steps.
    const runs: { column: number; steps: number }[] = [];
    for (const column of columns) {
      if (runs.at(-1)?.column === column) runs.at(-1)!.steps++;
      else runs.push({ column, steps: 1 });
    }
    runs.pop(); // the last may be cut short
    for (let i = 1; i < runs.length; i++) expect(runs[i]!.column).toBe((runs[i - 1]!.column + 1) % frames);
    for (const run of runs) expect(Math.abs(run.steps * IDLE_STEP_MS - loopMs / frames)).toBeLessThanOrEqual(IDLE_STEP_MS);
    // Every loop is the same, step for step.
    const loop = runs.slice(0, frames).reduce((sum, run) => sum + run.steps, 0);
    for (let step = loop; step < steps; step++) expect(columns[step]).toBe(columns[step - loop]);
  });
});
