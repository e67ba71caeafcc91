// The Debian packages as a user meets them: built by CPack from the development build, checked
// by lintian, installed with apt, the installed program started from its desktop entry (window,
// tray icon, launch at login, pairing with the installed local service run as its user unit
// runs it), then removed without a trace. Installing needs root (or sudo).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { callInPage, Host, makeHome, startDisplay, startKeyring, trayIcon, waitFor, windowsNamed } from '../e2e/harness.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const build = process.env.PELMAR_BUILD_DIR ?? join(root, 'build/dev');
const APP_ID = 'app.pelmar.companion';
const PACKAGES = ['pelmar-companion', 'pelmar-local-service'];

const asRoot = (command, args) => {
  const [program, rest] = process.getuid() === 0 ? [command, args] : ['sudo', [command, ...args]];
  const result = spawnSync(program, rest, { encoding: 'utf8', env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } });
  if (result.status !== 0) throw new Error(`${command} ${args.join(' ')} failed (${result.status}): ${result.stdout}${result.stderr}`);
  return result.stdout;
};
const installed = (name) => spawnSync('dpkg-query', ['-W', '-f=${Status}', name], { encoding: 'utf8' }).stdout.includes('install ok installed');
const removeAll = () => {
  const present = PACKAGES.filter(installed);
  if (present.length) asRoot('apt-get', ['purge', '-y', '-q', ...present]);
};

let out;
let debs;
let files;

before(() => {
  // Packages of an earlier run would make apt keep the old files; start from none.
  removeAll();
  out = mkdtempSync(join(tmpdir(), 'pelmar-packages-'));
  execFileSync('cpack', ['-G', 'DEB', '-B', out, '--config', join(build, 'CPackConfig.cmake')], { stdio: 'pipe' });
  debs = Object.fromEntries(PACKAGES.map((name) => [name, readdirSync(out).find((file) => file.startsWith(`${name}_`) && file.endsWith('.deb'))]));
  for (const [name, file] of Object.entries(debs)) assert.ok(file, `no package ${name} in ${readdirSync(out).join(', ')}`);
});

after(() => {
  removeAll();
  if (out) rmSync(out, { recursive: true, force: true });
});

const field = (deb, name) => execFileSync('dpkg-deb', ['-f', join(out, deb), name], { encoding: 'utf8' }).trim();
const contents = (deb) => execFileSync('dpkg-deb', ['-c', join(out, deb)], { encoding: 'utf8' });

test('each package holds its files, with dependencies computed from the binaries', () => {
  const companion = contents(debs['pelmar-companion']);
  for (const path of [
    './usr/bin/pelmar-companion',
    `./usr/share/applications/${APP_ID}.desktop`,
    `./usr/share/metainfo/${APP_ID}.metainfo.xml`,
    './usr/share/doc/pelmar-companion/copyright',
    `./usr/share/icons/hicolor/scalable/apps/${APP_ID}.svg`,
    ...[16, 24, 32, 48, 64, 256].map((size) => `./usr/share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png`),
  ]) {
    assert.ok(companion.includes(` ${path}\n`), `pelmar-companion lacks ${path}`);
  }
  const service = contents(debs['pelmar-local-service']);
  for (const path of ['./usr/bin/pelmar-service', './usr/lib/systemd/user/pelmar-local-service.service', './usr/share/doc/pelmar-local-service/copyright']) {
    assert.ok(service.includes(` ${path}\n`), `pelmar-local-service lacks ${path}`);
  }
  // dpkg-shlibdeps found the libraries the binaries link; the engine's helper is named by hand.
  const depends = field(debs['pelmar-companion'], 'Depends');
  for (const library of ['libqt6webenginecore6', 'libqt6widgets6', 'libpulse0', 'libx11-6', 'libqt6webenginecore6-bin']) {
    assert.match(depends, new RegExp(`(^|, )${library.replace(/[+]/g, '\\+')}( |,|$)`), `Depends: ${depends}`);
  }
  assert.match(field(debs['pelmar-local-service'], 'Depends'), /libpocketsphinx3.*pocketsphinx-en-us|pocketsphinx-en-us.*libpocketsphinx3/);
});

test('lintian reports no errors; the desktop entry and AppStream metadata validate', () => {
  for (const deb of Object.values(debs)) {
    const result = spawnSync('lintian', ['--fail-on', 'error', '--tag-display-limit', '0', join(out, deb)], { encoding: 'utf8' });
    assert.equal(result.status, 0, `lintian on ${deb}:\n${result.stdout}${result.stderr}`);
    assert.doesNotMatch(result.stdout, /^E: /m, result.stdout);
  }
  const tree = join(out, 'tree');
  execFileSync('dpkg-deb', ['-x', join(out, debs['pelmar-companion']), tree]);
  execFileSync('desktop-file-validate', [join(tree, `usr/share/applications/${APP_ID}.desktop`)]);
  const appstream = spawnSync('appstreamcli', ['validate', '--no-net', '--pedantic', join(tree, `usr/share/metainfo/${APP_ID}.metainfo.xml`)], { encoding: 'utf8' });
  assert.equal(appstream.status, 0, appstream.stdout + appstream.stderr);
});

test('installed with apt: started from its menu entry it shows the pet and its tray icon, pairs with the user service, and launch at login names the installed program', async () => {
  asRoot('apt-get', ['install', '-y', '-q', '--no-install-recommends', ...Object.values(debs).map((deb) => join(out, deb))]);
  files = Object.fromEntries(PACKAGES.map((name) => [name, execFileSync('dpkg', ['-L', name], { encoding: 'utf8' }).split('\n').filter(Boolean)]));

  // The menu entry's command line, as the desktop runs it.
  const entry = readFileSync(`/usr/share/applications/${APP_ID}.desktop`, 'utf8');
  const exec = /^Exec=(.*)$/m.exec(entry)?.[1];
  assert.equal(exec, 'pelmar-companion');
  assert.match(entry, /^Name=Pelmar Companion$/m);
  assert.match(entry, new RegExp(`^Icon=${APP_ID.replace(/\./g, '\\.')}$`, 'm'));

  // The local service as its user unit starts it, with the user's data folder.
  const unit = readFileSync('/usr/lib/systemd/user/pelmar-local-service.service', 'utf8');
  const serviceCommand = /^ExecStart=(.*)$/m.exec(unit)?.[1].split(' ');
  assert.deepEqual(serviceCommand, ['/usr/bin/pelmar-service', '--port', '8787']);
  // systemd's own check of the unit (no user manager runs here, so systemctl --user cannot).
  const runtime = mkdtempSync(join(tmpdir(), 'pelmar-runtime-'));
  const verify = spawnSync('systemd-analyze', ['verify', '--user', '--man=no', '/usr/lib/systemd/user/pelmar-local-service.service'], {
    encoding: 'utf8',
    env: { ...process.env, XDG_RUNTIME_DIR: runtime },
  });
  rmSync(runtime, { recursive: true, force: true });
  assert.equal(verify.status, 0, verify.stdout + verify.stderr);
  const home = makeHome();
  const userEnv = { ...process.env, HOME: home.home, XDG_DATA_HOME: home.data, XDG_CONFIG_HOME: home.config };
  const service = spawn(serviceCommand[0], serviceCommand.slice(1), { env: userEnv, stdio: 'ignore' });
  const display = await startDisplay({ tray: true });
  const keyring = await startKeyring(home);
  let host;
  try {
    await waitFor('the installed service', async () => (await fetch('http://127.0.0.1:8787/local-service').then((r) => r.json()).catch(() => null))?.service === 'pelmar-local-service');
    assert.ok(statSync(join(home.data, 'pelmar-service', 'service.sqlite')).isFile(), 'the service keeps its data in the user data folder');

    host = await Host.start({ display: display.display, home, env: keyring.env, command: ['sh', '-c', `exec ${exec}`] });
    const { main } = await host.pages();
    await waitFor('the pet window', () => windowsNamed(display.display, 'Pelmar Companion', { visibleOnly: true }).length === 1);
    await waitFor('the tray icon', () => trayIcon(display.display));
    // The first start says where the menu is.
    assert.match(await waitFor('the menu hint', () => main.evaluate(`document.querySelector('.pet-welcome__text')?.textContent ?? ''`)), /lives in the notification area/);

    // Pairs with the code it shows, as a user types it on the service's page.
    const code = await waitFor('the pairing code', () => main.evaluate(`document.querySelector('.pet-pair-code')?.textContent ?? ''`));
    // The code is selectable as one word (the rest of the page is not) and its button copies it.
    assert.equal(await main.evaluate(`getComputedStyle(document.querySelector('.pet-pair-code')).userSelect`), 'all');
    await main.evaluate(`document.querySelector('.pet-pair-copy').click(); true`);
    await waitFor('the button to say so', async () => (await main.evaluate(`document.querySelector('.pet-pair-copy').textContent`)) === 'Copied');
    const clipboard = spawnSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8', env: { ...process.env, DISPLAY: display.display }, timeout: 5000 });
    assert.equal(clipboard.stdout, code);
    const pair = await fetch('http://127.0.0.1:8787/pets/pair', {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: `code=${code}`,
      redirect: 'manual',
    });
    assert.equal(pair.status, 303);
    await waitFor('the pairing', async () => (await main.evaluate(`document.querySelector('.pet-heading')?.textContent`)) === 'No pet linked yet');

    // Launch at login starts the installed program.
    assert.deepEqual(await callInPage(main, `host.bridge.operation('autostart.enable')`), { ok: true, value: null });
    const autostart = readFileSync(join(home.config, 'autostart', `${APP_ID}.desktop`), 'utf8');
    assert.match(autostart, /^Exec=\/usr\/bin\/pelmar-companion$/m);

    // A second start from the menu hands over to the running program and ends.
    const second = spawnSync('sh', ['-c', `exec ${exec}`], { env: { ...process.env, HOME: home.home, DISPLAY: display.display, XDG_RUNTIME_DIR: home.runtime, XDG_CONFIG_HOME: home.config, XDG_DATA_HOME: home.data, XDG_CACHE_HOME: home.cache, QTWEBENGINE_DISABLE_SANDBOX: '1' }, timeout: 20000 });
    assert.equal(second.status, 0, String(second.stderr));
    assert.equal(windowsNamed(display.display, 'Pelmar Companion').length, 1);
  } finally {
    await host?.stop();
    keyring.stop();
    service.kill();
    display.close();
    rmSync(home.home, { recursive: true, force: true });
  }
});

test('removing the packages leaves none of their files behind', () => {
  assert.ok(files, 'the packages were installed');
  asRoot('apt-get', ['remove', '-y', '-q', ...PACKAGES]);
  for (const name of PACKAGES) assert.ok(!installed(name), `${name} is still installed`);
  const owned = Object.values(files).flat();
  const left = owned.filter((path) => existsSync(path) && !statSync(path).isDirectory());
  assert.deepEqual(left, []);
  const folders = owned.filter((path) => /\/(pelmar|app\.pelmar)/.test(path) && existsSync(path));
  assert.deepEqual(folders, []);
});
