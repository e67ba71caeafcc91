import { describe, expect, it } from 'vitest';
import { markMenuHintSeen, markXwaylandNoticeSeen, menuHintSeen, menuHintText, WELCOME_KEY, xwaylandNoticeSeen } from './welcome';

function memoryStorage(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return { getItem: (key: string) => items.get(key) ?? null, setItem: (key: string, value: string) => void items.set(key, value), items };
}

describe('the first start hint', () => {
  it('names the notification area where there is one, and only the window menu where there is none', () => {
    expect(menuHintText(true)).toMatch(/notification area: its icon/);
    expect(menuHintText(true)).toMatch(/☰ at the top of this window, or a right click on it/);
    expect(menuHintText(false)).toMatch(/no notification area: ☰ at the top of this window, or a right click on it/);
  });

  it.each([
    ['nothing stored', {}, false],
    ['seen', { [WELCOME_KEY]: '{"menuHintSeen":true}' }, true],
    ['damaged record', { [WELCOME_KEY]: '{not json' }, false],
    ['other value', { [WELCOME_KEY]: '{"menuHintSeen":"yes"}' }, false],
  ])('is pending until dismissed: %s', (_name, stored, seen) => {
    expect(menuHintSeen(memoryStorage(stored))).toBe(seen);
  });

  it('stays dismissed once dismissed, each notice on its own', () => {
    const storage = memoryStorage();
    markMenuHintSeen(storage);
    expect(menuHintSeen(storage)).toBe(true);
    expect(xwaylandNoticeSeen(storage)).toBe(false);
    markXwaylandNoticeSeen(storage);
    expect(JSON.parse(storage.items.get(WELCOME_KEY)!)).toEqual({ menuHintSeen: true, xwaylandNoticeSeen: true });
    expect(xwaylandNoticeSeen(memoryStorage({ [WELCOME_KEY]: '{"menuHintSeen":true}' }))).toBe(false);
  });
});
