import { describe, expect, test } from 'vitest';
import { categoryLabel, relativeTime, usageLine } from './settings-texts';

describe('relativeTime', () => {
  const now = new Date('2026-12-15T12:00:00Z');
  const ago = (ms: number) => new Date(now.getTime() - ms).toISOString();
  test.each([
    [30_000, 'just now'],
    [-60_000, 'just now'],
    [59.4 * 60_000, '59 min ago'],
    [59.6 * 60_000, '1 h ago'],
    [(23 * 60 + 29) * 60_000, '23 h ago'],
  ])('%i ms ago reads %s', (ms, text) => {
    expect(relativeTime(ago(ms), now, 'en-GB')).toBe(text);
  });
  test('23 h 31 min rounds to 24 h and shows the day where the user is', () => {
    const at = ago((23 * 60 + 31) * 60_000); // 2026-12-14 12:29 UTC
    expect([relativeTime(at, now, 'en-GB', 'UTC'), relativeTime(at, now, 'en-GB', 'Pacific/Kiritimati'), relativeTime(at, now, 'en-GB', 'Pacific/Pago_Pago')]).toEqual(['14 Dec', '15 Dec', '14 Dec']);
    expect(relativeTime(ago(3 * 24 * 3600_000), now, 'en-GB', 'Pacific/Pago_Pago')).toBe('12 Dec');
  });
});

describe('usageLine', () => {
  test('a limit: the meter share, grouped numbers and the reset day', () => {
    const usage = { plan: 'free', wordsUsed: 1234, wordsLimit: 2000, monthWords: 4321, resetsAt: '2026-12-21T00:00:00Z' };
    const line = usageLine(usage, 'en-US', 'UTC');
    expect(line.percent).toBeCloseTo(61.7, 5);
    expect(line.hint).toBe('1,234 of 2,000 words · 4,321 this month · resets Mon, Dec 21');
    expect([line.used, line.limit]).toEqual(['1,234', '2,000']);
    // Midnight UTC is still Sunday evening in New York.
    expect(usageLine(usage, 'en-US', 'America/New_York').hint).toMatch(/ · resets Sun, Dec 20$/);
  });
  test('no limit: no meter and no reset date', () => {
    const line = usageLine({ plan: 'pro', wordsUsed: 50, wordsLimit: null, resetsAt: '2026-12-21T00:00:00Z' }, 'en-US');
    expect(line).toMatchObject({ percent: null, hint: '50 words, no weekly cap' });
    expect(usageLine({ plan: 'pro', wordsUsed: 5000, wordsLimit: 0 }, 'en-US').percent).toBeNull();
    expect(usageLine({ plan: 'free', wordsUsed: 3000, wordsLimit: 2000 }, 'en-US').percent).toBe(100);
  });
});

test('category labels fall back to "Everything else"', () => {
  expect([categoryLabel('chat'), categoryLabel(undefined), categoryLabel('weird')]).toEqual(['Chat apps', 'Everything else', 'Everything else']);
});
