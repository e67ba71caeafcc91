import { describe, expect, test } from 'vitest';
import { NOTICE_MS, Notices, noticeText, type PetNotice } from './notices';
import type { PetSnapshot } from './pairing';

describe('noticeText', () => {
  test.each([
    ['done', 'Ship it', 'Done! "Ship it" is ready.'],
    ['asking', 'Ship it', 'I need your OK on "Ship it".'],
    ['failed', 'Ship it', 'Hmm, "Ship it" hit a snag.'],
    ['done', undefined, 'Biscuit finished a task.'],
    ['asking', '', 'Biscuit needs your OK on something.'],
    ['failed', undefined, 'Biscuit hit a snag.'],
    ['working', 'Ship it', null],
    ['sleepy', undefined, null],
  ])('%s with title %j', (pose, title, text) => {
    expect(noticeText(pose, 'Biscuit', title)).toBe(text);
  });

  test('a title over 60 characters is cut to 57 without trailing space, and "…"', () => {
    const sixty = 'x'.repeat(60);
    expect(noticeText('done', 'B', sixty)).toBe(`Done! "${sixty}" is ready.`);
    const cutAtSpace = `${'y'.repeat(56)} ${'z'.repeat(4)}`; // 61 characters, the 57th a space
    expect(noticeText('done', 'B', cutAtSpace)).toBe(`Done! "${'y'.repeat(56)}…" is ready.`);
  });
});

/** A notice rule with a hand-driven clock. */
function rule() {
  const timers = new Map<number, { run: () => void; at: number }>();
  let now = 0;
  let next = 1;
  const shown: (PetNotice | null)[] = [];
  let windowShown = 0;
  const notices = new Notices({
    onChange: (n) => shown.push(n),
    showWindow: () => void windowShown++,
    setTimer: (run, ms) => (timers.set(next, { run, at: now + ms }), next++),
    clearTimer: (id) => void timers.delete(id as number),
  });
  const advance = (ms: number) => {
    now += ms;
    for (const [id, timer] of [...timers]) {
      if (timer.at <= now) {
        timers.delete(id);
        timer.run();
      }
    }
  };
  return { notices, shown, advance, windowShown: () => windowShown };
}

const pet = (pose: string, extra: Partial<PetSnapshot> = {}): PetSnapshot => ({ name: 'Biscuit', role: 'Buddy', pose, petStatus: 'active', taskSessionId: 's1', taskTitle: 'Ship it', updatedAt: 't1', ...extra });

describe('the notice rule', () => {
  test('a done event shows for 14 s and the same event never again, also after a dismissal', () => {
    const { notices, advance, windowShown } = rule();
    notices.take(pet('done'));
    expect(notices.current).toEqual({ key: 'done:s1:t1', pose: 'done', text: 'Done! "Ship it" is ready.', sessionId: 's1', sticky: false });
    expect(windowShown()).toBe(1);
    notices.take(pet('done'));
    advance(NOTICE_MS - 1);
    expect(notices.current).not.toBeNull();
    advance(1);
    expect(notices.current).toBeNull();
    notices.take(pet('done'));
    expect(notices.current).toBeNull();
    notices.take(pet('done', { updatedAt: 't2' }));
    notices.dismiss();
    notices.take(pet('done', { updatedAt: 't2' }));
    expect(notices.current).toBeNull();
    expect(windowShown()).toBe(2);
  });

  test("a bubble's 14 s run only while it can be seen; a nameless pet is \"Your pet\"", () => {
    const { notices, advance } = rule();
    notices.setSeen(false); // the Dictation tab is open
    notices.take(pet('failed', { taskTitle: undefined, name: undefined as unknown as string }));
    expect(notices.current?.text).toBe('Your pet hit a snag.');
    advance(NOTICE_MS * 3);
    expect(notices.current).not.toBeNull();
    notices.setSeen(true); // back on the Pet tab
    advance(NOTICE_MS - 1);
    expect(notices.current).not.toBeNull();
    advance(1);
    expect(notices.current).toBeNull();
  });

  test('a bubble that arrives while another window covers the pet waits until nothing hides it', () => {
    const { notices, advance } = rule();
    notices.setSeen(false, 'covered');
    notices.take(pet('done'));
    notices.setSeen(false); // and the Dictation tab is open
    advance(NOTICE_MS * 2);
    notices.setSeen(true, 'covered'); // uncovered, still on the other tab
    advance(NOTICE_MS * 2);
    expect(notices.current?.pose).toBe('done');
    notices.setSeen(true); // the Pet tab: now it can be seen
    advance(NOTICE_MS);
    expect(notices.current).toBeNull();
  });

  test('asking stays until dismissed or the pet is back at work; done stays through those poses', () => {
    const { notices, advance } = rule();
    notices.take(pet('asking'));
    advance(60_000);
    expect(notices.current?.sticky).toBe(true);
    notices.take(pet('working', { updatedAt: 't2' }));
    expect(notices.current).toBeNull();

    notices.take(pet('done', { updatedAt: 't3' }));
    notices.take(pet('ready', { updatedAt: 't4' }));
    expect(notices.current?.pose).toBe('done');
    advance(NOTICE_MS);
    expect(notices.current).toBeNull();
  });

  test('a new failed event replaces a done bubble and starts its 14 s again', () => {
    const { notices, advance } = rule();
    notices.take(pet('done'));
    advance(10_000);
    notices.take(pet('failed', { updatedAt: 't2' }));
    advance(10_000);
    expect(notices.current?.text).toBe('Hmm, "Ship it" hit a snag.');
    advance(4_000);
    expect(notices.current).toBeNull();
  });

  test('sleepy and greeting update the key without a bubble; no snapshot forgets the key', () => {
    const { notices, shown } = rule();
    notices.take(pet('sleepy'));
    notices.take(pet('greeting'));
    expect(shown).toEqual([]);
    notices.take(pet('asking'));
    notices.take(null);
    expect(notices.current).toBeNull();
    notices.take(pet('asking'));
    expect(notices.current?.text).toBe('I need your OK on "Ship it".');
  });

  test('without updatedAt the title keys the event', () => {
    const { notices } = rule();
    notices.take(pet('done', { updatedAt: undefined, taskSessionId: undefined }));
    expect(notices.current?.key).toBe('done::Ship it');
    expect(notices.current?.sessionId).toBeNull();
  });
});
