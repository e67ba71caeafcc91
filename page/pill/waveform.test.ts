import { describe, expect, it } from 'vitest';
import { nextLevels, WAVEFORM_BARS } from './PillWaveform';

describe('the pill waveform', () => {
  it.each([
    ['silence', 0, 0],
    ['a quiet voice, five times louder on the bars', 0.05, 0.25],
    ['a level at a fifth fills the bar', 0.2, 1],
    ['louder is still a full bar', 0.9, 1],
  ])('%s: level %d draws a bar of %d', (_, level, bar) => {
    const history = new Array(WAVEFORM_BARS).fill(0);
    const next = nextLevels(history, level);
    expect(next).toHaveLength(WAVEFORM_BARS);
    expect(next.at(-1)).toBeCloseTo(bar);
  });

  it('drops the oldest level and keeps the order, newest at the right', () => {
    const history = Array.from({ length: WAVEFORM_BARS }, (_, i) => i / 100);
    const next = nextLevels(history, 0.1);
    expect(next.slice(0, -1)).toEqual(history.slice(1));
    expect(next.at(-1)).toBeCloseTo(0.5);
  });
});
