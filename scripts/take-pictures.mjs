// Retakes the README's pictures from the real program on a virtual display: the pet window
// (paired with the local service, a pet asking about its task, the bubble up) and the dictation
// pill (a state as the controller sends it while the user speaks), each cut from a picture of
// the whole screen over a plain desktop colour, so the windows' transparency shows; and a sheet
// of the pet's idle motions as the pet window draws them, frame by frame on the shared clock.
//   node scripts/take-pictures.mjs      (build/dev must be built; writes docs/pet-window.png,
//                                        docs/pill.png and docs/pet-motions.png)
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Host, makeHome, sleep, startDisplay, waitFor } from '../tests/e2e/harness.mjs';
import { pairThroughPetWindow, startServiceAt } from '../tests/e2e/service.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const display = await startDisplay({ windowManager: true });
const env = { ...process.env, DISPLAY: display.display };
spawnSync('xsetroot', ['-solid', '#41536b'], { env });
const service = await startServiceAt(8787, mkdtempSync(join(tmpdir(), 'pelmar-service-')));
const host = await Host.start({ display: display.display, home: makeHome() });

/** Cuts the window `label` out of a picture of the screen into `file`. */
async function picture(page, file) {
  const { value } = await page.evaluate(`globalThis.pelmar.host.window.state().then((s) => ({ value: s }))`);
  execFileSync('sh', ['-c', `xwd -root -silent | xwdtopnm 2>/dev/null | pnmcut ${value.x} ${value.y} ${value.width} ${value.height} | pnmtopng > '${file}'`], { env });
}

const DESKTOP = '#41536b';
const STEP_MS = 250; // the idle clock's step, on the wall clock's grid
const pictures = mkdtempSync(join(tmpdir(), 'pelmar-pictures-'));
let frameCount = 0;

/** The pet as the page draws it, with a little of the stage round it, as a PPM file. */
async function stageFrame(page) {
  const box = await page.evaluate(`(() => { const r = document.querySelector('.pet-stage__pet').getBoundingClientRect(); return { x: r.x - 8, y: r.y + 6, width: r.width + 16, height: r.height + 2, scale: 1 }; })()`);
  const { data } = await page.send('Page.captureScreenshot', { format: 'png', clip: box });
  const file = join(pictures, `frame-${frameCount++}`);
  writeFileSync(`${file}.png`, Buffer.from(data, 'base64'));
  execFileSync('sh', ['-c', `pngtopnm -mix -background='${DESKTOP}' '${file}.png' > '${file}.ppm'`]);
  return `${file}.ppm`;
}

/** Waits for the clock's step that is `step` modulo `loop` and takes the stage a moment into it. */
async function frameAtStep(page, step, loop) {
  const now = Date.now();
  const current = Math.floor(now / STEP_MS);
  let next = current - (current % loop) + step;
  if (next <= current) next += loop;
  await sleep(next * STEP_MS - now + 90);
  return stageFrame(page);
}

/** One row of the sheet: its label, then its frames side by side. */
function sheetRow(label, frames) {
  const file = join(pictures, `row-${frameCount++}`);
  const sh = (command) => execFileSync('sh', ['-c', command]);
  sh(`pbmtext ${JSON.stringify(label)} | pnmpad -white -left 6 -top 6 -bottom 2 > '${file}-label.pnm'`);
  const padded = frames.map((frame) => {
    sh(`pnmpad -white -left 3 -right 3 '${frame}' > '${frame}.pad'`);
    return `'${frame}.pad'`;
  });
  sh(`pnmcat -lr -jcenter -white ${padded.join(' ')} > '${file}-frames.pnm'`);
  sh(`pnmcat -tb -jleft -white '${file}-label.pnm' '${file}-frames.pnm' > '${file}.pnm'`);
  return `${file}.pnm`;
}

/** The idle motions as the pet window draws them: a row of frames for each. */
async function motionSheet(main) {
  const pose = async (name, check) => {
    if ((await service.form('/pets/pose', { pose: name })).status !== 303) throw new Error(`the ${name} pose was refused`);
    await waitFor(`the ${name} pose`, () => main.evaluate(`document.querySelector('.pet-stage svg.pet')?.dataset.pose === ${JSON.stringify(check ?? name)}`), 30000);
  };
  const rows = [];
  await pose('ready');
  rows.push(sheetRow('ready: the double blink (2.5 s and 3 s of its 6.5 s loop), then the single one (5 s)', [
    await frameAtStep(main, 9, 26), await frameAtStep(main, 10, 26), await frameAtStep(main, 11, 26),
    await frameAtStep(main, 12, 26), await frameAtStep(main, 13, 26), await frameAtStep(main, 20, 26),
  ]));
  await pose('thinking');
  rows.push(sheetRow('thinking: the ring turns a seventh each second, its dots going forward', [
    await frameAtStep(main, 2, 28), await frameAtStep(main, 6, 28), await frameAtStep(main, 10, 28), await frameAtStep(main, 14, 28),
  ]));
  await pose('working');
  rows.push(sheetRow('working: the body bobs up 3 units over 2 s; the marks stay', [
    await frameAtStep(main, 0, 8), await frameAtStep(main, 2, 8), await frameAtStep(main, 4, 8), await frameAtStep(main, 6, 8),
  ]));
  await pose('ready');
  // The pointer comes to rest on the pet: the ears wiggle once (0.7 s).
  const centre = await main.evaluate(`(() => { const r = document.querySelector('.pet-stage__pet').getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 3)]; })()`);
  const { value: place } = await main.evaluate(`globalThis.pelmar.host.window.state().then((s) => ({ value: s }))`);
  const wiggle = [await stageFrame(main)];
  execFileSync('xdotool', ['mousemove', String(place.x + centre[0]), String(place.y + centre[1])], { env });
  for (const _ of [1, 2, 3, 4, 5]) {
    await sleep(90);
    wiggle.push(await stageFrame(main));
  }
  execFileSync('xdotool', ['mousemove', '0', '0'], { env });
  rows.push(sheetRow('the pointer resting on the pet: the ears wiggle', wiggle));
  const sheet = join(pictures, 'sheet.ppm');
  execFileSync('sh', ['-c', `pnmcat -tb -jleft -white ${rows.map((r) => `'${r}'`).join(' ')} > '${sheet}' && pnmtopng '${sheet}' > '${join(root, 'docs/pet-motions.png')}'`]);
}

try {
  const { main, pill } = await host.pages();
  await pairThroughPetWindow(service, main);
  for (const [path, fields] of [
    ['/pets/pet', { name: 'Biscuit', role: 'Coding buddy', look: '3' }],
    ['/pets/task', { title: 'Tidy the release notes' }],
    ['/pets/event', { event: 'asking' }],
  ]) {
    if ((await service.form(path, fields)).status !== 303) throw new Error(`${path} was refused`);
  }
  await waitFor('the pet asking, its bubble up', () => main.evaluate(`document.querySelector('.pet-notice') !== null && document.querySelector('.pet-status__text')?.textContent === 'Needs your approval'`), 30000);
  await main.evaluate(`document.querySelector('.pet-welcome__dismiss')?.click(), true`); // the first start's hint
  await sleep(1500);
  await picture(main, join(root, 'docs/pet-window.png'));

  const avatar = { species: 'fox', palette: 'honey', accessory: 'scarf' };
  const state = { phase: 'listening', mode: 'talk', handsFree: false, text: 'please send the report to the whole team before the meeting', message: '', level: 0.35, seconds: 4.2, avatar };
  for (const level of [0.1, 0.3, 0.5, 0.2, 0.4, 0.35]) {
    await main.evaluate(`globalThis.pelmar.host.bridge.emitTo('pill', 'dictation:pill', ${JSON.stringify({ ...state, level })}).then(() => true)`);
    await sleep(120);
  }
  await waitFor('the pill shown', async () => (await pill.evaluate(`globalThis.pelmar.host.window.state()`)).visible, 10000);
  await sleep(800);
  await picture(pill, join(root, 'docs/pill.png'));

  // The motions on the Honey fox, whose eyes and ears nothing covers; no bubble or hint over it.
  if ((await service.form('/pets/pet', { name: 'Biscuit', role: 'Coding buddy', look: '0' })).status !== 303) throw new Error('the new look was refused');
  await waitFor('the fox', () => main.evaluate(`document.querySelector('.pet-stage svg.pet')?.dataset.species === 'fox'`), 30000);
  for (let i = 0; i < 4; ++i) {
    await main.evaluate(`document.querySelector('.pet-notice__dismiss, .pet-welcome__dismiss')?.click(), true`);
    await sleep(200);
  }
  await motionSheet(main);
  console.log('wrote docs/pet-window.png, docs/pill.png and docs/pet-motions.png');
} finally {
  await host.stop();
  await service.stop();
  display.close();
}
