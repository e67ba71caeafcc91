// The pet drawn from simple shapes in a 120 × 120 space, coloured by its palette, with small
// marks for its state. Its idle motions are frames on the page's shared clock (idle-motion.ts);
// the short ones (a hop, a poke, a wiggle) are CSS keyframes in style.css.

import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useIdleFrames } from './idle-clock';
import { bodyMotion, idleFrame } from './idle-motion';
import { paletteFor, type PetConfig, type PetPalette, type PetState } from './model';

const INK = '#241d1a';

export interface VectorPetProps {
  config: PetConfig;
  pose?: PetState;
  label?: string;
  lively?: boolean;
  poked?: boolean;
}

export function eyeLine(species: string, pose: PetState): number {
  if (species === 'frog') return 42;
  return pose === 'thinking' ? 47 : 48;
}

type C = PetPalette;

// A quadratic curve from (x1, y) to (x2, y) whose middle lies `dip` below the line (above
// when negative).
function curve(x1: number, y: number, x2: number, dip: number): string {
  return `M${x1} ${y} Q${(x1 + x2) / 2} ${y + 2 * dip} ${x2} ${y}`;
}

function Ears({ species, c }: { species: string; c: C }) {
  switch (species) {
    case 'fox':
    case 'cat': {
      const inner = species === 'cat' ? '#F0B4B6' : c.inside;
      return (
        <>
          <polygon points="29,48 22,12 48,31" fill={c.shadow} stroke={c.shadow} stroke-width="3" stroke-linejoin="round" />
          <polygon points="91,48 98,12 72,31" fill={c.shadow} stroke={c.shadow} stroke-width="3" stroke-linejoin="round" />
          <polygon points="31,39 28,19 43,35" fill={inner} opacity=".9" />
          <polygon points="89,39 92,19 77,35" fill={inner} opacity=".9" />
        </>
      );
    }
    case 'bunny':
      return (
        <>
          <ellipse cx="45" cy="24" rx="12" ry="23" transform="rotate(-14 45 24)" fill={c.shadow} />
          <ellipse cx="75" cy="24" rx="12" ry="23" transform="rotate(14 75 24)" fill={c.shadow} />
          <ellipse cx="45" cy="24" rx="5" ry="15" transform="rotate(-14 45 24)" fill={c.inside} />
          <ellipse cx="75" cy="24" rx="5" ry="15" transform="rotate(14 75 24)" fill={c.inside} />
        </>
      );
    case 'bear':
    case 'panda':
      return <RoundEars r={15} c={c} />;
    case 'tiger':
      return <RoundEars r={12} c={c} />;
    case 'koala':
      return <RoundEars r={19} c={c} fluffy />;
    case 'owl':
      return (
        <>
          <path d="M28 44 C28 32 31 20 36 11 C39 22 43 33 44 44 Z" fill={c.shadow} />
          <path d="M92 44 C92 32 89 20 84 11 C81 22 77 33 76 44 Z" fill={c.shadow} />
        </>
      );
    case 'dog':
      return (
        <>
          <path d="M34 38 C24 38 16 52 17 72 C18 84 21 90 26 90 C31 90 33 84 34 74 C36 60 40 48 44 42 Z" fill={c.shadow} />
          <path d="M86 38 C96 38 104 52 103 72 C102 84 99 90 94 90 C89 90 87 84 86 74 C84 60 80 48 76 42 Z" fill={c.shadow} />
          <path d="M31 48 C25 56 23 68 24 78 C25 83 28 84 29 80 C31 68 33 58 37 50 Z" fill={c.inside} opacity=".55" />
          <path d="M89 48 C95 56 97 68 96 78 C95 83 92 84 91 80 C89 68 87 58 83 50 Z" fill={c.inside} opacity=".55" />
        </>
      );
    case 'elephant':
      return (
        <>
          <ellipse cx="22" cy="64" rx="17" ry="22" transform="rotate(8 22 64)" fill={c.shadow} />
          <ellipse cx="98" cy="64" rx="17" ry="22" transform="rotate(-8 98 64)" fill={c.shadow} />
          <ellipse cx="22" cy="65" rx="10" ry="15" fill={c.inside} opacity=".75" />
          <ellipse cx="98" cy="65" rx="10" ry="15" fill={c.inside} opacity=".75" />
        </>
      );
    case 'frog':
      return (
        <>
          <circle cx="47" cy="42" r="13" fill={c.shadow} />
          <circle cx="73" cy="42" r="13" fill={c.shadow} />
          <circle cx="47" cy="41" r="11.5" fill={c.coat} />
          <circle cx="73" cy="41" r="11.5" fill={c.coat} />
        </>
      );
    default:
      return null; // penguins have flippers; unknown species have no ears
  }
}

function RoundEars({ r, c, fluffy = false }: { r: number; c: C; fluffy?: boolean }) {
  const [lx, rx, y] = fluffy ? [27, 93, 44] : [33, 87, 37];
  return (
    <>
      {fluffy && (
        <g fill={c.shadow} opacity=".7">
          <circle cx={lx - 0.7 * r} cy={y - 0.6 * r} r="4" />
          <circle cx={rx + 0.7 * r} cy={y - 0.6 * r} r="4" />
          <circle cx={lx - 0.85 * r} cy={y + 0.3 * r} r="3.5" />
          <circle cx={rx + 0.85 * r} cy={y + 0.3 * r} r="3.5" />
        </g>
      )}
      <circle cx={lx} cy={y} r={r} fill={c.shadow} />
      <circle cx={rx} cy={y} r={r} fill={c.shadow} />
      <circle cx={lx} cy={y} r={r / 2} fill={c.inside} />
      <circle cx={rx} cy={y} r={r / 2} fill={c.inside} />
    </>
  );
}

function Mask({ species, c }: { species: string; c: C }) {
  switch (species) {
    case 'fox':
    case 'owl':
      return <path class="pet-mask" d="M60 77 C52 72 38 68 38 60 C38 47 48 39 60 38 C72 39 82 47 82 60 C82 68 68 72 60 77 Z" fill={c.belly} />;
    case 'penguin':
      return <path class="pet-mask" d="M60 84 C46 79 32 67 32 52 C32 39 45 32 60 32 C75 32 88 39 88 52 C88 67 74 79 60 84 Z" fill={c.belly} />;
    case 'panda':
      return <ellipse class="pet-mask" cx="60" cy="63" rx="30" ry="24" fill={c.belly} />;
    case 'frog':
      return <ellipse class="pet-mask" cx="60" cy="68" rx="24" ry="14" fill={c.belly} />;
    default:
      return <ellipse class="pet-mask" cx="60" cy="61" rx="24" ry="18" fill={c.belly} />;
  }
}

function Marks({ species, c, eyeY }: { species: string; c: C; eyeY: number }) {
  if (species === 'panda') {
    return (
      <g class="pet-marks" fill={c.shadow} opacity=".92">
        <ellipse cx="46" cy={eyeY + 1} rx="9" ry="10" transform={`rotate(-14 46 ${eyeY + 1})`} />
        <ellipse cx="74" cy={eyeY + 1} rx="9" ry="10" transform={`rotate(14 74 ${eyeY + 1})`} />
      </g>
    );
  }
  if (species === 'owl') {
    return (
      <g class="pet-marks" fill="none" stroke={c.shadow} stroke-width="1.7" stroke-linecap="round">
        <path d="M40 39 Q49 33 58 38" />
        <path d="M62 38 Q71 33 80 39" />
      </g>
    );
  }
  if (species === 'tiger') {
    return (
      <g class="pet-marks" fill="none" stroke={c.shadow} stroke-width="2.4" stroke-linecap="round" opacity=".8">
        <path d="M60 33 L60 40" />
        <path d="M50 35 Q51 39 52 43" />
        <path d="M70 35 Q69 39 68 43" />
        <path d="M28 72 Q32 72 36 70" />
        <path d="M92 72 Q88 72 84 70" />
      </g>
    );
  }
  return null;
}

function Eyes({ species, pose, eyeY, lively }: { species: string; pose: PetState; eyeY: number; lively: boolean }) {
  if (pose === 'done' || pose === 'sleepy') {
    const done = pose === 'done';
    const y = done ? eyeY + 1 : eyeY - 1;
    const dip = done ? -3 : 2.6;
    return (
      <g class="pet-eyes pet-eyes--closed" fill="none" stroke={INK} stroke-width="2.2" stroke-linecap="round">
        <path class="pet-eye pet-eye--closed" d={curve(42.5, y, 51.5, dip)} />
        <path class="pet-eye pet-eye--closed" d={curve(68.5, y, 77.5, dip)} />
      </g>
    );
  }
  const whites = species === 'panda' || species === 'penguin';
  return (
    <g class={`pet-eyes${lively ? ' pet-eyes--lively' : ''}`}>
      {[47, 73].map((x) => (
        <g class="pet-eye pet-eye--open" key={x}>
          {whites && <circle cx={x} cy={eyeY} r="6" fill="#fff" />}
          <ellipse class="pet-pupil" cx={x} cy={eyeY} rx="3.8" ry="4.7" fill={INK} />
          <circle cx={x + 1} cy={eyeY - 1.6} r="1.2" fill="#fff" />
        </g>
      ))}
    </g>
  );
}

function commonMouth(pose: PetState, y: number): string {
  if (pose === 'failed') return curve(55, y + 2, 65, -2.3);
  if (pose === 'done') return curve(53, y - 1, 67, 3.8);
  if (pose === 'sleepy') return curve(57, y + 1, 63, 1.1);
  return curve(55, y, 65, 2.4);
}

function Face({ species, pose, c, eyeY }: { species: string; pose: PetState; c: C; eyeY: number }) {
  const stroke = { fill: 'none', stroke: c.shadow, 'stroke-width': 1.8, 'stroke-linecap': 'round' } as const;
  switch (species) {
    case 'penguin': {
      const points = pose === 'failed' ? '52,64 60,73 68,64' : '52,63 60,71 68,63';
      return (
        <g class="pet-mouth">
          <polygon points={points} fill={c.accent} stroke={c.shadow} stroke-width="1" stroke-linejoin="round" />
          <path d="M52 63 L68 63" stroke={c.shadow} stroke-width="1" opacity=".5" />
        </g>
      );
    }
    case 'elephant':
      return (
        <g class="pet-mouth">
          <path d="M60 62 C59 72 61 83 72 89" fill="none" stroke={c.coat} stroke-width="9" stroke-linecap="round" />
          <path d="M60 62 C59 72 61 83 72 89" fill="none" stroke={c.shadow} stroke-width="9" stroke-linecap="round" opacity=".18" />
          <circle cx="72" cy="89" r="3.2" fill={c.inside} />
          <path d="M57 74 Q60.5 75.5 63 73.5" fill="none" stroke={c.shadow} stroke-width="1.2" stroke-linecap="round" opacity=".5" />
        </g>
      );
    case 'frog':
      return (
        <g class="pet-mouth">
          <circle cx="55" cy={eyeY + 14} r="1.4" fill={c.shadow} />
          <circle cx="65" cy={eyeY + 14} r="1.4" fill={c.shadow} />
          <path d={pose === 'failed' ? curve(46, 74, 74, -3.75) : curve(45, 70, 75, 6)} {...stroke} stroke-width="1.9" />
        </g>
      );
    case 'koala':
      return (
        <g class="pet-mouth">
          <ellipse cx="60" cy="66" rx="6" ry="8.5" fill={c.shadow} />
          <path d={commonMouth(pose, 76)} {...stroke} />
        </g>
      );
    default: {
      const big = species === 'dog' || species === 'bear';
      return (
        <g class="pet-mouth">
          <ellipse cx="60" cy="65" rx={big ? 4.4 : 3.4} ry={big ? 3.2 : 2.4} fill={c.shadow} />
          {species === 'dog' && pose === 'done' && <path d="M57 71 L63 71 Q63.4 77 60 77 Q56.6 77 57 71 Z" fill="#E8848D" />}
          <path d={commonMouth(pose, 70)} {...stroke} />
        </g>
      );
    }
  }
}

function Accessory({ accessory, c, eyeY }: { accessory: string; c: C; eyeY: number }) {
  const outlined = (width: number) => ({ fill: c.accent, stroke: c.shadow, 'stroke-width': width, 'stroke-linejoin': 'round' }) as const;
  switch (accessory) {
    case 'scarf':
      return (
        <g class="pet-accessory" data-accessory="scarf">
          <path d="M68 84 L83 84 L81 107 L70 104 Z" {...outlined(1.3)} />
          <path d="M29 79 Q60 90 91 79 L91 88 Q60 100 29 88 Z" {...outlined(1.3)} />
        </g>
      );
    case 'flower':
      return (
        <g class="pet-accessory" data-accessory="flower">
          {[0, 72, 144, 216, 288].map((angle) => (
            <circle key={angle} cx={48 + 3.6 * Math.sin((angle * Math.PI) / 180)} cy={42 - 3.6 * Math.cos((angle * Math.PI) / 180)} r="2.9" {...outlined(1)} />
          ))}
          <circle class="pet-flower-centre" cx="48" cy="42" r="3" fill="#fff1cc" />
        </g>
      );
    case 'crown':
      return <polygon class="pet-accessory" data-accessory="crown" points="36,36 40,21 49,29 60,15 71,29 80,21 84,36" {...outlined(2)} />;
    case 'glasses':
      return (
        <g class="pet-accessory" data-accessory="glasses" stroke={c.shadow} stroke-width="2" stroke-linecap="round">
          <circle cx="47" cy={eyeY} r="8.5" fill="#fff" fill-opacity=".12" />
          <circle cx="73" cy={eyeY} r="8.5" fill="#fff" fill-opacity=".12" />
          <path d={`M55.5 ${eyeY} L64.5 ${eyeY}`} fill="none" />
          <path d={`M38.5 ${eyeY - 1} L30.5 ${eyeY - 4}`} fill="none" />
          <path d={`M81.5 ${eyeY - 1} L89.5 ${eyeY - 4}`} fill="none" />
        </g>
      );
    case 'bow':
      return (
        <g class="pet-accessory" data-accessory="bow">
          <polygon points="84,30 73,38 84,46" {...outlined(1.2)} />
          <polygon points="96,30 107,38 96,46" {...outlined(1.2)} />
          <circle cx="90" cy="38" r="3.5" {...outlined(1.2)} />
        </g>
      );
    case 'headphones':
      return (
        <g class="pet-accessory" data-accessory="headphones">
          <path d="M24 62 A36 34 0 0 1 96 62" fill="none" stroke={c.shadow} stroke-width="4" />
          <rect x="18" y="56" width="9" height="16" rx="4" {...outlined(1.5)} />
          <rect x="93" y="56" width="9" height="16" rx="4" {...outlined(1.5)} />
        </g>
      );
    case 'partyhat':
      return (
        <g class="pet-accessory" data-accessory="partyhat">
          <polygon points="60,6 76,42 44,42" {...outlined(1.5)} />
          <path d="M52 24 L68 24 M48 33 L72 33" stroke={c.belly} stroke-width="2.5" opacity=".85" />
          <circle cx="60" cy="7" r="3.5" fill={c.belly} stroke={c.shadow} stroke-width="1.2" />
        </g>
      );
    case 'bandana':
      return (
        <g class="pet-accessory" data-accessory="bandana">
          <polygon points="30,82 90,82 66,104" {...outlined(1.2)} />
          <g fill={c.belly} opacity=".8">
            <circle cx="52" cy="90" r="1.6" />
            <circle cx="62" cy="94" r="1.6" />
            <circle cx="70" cy="88" r="1.6" />
          </g>
        </g>
      );
    case 'tilak':
      return <ellipse class="pet-accessory" data-accessory="tilak" cx="60" cy="40" rx="1.9" ry="4.8" fill="#D9482B" />;
    default:
      return null;
  }
}

function StateMark({ pose, c }: { pose: PetState; c: C }) {
  switch (pose) {
    case 'thinking':
      return (
        <g class="pet-mark pet-mark--thinking">
          <circle cx="60" cy="60" r="54" fill="none" stroke={c.accent} stroke-width="2" stroke-linecap="round" stroke-dasharray="1 8" />
          <circle cx="60" cy="6" r="3" fill={c.accent} />
        </g>
      );
    case 'working':
      return (
        <g class="pet-mark pet-mark--working" stroke={c.accent} stroke-width="2.5" stroke-linecap="round">
          <path d="M8 55 L18 55" />
          <path d="M5 64 L15 64" />
          <path d="M8 73 L17 73" />
        </g>
      );
    case 'asking':
      return (
        <g class="pet-mark pet-mark--asking">
          <circle cx="101" cy="15" r="10" fill={c.accent} />
          <path d="M97.6 11.6 Q97.6 8 101 8 Q104.4 8 104.4 11.2 Q104.4 13.4 101 15 L101 17.4" fill="none" stroke="#fff" stroke-width="1.8" stroke-linecap="round" />
          <circle cx="101" cy="21" r="1" fill="#fff" />
        </g>
      );
    case 'done':
      return (
        <g class="pet-mark pet-mark--done" fill={c.accent}>
          <path class="pet-sparkle" d="M101 11 Q102.2 16.8 108 18 Q102.2 19.2 101 25 Q99.8 19.2 94 18 Q99.8 16.8 101 11 Z" />
          <path class="pet-sparkle" d="M17 24 Q17.9 28.1 22 29 Q17.9 29.9 17 34 Q16.1 29.9 12 29 Q16.1 28.1 17 24 Z" />
        </g>
      );
    case 'failed':
      return (
        <path class="pet-mark pet-mark--failed" d="M101 14 Q105 18.6 105 21.5 A4 4 0 0 1 97 21.5 Q97 18.6 101 14 Z" fill="#8EC5E8" />
      );
    default:
      return null;
  }
}

export function VectorPet({ config, pose = 'ready', label, lively = true, poked = false }: VectorPetProps): JSX.Element {
  const c = paletteFor(config);
  const species = config.species;
  const eyeY = eyeLine(species, pose);
  // The state's motion starts again from its beginning after a poke.
  const [pokeEnds, setPokeEnds] = useState(0);
  const wasPoked = useRef(poked);
  useEffect(() => {
    if (wasPoked.current && !poked) setPokeEnds((n) => n + 1);
    wasPoked.current = poked;
  }, [poked]);
  const motion = bodyMotion(pose, lively, poked);
  const svg = useRef<SVGSVGElement>(null);
  useIdleFrames(svg, (step) => (step === null ? {} : idleFrame(pose, lively, motion, step)), [pose, lively, motion]);
  const a11y = label ? { role: 'img' as const, 'aria-label': label } : { 'aria-hidden': 'true' as const };

  return (
    <svg class="pet" ref={svg} viewBox="0 0 120 120" data-species={species} data-pose={pose} {...a11y}>
      <g class="pet-body" data-motion={motion ?? 'none'} key={`${pose}|${pokeEnds}|${motion}`}>
        <g class="pet-ears">
          <Ears species={species} c={c} />
        </g>
        {species === 'penguin' && (
          <g class="pet-flippers" fill={c.shadow}>
            <ellipse cx="24" cy="86" rx="6" ry="14" transform="rotate(18 24 86)" />
            <ellipse cx="96" cy="86" rx="6" ry="14" transform="rotate(-18 96 86)" />
          </g>
        )}
        <ellipse class="pet-head-shade" cx="60" cy="76" rx="36" ry="34" fill={c.shadow} />
        <ellipse class="pet-head" cx="60" cy="66" rx="38" ry="35" fill={c.coat} />
        <ellipse class="pet-chin" cx="60" cy="83" rx="22" ry="15" fill={c.belly} />
        <Mask species={species} c={c} />
        <Marks species={species} c={c} eyeY={eyeY} />
        <Eyes species={species} pose={pose} eyeY={eyeY} lively={lively} />
        <Face species={species} pose={pose} c={c} eyeY={eyeY} />
        <g class="pet-cheeks" fill={c.inside} opacity={species === 'penguin' || species === 'frog' ? '.45' : '.55'}>
          {species === 'penguin' || species === 'frog' ? (
            <>
              <ellipse cx="37" cy="62" rx="5" ry="3" />
              <ellipse cx="83" cy="62" rx="5" ry="3" />
            </>
          ) : (
            <>
              <ellipse cx="35" cy="66" rx="5" ry="3" />
              <ellipse cx="85" cy="66" rx="5" ry="3" />
            </>
          )}
        </g>
        {(species === 'cat' || species === 'tiger') && (
          <g class="pet-whiskers" stroke={c.shadow} stroke-width="1" stroke-linecap="round" opacity=".65">
            <path d="M35 68 L23 65 M35 71 L23 73 M85 68 L97 65 M85 71 L97 73" />
          </g>
        )}
        <Accessory accessory={config.accessory} c={c} eyeY={eyeY} />
        {pose === 'sleepy' && (
          <g class="pet-sleep" fill={c.accent} font-family="Georgia, serif" font-style="italic">
            <text class="pet-z pet-z--1" x="88" y="34" font-size="13">z</text>
            <text class="pet-z pet-z--2" x="98" y="22" font-size="10">z</text>
            <text class="pet-z pet-z--3" x="106" y="12" font-size="8">z</text>
          </g>
        )}
      </g>
      <StateMark pose={pose} c={c} />
    </svg>
  );
}
