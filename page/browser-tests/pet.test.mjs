// The drawn and the sprite pet in Debian's Chromium: shapes at their places, idle motions as
// frames of the shared clock, reduced motion, and a sprite stepping through its row.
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

  test('the flower sits round (48, 42) with a centre of radius 3', async () => {
    const page = await previewPage();
    const centre = await page.evaluate(() => {
      globalThis.pelmarPetPreview.show({ config: { species: 'bunny', palette: 'snow', accessory: 'flower' }, pose: 'ready' });
      const circle = document.querySelector('#pet-preview-single svg [data-accessory="flower"] .pet-flower-centre');
      return [circle.getAttribute('cx'), circle.getAttribute('cy'), circle.getAttribute('r'), circle.getAttribute('fill')];
    });
    assert.deepEqual(centre, ['48', '42', '3', '#fff1cc']);
    await page.close();
  });

  test('idle motions are frames of the shared clock: no endless animation, the frame changes within a second', async () => {
    const page = await previewPage();
    const result = await page.evaluate(async () => {
      const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
      const read = async (pose, lively = true) => {
        globalThis.pelmarPetPreview.show({ config: { species: 'fox', palette: 'honey', accessory: 'scarf' }, pose, lively });
        await sleep(100); // the clock's first frame is set once the pet is in the page
        const svg = document.querySelector('#pet-preview-single svg');
        const animations = svg.getAnimations({ subtree: true }).map((a) => [a.animationName, a.effect.getTiming().iterations]);
        const props = () => Object.fromEntries([...svg.style].map((name) => [name, svg.style.getPropertyValue(name)]));
        const first = props();
        await sleep(1200); // two even steps: at least one of them changes the frame
        return { animations, names: Object.keys(first).sort(), changed: JSON.stringify(props()) !== JSON.stringify(first) };
      };
      return {
        ready: await read('ready'),
        thinking: await read('thinking'),
        sleepy: await read('sleepy'),
        done: await read('done'),
        quiet: await read('ready', false),
      };
    });
    assert.deepEqual(result.ready, { animations: [], names: ['--pet-body', '--pet-eye', '--pet-look'], changed: true });
    assert.deepEqual(result.thinking.names, ['--pet-body', '--pet-eye', '--pet-look', '--pet-orbit']);
    assert.equal(result.thinking.changed, true);
    assert.deepEqual(result.sleepy.animations, []);
    assert.equal(result.sleepy.names.filter((n) => n.startsWith('--pet-z')).length, 6);
    // The hop is the one motion that stays a keyframe animation: it runs once.
    assert.deepEqual(result.done.animations, [['pet-hop', 1]]);
    assert.deepEqual(result.quiet, { animations: [], names: [], changed: false });
    await page.close();
  });

  test('each frame property moves its part', async () => {
    const page = await previewPage();
    const moved = await page.evaluate(() => {
      const parts = {
        '--pet-body': ['ready', '.pet-body', 'scale(1.5, 2)', 'transform', 'matrix(1.5, 0, 0, 2, 0, 0)'],
        '--pet-look': ['ready', '.pet-eyes', 'translate(-2px, 1px)', 'transform', 'matrix(1, 0, 0, 1, -2, 1)'],
        '--pet-eye': ['ready', '.pet-eye--open', '0.08', 'transform', 'matrix(1, 0, 0, 0.08, 0, 0)'],
        '--pet-orbit': ['thinking', '.pet-mark--thinking', 'rotate(90deg)', 'transform', 'matrix(0, 1, -1, 0, 0, 0)'],
        '--pet-badge': ['asking', '.pet-mark--asking', 'translateY(-2px)', 'transform', 'matrix(1, 0, 0, 1, 0, -2)'],
        '--pet-sparkle-opacity': ['done', '.pet-sparkle', '0.5', 'opacity', '0.5'],
        '--pet-z2': ['sleepy', '.pet-z--2', 'translate(1px, 2px)', 'transform', 'matrix(1, 0, 0, 1, 1, 2)'],
        '--pet-z3-opacity': ['sleepy', '.pet-z--3', '0.25', 'opacity', '0.25'],
      };
      return Object.entries(parts).map(([name, [pose, part, value, property, expected]]) => {
        // A pet that is not lively gets no frames, so what is set here stays; its eyes are
        // marked lively by hand for the eye parts.
        globalThis.pelmarPetPreview.show({ config: { species: 'fox', palette: 'honey', accessory: 'scarf' }, pose, lively: false });
        const svg = document.querySelector('#pet-preview-single svg');
        svg.querySelector('.pet-eyes')?.classList.add('pet-eyes--lively');
        const element = part === 'the drawing' ? svg : svg.querySelector(part);
        element.style.animation = 'none';
        const before = getComputedStyle(element)[property];
        svg.style.setProperty(name, value);
        const after = getComputedStyle(element)[property];
        svg.removeAttribute('style');
        return [name, before !== after ? after : 'unchanged', expected];
      });
    });
    for (const [name, after, expected] of moved) assert.equal(after, expected, name);
    // A breath or a bob moves the body, not the whole drawing with its state marks.
    const still = await page.evaluate(() => {
      globalThis.pelmarPetPreview.show({ config: { species: 'fox', palette: 'honey', accessory: 'scarf' }, pose: 'thinking', lively: false });
      const svg = document.querySelector('#pet-preview-single svg');
      const ring = svg.querySelector('.pet-mark--thinking');
      const before = [getComputedStyle(svg).transform, ring.getBoundingClientRect().top];
      svg.style.setProperty('--pet-body', 'translateY(-3px)');
      const after = [getComputedStyle(svg).transform, ring.getBoundingClientRect().top];
      svg.removeAttribute('style');
      return { before, after };
    });
    assert.deepEqual(still.after, still.before);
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
    await page.waitForTimeout(600);
    const moving = await page.$$eval('.pet, .pet *', (all) => all.filter((e) => e.getAnimations().length > 0).length);
    const framed = await page.$$eval('svg.pet', (all) => all.filter((svg) => svg.style.length > 0).length);
    const letter = await page.$eval('.pet-z', (z) => getComputedStyle(z).opacity);
    assert.equal(moving, 0);
    assert.equal(framed, 0, 'the clock sets no frame');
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
        const shownAt = Math.floor(Date.now() / 250); // the shared clock's step
        globalThis.pelmarPetPreview.show({
          config: { species: 'fox', palette: 'honey', accessory: 'scarf' },
          pose,
          sprite: { image: globalThis.sheet, version },
        });
        // The frame box is sized once the container has been measured.
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const sheet = document.querySelector('#pet-preview-single .pet-sprite-sheet');
        const style = getComputedStyle(sheet);
        // The column first shown: the row starts at 0, so it is at most the steps gone by since.
        const column = () => Math.round(-parseFloat(getComputedStyle(sheet).backgroundPositionX) / sheet.getBoundingClientRect().width);
        const first = { column: column(), stepsSince: Math.floor(Date.now() / 250) - shownAt };
        // The columns shown over two seconds, as multiples of the frame's width.
        const columns = new Set();
        for (let i = 0; i < 40; i++) {
          columns.add(Math.round(-parseFloat(getComputedStyle(sheet).backgroundPositionX) / sheet.getBoundingClientRect().width));
          await new Promise((r) => setTimeout(r, 50));
        }
        return {
          row: Number(sheet.dataset.row),
          width: Math.round(sheet.getBoundingClientRect().width * 10) / 10,
          height: Math.round(sheet.getBoundingClientRect().height * 10) / 10,
          positionY: style.backgroundPositionY,
          size: style.backgroundSize,
          animations: sheet.getAnimations().length,
          columns: [...columns].sort((a, b) => a - b),
          first,
          x: style.backgroundPositionX,
        };
      },
      { pose, version },
    );

  test('it steps through every column of the right row on the shared clock', async () => {
    const page = await spritePage();
    const width = (244 * 192) / 208;
    const ready = await readSprite(page, 'ready', 2);
    assert.equal(ready.row, 0);
    assert.equal(ready.height, 244);
    assert.equal(ready.width, Math.round(width * 10) / 10);
    assert.equal(ready.positionY, '0px');
    const [sheetWidth, sheetHeight] = ready.size.split(' ').map(parseFloat);
    assert.ok(Math.abs(sheetWidth - 8 * width) < 0.01 && sheetHeight === 11 * 244, ready.size);
    assert.deepEqual(ready.columns, [0, 1, 2, 3, 4, 5, 6]);
    assert.equal(ready.animations, 0);

    const done = await readSprite(page, 'done', 2);
    assert.equal(done.row, 4);
    assert.equal(done.positionY, `${-4 * 244}px`);
    assert.deepEqual(done.columns, [0, 1, 2, 3, 4]);

    const sleepy = await readSprite(page, 'sleepy', 1);
    assert.equal(sleepy.row, 0);
    assert.equal(parseFloat(sleepy.size.split(' ')[1]), 9 * 244);
    assert.deepEqual(sleepy.columns, [0, 1, 2, 3, 4, 5]);
    for (const shown of [ready, done, sleepy]) {
      assert.ok(shown.first.column <= shown.first.stepsSince, `a new row starts at column 0: ${JSON.stringify(shown.first)}`);
    }
    await page.close();
  });

  test('with reduced motion it shows the first column', async () => {
    const page = await spritePage({ reducedMotion: 'reduce' });
    const still = await readSprite(page, 'working', 1);
    assert.deepEqual(still.columns, [0]);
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
