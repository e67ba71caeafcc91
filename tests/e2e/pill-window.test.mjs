// The dictation pill as the real host draws it: what it shows for the states the controller
// sends it, laid out within its capsule.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { callInPage, Host, makeHome, startDisplay, waitFor, windowsNamed, x11 } from './harness.mjs';

let display;
let host;
let pages;

before(async () => {
  display = await startDisplay();
  host = await Host.start({ display: display.display, home: makeHome() });
  pages = await host.pages();
});

after(async () => {
  await host?.stop();
  display?.close();
});

/** The state `state` completes, as the controller sends it; answers it. */
async function send(state) {
  const full = { phase: 'listening', mode: 'talk', handsFree: false, text: '', message: '', level: 0.4, seconds: 0, ...state };
  await callInPage(pages.main, `host.bridge.emitTo('pill', 'dictation:pill', ${JSON.stringify(full)})`);
  return full;
}

/** Sends the pill a state as the controller does and answers what it then shows. */
async function show(state) {
  const full = await send(state);
  const emit = () => send(full);
  let polls = 0;
  return waitFor('the pill to show the state', async () => {
    // Sent again now and then: the first may come before the pill page listens.
    if (++polls % 10 === 0) await emit();
    const seen = await pages.pill.evaluate(`(() => {
      const box = (selector) => { const e = document.querySelector(selector); if (!e) return null; const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, text: e.textContent }; };
      const label = document.querySelector('.pill__label');
      return { pill: box('.pill'), label: box('.pill__label'), seconds: box('.pill__seconds'), hint: box('.pill__hint'),
               labelCut: label ? label.scrollWidth > label.clientWidth : false, window: innerWidth };
    })()`);
    // Laid out at the window's own size (a window not yet shown is smaller).
    return seen.window === 340 && seen.seconds?.text === (full.seconds > 0 ? `${Math.floor(full.seconds)}s` : undefined) ? seen : null;
  });
}

test('a hands-free dictation fits its label, counter and hint, and the hint says how it ends', async () => {
  const cases = [
    { state: { seconds: 12.4 }, label: 'Listening', hint: 'Speak, then let go.' },
    { state: { handsFree: true, seconds: 125 }, label: 'Hands-free · Ctrl+Super to finish', hint: 'Let go of the keys and keep talking.' },
    { state: { handsFree: true, mode: 'command', seconds: 599 }, label: 'Command · Ctrl+Super to finish', hint: '…' },
    { state: { mode: 'command', seconds: 3 }, label: 'Say what to do with the selection', hint: '…' },
  ];
  for (const c of cases) {
    const seen = await show(c.state);
    assert.equal(seen.label.text, c.label);
    assert.equal(seen.hint.text, c.hint, JSON.stringify(c.state));
    // The capsule fits the window; the label is whole, and the counter stays inside the capsule,
    // right of the label.
    assert.ok(seen.pill.right <= seen.window, `pill ${JSON.stringify(seen.pill)} in a window ${seen.window} wide`);
    assert.equal(seen.labelCut, false, `the label is cut: ${c.label}`);
    assert.ok(seen.seconds.right <= seen.pill.right - 8, `counter ${JSON.stringify(seen.seconds)} in pill ${JSON.stringify(seen.pill)}`);
    assert.ok(seen.seconds.left >= seen.label.right, 'the counter after the label');
  }
  // The pill is a live region: what assistive technology reads in it holds the label but not
  // the counter, which would be announced again every second.
  const { nodes } = await pages.pill.send('Accessibility.getFullAXTree');
  const read = nodes.filter((n) => !n.ignored).map((n) => n.name?.value ?? '');
  assert.ok(read.some((text) => text.includes('Say what to do with the selection')), JSON.stringify(read));
  assert.ok(!read.some((text) => /\b3s\b/.test(text)), `the seconds are read: ${JSON.stringify(read)}`);
});

// The pill goes to the host's pill target when it comes up, and only then: a pill moved while
// it shows stays where it was put through the states that follow, and goes back to the target
// the next time it comes up.
test('the pill is placed when it comes up, not on every state', async () => {
  const window = async () => (await callInPage(pages.pill, 'host.window.state()')).value;
  const emit = send;
  await emit({ phase: 'idle' });
  await waitFor('the pill hidden', async () => !(await window()).visible);
  // The pill's target is worked out from the window in front: here the pet window, given the
  // keyboard focus (there is no window manager on this display).
  const [pet] = windowsNamed(display.display, 'Pelmar Companion');
  x11(display.display, 'xdotool', ['windowfocus', '--sync', pet]);
  const target = (await callInPage(pages.main, `host.bridge.invoke('dictation_pill_target')`)).value;
  assert.ok(target, 'a target for the window in front');
  const at = (w) => [w.x, w.y];
  // Its last step in coming up is keeping itself on top: counted, to know the placing is over.
  await pages.pill.evaluate(`(() => {
    const w = globalThis.pelmar.host.window;
    const keep = w.setAlwaysOnTop.bind(w);
    globalThis.comeUp = 0;
    w.setAlwaysOnTop = (...args) => keep(...args).finally(() => { globalThis.comeUp += 1; });
    return true;
  })()`);

  await show({ seconds: 1 });
  await waitFor('the pill up', () => pages.pill.evaluate('globalThis.comeUp === 1'));
  assert.deepEqual(at(await window()), [target.x, target.y]);
  const moved = [target.x - 120, target.y - 90];
  await callInPage(pages.pill, `host.window.setPosition(${moved[0]}, ${moved[1]})`);
  await waitFor('the pill moved', async () => JSON.stringify(at(await window())) === JSON.stringify(moved));
  for (const seconds of [2, 3, 4]) await show({ seconds, level: seconds / 5 });
  await emit({ phase: 'finishing', seconds: 4 });
  await waitFor('the pill finishing', () => pages.pill.evaluate(`document.querySelector('.pill__label')?.textContent === 'Writing it up…'`));
  assert.deepEqual(at(await window()), moved, 'later states leave the pill where it was put');

  await emit({ phase: 'idle' });
  await waitFor('the pill hidden', async () => !(await window()).visible);
  await show({ seconds: 1 });
  await waitFor('the pill up again', () => pages.pill.evaluate('globalThis.comeUp === 2'));
  assert.deepEqual(at(await window()), [target.x, target.y], 'back at its target');
});

// The capsule pops in and the dot pulses, unless the system asks for reduced motion.
test('with reduced motion the capsule does not pop in and the dot does not pulse', async () => {
  const motions = () => pages.pill.evaluate(`[getComputedStyle(document.querySelector('.pill')).animationName, getComputedStyle(document.querySelector('.pill__dot')).animationName]`);
  await show({ seconds: 2 });
  assert.deepEqual(await motions(), ['pill-in', 'pill-dot']);
  await pages.pill.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-reduced-motion', value: 'reduce' }] });
  try {
    assert.deepEqual(await motions(), ['none', 'none']);
  } finally {
    await pages.pill.send('Emulation.setEmulatedMedia', { features: [] });
  }
});
