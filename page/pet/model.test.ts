import { describe, expect, it } from 'vitest';
import {
  animationForPose,
  DEFAULT_LOOK,
  displayPose,
  isNightHour,
  paletteFor,
  PALETTES,
  PRESETS,
  previewPoses,
  sheetLayout,
  spriteLoopMs,
} from './model';

const at = (hours: number, minutes: number, seconds = 0) => new Date(2026, 11, 15, hours, minutes, seconds);

describe('sprite animations', () => {
  it.each([
    ['working', 1, 'running', 7, 6],
    ['thinking', 1, 'review', 8, 6],
    ['asking', 2, 'waiting', 6, 6],
    ['done', 1, 'jumping', 4, 5],
    ['failed', 2, 'failed', 5, 8],
    ['greeting', 1, 'waving', 3, 4],
    ['ready', 1, 'idle', 0, 6],
    ['ready', 2, 'idle', 0, 7],
    ['sleepy', 1, 'idle', 0, 6],
    ['dancing', 2, 'idle', 0, 7],
    ['constructor', 1, 'idle', 0, 6],
  ] as const)('%s on a version %i sheet plays %s (row %i, %i frames)', (pose, version, id, row, frames) => {
    expect(animationForPose(pose, version)).toEqual({ id, row, frames });
  });

  it.each([
    [4, 1400],
    [5, 1400],
    [6, 1560],
    [7, 1820],
    [8, 2080],
    [1, 1400],
  ])('a loop of %i frames lasts %i ms', (frames, ms) => {
    expect(spriteLoopMs(frames)).toBe(ms);
  });

  it('knows the two sheet layouts and no other', () => {
    expect(sheetLayout(1)).toEqual({ version: 1, width: 1536, height: 1872, rows: 9 });
    expect(sheetLayout(2)).toEqual({ version: 2, width: 1536, height: 2288, rows: 11 });
    expect(sheetLayout(3)).toBeUndefined();
    for (const version of [1, 2] as const) expect(sheetLayout(version)!.height / 208).toBe(sheetLayout(version)!.rows);
  });
});

describe('the night rule', () => {
  it.each([
    [22, 59, 59, false],
    [23, 0, 0, true],
    [2, 0, 0, true],
    [5, 59, 59, true],
    [6, 0, 0, false],
    [12, 0, 0, false],
  ])('%i:%i:%i is night: %s', (h, m, s, night) => {
    expect(isNightHour(at(h, m, s))).toBe(night);
  });

  it.each([
    ['a ready pet at 23:00 sleeps', { pose: 'ready' }, 'ready', at(23, 0), 'sleepy'],
    ['a ready pet at 05:59 sleeps', { pose: 'ready' }, 'ready', at(5, 59), 'sleepy'],
    ['a ready pet at 22:59 is ready', { pose: 'ready' }, 'ready', at(22, 59), 'ready'],
    ['a ready pet at 06:00 is ready', { pose: 'ready' }, 'ready', at(6, 0), 'ready'],
    ['a working pet at 02:00 works', { pose: 'working' }, 'ready', at(2, 0), 'working'],
    ['an unknown pose is carried along', { pose: 'dancing' }, 'ready', at(12, 0), 'dancing'],
    ['without a pose the preview shows', {}, 'asking', at(12, 0), 'asking'],
    ['the preview never sleeps at night', null, 'ready', at(2, 0), 'ready'],
  ])('%s', (_, snapshot, preview, time, expected) => {
    expect(displayPose(snapshot, preview, time)).toBe(expected);
  });

  it('previews six poses in order', () => {
    expect(previewPoses).toEqual(['ready', 'thinking', 'working', 'asking', 'done', 'sleepy']);
  });
});

describe('looks', () => {
  it('has twelve palettes of five colours and twelve presets in order', () => {
    // coat, shadow, belly, inside, accent
    const table: Record<string, string[]> = {
      honey: ['#C98545', '#81512F', '#F4D9AD', '#F2B38A', '#E7AB50'],
      rose: ['#C97880', '#824A59', '#F8D9D7', '#F5B5B8', '#E9A0A0'],
      forest: ['#729174', '#405C4B', '#D9E8C9', '#D5A28B', '#B2C47A'],
      ocean: ['#6496AD', '#3A5D77', '#D9EAF1', '#E5B7A3', '#79C1C6'],
      lilac: ['#9B83AF', '#645276', '#EEE3F5', '#E7B4B7', '#C2A1D8'],
      mango: ['#E39A3B', '#9A5E1C', '#FCE7B8', '#F7C08A', '#F5C451'],
      mint: ['#7DB8A0', '#3F7663', '#E1F3E9', '#F1C1B0', '#9FD9BC'],
      cocoa: ['#7A5238', '#4A2F1F', '#E9D2BE', '#D9A188', '#C58A5C'],
      midnight: ['#4A5378', '#2B3050', '#D6D9EA', '#E0B3B8', '#8E9BD6'],
      coral: ['#E1806A', '#9B4B3A', '#FBDCD0', '#F7B7A5', '#F4A688'],
      snow: ['#E9E4DC', '#A9A096', '#FFFDF9', '#F1C4C0', '#CFC4B5'],
      slate: ['#8E969E', '#525A63', '#E6E9EC', '#E5B9B3', '#B6C1CB'],
    };
    expect(Object.fromEntries(Object.entries(PALETTES).map(([name, p]) => [name, [p.coat, p.shadow, p.belly, p.inside, p.accent]]))).toEqual(table);
    for (const palette of Object.values(PALETTES)) expect(Object.keys(palette)).toEqual(['coat', 'shadow', 'belly', 'inside', 'accent']);
    expect(PRESETS.map((preset) => preset.label)).toEqual([
      'Honey fox', 'Lilac cat', 'Midnight owl', 'Snow bunny', 'Cocoa bear', 'Mango dog',
      'Panda', 'Slate penguin', 'Mint frog', 'Ocean elephant', 'Coral tiger', 'Forest koala',
    ]);
    expect(PRESETS[0]!.config).toEqual(DEFAULT_LOOK);
    expect(PRESETS[0]!.config).not.toBe(DEFAULT_LOOK);
  });

  it('draws an unknown palette with the default one', () => {
    expect(paletteFor({ species: 'fox', palette: 'plaid', accessory: 'none' })).toBe(PALETTES.honey);
    expect(paletteFor({ species: 'fox', palette: 'toString', accessory: 'none' })).toBe(PALETTES.honey);
    expect(paletteFor({ species: 'cat', palette: 'mint', accessory: 'none' })).toBe(PALETTES.mint);
  });
});
