// The paste, the selection read and Enter in real applications from Debian, through the real
// host on a virtual display with a window manager: three terminals that paste the primary
// selection (xterm, urxvt, mlterm), one that pastes the clipboard (st), a GTK editor
// (mousepad), a Qt editor (FeatherPad) and a textarea
// in Chromium; each alone and again with a clipboard manager (CopyQ) that keeps every text
// it sees but what is marked secret.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { callInPage, Host, makeHome, sleep, startDisplay, waitFor, windowsNamed } from './harness.mjs';

let display;
let home;
let host;
let main;
const children = [];

const env = () => ({ ...process.env, DISPLAY: display.display, HOME: home.home, XDG_CONFIG_HOME: home.config, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' });
const run = (command, ...args) => execFileSync(command, args, { env: env(), timeout: 5000 }).toString();
const readSelection = (which) => {
  const result = spawnSync('xclip', ['-o', '-selection', which], { env: env(), timeout: 3000, encoding: 'utf8' });
  return result.status === 0 ? result.stdout : null;
};
/** Gives a selection to xclip, which serves it until someone else takes it. */
async function offer(which, text) {
  const xclip = spawn('xclip', ['-selection', which], { env: env(), stdio: ['pipe', 'ignore', 'ignore'] });
  xclip.stdin.end(text);
  children.push(xclip);
  await waitFor(`${which}: ${text}`, () => readSelection(which) === text);
}
const fileText = (path) => (existsSync(path) ? readFileSync(path, 'utf8') : '');
const activeWindow = () => run('xdotool', 'getactivewindow').trim();
const invoke = (command, args = {}) => callInPage(main, `host.bridge.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})`);

/** Starts `command` and waits until its window titled `title` is in front; answers its id. */
async function start(command, args, title) {
  const child = spawn(command, args, { env: env(), stdio: 'ignore' });
  children.push(child);
  let id;
  await waitFor(`${title} on screen`, () => ([id] = windowsNamed(display.display, title, { visibleOnly: true })).length > 0, 30000);
  spawnSync('xdotool', ['windowactivate', '--sync', id], { env: env(), timeout: 5000 });
  await waitFor(`${title} in front`, () => activeWindow() === id);
  return { child, id };
}

/** A terminal whose shell prints a line to select, then hands every key to `cat`, which writes
 *  them to `output` at once (no line editing, no echo). */
function terminal(program, titleFlag) {
  return async (name, output) => {
    const title = `Real ${name}`;
    const script = `echo select this line; stty -icanon -echo; exec cat > '${output}'`;
    const { child, id } = await start(program, [titleFlag, title, '-e', 'sh', '-c', script], title);
    const cat = () => spawnSync('pgrep', ['-P', String(child.pid), '-x', 'cat'], { encoding: 'utf8' }).stdout.trim();
    await waitFor(`cat running in ${name}`, () => cat() !== '' && existsSync(output));
    return {
      id,
      text: async () => fileText(output),
      // The first line of the window, selected with a triple click as a user would.
      select: async () => {
        run('xdotool', 'mousemove', '--window', id, '30', '10', 'click', '--repeat', '3', '--delay', '80', '1');
        await waitFor('the line selected', () => (readSelection('primary') ?? '').startsWith('select this line'));
      },
      selected: 'select this line',
      stillRunning: () => cat() !== '',
    };
  };
}

/** An editor opened on an empty file, whose text is read by saving it (Ctrl+S). */
function editor(program, titleOf) {
  return async (name, output) => {
    writeFileSync(output, '');
    const { id } = await start(program, [output], titleOf(output));
    return {
      id,
      text: async () => {
        run('xdotool', 'key', '--clearmodifiers', 'ctrl+s');
        await sleep(700);
        return fileText(output);
      },
      select: async () => {
        run('xdotool', 'key', '--clearmodifiers', 'ctrl+a');
        await sleep(200);
      },
      selected: null, // what the editor holds then: the text pasted before
      stillRunning: () => true,
    };
  };
}

/** A Chromium window with one focused textarea; the window's title follows the text. `extra`:
 *  more switches (remote debugging, as automation starts it). */
const chromium = (...extra) => async (name, output) => {
  const profile = join(home.home, `chromium-${Date.now()}`);
  mkdirSync(profile);
  const page = `<title>Chat:</title><textarea autofocus oninput="document.title='Chat:'+encodeURIComponent(this.value)"></textarea>`;
  const args = [
    '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--password-store=basic', `--user-data-dir=${profile}`, ...extra, `--app=data:text/html,${encodeURIComponent(page)}`,
  ];
  const { id } = await start('chromium', args, 'Chat:');
  run('xdotool', 'mousemove', '--window', id, '40', '20', 'click', '1'); // into the textarea
  void output;
  const title = () => run('xdotool', 'getwindowname', id).replace(/\n$/, '');
  // Ready for the paste once its page takes typing: a freshly started Chromium may not read the
  // clipboard on a Ctrl+V yet.
  run('xdotool', 'type', 'x');
  await waitFor('the page taking typing', () => title() === 'Chat:x', 10000);
  run('xdotool', 'key', 'BackSpace');
  await waitFor('the textarea empty again', () => title() === 'Chat:', 5000);
  // A freshly started Chromium sometimes makes no read at all on its first Ctrl+V (the paste is
  // then told as not taken, the text left on the clipboard: true, but not what this table is
  // about). A first paste of its own comes before the one the test looks at.
  for (let attempt = 0; attempt < 3 && title() !== 'Chat:w'; attempt++) {
    await invoke('dictation_paste', { text: 'w' });
    await waitFor('the first paste', () => title() === 'Chat:w', 3000).catch(() => undefined);
  }
  run('xdotool', 'key', 'ctrl+a', 'BackSpace');
  await waitFor('the textarea empty again', () => title() === 'Chat:', 5000);
  return {
    id,
    text: async () => decodeURIComponent(title().replace(/^Chat:/, '')),
    select: async () => {
      run('xdotool', 'key', '--clearmodifiers', 'ctrl+a');
      await sleep(200);
    },
    selected: null,
    stillRunning: () => true,
  };
};

const targets = [
  ['xterm', terminal('xterm', '-T')],
  ['urxvt', terminal('urxvt', '-title')],
  ['mousepad', editor('mousepad', (file) => `${file} - Mousepad`)],
  ['FeatherPad', editor('featherpad', (file) => file)],
  ['Chromium', chromium()],
  ['Chromium with remote debugging', chromium('--remote-debugging-port=0')],
  // Two terminals known by name that are not xterm's family: one that pastes the primary
  // selection (mlterm), one that pastes the clipboard with Ctrl+Shift+V (st).
  ['mlterm', terminal('mlterm', '-T')],
  ['st', terminal('stterm', '-t')],
];

before(async () => {
  display = await startDisplay({ windowManager: true });
  home = makeHome();
  host = await Host.start({ display: display.display, home });
  ({ main } = await host.pages());
});

/** Ends what a test started. */
async function closeAll() {
  for (const child of children.splice(0)) child.kill();
  await sleep(300);
}

after(async () => {
  await closeAll();
  await host?.stop();
  display?.close();
});

/** CopyQ keeping every text of the clipboard and the primary selection, with the command its
 *  documentation gives for leaving out what is marked secret (CopyQ 8 does that by itself;
 *  Debian 12 has 6.4); answers its history and a stop function. `program`: its executable,
 *  under another name if wanted (the name the X server knows its clients by). */
async function startClipboardManager(program = 'copyq') {
  const copyq = spawn(program, [], { env: env(), stdio: 'ignore' });
  await waitFor('CopyQ', () => spawnSync('copyq', ['count'], { env: env(), timeout: 3000 }).status === 0, 30000);
  for (const key of ['check_clipboard', 'check_selection']) run('copyq', 'config', key, 'true');
  run('copyq', 'eval', '--', `setCommands([{ name: 'Ignore secrets', automatic: true, input: 'x-kde-passwordManagerHint', cmd: 'copyq: ignore()', remove: true }])`);
  const history = () => run('copyq', 'eval', '--', 'var t = []; for (var i = 0; i < size(); ++i) t.push(str(read(i))); t.join("\\n")');
  // Its watch of the clipboard starts a while after it answers (and a text already there when it
  // starts is not news to it): texts are offered until one is kept. Just after its first text
  // it may still put that text back over a new one (seen as a new text lost within 2 s).
  await waitFor('the manager watching the clipboard', async () => {
    const marker = `the manager is watching ${Date.now()}`;
    await offer('clipboard', marker);
    return waitFor('the text kept', () => history().includes(marker), 3000).catch(() => false);
  }, 60000);
  await sleep(2000);
  return {
    history,
    /** Resolves once CopyQ has ended (it may put its last text back on the clipboard on the way). */
    stop: async () => {
      const ended = new Promise((resolve) => (copyq.exitCode !== null || copyq.signalCode !== null ? resolve() : copyq.once('exit', resolve)));
      spawnSync('copyq', ['exit'], { env: env(), timeout: 5000 });
      copyq.kill();
      await ended;
      await sleep(500);
    },
  };
}

for (const withManager of [false, true]) {
  describe(withManager ? 'with CopyQ running' : 'alone', () => {
    let manager;
    before(async () => {
      if (withManager) manager = await startClipboardManager();
    });
    after(() => manager?.stop());

    for (const [name, open] of targets) {
      test(`${name}: the text lands once, counts as pasted, Enter follows, both selections come back, the selection is read in place`, async (t) => {
        const output = join(home.home, `${name}-${withManager ? 'managed' : 'alone'}.txt`);
        t.after(closeAll);
        const target = await open(name, output);
        await offer('clipboard', 'earlier clipboard');
        await offer('primary', 'earlier primary');
        // The manager is keeping what is copied (so it would keep the dictated text too).
        if (manager) await waitFor('the manager keeping an earlier text', () => /earlier (clipboard|primary)/.test(manager.history()), 10000);

        const words = `hello ${name} ✓`;
        const pasted = await invoke('dictation_paste', { text: words });
        assert.equal(pasted.ok, true, pasted.error);
        const { front, typed: _typed, ...outcome } = pasted.value;
        assert.deepEqual(outcome, { outcome: 'pasted', window: Number(target.id) });
        assert.ok(Number.isInteger(front) && front > 0, `the changes of the window in front: ${front}`);
        await waitFor('the earlier clipboard back', () => readSelection('clipboard') === 'earlier clipboard', 5000);
        await waitFor('the earlier primary selection back', () => readSelection('primary') === 'earlier primary', 5000);

        assert.deepEqual(await invoke('dictation_press_enter', { window: pasted.value.window }), { ok: true, value: true });
        const landed = await waitFor('the text and Enter', async () => {
          const text = await target.text();
          return /\n$/.test(text) || name.startsWith('Chromium') ? text : false;
        }, 10000);
        // A textarea's title shows no new line: a second paste shows it went in after the Enter.
        if (name.startsWith('Chromium')) {
          assert.equal((await invoke('dictation_paste', { text: 'x' })).value?.outcome, 'pasted');
          await waitFor('the second line', async () => (await target.text()) === `${words}\nx`, 5000);
        } else {
          assert.equal(landed, `${words}\n`);
        }
        if (manager) {
          // CopyQ's rule adds a new text, runs, then takes a secret one out again: wait for that.
          let history = '';
          await waitFor('the manager without the dictated text', () => !(history = manager.history()).includes(words), 5000).catch(() => {
            assert.fail(`the manager kept the dictated text: ${history}`);
          });
        }

        await target.select();
        // mlterm puts what is selected on the clipboard as well, by itself.
        const clipboardBefore = name === 'mlterm' ? readSelection('clipboard') : 'earlier clipboard';
        const selection = await invoke('dictation_read_selection');
        assert.equal(selection.ok, true, selection.error);
        if (target.selected) assert.equal(selection.value.trim(), target.selected);
        else assert.ok(selection.value.startsWith(`hello ${name}`), JSON.stringify(selection.value));
        await sleep(500);
        assert.ok(target.stillRunning(), 'the program in the terminal is still running');
        assert.equal(readSelection('clipboard'), clipboardBefore, 'reading the selection leaves the clipboard as it was');
      });
    }
  });
}

// In a terminal with nothing selected, another program's selection is not the terminal's.
describe('a terminal with nothing selected', () => {
  test("command mode in a terminal with nothing selected there does not take another program's selection", async (t) => {
    const output = join(home.home, 'terminal-nothing-selected.txt');
    t.after(closeAll);
    await terminal('xterm', '-T')('xterm', output);
    await offer('primary', 'selected in another program');
    const selection = await invoke('dictation_read_selection');
    assert.deepEqual(selection, { ok: true, value: '' });
  });
});

// A paste that nothing in front takes, with a clipboard manager under a name on no list reading
// every new text: the manager's read is not the paste. The outcome is "not taken", the dictated
// text stays on the clipboard to paste by hand (the earlier text is not put back over the only
// copy of it), and the manager, told it is secret, keeps it nowhere.
describe('a paste nothing in front takes', () => {
  let manager;
  before(async () => {
    const bin = join(home.home, 'bin');
    mkdirSync(bin, { recursive: true });
    copyFileSync('/usr/bin/copyq', join(bin, 'clip-keeper'));
    chmodSync(join(bin, 'clip-keeper'), 0o755);
    manager = await startClipboardManager(join(bin, 'clip-keeper'));
  });
  after(() => manager?.stop());

  const inFront = [
    ['a window that ignores pastes', async () => start('xlogo', ['-title', 'Ignores pastes'], 'Ignores pastes')],
    // Whatever window is still up (the pet's, another test's) is minimised until none is active.
    ['nothing', async () => waitFor('no window in front', () => spawnSync('xdotool', ['getactivewindow', 'windowminimize', '--sync'], { env: env(), timeout: 3000 }).status !== 0, 15000)],
  ];
  for (const [what, open] of inFront) {
    test(`with ${what} in front and a clipboard manager under another name: not taken, the text kept on the clipboard and out of the manager`, async (t) => {
      t.after(closeAll);
      await open();
      await offer('clipboard', `earlier clipboard with ${what}`);
      await waitFor('the manager keeping an earlier text', () => manager.history().includes(`earlier clipboard with ${what}`), 10000);
      const words = `nobody took ${what}`;
      const pasted = await invoke('dictation_paste', { text: words });
      assert.equal(pasted.ok, true, pasted.error);
      assert.equal(pasted.value.outcome, 'no-receipt');
      await sleep(1000);
      assert.equal(readSelection('clipboard'), words, 'the dictated text is on the clipboard');
      let history = '';
      await waitFor('the manager without the dictated text', () => !(history = manager.history()).includes(words), 5000).catch(() => {
        assert.fail(`the manager kept the dictated text: ${history}`);
      });
    });
  }
});

// Chromium reads the text on every paste keystroke in a page, before the page has it and even
// with nothing there to paste into: that look alone is not a paste that went in. A page whose
// editor takes the paste itself (as rich chat editors do) still counts.
describe('Chromium pages', () => {
  const pages = [
    ['nothing to paste into', `<title>Chat:</title><p>Nothing editable here</p>`, 'no-receipt'],
    [
      'an editor that takes the paste itself',
      `<title>Chat:</title><div contenteditable autofocus style="height:9em" onpaste="event.preventDefault(); this.textContent += event.clipboardData.getData('text/plain'); document.title = 'Chat:' + encodeURIComponent(this.textContent)"></div>`,
      'pasted',
    ],
  ];
  // The address bar reads the text once: that read is the paste. Enter then opens what was
  // pasted, which shows it went in.
  test('the address bar: pasted, and the pasted address opens', async (t) => {
    t.after(closeAll);
    const profile = join(home.home, `chromium-address-${Date.now()}`);
    mkdirSync(profile);
    const { id } = await start('chromium', [
      '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--password-store=basic', `--user-data-dir=${profile}`, 'data:text/html,<title>Start page</title>',
    ], 'Start page - Chromium');
    run('xdotool', 'key', '--window', id, 'ctrl+l');
    await sleep(500);
    const pasted = await invoke('dictation_paste', { text: 'data:text/html,<title>From the address bar</title>' });
    assert.equal(pasted.ok, true, pasted.error);
    assert.equal(pasted.value.outcome, 'pasted');
    run('xdotool', 'key', 'Return');
    await waitFor('the pasted address open', () => run('xdotool', 'getwindowname', id).trim() === 'From the address bar - Chromium', 10000);
  });

  for (const [name, page, outcome] of pages) {
    test(`a page with ${name}: ${outcome}`, async (t) => {
      t.after(closeAll);
      const profile = join(home.home, `chromium-page-${Date.now()}`);
      mkdirSync(profile);
      const { id } = await start('chromium', [
        '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
        '--disable-sync', '--password-store=basic', `--user-data-dir=${profile}`, `--app=data:text/html,${encodeURIComponent(page)}`,
      ], 'Chat:');
      run('xdotool', 'mousemove', '--window', id, '40', '40', 'click', '1');
      await sleep(300);
      const pasted = await invoke('dictation_paste', { text: 'words for the page' });
      assert.equal(pasted.ok, true, pasted.error);
      assert.equal(pasted.value.outcome, outcome);
      if (outcome === 'pasted') {
        await waitFor('the text in the page', () => run('xdotool', 'getwindowname', id).trim() === `Chat:${encodeURIComponent('words for the page')}`, 5000);
      } else {
        assert.equal(readSelection('clipboard'), 'words for the page', 'the text stays on the clipboard to paste by hand');
      }
    });
  }
});
