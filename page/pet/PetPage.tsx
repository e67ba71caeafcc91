// The pet window's page: the pet on its stage with its status, heading and description, the
// speech bubble for the pet's events, looks to try, "Open Pelmar", the two tabs and the window
// buttons. It owns the page layer's long-lived objects: the service client, the settings stores
// and the pairing loop, which runs only inside the host. In a plain browser the page shows the
// preview, and links open in a new tab.

import type { JSX } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { SERVICE_BASE } from '../config';
import { DictationController, type ControllerHost } from '../engine/controller';
import { ServiceClient, type UsageRecord } from '../engine/service-client';
import { pageRecordings } from '../engine/kept-recordings';
import { Store, addHistoryEntry, keepSettings, loadDeviceSettings, loadDictationSettings, loadHistory, removeHistoryEntry } from '../engine/stores';
import { openTranscriptionStream, type SocketLike } from '../engine/streams';
import { playTone } from '../engine/tones';
import { appInfo, hostTransport, openUrl, pairingSecrets, popupMenu, SESSION_LOCK_EVENT, WINDOW_COVERED_EVENT, type Host } from '../host';
import { idleClock } from './idle-clock';
import { DEFAULT_LOOK, PRESETS, previewPoses, type PetConfig, type PetState } from './model';
import { Notices, type PetNotice } from './notices';
import { PairingLoop, TEXT_NO_STORE, TEXT_PAIRING_NOT_SAVED, TEXT_STORE_NOT_ANSWERING, accountLoad, desktopApiBase, emptyPairingView, secretKeeper, type PairingView } from './pairing';
import { PetView } from './PetView';
import { SettingsPanel } from './SettingsPanel';
import { petWindowTexts } from './texts';
import { markMenuHintSeen, markXwaylandNoticeSeen, menuHintSeen, menuHintText, TEXT_XWAYLAND, xwaylandNoticeSeen } from './welcome';

type Tab = 'pet' | 'dictation';

const WINDOW_SIZES: Readonly<Record<Tab, [number, number]>> = { pet: [360, 410], dictation: [360, 640] };
const POKE_MS = 520;
/** How far a press on the stage moves before it is a drag rather than a poke. */
const DRAG_THRESHOLD_PX = 4;

const TEXT_WINDOW_SETTING = "Couldn't change the pet's window setting.";
const TEXT_HIDE = "Couldn't hide the pet.";
const TEXT_OPEN = "Couldn't open Pelmar.";
/** When no browser took the address: the user can still get there by hand. */
const textNoBrowser = (url: string) => `Couldn't open a web browser. Go to ${url} to open Pelmar.`;
const TEXT_COPY_CODE = "Couldn't copy the code.";

const messageOf = (error: unknown, fallback: string) => (error instanceof Error && error.message ? error.message : fallback);

// Controls never start a window move unless they are marked themselves.
const CONTROL_SELECTOR =
  'button,a,input,select,textarea,label,summary,[contenteditable=""],[contenteditable="true"],[tabindex],' +
  '[role=button],[role=link],[role=menuitem],[role=tab],[role=checkbox],[role=radio],[role=switch],[role=option]';

/** A primary press directly on a drag region starts moving the window. */
function dragHandler(host: Host | null) {
  return (event: JSX.TargetedMouseEvent<HTMLElement>) => {
    if (!host || event.button !== 0 || event.target !== event.currentTarget) return;
    if (event.detail >= 2) return; // a double press would toggle maximising; the pet window never maximises
    const target = event.target as Element;
    if (target.matches(CONTROL_SELECTOR) && !target.hasAttribute('data-drag-region')) return;
    void host.window.startDragging().catch(() => undefined);
  };
}

/** The controller's way to the host: bridge commands, events and frames channels. */
function controllerHost(host: Host | null): ControllerHost {
  const outside = () => Promise.reject(new Error('Pelmar Companion is not running.'));
  return {
    invoke: (command, args) => (host ? host.bridge.invoke(command, args) : outside()),
    listen: (event, handler) => (host ? host.bridge.listen(event, handler) : outside()),
    emitTo: (label, event, payload) => (host ? host.bridge.emitTo(label, event, payload) : outside()),
    emit: (event, payload) => (host ? host.bridge.emit(event, payload) : outside()),
    framesChannel: (onFrame) => (host ? host.bridge.createFramesChannel(onFrame) : { close: () => undefined }),
  };
}

/** The engine objects, made once when the page starts, in this order. */
function useEngine(host: Host | null, token: () => string | null, onUsage: (quota: Partial<UsageRecord>) => void) {
  return useMemo(() => {
    const storage = globalThis.localStorage;
    const client = new ServiceClient({
      serviceBase: SERVICE_BASE,
      token,
      transport: host ? hostTransport(host) : async () => Promise.reject(new Error('outside the host')),
      isOffline: () => globalThis.navigator?.onLine === false,
    });
    const settings = new Store(loadDictationSettings(storage));
    const device = new Store(loadDeviceSettings(storage));
    const controller = new DictationController({
      api: client,
      settings: () => settings.value,
      device: () => device.value,
      onFinished: (result) => result.quota && onUsage(result.quota),
      host: controllerHost(host),
      addHistory: (fields) => addHistoryEntry(storage, fields),
      removeHistory: (id) => removeHistoryEntry(storage, id),
      history: loadHistory(storage),
      recordings: pageRecordings(),
      playTone,
      openStream: (spec, handlers) => openTranscriptionStream(spec, handlers, (url) => new WebSocket(url) as unknown as SocketLike),
    });
    return { storage, client, settings, device, controller };
  }, [host]);
}

export function PetPage({ host }: { host: Host | null }) {
  const [tab, setTab] = useState<Tab>('pet');
  const [view, setView] = useState<PairingView<string>>(emptyPairingView);
  const [now, setNow] = useState(() => new Date());
  const [previewPose, setPreviewPose] = useState<PetState>('ready');
  const [previewLook, setPreviewLook] = useState<PetConfig>(DEFAULT_LOOK);
  // The ready-made look shown last by "Try another look": none until the first press, which
  // shows the first of them (the default look's own, in a new pose).
  const [previewPreset, setPreviewPreset] = useState(-1);
  const [keepOnTop, setKeepOnTop] = useState(true);
  const [opening, setOpening] = useState(false);
  const [notice, setNotice] = useState<PetNotice | null>(null);
  const [poked, setPoked] = useState(false);
  const [pageError, setPageError] = useState<string | null>(null);
  const [usage, setUsage] = useState<UsageRecord | null>(null);
  const [menuHint, setMenuHint] = useState<string | null>(null);
  const [warning, setWarning] = useState<string | null>(null);
  const [codeCopied, setCodeCopied] = useState(false);
  const loopRef = useRef<PairingLoop<string> | null>(null);
  const noticesRef = useRef<Notices | null>(null);
  const engine = useEngine(
    host,
    () => loopRef.current?.view.value.token ?? null,
    (quota) => setUsage((usage) => ({ ...(usage ?? { plan: '', wordsUsed: 0, wordsLimit: null }), ...quota })),
  );

  // Start-up: the stores persist themselves; inside the host the pairing loop runs, the
  // settings event switches tabs and the window shows itself.
  useEffect(() => {
    const keep = keepSettings({
      storage: engine.storage,
      settings: engine.settings,
      device: engine.device,
      paired: () => loopRef.current?.view.value.paired ?? false,
      upload: (settings) => engine.client.saveSettings(settings as unknown as Record<string, unknown>),
    });
    const notices = new Notices({ onChange: setNotice, showWindow: () => void host?.window.show().catch(() => undefined) });
    noticesRef.current = notices;
    document.documentElement.dataset.ready = 'true';
    if (!host) {
      return () => {
        notices.stop();
        keep.stop();
      };
    }
    void engine.controller.attach().catch(() => undefined);
    const stopListening: (() => void)[] = [];
    void host.bridge
      .listen('pelmar:settings', () => setTab('dictation'))
      .then((unlisten) => stopListening.push(unlisten))
      .catch(() => undefined);
    // Nobody sees the pet while the screen is locked or blanked, or while another window
    // covers it: its motions wait.
    let lockHeard = false;
    for (const [event, reason] of [[SESSION_LOCK_EVENT, 'locked'], [WINDOW_COVERED_EVENT, 'covered']] as const) {
      void host.bridge
        .listen<boolean>(event, (paused) => {
          if (reason === 'locked') lockHeard = true;
          idleClock().setPaused(reason, paused === true);
          // Nor is a bubble seen then: its time waits.
          notices.setSeen(paused !== true, reason);
        })
        .then((unlisten) => stopListening.push(unlisten))
        .catch(() => undefined);
    }
    // A screen locked before this page listened was told to nobody: ask once (a change heard
    // meanwhile is newer).
    void host.bridge
      .invoke<{ locked?: boolean }>('dictation_status')
      .then((status) => {
        if (lockHeard) return;
        idleClock().setPaused('locked', status.locked === true);
        notices.setSeen(status.locked !== true, 'locked');
      })
      .catch(() => undefined);
    const chord = engine.device.value.shortcut;
    if (chord) void host.bridge.invoke('dictation_set_shortcut', { chord }).catch(() => undefined);

    const loop = new PairingLoop<string>({
      transport: hostTransport(host),
      base: desktopApiBase(SERVICE_BASE),
      storage: engine.storage,
      keeper: secretKeeper(engine.storage, pairingSecrets(host.bridge), () => setWarning(TEXT_NO_STORE), {
        // The store's troubles show in the warning line, and go once it answers again.
        onTrouble: (text) => setWarning((shown) => text ?? (shown === TEXT_STORE_NOT_ANSWERING || shown === TEXT_PAIRING_NOT_SAVED ? null : shown)),
      }),
      insideHost: true,
      loadAccount: accountLoad({ me: () => engine.client.me(), takeSettings: keep.takeFromService, setUsage }),
      makeSheet: async (bytes, type) => {
        const url = URL.createObjectURL(new Blob([bytes], { type }));
        try {
          // Bytes that are not a picture the engine can draw would leave an empty stage.
          const image = new Image();
          image.src = url;
          await image.decode();
          return url;
        } catch (error) {
          URL.revokeObjectURL(url);
          throw error;
        }
      },
      releaseSheet: (url) => URL.revokeObjectURL(url),
    });
    loopRef.current = loop;
    let lastSnapshot: unknown = undefined;
    let lastError: string | null = loop.view.value.error;
    const unsubscribe = loop.view.subscribe((next) => {
      setView(next);
      setNow(new Date()); // the night rule is judged at every redraw
      if (next.snapshot !== lastSnapshot) notices.take(next.snapshot); // each state read is a new snapshot
      lastSnapshot = next.snapshot;
      // Each error replaces the one before: a new error of the loop clears the page's own.
      if (next.error === null || next.error !== lastError) setPageError(null);
      lastError = next.error;
    });
    void host.window.show().catch(() => undefined);
    void appInfo(host.bridge).then(
      (info) => {
        if (!menuHintSeen(engine.storage)) setMenuHint(menuHintText(info.trayAvailable !== false));
        // Said once, in the warning line, until the user dismisses it.
        if (info.xwayland === true && !xwaylandNoticeSeen(engine.storage)) setWarning((shown) => shown ?? TEXT_XWAYLAND);
      },
      () => {
        if (!menuHintSeen(engine.storage)) setMenuHint(menuHintText(true));
      },
    );
    void loop.start();
    return () => {
      unsubscribe();
      loop.stop();
      notices.stop();
      keep.stop();
      engine.controller.detach();
      for (const stop of stopListening) stop();
      idleClock().setPaused('locked', false);
      idleClock().setPaused('covered', false);
    };
  }, [host, engine]);

  // The pill draws the pet's look.
  const avatar = view.snapshot?.avatarConfig;
  const avatarKey = avatar ? JSON.stringify(avatar) : '';
  useEffect(() => {
    engine.controller.setAvatar(avatar ?? null);
  }, [engine, avatarKey]);

  useEffect(() => {
    void host?.window.setSize(...WINDOW_SIZES[tab]).catch(() => undefined);
  }, [host, tab]);

  // Unpaired (a revoked token, a disconnection), the old account's usage is not this desktop's.
  useEffect(() => {
    if (!view.paired) setUsage(null);
  }, [view.paired]);

  // A bubble's time runs only while the Pet tab shows it.
  useEffect(() => noticesRef.current?.setSeen(tab === 'pet'), [tab]);

  useEffect(() => {
    if (!codeCopied) return;
    const timer = setTimeout(() => setCodeCopied(false), 1200);
    return () => clearTimeout(timer);
  }, [codeCopied]);

  useEffect(() => {
    if (!poked) return;
    const timer = setTimeout(() => setPoked(false), POKE_MS);
    return () => clearTimeout(timer);
  }, [poked]);

  // A press on the stage pokes the pet when it lets go where it began; moved further than a
  // few pixels, it moves the window instead (the window manager takes the rest of the drag).
  const poke = () => {
    if (!poked) return setPoked(true);
    setPoked(false); // a second tap starts the poke again
    requestAnimationFrame(() => setPoked(true));
  };
  const pressAt = useRef<{ x: number; y: number } | null>(null);
  const stagePress = {
    down: (event: JSX.TargetedPointerEvent<HTMLElement>) => {
      if (event.button !== 0 || (event.target as Element).closest(CONTROL_SELECTOR + ',.pet-notice') !== event.currentTarget) return;
      pressAt.current = { x: event.screenX, y: event.screenY };
    },
    move: (event: JSX.TargetedPointerEvent<HTMLElement>) => {
      const start = pressAt.current;
      if (!start || (event.buttons & 1) === 0) return;
      if (Math.hypot(event.screenX - start.x, event.screenY - start.y) < DRAG_THRESHOLD_PX) return;
      pressAt.current = null;
      void host?.window.startDragging().catch(() => undefined);
    },
    up: () => {
      if (pressAt.current) poke();
      pressAt.current = null;
    },
    cancel: () => {
      pressAt.current = null;
    },
  };

  const texts = petWindowTexts({ ...view, error: pageError ?? view.error }, previewPose, now);
  const snapshot = view.snapshot;
  const version = snapshot?.sprite?.version;
  const sprite = view.sheet && version ? { image: view.sheet, version } : null;
  const look = snapshot?.avatarConfig ?? previewLook;

  const openService = async (path: string) => {
    setOpening(true);
    const url = SERVICE_BASE.replace(/\/$/, '') + path;
    try {
      if (host) await openUrl(host.bridge, url);
      else window.open(url, '_blank', 'noopener,noreferrer');
    } catch (error) {
      // Inside the host the only failure left is that no browser took the address: said where
      // it shows whatever the pet is doing, with the address to go to by hand.
      if (host) setWarning(textNoBrowser(url));
      else setPageError(messageOf(error, TEXT_OPEN));
    } finally {
      setOpening(false);
    }
  };

  const toggleKeepOnTop = async () => {
    if (!host) return;
    try {
      await host.window.setAlwaysOnTop(!keepOnTop);
      setKeepOnTop(!keepOnTop);
    } catch (error) {
      setPageError(messageOf(error, TEXT_WINDOW_SETTING));
    }
  };

  const hide = async () => {
    if (!host) return;
    try {
      await host.window.hide();
    } catch (error) {
      setPageError(messageOf(error, TEXT_HIDE));
    }
  };

  const dismissWarning = () => {
    if (warning === TEXT_XWAYLAND) markXwaylandNoticeSeen(engine.storage);
    setWarning(null);
  };

  const dismissMenuHint = () => {
    markMenuHintSeen(engine.storage);
    setMenuHint(null);
  };

  const copyPairCode = async (code: string) => {
    if (!host) return;
    try {
      await host.bridge.invoke('dictation_copy_text', { text: code });
      setCodeCopied(true);
    } catch (error) {
      setPageError(messageOf(error, TEXT_COPY_CODE));
    }
  };

  const tryAnotherLook = () => {
    setPreviewPose((pose) => previewPoses[(previewPoses.indexOf(pose) + 1) % previewPoses.length]!);
    const next = (previewPreset + 1) % PRESETS.length;
    setPreviewPreset(next);
    setPreviewLook(PRESETS[next]!.config);
  };

  const startDrag = dragHandler(host);
  return (
    <main class={`pet-page pet-page--${tab}${!notice && !warning && menuHint ? ' pet-page--menu-hint' : ''}`} data-view="pet" aria-label="Pelmar desktop companion">
      <header class="pet-top">
        <nav class="pet-tabs" aria-label="Pages">
          {(['pet', 'dictation'] as const).map((name) => (
            <button type="button" class="pet-tab" aria-pressed={tab === name} onClick={() => setTab(name)}>
              {name === 'pet' ? 'Pet' : 'Dictation'}
            </button>
          ))}
        </nav>
        <div class="pet-window-buttons">
          {host && (
            <button
              type="button"
              class="pet-window-button pet-window-button--menu"
              title="Menu"
              aria-label="Open the Pelmar Companion menu"
              aria-haspopup="menu"
              onClick={() => void popupMenu(host.bridge).catch(() => undefined)}
            >
              ☰
            </button>
          )}
          <button
            type="button"
            class="pet-window-button pet-window-button--pin"
            aria-pressed={keepOnTop}
            title={keepOnTop ? 'Unpin from top' : 'Keep on top'}
            aria-label={keepOnTop ? 'Unpin pet from the top' : 'Keep pet above other windows'}
            onClick={() => void toggleKeepOnTop()}
          >
            ⌖
          </button>
          <button type="button" class="pet-window-button" title="Hide to tray" aria-label="Hide companion" onClick={() => void hide()}>
            ×
          </button>
        </div>
      </header>

      {tab === 'pet' ? (
        <>
          {/* A warning shows at once: over a bubble's place when there is none, else under it. */}
          {warning && (
            <section class={`pet-welcome pet-welcome--warning${notice ? ' pet-welcome--under-notice' : ''}`} role="alert">
              <p class="pet-welcome__text">{warning}</p>
              <button type="button" class="pet-welcome__dismiss" onClick={dismissWarning}>
                OK
              </button>
            </section>
          )}
          {!notice && !warning && menuHint && (
            <section class="pet-welcome" role="note">
              <p class="pet-welcome__text">{menuHint}</p>
              <button type="button" class="pet-welcome__dismiss" onClick={dismissMenuHint}>
                Got it
              </button>
            </section>
          )}
          {notice && (
            <section class={`pet-notice pet-notice--${notice.pose}`} role="status">
              <p class="pet-notice__text">{notice.text}</p>
              <div class="pet-notice__buttons">
                {notice.sessionId && (
                  <button type="button" class="pet-notice__open" disabled={opening} onClick={() => void openService(`/s/${encodeURIComponent(notice.sessionId!)}`)}>
                    {notice.pose === 'asking' ? 'Answer in Pelmar' : 'Open the chat'}
                  </button>
                )}
                <button type="button" class="pet-notice__dismiss" aria-label="Dismiss" onClick={() => noticesRef.current?.dismiss()}>
                  ×
                </button>
              </div>
            </section>
          )}
          <div
            class="pet-stage"
            tabIndex={0}
            role="button"
            aria-label={`${texts.petLabel}. Press to poke, drag to move the window.`}
            aria-describedby="pet-stage-hint"
            onPointerDown={stagePress.down}
            onPointerMove={stagePress.move}
            onPointerUp={stagePress.up}
            onPointerCancel={stagePress.cancel}
            onKeyDown={(event) => {
              if (event.key === 'Enter' || event.key === ' ') {
                event.preventDefault();
                poke();
              }
            }}
          >
            <div class="pet-stage__glow" />
            <div class="pet-stage__ring pet-stage__ring--one" />
            <div class="pet-stage__ring pet-stage__ring--two" />
            <div class="pet-stage__shadow" />
            <div class="pet-stage__pet">
              <PetView config={look} pose={texts.pose} sprite={sprite} label={texts.petLabel} lively poked={poked} />
            </div>
            <p class="pet-stage__hint" id="pet-stage-hint">
              {texts.stageHint}
            </p>
          </div>
          <div class="pet-copy" aria-live="polite">
            <p class="pet-status" data-pose={texts.pose}>
              <span class="pet-status__dot" />
              <span class="pet-status__text">{texts.status}</span>
            </p>
            <h1 class="pet-heading">{texts.heading}</h1>
            {texts.pairCode ? (
              <>
                <p class="pet-description pet-description--pairing">
                  Enter code <span class="pet-pair-code">{texts.pairCode}</span> <span class="pet-pair-where">in Pelmar → Dictation or Pets</span>
                </p>
                {host && (
                  <button type="button" class="pet-pair-copy" onClick={() => void copyPairCode(texts.pairCode!)}>
                    {codeCopied ? 'Copied' : 'Copy code'}
                  </button>
                )}
              </>
            ) : (
              <p class="pet-description">{texts.description}</p>
            )}
          </div>
          <footer class="pet-footer">
            {!snapshot && (
              <button type="button" class="pet-footer__look" onClick={tryAnotherLook}>
                Try another look
              </button>
            )}
            <button type="button" class="pet-footer__open" disabled={opening} onClick={() => void openService(view.paired && !snapshot ? '/dictation' : '/pets')}>
              {opening ? (
                'Opening Pelmar…'
              ) : (
                <>
                  Open Pelmar <span aria-hidden="true">↗</span>
                </>
              )}
            </button>
          </footer>
        </>
      ) : (
        <section class="pet-dictation" data-drag-region onMouseDown={startDrag}>
          <SettingsPanel
            host={host}
            client={engine.client}
            controller={engine.controller}
            settings={engine.settings}
            device={engine.device}
            storage={engine.storage}
            paired={view.paired}
            usage={usage}
            refreshUsage={() => {
              if (loopRef.current?.view.value.token) void engine.client.usage().then(setUsage, () => undefined);
            }}
          />
        </section>
      )}
    </main>
  );
}
