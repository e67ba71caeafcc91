// The built page in a plain browser: no host, no bridge, every host operation skipped.
import { after, before, test } from 'node:test';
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

test('renders the pet view without a host and without errors', async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  await page.goto(site.url);
  await page.waitForSelector('[data-view="pet"]');
  // The preview: no pairing and no request to the service.
  assert.equal(await page.textContent('.pet-heading'), 'Pelmar desktop preview');
  assert.equal(await page.textContent('.pet-description'), 'Choose a look, then connect from Pelmar Pets.');
  assert.equal(await page.textContent('.pet-status__text'), 'Preview · Ready to help');
  // "Try another look" cycles the preview's pose and the ready-made looks, from the first
  // (Honey fox, the default look itself: only the pose changes).
  const species = () => page.getAttribute('.pet-stage svg.pet', 'data-species');
  assert.equal(await species(), 'fox');
  await page.click('text=Try another look');
  assert.equal(await page.textContent('.pet-status__text'), 'Preview · Thinking it through');
  assert.equal(await species(), 'fox');
  await page.click('text=Try another look');
  assert.equal(await page.textContent('.pet-status__text'), 'Preview · On the task');
  assert.equal(await species(), 'cat');
  assert.match(await page.getAttribute('.pet-stage__pet [aria-label]', 'aria-label'), /Pelmar pet preview/);
  // "Open Pelmar" opens the service's pet page in a new tab, without an opener.
  await page.context().route('http://127.0.0.1:8787/**', (route) => route.fulfill({ body: 'the service', contentType: 'text/plain' }));
  const [tab] = await Promise.all([page.context().waitForEvent('page'), page.click('.pet-footer__open')]);
  await tab.waitForLoadState();
  assert.equal(tab.url(), 'http://127.0.0.1:8787/pets');
  assert.equal(await tab.evaluate(() => window.opener), null);
  await tab.close();
  // The Dictation tab without a host: no status yet, not paired, no usage.
  await page.click('.pet-tab:nth-child(2)');
  await page.waitForSelector('.settings');
  assert.equal(await page.textContent('.settings__banner'), 'Pair this desktop from Pelmar › Dictation to turn on dictation. The code is on the Pet tab.');
  assert.equal(await page.textContent('.settings__row .toggle__text'), 'On');
  assert.deepEqual(await page.$$eval('.settings__keys li', (items) => items.map((li) => li.textContent)), [
    'Ctrl+Super hold to talk, let go to finish',
    'Ctrl+Super again finishes',
    'Esc cancels',
  ]);
  assert.equal(await page.isDisabled('input[name=accuracy] >> nth=1'), true, '"Best" is for paid plans');
  assert.match(await page.textContent('.settings__radios'), /Best \(paid plans\)/);
  assert.equal(await page.textContent('.settings__section:nth-of-type(7) .settings__hint'), 'Pair first.');
  assert.equal(await page.textContent('.settings__section:nth-of-type(6) .settings__hint'), 'Nothing yet. Hold Ctrl+Super and say something.');
  // The history switched off says what that means beside the switch.
  await page.click('.settings__section:nth-of-type(6) .toggle');
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('pelmar-dictation-device-v1'))).keepHistory, false);
  assert.equal(
    await page.textContent('.settings__hint--history-off'),
    'Off: nothing of your dictations is written to this computer. One that could not be written up is kept for Retry only until Pelmar Companion quits.',
  );
  await page.click('.settings__section:nth-of-type(6) .toggle');
  assert.equal(await page.$('.settings__hint--history-off'), null);
  // A choice goes into the stored settings at once.
  await page.selectOption('.field:has-text("Words come out") select', { label: 'Devanagari (Hindi script)' });
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('pelmar-dictation-settings-v1'))).output, 'devanagari');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.page), 'pet');
  assert.deepEqual(
    await page.evaluate(() => [document.title, document.documentElement.lang, document.querySelector('meta[name=theme-color]')?.content, document.querySelector('meta[name=description]')?.content]),
    ['Pelmar Companion', 'en', '#0d0d0c', 'Your Pelmar pet, living on your desktop.'],
  );
  assert.equal(await page.evaluate(() => globalThis.pelmar?.host), null);
  assert.deepEqual(errors, []);
  await page.close();
});

test('from the keyboard: the stage takes the focus and shows its hint; every switch says what it switches', async () => {
  const page = await browser.newPage();
  await page.goto(site.url);
  await page.waitForSelector('[data-view="pet"]');
  const hintShown = () => page.$eval('.pet-stage__hint', (hint) => getComputedStyle(hint).opacity);
  assert.equal(await hintShown(), '0');
  // Tab until the stage has the focus (the window's buttons come first).
  let focused = null;
  for (let i = 0; i < 10 && focused !== 'pet-stage'; i++) {
    await page.keyboard.press('Tab');
    focused = await page.evaluate(() => document.activeElement?.className);
  }
  assert.equal(focused, 'pet-stage');
  const stage = page.getByRole('button', { name: /^Pelmar pet preview\. Press to poke, drag to move the window\.$/ });
  assert.equal(await stage.count(), 1);
  assert.equal(await stage.evaluate((element) => document.getElementById(element.getAttribute('aria-describedby'))?.textContent), 'Drag to move · try a look below');
  await page.waitForFunction(() => getComputedStyle(document.querySelector('.pet-stage__hint')).opacity === '1');
  // The keyboard's focus on the stage wiggles the ears, and nothing else.
  const animations = () =>
    page.evaluate(() => ({
      ears: getComputedStyle(document.querySelector('.pet-stage__pet .pet-ears')).animationName,
      pet: getComputedStyle(document.querySelector('.pet-stage__pet > *')).animationName,
    }));
  assert.deepEqual(await animations(), { ears: 'pet-wiggle', pet: 'none' });
  // The pointer over the stage beside the pet moves nothing; over the pet, the ears.
  await page.evaluate(() => document.activeElement.blur());
  const stageBox = await page.locator('.pet-stage').boundingBox();
  await page.mouse.move(stageBox.x + 8, stageBox.y + 8);
  assert.deepEqual(await animations(), { ears: 'none', pet: 'none' });
  const petBox = await page.locator('.pet-stage__pet .pet-body').boundingBox();
  await page.mouse.move(petBox.x + petBox.width / 2, petBox.y + petBox.height / 2);
  assert.deepEqual(await animations(), { ears: 'pet-wiggle', pet: 'none' });

  await page.click('.pet-tab:nth-child(2)');
  await page.waitForSelector('.settings');
  const switches = page.getByRole('switch');
  const names = [];
  for (let i = 0; i < (await switches.count()); i++) {
    names.push(await switches.nth(i).evaluate((input) => input.getAttribute('aria-label') ?? input.closest('label')?.textContent ?? ''));
  }
  assert.ok(names.length > 0);
  // A bare "On" or "Off" would not say what it switches.
  for (const name of names) assert.ok(!/^(On|Off)$/.test(name.trim()) && name.trim() !== '', `a switch named "${name}"`);
  await page.close();
});

test('the bundle is one script and one stylesheet', async () => {
  const page = await browser.newPage();
  const requests = [];
  page.on('request', (request) => requests.push(new URL(request.url()).pathname));
  await page.goto(site.url);
  await page.waitForSelector('[data-view="pet"]');
  assert.deepEqual(requests.sort(), ['/', '/app.css', '/app.js']);
  await page.close();
});

// The pet window's own size (360 × 410): no text the page shows there is cut off. The line
// under the pet gets each of its texts; every choice of every list in the settings must fit
// its closed list box.
test('at the window size no text is cut off', async () => {
  const page = await browser.newPage({ viewport: { width: 360, height: 410 } });
  await page.goto(site.url);
  await page.waitForSelector('[data-view="pet"]');
  const descriptions = [
    'Dictation works. Link a pet from Pelmar → Pets to see it here.',
    'Choose a look, then connect from Pelmar Pets.',
    'This desktop was disconnected. Enter code ABC234 in Pelmar → Dictation or Pets',
  ];
  const cut = await page.$eval(
    '.pet-description',
    (element, texts) =>
      texts.filter((text) => {
        element.textContent = text;
        return element.scrollWidth > element.clientWidth || element.scrollHeight > element.clientHeight;
      }),
    descriptions,
  );
  assert.deepEqual(cut, []);
  await page.click('.pet-tab:nth-child(2)');
  await page.waitForSelector('.settings');
  const tooWide = await page.$$eval('select.field__input', (selects) => {
    const context = document.createElement('canvas').getContext('2d');
    return selects.flatMap((select) => {
      const style = getComputedStyle(select);
      context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      // What the closed box has for its text: its width less its padding and the arrow.
      const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 20;
      return [...select.options].filter((option) => context.measureText(option.text).width > room).map((option) => option.text);
    });
  });
  assert.deepEqual(tooWide, []);
  await page.close();
});
