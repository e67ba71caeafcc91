// Retakes the README's pictures from the real program on a virtual display: the pet window
// (paired with the local service, a pet asking about its task, the bubble up) and the dictation
// pill (a state as the controller sends it while the user speaks), each cut from a picture of
// the whole screen over a plain desktop colour, so the windows' transparency shows.
//   node scripts/take-pictures.mjs      (build/dev must be built; writes docs/pet-window.png, docs/pill.png)
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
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
  console.log('wrote docs/pet-window.png and docs/pill.png');
} finally {
  await host.stop();
  await service.stop();
  display.close();
}
