// The pill's level waveform: the last 28 levels as bars, newest at the right. A new value
// enters whenever the level or the active flag changes, so two equal states do not move it.

import { useEffect, useRef } from 'preact/hooks';

export const WAVEFORM_BARS = 28;

/** The history after one more level: the oldest dropped, min(1, level × 5) appended. */
export function nextLevels(history: readonly number[], level: number): number[] {
  return [...history.slice(1), Math.min(1, level * 5)];
}

export function PillWaveform({ level, active }: { level: number; active: boolean }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const history = useRef<number[]>(new Array(WAVEFORM_BARS).fill(0));

  useEffect(() => {
    history.current = nextLevels(history.current, level);
    const surface = canvas.current;
    const context = surface?.getContext('2d');
    if (!surface || !context) return;
    const ratio = window.devicePixelRatio || 1;
    const width = surface.clientWidth;
    const height = surface.clientHeight;
    if (surface.width !== Math.round(width * ratio) || surface.height !== Math.round(height * ratio)) {
      surface.width = Math.round(width * ratio);
      surface.height = Math.round(height * ratio);
    }
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.clearRect(0, 0, width, height);
    // Bars 2 px apart fill the width; a narrow meter shows only the newest levels, each bar at
    // least 1 px wide.
    const gap = 2;
    const shown = Math.max(0, Math.min(WAVEFORM_BARS, Math.floor((width + gap) / (1 + gap))));
    const bar = shown > 0 ? (width - (shown - 1) * gap) / shown : 0;
    history.current.slice(WAVEFORM_BARS - shown).forEach((value, i) => {
      const barHeight = Math.max(3, value * height);
      context.fillStyle = active ? `rgba(240, 185, 92, ${0.35 + value * 0.65})` : 'rgba(199, 190, 178, 0.35)';
      context.beginPath();
      context.roundRect(i * (bar + gap), (height - barHeight) / 2, bar, barHeight, bar / 2);
      context.fill();
    });
  }, [level, active]);

  return <canvas class="pill__wave" ref={canvas} aria-hidden="true" />;
}
