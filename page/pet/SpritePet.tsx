// The pet's own artwork: one row of a sprite sheet, stepped through on the page's shared
// clock (a column a step at most).

import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useIdleFrames } from './idle-clock';
import { spriteColumn, type IdleFrame } from './idle-motion';
import { animationForPose, CELL_HEIGHT, CELL_WIDTH, SHEET_COLUMNS, sheetLayout, spriteLoopMs, type PetState } from './model';

export interface SpritePetProps {
  image: string;  // the sheet, as a URL the page may show (a blob: or data: URL)
  version: 1 | 2;
  pose?: PetState;
  label?: string;
  poked?: boolean;
}

/** The frame box for a container: its full height, 192/208 as wide, never wider than it. */
export function frameBox(containerWidth: number, containerHeight: number): { width: number; height: number } {
  const width = Math.min(containerWidth, (containerHeight * CELL_WIDTH) / CELL_HEIGHT);
  return { width, height: (width * CELL_HEIGHT) / CELL_WIDTH };
}

export function SpritePet({ image, version, pose = 'ready', label, poked = false }: SpritePetProps): JSX.Element {
  const container = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ width: 0, height: 0 });
  useEffect(() => {
    const element = container.current;
    if (!element) return;
    const measure = () => setSize({ width: element.clientWidth, height: element.clientHeight });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const layout = sheetLayout(version)!;
  const animation = animationForPose(pose, version);
  const box = frameBox(size.width, size.height);
  const sheet = useRef<HTMLDivElement>(null);
  const loopMs = spriteLoopMs(animation.frames);
  // The step the current animation began at: a new row (or sheet) starts at column 0.
  const began = useRef<{ key: string; step: number } | null>(null);
  const playing = `${animation.id}|${image}`;
  useIdleFrames(
    sheet,
    (step): IdleFrame => {
      if (step === null) return {};
      if (began.current?.key !== playing) began.current = { key: playing, step };
      return { '--pet-sprite-column': String(spriteColumn(animation.frames, loopMs, step - began.current.step)) };
    },
    [animation.id, animation.frames, loopMs, image],
  );
  const style = {
    width: `${box.width}px`,
    height: `${box.height}px`,
    backgroundImage: `url("${image}")`,
    backgroundSize: `${SHEET_COLUMNS * box.width}px ${layout.rows * box.height}px`,
    backgroundPositionY: `${-animation.row * box.height}px`,
    '--pet-sprite-cell': `${-box.width}px`,
  } as Record<string, string>;
  const a11y = label ? { role: 'img' as const, 'aria-label': label } : { 'aria-hidden': 'true' as const };

  return (
    <div class="pet-sprite-frame" ref={container}>
      <div class={`pet-sprite${poked ? ' pet-sprite--poked' : ''}`} {...a11y}>
        {/* A new animation or a new sheet starts the loop again at column 0. */}
        <div class="pet-sprite-sheet" ref={sheet} key={`${animation.id}|${image}`} style={style} data-animation={animation.id} data-row={animation.row} />
      </div>
    </div>
  );
}
