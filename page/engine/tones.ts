// The controller's short tones: one oscillator gliding exponentially between two frequencies
// through a gain that rises to its peak in 12 ms and falls back by the tone's end. The audio
// output is made on first use; where it cannot be made, no tone plays and nothing fails.

import type { Tone } from './controller';

interface ToneShape {
  wave: OscillatorType;
  from: number;
  to: number;
  ms: number;
  peak: number;
}

export const TONES: Readonly<Record<Tone, ToneShape>> = {
  start: { wave: 'sine', from: 520, to: 880, ms: 130, peak: 0.06 },
  stop: { wave: 'sine', from: 760, to: 440, ms: 150, peak: 0.06 },
  error: { wave: 'triangle', from: 300, to: 220, ms: 260, peak: 0.05 },
};

let output: AudioContext | null | undefined;

export function playTone(tone: Tone): void {
  try {
    output ??= typeof AudioContext === 'function' ? new AudioContext() : null;
    if (!output) return;
    if (output.state === 'suspended') void output.resume().catch(() => undefined);
    const shape = TONES[tone];
    const start = output.currentTime;
    const end = start + shape.ms / 1000;
    const oscillator = output.createOscillator();
    const gain = output.createGain();
    oscillator.type = shape.wave;
    oscillator.frequency.setValueAtTime(shape.from, start);
    oscillator.frequency.exponentialRampToValueAtTime(shape.to, end);
    gain.gain.setValueAtTime(0.0001, start);
    gain.gain.exponentialRampToValueAtTime(shape.peak, start + 0.012);
    gain.gain.exponentialRampToValueAtTime(0.0001, end);
    oscillator.connect(gain).connect(output.destination);
    oscillator.start(start);
    oscillator.stop(end + 0.02);
  } catch {
    output = null; // no audio output here: tones stay silent
  }
}
