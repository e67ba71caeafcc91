// The pet's vocabulary: states, looks, palettes, presets, sprite sheet layouts and the
// animation table, with the small rules that pick a pose and a loop length.

/** A pet's activity state. Values other than the known ones are carried along unchanged. */
export type KnownPetState = 'ready' | 'thinking' | 'working' | 'asking' | 'done' | 'sleepy' | 'failed' | 'greeting';
export type PetState = KnownPetState | (string & {});

export const SPECIES = ['fox', 'cat', 'owl', 'bunny', 'bear', 'dog', 'panda', 'penguin', 'frog', 'elephant', 'tiger', 'koala'] as const;
export const PALETTE_NAMES = ['honey', 'rose', 'forest', 'ocean', 'lilac', 'mango', 'mint', 'cocoa', 'midnight', 'coral', 'snow', 'slate'] as const;
export const ACCESSORIES = ['scarf', 'flower', 'crown', 'glasses', 'bow', 'headphones', 'partyhat', 'bandana', 'tilak', 'none'] as const;

export type Species = (typeof SPECIES)[number];
export type PaletteName = (typeof PALETTE_NAMES)[number];
export type Accessory = (typeof ACCESSORIES)[number];

/** A pet's look. Fields come from the service as text, so unknown values are possible. */
export interface PetConfig {
  species: Species | (string & {});
  palette: PaletteName | (string & {});
  accessory: Accessory | (string & {});
}

export interface PetPalette {
  coat: string;
  shadow: string;
  belly: string;
  inside: string;
  accent: string;
}

export const PALETTES: Readonly<Record<PaletteName, PetPalette>> = {
  honey: { coat: '#C98545', shadow: '#81512F', belly: '#F4D9AD', inside: '#F2B38A', accent: '#E7AB50' },
  rose: { coat: '#C97880', shadow: '#824A59', belly: '#F8D9D7', inside: '#F5B5B8', accent: '#E9A0A0' },
  forest: { coat: '#729174', shadow: '#405C4B', belly: '#D9E8C9', inside: '#D5A28B', accent: '#B2C47A' },
  ocean: { coat: '#6496AD', shadow: '#3A5D77', belly: '#D9EAF1', inside: '#E5B7A3', accent: '#79C1C6' },
  lilac: { coat: '#9B83AF', shadow: '#645276', belly: '#EEE3F5', inside: '#E7B4B7', accent: '#C2A1D8' },
  mango: { coat: '#E39A3B', shadow: '#9A5E1C', belly: '#FCE7B8', inside: '#F7C08A', accent: '#F5C451' },
  mint: { coat: '#7DB8A0', shadow: '#3F7663', belly: '#E1F3E9', inside: '#F1C1B0', accent: '#9FD9BC' },
  cocoa: { coat: '#7A5238', shadow: '#4A2F1F', belly: '#E9D2BE', inside: '#D9A188', accent: '#C58A5C' },
  midnight: { coat: '#4A5378', shadow: '#2B3050', belly: '#D6D9EA', inside: '#E0B3B8', accent: '#8E9BD6' },
  coral: { coat: '#E1806A', shadow: '#9B4B3A', belly: '#FBDCD0', inside: '#F7B7A5', accent: '#F4A688' },
  snow: { coat: '#E9E4DC', shadow: '#A9A096', belly: '#FFFDF9', inside: '#F1C4C0', accent: '#CFC4B5' },
  slate: { coat: '#8E969E', shadow: '#525A63', belly: '#E6E9EC', inside: '#E5B9B3', accent: '#B6C1CB' },
};

export const DEFAULT_LOOK: Readonly<PetConfig> = { species: 'fox', palette: 'honey', accessory: 'scarf' };

/** The five colours of a look; a palette name outside the twelve draws with the default palette. */
export function paletteFor(config: PetConfig): PetPalette {
  // Own names only: a palette called "toString" is not one of ours.
  return Object.prototype.hasOwnProperty.call(PALETTES, config.palette)
    ? PALETTES[config.palette as PaletteName]
    : PALETTES.honey;
}

export interface PetPreset {
  label: string;
  config: PetConfig;
}

export const PRESETS: readonly PetPreset[] = [
  { label: 'Honey fox', config: { species: 'fox', palette: 'honey', accessory: 'scarf' } },
  { label: 'Lilac cat', config: { species: 'cat', palette: 'lilac', accessory: 'bow' } },
  { label: 'Midnight owl', config: { species: 'owl', palette: 'midnight', accessory: 'glasses' } },
  { label: 'Snow bunny', config: { species: 'bunny', palette: 'snow', accessory: 'flower' } },
  { label: 'Cocoa bear', config: { species: 'bear', palette: 'cocoa', accessory: 'none' } },
  { label: 'Mango dog', config: { species: 'dog', palette: 'mango', accessory: 'bandana' } },
  { label: 'Panda', config: { species: 'panda', palette: 'snow', accessory: 'headphones' } },
  { label: 'Slate penguin', config: { species: 'penguin', palette: 'slate', accessory: 'partyhat' } },
  { label: 'Mint frog', config: { species: 'frog', palette: 'mint', accessory: 'crown' } },
  { label: 'Ocean elephant', config: { species: 'elephant', palette: 'ocean', accessory: 'tilak' } },
  { label: 'Coral tiger', config: { species: 'tiger', palette: 'coral', accessory: 'none' } },
  { label: 'Forest koala', config: { species: 'koala', palette: 'forest', accessory: 'flower' } },
];

// ---- sprite sheets ----

export const CELL_WIDTH = 192;
export const CELL_HEIGHT = 208;
export const SHEET_COLUMNS = 8;

export interface SpriteSheetLayout {
  version: number;
  width: number;
  height: number;
  rows: number;
}

export const SHEET_LAYOUTS: Readonly<Record<1 | 2, SpriteSheetLayout>> = {
  1: { version: 1, width: 1536, height: 1872, rows: 9 },
  2: { version: 2, width: 1536, height: 2288, rows: 11 },
};

/** The layout of a sheet version, or none for versions without one. */
export function sheetLayout(version: number): SpriteSheetLayout | undefined {
  return version === 1 || version === 2 ? SHEET_LAYOUTS[version] : undefined;
}

export interface SpriteAnimation {
  id: string;
  row: number;
  frames: number;
}

/** Every row of a sheet, in row order; the idle row has 7 frames on version 2 sheets. */
export function sheetAnimations(version: 1 | 2): SpriteAnimation[] {
  const rows: SpriteAnimation[] = [
    { id: 'idle', row: 0, frames: version === 2 ? 7 : 6 },
    { id: 'running-right', row: 1, frames: 8 },
    { id: 'running-left', row: 2, frames: 8 },
    { id: 'waving', row: 3, frames: 4 },
    { id: 'jumping', row: 4, frames: 5 },
    { id: 'failed', row: 5, frames: 8 },
    { id: 'waiting', row: 6, frames: 6 },
    { id: 'running', row: 7, frames: 6 },
    { id: 'review', row: 8, frames: 6 },
  ];
  if (version === 2) rows.push({ id: 'look-right-side', row: 9, frames: 8 }, { id: 'look-left-side', row: 10, frames: 8 });
  return rows;
}

const POSE_ANIMATIONS: Readonly<Record<string, string>> = {
  working: 'running',
  thinking: 'review',
  asking: 'waiting',
  done: 'jumping',
  failed: 'failed',
  greeting: 'waving',
};

/** The animation a sheet plays for a pose; idle for ready, sleepy and anything unrecognised. */
export function animationForPose(pose: PetState, version: 1 | 2): SpriteAnimation {
  const id = Object.prototype.hasOwnProperty.call(POSE_ANIMATIONS, pose) ? POSE_ANIMATIONS[pose] : 'idle';
  return sheetAnimations(version).find((animation) => animation.id === id)!;
}

/** One loop of an animation with `frames` frames, in milliseconds. */
export function spriteLoopMs(frames: number): number {
  return Math.max(frames * 260, 1400);
}

// ---- which pose shows ----

/** From 23:00:00 up to 05:59:59 local time. */
export function isNightHour(time: Date): boolean {
  const hour = time.getHours();
  return hour === 23 || hour < 6;
}

export interface PoseSource {
  pose?: PetState | null;
}

/** The pose the pet window shows: a ready service pet sleeps at night; without a paired pet
 *  (or a pose) the preview pose shows. */
export function displayPose(snapshot: PoseSource | null | undefined, previewPose: PetState, time: Date): PetState {
  if (snapshot && snapshot.pose === 'ready' && isNightHour(time)) return 'sleepy';
  if (snapshot && snapshot.pose) return snapshot.pose;
  return previewPose;
}

export const previewPoses: readonly PetState[] = ['ready', 'thinking', 'working', 'asking', 'done', 'sleepy'];
