// The dictation pill: a small capsule shown while a dictation runs. Everything it shows comes
// from the PillState records the controller in the pet window sends; it places itself at the
// host's pill target each time it is shown, and hides when the state returns to idle.

import { useEffect, useRef, useState } from 'preact/hooks';
import type { PillState } from '../engine/controller';
import { PILL_ACTION_EVENT, PILL_EVENT } from '../engine/controller';
import type { Host } from '../host';
import { VectorPet } from '../pet/VectorPet';
import { isActive, pillButtons, pillHint, pillLabel, pillPetPose, pillSeconds, pillTextLine } from './pill-texts';
import { PillWaveform } from './PillWaveform';

const BUTTON_TEXT = { retry: 'Retry', copy: 'Copy', dismiss: '×' } as const;
const BUTTON_NAME = { retry: 'Retry', copy: 'Copy the text', dismiss: 'Dismiss' } as const;

const IDLE: PillState = { phase: 'idle', mode: 'talk', handsFree: false, text: '', message: '', level: 0, seconds: 0 };

interface PillTarget {
  x: number;
  y: number;
}

/** Shows or hides the window when the state's visibility changes; the latest state decides. */
function usePlacement(host: Host | null, visible: boolean) {
  const asked = useRef(false);
  const latest = useRef(visible);
  latest.current = visible;
  useEffect(() => {
    if (!host || visible === asked.current) return;
    asked.current = visible;
    if (!visible) {
      void host.window.hide().catch(() => undefined);
      return;
    }
    void (async () => {
      const target = await host.bridge.invoke<PillTarget | null>('dictation_pill_target').catch(() => null);
      if (!latest.current) return; // idle again meanwhile: stay hidden
      if (target) await host.window.setPosition(target.x, target.y).catch(() => undefined);
      if (!latest.current) return;
      await host.window.show().catch(() => undefined);
      // A window manager may place a window anew when it is mapped: the place is set again.
      if (target) await host.window.setPosition(target.x, target.y).catch(() => undefined);
      await host.window.setAlwaysOnTop(true).catch(() => undefined);
    })();
  }, [host, visible]);
}

export function PillPage({ host }: { host: Host | null }) {
  const [state, setState] = useState<PillState>(IDLE);

  useEffect(() => {
    document.title = 'Pelmar Dictation';
    document.documentElement.dataset.ready = 'true';
    if (!host) return;
    let stop: (() => void) | null = null;
    let gone = false;
    void host.bridge
      .listen<PillState>(PILL_EVENT, (next) => setState(next))
      .then((unlisten) => (gone ? unlisten() : (stop = unlisten)))
      .catch(() => undefined);
    return () => {
      gone = true;
      stop?.();
    };
  }, [host]);

  usePlacement(host, state.phase !== 'idle');

  const active = isActive(state);
  const text = pillTextLine(state);
  const seconds = pillSeconds(state);
  const avatar = state.avatar as Parameters<typeof VectorPet>[0]['config'] | undefined;
  const buttons = pillButtons(state);
  // The controller lives in the pet window; the pill only tells it which button was pressed.
  const press = (action: string) => void host?.bridge.emitTo('main', PILL_ACTION_EVENT, { action }).catch(() => undefined);
  return (
    <main class="pill-page" data-view="pill">
      <div class={`pill pill--${state.phase}${active && (state.handsFree || state.mode === 'command') ? ' pill--long-label' : ''}`} role="status" aria-live="polite" aria-label="Pelmar dictation">
        <div class="pill__slot" aria-hidden="true">
          {avatar ? <VectorPet config={avatar} pose={pillPetPose(state.phase)} lively={active} /> : <span class="pill__dot" />}
        </div>
        <div class="pill__body">
          <div class="pill__top">
            {(active || state.phase === 'finishing') && <PillWaveform level={state.level} active={active} />}
            <span class="pill__label">{pillLabel(state)}</span>
            {/* Not announced: a status read out every second would drown everything else. */}
            {seconds && (
              <span class="pill__seconds" aria-hidden="true">
                {seconds}
              </span>
            )}
          </div>
          {state.phase === 'sending' && (
            <div class="pill__countdown">
              <div class="pill__countdown-bar" />
            </div>
          )}
          {text ? <p class="pill__text">{text}</p> : <p class="pill__hint">{pillHint(state)}</p>}
        </div>
        {buttons.length > 0 && (
          <div class="pill__buttons">
            {buttons.map((button) => (
              <button type="button" class={`pill__button pill__button--${button}`} aria-label={BUTTON_NAME[button]} title={BUTTON_NAME[button]} onClick={() => press(button)}>
                {BUTTON_TEXT[button]}
              </button>
            ))}
          </div>
        )}
      </div>
    </main>
  );
}
