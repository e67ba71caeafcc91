// The drawn and the sprite pet in Debian's Chromium: shapes at their places, motions by name
// and length, reduced motion, and a sprite stepping through its row.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startBuiltPage } from './chromium.mjs';

let browser;
let site;
let running;

before(async () => {
  running = await startBuiltPage();
  ({ browser, site } = running);
});

after(async () => {
  await running?.close();
});

async function previewPage(options = {}) {
  const page = await browser.newPage(options);
  await page.goto(`${site.url}#pet-preview`);
  await page.waitForSelector('[data-view="pet-preview"]');
  return page;
}

/** What a drawn pet shows, read from its SVG. */
function describePet(svg) {
  const eyes = [...svg.querySelectorAll('.pet-pupil')].map((e) => Number(e.getAttribute('cy')));
  return {
    eyeLine: eyes.length ? eyes[0] : null,
    openEyes: svg.querySelectorAll('.pet-eye--open').length,
    closedEyes: svg.querySelectorAll('.pet-eye--closed').length,
    ring: svg.querySelector('.pet-mark--thinking circle[r="54"]') !== null,
    badge: svg.querySelector('.pet-mark--asking') !== null,
    sparkles: svg.querySelectorAll('.pet-sparkle').length,
    drop: svg.querySelector('.pet-mark--failed') !== null,
    speedLines: svg.querySelector('.pet-mark--working') !== null,
    letters: svg.querySelectorAll('.pet-z').length,
    ears: svg.querySelector('.pet-ears').children.length,
    label: svg.getAttribute('aria-label'),
  };
}

describe('the drawn pet', () => {
  test('every look in every pose has the parts its pose asks for', async () => {
    const page = await previewPage();
    const cells = await page.$$eval('.pet-preview__cell', (all, describe) => {
      const read = new Function(`return (${describe})`)();
      return all.map((cell) => ({ look: cell.dataset.look, pose: cell.dataset.pose, ...read(cell.querySelector('svg')) }));
    }, describePet.toString());
    assert.equal(cells.length, 12 * 8);
    for (const cell of cells) {
      const where = `${cell.look} ${cell.pose}`;
      const frog = cell.look === 'Mint frog';
      const closed = cell.pose === 'done' || cell.pose === 'sleepy';
      assert.equal(cell.closedEyes, closed ? 2 : 0, where);
      assert.equal(cell.openEyes, closed ? 0 : 2, where);
      if (!closed) assert.equal(cell.eyeLine, frog ? 42 : cell.pose === 'thinking' ? 47 : 48, where);
      assert.equal(cell.ring, cell.pose === 'thinking', where);
      assert.equal(cell.badge, cell.pose === 'asking', where);
      assert.equal(cell.sparkles, cell.pose === 'done' ? 2 : 0, where);
      assert.equal(cell.drop, cell.pose === 'failed', where);
      assert.equal(cell.speedLines, cell.pose === 'working', where);
      assert.equal(cell.letters, cell.pose === 'sleepy' ? 3 : 0, where);
      assert.equal(cell.ears > 0, cell.look !== 'Slate penguin', where);
      assert.equal(cell.label, `${cell.look}, ${cell.pose}`);
    }
    await page.close();
  });

  test('an unknown species has no ears, the plain mask and the small nose; no label hides it', async () => {
    const page = await previewPage();
    const drawn = await page.evaluate(() => {
      globalThis.pelmarPetPreview.show({ config: { species: 'dragon', palette: 'honey', accessory: 'cape' }, pose: 'ready' });
      const svg = document.querySelector('#pet-preview-single svg');
      const mask = svg.querySelector('.pet-mask');
      const nose = svg.querySelector('.pet-mouth ellipse');
      return {
        ears: svg.querySelector('.pet-ears').children.length,
        mask: [mask.tagName, mask.getAttribute('cx'), mask.getAttribute('cy'), mask.getAttribute('rx'), mask.getAttribute('ry')],
        nose: [nose.getAttribute('rx'), nose.getAttribute('ry')],
        accessory: svg.querySelectorAll('.pet-accessory').length,
        hidden: svg.getAttribute('aria-hidden'),
      };
    });
    assert.deepEqual(drawn, { ears: 0, mask: ['ellipse', '60', '61', '24', '18'], nose: ['3.4', '2.4'], accessory: 0, hidden: 'true' });
    await page.close();
  });

  test('motions run by name and length, and only one body motion at a time', async () => {
    const page = await previewPage();
    const motions = await page.evaluate(() => {
      const named = (element) =>
        element.getAnimations().map((a) => [a.animationName, a.effect.getTiming().duration, a.effect.getTiming().iterations]);
      const read = (pose, lively = true) => {
        globalThis.pelmarPetPreview.show({ config: { species: 'fox', palette: 'honey', accessory: 'scarf' }, pose, lively });
        const svg = document.querySelector('#pet-preview-single svg');
        return {
          body: named(svg.querySelector('.pet-body')),
          eye: svg.querySelector('.pet-eye--open') ? named(svg.querySelector('.pet-eye--open')) : [],
          eyes: named(svg.querySelector('.pet-eyes')),
          ring: svg.querySelector('.pet-mark--thinking') ? named(svg.querySelector('.pet-mark--thinking')) : [],
          badge: svg.querySelector('.pet-mark--asking') ? named(svg.querySelector('.pet-mark--asking')) : [],
          letters: [...svg.querySelectorAll('.pet-z')].map((z) => [z.getAnimations()[0]?.animationName, z.getAnimations()[0]?.effect.getTiming().delay]),
        };
      };
      return {
        ready: read('ready'),
        thinking: read('thinking'),
        asking: read('asking'),
        sleepy: read('sleepy'),
        working: read('working', false),
        done: read('done', false),
        greeting: read('greeting'),
        quiet: read('ready', false),
      };
    });
    // The endless motions last whole numbers of the shared 125 ms step, and so do their delays.
    assert.deepEqual(motions.ready.body, [['pet-breathe', 4000, Infinity]]);
    assert.deepEqual(motions.ready.eye, [['pet-blink', 6500, Infinity]]);
    assert.deepEqual(motions.ready.eyes, [['pet-look', 11000, Infinity]]);
    assert.deepEqual(motions.thinking.ring, [['pet-orbit', 7000, Infinity]]);
    assert.deepEqual(motions.asking.badge, [['pet-badge', 3000, Infinity]]);
    assert.deepEqual(motions.sleepy.body, [['pet-breathe-slow', 5000, Infinity]]);
    assert.deepEqual(motions.sleepy.letters, [['pet-z', 0], ['pet-z', 750], ['pet-z', 1500]]);
    assert.deepEqual(motions.working.body, [['pet-avatar-breathe', 2000, Infinity]]);
    assert.deepEqual(motions.done.body, [['pet-hop', 900, 1]]);
    assert.deepEqual(motions.greeting.body, []);
    assert.deepEqual(motions.quiet, { body: [], eye: [], eyes: [], ring: [], badge: [], letters: [] });
    await page.close();
  });

  test('a poke wins over the hop, and the hop starts again when the poke ends', async () => {
    const page = await previewPage();
    const result = await page.evaluate(async () => {
      const show = (poked) =>
        globalThis.pelmarPetPreview.show({ config: { species: 'cat', palette: 'lilac', accessory: 'bow' }, pose: 'done', poked });
      const body = () => document.querySelector('#pet-preview-single .pet-body');
      show(false);
      await new Promise((r) => setTimeout(r, 1600)); // the first hop is over
      const afterHop = body().getAnimations().length;
      show(true);
      await new Promise((r) => requestAnimationFrame(r));
      const poking = body().getAnimations().map((a) => a.animationName);
      show(false);
      await new Promise((r) => requestAnimationFrame(r));
      const again = body().getAnimations().map((a) => [a.animationName, Math.round(a.currentTime ?? 0) < 200]);
      return { afterHop, poking, again };
    });
    assert.deepEqual(result, { afterHop: 0, poking: ['pet-poke'], again: [['pet-hop', true]] });
    await page.close();
  });

  test('with reduced motion nothing moves and the sleep letters stand still', async () => {
    const page = await previewPage({ reducedMotion: 'reduce' });
    const moving = await page.$$eval('.pet, .pet *', (all) => all.filter((e) => e.getAnimations().length > 0).length);
    const letter = await page.$eval('.pet-z', (z) => getComputedStyle(z).opacity);
    assert.equal(moving, 0);
    assert.equal(letter, '0.85');
    await page.close();
  });
});

describe('the sprite pet', () => {
  async function spritePage(options) {
    const page = await previewPage(options);
    await page.evaluate(() => {
      const canvas = document.createElement('canvas');
      canvas.width = 1536;
      canvas.height = 2288;
      canvas.getContext('2d').fillRect(0, 0, 10, 10);
      globalThis.sheet = canvas.toDataURL('image/png');
    });
    return page;
  }

  const readSprite = (page, pose, version = 2) =>
    page.evaluate(
      async ({ pose, version }) => {
        globalThis.pelmarPetPreview.show({
          config: { species: 'fox', palette: 'honey', accessory: 'scarf' },
          pose,
          sprite: { image: globalThis.sheet, version },
        });
        // The frame box is sized once the container has been measured.
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const sheet = document.querySelector('#pet-preview-single .pet-sprite-sheet');
        const style = getComputedStyle(sheet);
        const animation = sheet.getAnimations()[0];
        return {
          row: Number(sheet.dataset.row),
          width: Math.round(sheet.getBoundingClientRect().width * 10) / 10,
          height: Math.round(sheet.getBoundingClientRect().height * 10) / 10,
          positionY: style.backgroundPositionY,
          size: style.backgroundSize,
          // CSS animations keep their timing function on the keyframes, so read it from the style.
          animation: animation && [animation.animationName, animation.effect.getTiming().duration, style.animationTimingFunction],
          x: style.backgroundPositionX,
        };
      },
      { pose, version },
    );

  test('it steps through the right row in the right loop time', async () => {
    const page = await spritePage();
    const width = (244 * 192) / 208;
    const ready = await readSprite(page, 'ready', 2);
    assert.equal(ready.row, 0);
    assert.equal(ready.height, 244);
    assert.equal(ready.width, Math.round(width * 10) / 10);
    assert.equal(ready.positionY, '0px');
    const [sheetWidth, sheetHeight] = ready.size.split(' ').map(parseFloat);
    assert.ok(Math.abs(sheetWidth - 8 * width) < 0.01 && sheetHeight === 11 * 244, ready.size);
    assert.deepEqual(ready.animation, ['pet-sprite-step', 1820, 'steps(7)']);

    const done = await readSprite(page, 'done', 2);
    assert.equal(done.row, 4);
    assert.equal(done.positionY, `${-4 * 244}px`);
    assert.deepEqual(done.animation, ['pet-sprite-step', 1400, 'steps(5)']);

    const sleepy = await readSprite(page, 'sleepy', 1);
    assert.equal(sleepy.row, 0);
    assert.equal(parseFloat(sleepy.size.split(' ')[1]), 9 * 244);
    assert.deepEqual(sleepy.animation, ['pet-sprite-step', 1560, 'steps(6)']);
    await page.close();
  });

  test('with reduced motion it shows the first column', async () => {
    const page = await spritePage({ reducedMotion: 'reduce' });
    const still = await readSprite(page, 'working', 1);
    assert.equal(still.animation, undefined);
    assert.equal(still.x, '0px');
    assert.equal(still.row, 7);
    await page.close();
  });

  test('an unknown sheet version falls back to the drawn pet', async () => {
    const page = await spritePage();
    const drawn = await page.evaluate(() => {
      globalThis.pelmarPetPreview.show({ config: { species: 'fox', palette: 'honey', accessory: 'scarf' }, sprite: { image: globalThis.sheet, version: 3 } });
      return Boolean(document.querySelector('#pet-preview-single svg.pet')) && !document.querySelector('#pet-preview-single .pet-sprite');
    });
    assert.equal(drawn, true);
    await page.close();
  });
});
