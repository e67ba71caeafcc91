// The pet's endless idle motions (breathing, looking around, blinking, the state marks) as
// frames on one shared clock of 250 ms steps, instead of CSS animations. A running CSS
// animation keeps the browser engine producing a frame at every display refresh even when
// stepped, and every frame redraws the whole translucent window; here nothing is drawn
// between two changes, most motions change only every second step (2 frames a second) and a
// blink closes the eyes for a single step. Each frame is a set of CSS custom properties on the
// pet's root element; style.css turns them into transforms and opacities.

import type { PetState } from './model';

/** The length of one step of the shared clock. */
export const IDLE_STEP_MS = 250;

/** CSS custom property name → value, for one step. */
export type IdleFrame = Record<string, string>;

// Breaths that rest a moment when full and when empty: one frame fewer at each end.
const BREATH = [0, 0.3, 0.75, 1, 1, 0.7, 0.25, 0]; // 4 s, in half-second frames
const SLOW_BREATH = [0, 0.2, 0.5, 0.8, 1, 1, 0.8, 0.5, 0.2, 0]; // 5 s
const BOB = [0, 0.6, 1, 0.6]; // 2 s (close to the bob's 1.8 s on half-second frames)

const round = (value: number) => Math.round(value * 1000) / 1000;

// The value of a motion changes only every second step, so that all of them change together.
const slowStep = (step: number) => Math.floor(step / 2);

/** The body's transform for a body motion at a step, or null when it has none. */
function bodyTransform(motion: string | null, step: number): string | null {
  switch (motion) {
    case 'pet-breathe':
    case 'pet-breathe-slow': {
      const table = motion === 'pet-breathe' ? BREATH : SLOW_BREATH;
      const a = table[slowStep(step) % table.length];
      return `scale(${round(1 + 0.012 * a)}, ${round(1 + 0.025 * a)})`;
    }
    case 'pet-avatar-breathe': {
      // Up 3 units of the drawing (its own pixels) at the top of the bob.
      const a = BOB[slowStep(step) % BOB.length];
      return `translateY(${round(-3 * a)}px)`;
    }
    default:
      return null;
  }
}

// Looking around: an 11 s (44 step) loop, left from 3.5 s to 5 s, right from 7 s to 8.5 s.
function look(step: number): string {
  const at = step % 44;
  if (at >= 14 && at < 20) return 'translate(-1.8px, 0.3px)';
  if (at >= 28 && at < 34) return 'translate(1.8px, -0.2px)';
  return 'translate(0, 0)';
}

// Blinking: a 6.5 s (26 step) loop with a double blink, then a single one: the eyes shut for
// one step at 2.5 s and again at 3 s (open for the step between), and at 5 s. Each shut starts
// on an even step, with the other motions, and only its end adds a frame.
function eyeOpening(step: number): string {
  const at = step % 26;
  return at === 10 || at === 12 || at === 20 ? '0.08' : '1';
}

// A sleep letter's 3 s (12 step) loop, shown in 6 frames: it fades in over the first fifth
// while rising, then fades out rising and drifting right.
function sleepLetter(step: number): { opacity: string; transform: string } {
  const t = (slowStep(step) % 6) / 6;
  const opacity = t < 0.2 ? t / 0.2 : 1 - (t - 0.2) / 0.8;
  return { opacity: String(round(opacity)), transform: `translate(${round(4 * t)}px, ${round(4 - 14 * t)}px)` };
}

/** Which body motion runs: a poke wins over a hop, which wins over breathing. */
export function bodyMotion(pose: PetState, lively: boolean, poked: boolean): string | null {
  if (poked) return 'pet-poke';
  if (pose === 'done') return 'pet-hop';
  if (pose === 'working') return 'pet-avatar-breathe';
  if (lively && (pose === 'ready' || pose === 'thinking' || pose === 'asking')) return 'pet-breathe';
  if (lively && pose === 'sleepy') return 'pet-breathe-slow';
  return null;
}

/** The drawn pet's frame at a step of the shared clock. A pet that is not lively keeps its
 *  eyes and marks still; the body motion (from `bodyMotion`) still runs. */
export function idleFrame(pose: PetState, lively: boolean, motion: string | null, step: number): IdleFrame {
  const frame: IdleFrame = {};
  const body = bodyTransform(motion, step);
  if (body) frame['--pet-body'] = body;
  if (!lively) return frame;
  if (pose !== 'done' && pose !== 'sleepy') {
    frame['--pet-look'] = look(step);
    frame['--pet-eye'] = eyeOpening(step);
  }
  const slow = slowStep(step);
  switch (pose) {
    case 'thinking':
      // A 7 s round, a seventh each second, moved on steps where the breath moves anyway. A
      // seventh moves the ring's dots 5.4 dash periods on: they are seen going forward (a tenth,
      // 3.8 periods, made them seem to creep backwards).
      frame['--pet-orbit'] = `rotate(${round((360 / 7) * (Math.floor((step + 2) / 4) % 7))}deg)`;
      break;
    case 'asking':
      // A hop every 4 s, up and down with the breath's own frames.
      frame['--pet-badge'] = step % 16 >= 10 && step % 16 < 12 ? 'translateY(-2px)' : 'translateY(0)';
      break;
    case 'done': {
      const a = [0, 1, 0.4][slow % 3]; // a 1.5 s twinkle
      frame['--pet-sparkle'] = `scale(${round(1 - 0.2 * a)})`;
      frame['--pet-sparkle-opacity'] = String(round(1 - 0.45 * a));
      break;
    }
    case 'sleepy':
      [0, 4, 8].forEach((offset, i) => {
        const letter = sleepLetter(step + 12 - offset);
        frame[`--pet-z${i + 1}`] = letter.transform;
        frame[`--pet-z${i + 1}-opacity`] = letter.opacity;
      });
      break;
    default:
      break;
  }
  return frame;
}

/** The sprite sheet's column `steps` steps after its animation began: the loop played on the
 *  shared clock as a whole number of steps, so that it repeats without a hitch, each column
 *  shown within one step of its own length. */
export function spriteColumn(frames: number, loopMs: number, steps: number): number {
  const loopSteps = Math.max(frames, Math.round(loopMs / IDLE_STEP_MS));
  const at = ((steps % loopSteps) + loopSteps) % loopSteps;
  return Math.floor((at * frames) / loopSteps);
}
