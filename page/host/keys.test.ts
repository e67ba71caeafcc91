import { describe, expect, it } from 'vitest';
import { chordKey } from './keys';

describe('the chord as the platform names it', () => {
  it.each([
    ['Windows', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) QtWebEngine/6.4.2 Chrome/102.0.5005.177 Safari/537.36', 'Win'],
    ['Linux (X11)', 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) QtWebEngine/6.4.2 Chrome/102.0.5005.177 Safari/537.36', 'Super'],
    ['nothing known', '', 'Super'],
  ])('%s', (_name, agent, key) => {
    expect(chordKey(agent)).toBe(key);
  });
});
