// The Dictation tab: dictation on or off and its keys, language and output, style per kind of
// application, accuracy and models, microphone, sounds, launch at login, an extra shortcut, the
// recent dictations to copy, and the week's words. Every choice goes straight into the settings
// stores, which keep it and send the account's part to the service; choices about this computer
// go to the host. Built anew each time the tab opens.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { DictationController } from '../engine/controller';
import { describeError, type ModelInfo, type ServiceClient, type UsageRecord } from '../engine/service-client';
import { clearHistory, type DeviceSettings, type DictationSettings, type HistoryEntry, type KeyValueStorage, type Store } from '../engine/stores';
import { launchAtLogin, type Host } from '../host';
import { CATEGORIES, LANGUAGES, OUTPUTS, STYLES, categoryLabel, HISTORY_OFF_NOTE, relativeTime, usageLine } from './settings-texts';
import { CHORD } from '../host/keys';

interface DictationStatus {
  enabled: boolean;
  hotkey: { kind: string; chord: string };
}

interface Device {
  id: string;
  name: string;
  isDefault: boolean;
}

export interface SettingsPanelProps {
  host: Host | null;
  client: ServiceClient;
  controller: DictationController;
  settings: Store<DictationSettings>;
  device: Store<DeviceSettings>;
  storage: KeyValueStorage;
  paired: boolean;
  usage: UsageRecord | null;
  refreshUsage: () => void;
}

/** The value of a store, redrawn on every change. */
function useStore<T>(store: Store<T>): T {
  const [value, setValue] = useState(store.value);
  useEffect(() => {
    setValue(store.value);
    return store.subscribe(setValue);
  }, [store]);
  return value;
}

/** A switch; `name` tells assistive technology what it switches when the visible label does not. */
function Toggle({ on, label, name, onChange }: { on: boolean; label: string; name?: string; onChange: (on: boolean) => void }) {
  return (
    <label class="toggle">
      <input type="checkbox" role="switch" checked={on} aria-label={name} onChange={(e) => onChange((e.target as HTMLInputElement).checked)} />
      <span class="toggle__track" aria-hidden="true" />
      <span class="toggle__text">{label}</span>
    </label>
  );
}

function Field({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <label class="field">
      <span class="field__label">{label}</span>
      {children}
    </label>
  );
}

function Choice({ value, options, onChange }: { value: string | null; options: { value: string | null; label: string; disabled?: boolean }[]; onChange: (value: string | null) => void }) {
  const index = Math.max(0, options.findIndex((option) => option.value === value));
  return (
    <select class="field__input" value={String(index)} onChange={(e) => onChange(options[Number((e.target as HTMLSelectElement).value)]!.value)}>
      {options.map((option, i) => (
        <option value={String(i)} disabled={option.disabled}>
          {option.label}
        </option>
      ))}
    </select>
  );
}

const Key = ({ children }: { children: string }) => <kbd class="key">{children}</kbd>;

export function SettingsPanel({ host, client, controller, settings: settingsStore, device: deviceStore, storage, paired, usage, refreshUsage }: SettingsPanelProps) {
  const settings = useStore(settingsStore);
  const device = useStore(deviceStore);
  const history = useStore(controller.history);
  const [status, setStatus] = useState<DictationStatus | null>(null);
  const [devices, setDevices] = useState<Device[]>([]);
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [atLogin, setAtLogin] = useState(false);
  const [shortcutText, setShortcutText] = useState(device.shortcut ?? '');
  const [note, setNote] = useState<string | null>(null);
  const [copiedId, setCopiedId] = useState<string | null>(null);
  const [retrying, setRetrying] = useState<string | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    if (!host) return;
    void host.bridge.invoke<DictationStatus>('dictation_status').then(setStatus, () => undefined);
    void host.bridge.invoke<Device[]>('dictation_list_devices').then(setDevices, () => undefined);
    void launchAtLogin.isEnabled(host.bridge).then(setAtLogin, () => undefined);
    let stop: (() => void) | null = null;
    let gone = false;
    void host.bridge
      .listen<boolean>('dictation:enabled', (enabled) => setStatus((s) => (s ? { ...s, enabled } : s)))
      .then((unlisten) => (gone ? unlisten() : (stop = unlisten)))
      .catch(() => undefined);
    return () => {
      gone = true;
      stop?.();
      if (copyTimer.current) clearTimeout(copyTimer.current);
    };
  }, [host]);

  useEffect(() => {
    if (!paired) return;
    void client.models().then(setModels, () => undefined);
    refreshUsage();
  }, [paired]);

  const setAccount = (fields: Partial<DictationSettings>) => settingsStore.set({ ...settingsStore.value, ...fields });
  const setDevice = (fields: Partial<DeviceSettings>) => deviceStore.set({ ...deviceStore.value, ...fields });
  const freePlan = !usage || usage.plan === 'free';
  const chord = status?.hotkey.chord ?? CHORD;
  const enabled = status ? status.enabled : true;

  const modelChoices = (role: 'transcribe' | 'cleanup') => [
    { value: null, label: 'Pelmar default' },
    ...models
      .filter((m) => m.role === role && !m.isDefault)
      .map((m) => ({ value: m.id, label: m.paid ? `${m.name} (paid)` : m.name, disabled: m.paid && freePlan })),
  ];

  const toggleDictation = async (on: boolean) => {
    await host?.bridge.invoke('dictation_set_enabled', { enabled: on }).catch(() => undefined);
    setStatus((s) => (s ? { ...s, enabled: on } : { enabled: on, hotkey: { kind: '', chord: CHORD } }));
  };

  const toggleAtLogin = async (on: boolean) => {
    if (!host) return;
    try {
      await (on ? launchAtLogin.enable(host.bridge) : launchAtLogin.disable(host.bridge));
      setAtLogin(on);
    } catch {
      setNote("Couldn't change launch at login.");
    }
  };

  const applyShortcut = async () => {
    const trimmed = shortcutText.trim();
    const next = trimmed ? trimmed : null;
    try {
      if (!host) throw new Error('Pelmar Companion is not running.');
      await host.bridge.invoke('dictation_set_shortcut', { chord: next });
      setDevice({ shortcut: next });
      setNote(next ? `${next} also starts and stops dictation.` : 'Extra shortcut removed.');
    } catch (error) {
      setNote(error instanceof Error ? error.message : String((error as { value?: unknown })?.value ?? error));
    }
  };

  const copy = async (entry: HistoryEntry) => {
    try {
      if (!host) throw new Error('outside the host');
      await host.bridge.invoke('dictation_copy_text', { text: entry.text });
      setCopiedId(entry.id);
      if (copyTimer.current) clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => setCopiedId((id) => (id === entry.id ? null : id)), 1200);
    } catch {
      setNote("Couldn't copy that.");
    }
  };

  // A kept recording written up from here goes to the clipboard: this window has the focus,
  // so there is no other application to paste into.
  const retry = async (entry: HistoryEntry) => {
    setRetrying(entry.id);
    try {
      const done = await controller.retryKept(entry.id, 'copy');
      setNote(done ? 'Written up and copied to the clipboard.' : 'That recording is no longer kept.');
    } catch (error) {
      setNote(describeError(error));
    } finally {
      setRetrying(null);
    }
  };

  const line = usage ? usageLine(usage) : null;
  return (
    <div class="settings">
      {!paired && <p class="settings__banner">Pair this desktop from Pelmar › Dictation to turn on dictation. The code is on the Pet tab.</p>}

      <section class="settings__section">
        <div class="settings__row">
          <h3 class="settings__heading">Dictation</h3>
          <Toggle on={enabled} label={enabled ? 'On' : 'Off'} name="Dictation" onChange={(on) => void toggleDictation(on)} />
        </div>
        <ul class="settings__keys">
          <li>
            <Key>{chord}</Key> hold to talk, let go to finish
          </li>
          {status?.hotkey.kind === 'hook' ? (
            <>
              <li>
                <Key>{`${chord}+Space`}</Key> hands-free; <Key>{chord}</Key> again finishes
              </li>
              <li>
                <Key>{`${chord}+Alt`}</Key> hold to change the selected text with your voice
              </li>
            </>
          ) : (
            <li>
              <Key>{chord}</Key> again finishes
            </li>
          )}
          <li>
            <Key>Esc</Key> cancels
          </li>
        </ul>
        <p class="settings__hint">Say "send it" at the end to press Enter in agent and chat apps (needs Voice send, below).</p>
      </section>

      <section class="settings__section">
        <h3 class="settings__heading">Language and output</h3>
        <Field label="You speak">
          <Choice value={settings.language} options={LANGUAGES.map(([value, label]) => ({ value, label }))} onChange={(language) => setAccount({ language: language! })} />
        </Field>
        <Field label="Words come out">
          <Choice value={settings.output} options={OUTPUTS.map(([value, label]) => ({ value, label }))} onChange={(output) => setAccount({ output: output! })} />
        </Field>
      </section>

      <section class="settings__section">
        <h3 class="settings__heading">Style per app</h3>
        {CATEGORIES.map(([category, label]) => (
          <Field label={label}>
            <Choice
              value={settings.styles?.[category] ?? null}
              options={STYLES.map(([value, styleLabel]) => ({ value, label: styleLabel }))}
              onChange={(style) => setAccount({ styles: { ...settings.styles, [category]: style! } })}
            />
          </Field>
        ))}
      </section>

      <section class="settings__section">
        <h3 class="settings__heading">Accuracy and models</h3>
        <div class="settings__radios" role="radiogroup" aria-label="Accuracy">
          <label>
            <input type="radio" name="accuracy" checked={settings.accuracy !== 'best'} onChange={() => setAccount({ accuracy: 'fast' })} /> Fast
          </label>
          <label class={freePlan ? 'is-disabled' : ''}>
            <input type="radio" name="accuracy" checked={settings.accuracy === 'best'} disabled={freePlan} onChange={() => setAccount({ accuracy: 'best' })} /> Best{' '}
            {freePlan && '(paid plans)'}
          </label>
        </div>
        <Field label="Listen with">
          <Choice value={settings.transcribeModel} options={modelChoices('transcribe')} onChange={(id) => setAccount({ transcribeModel: id })} />
        </Field>
        <Field label="Write up with">
          <Choice value={settings.cleanupModel} options={modelChoices('cleanup')} onChange={(id) => setAccount({ cleanupModel: id })} />
        </Field>
        <Toggle on={settings.voiceSend} label={'Voice send: ending with "send it" presses Enter in agent and chat apps'} onChange={(voiceSend) => setAccount({ voiceSend })} />
        <p class="settings__hint">
          Only turn this on where it's just you talking. Pelmar pastes first, waits 1.5 seconds, and presses Enter only if you haven't pressed Esc and the same window is still in front.
        </p>
      </section>

      <section class="settings__section">
        <h3 class="settings__heading">This computer</h3>
        <Field label="Microphone">
          <Choice
            value={device.device}
            options={[{ value: null, label: 'System default' }, ...devices.map((d) => ({ value: d.id, label: d.isDefault ? `${d.name} (default)` : d.name }))]}
            onChange={(id) => setDevice({ device: id })}
          />
        </Field>
        <Toggle on={device.sounds} label="Start and stop sounds" onChange={(sounds) => setDevice({ sounds })} />
        <Toggle on={atLogin} label="Launch at login" onChange={(on) => void toggleAtLogin(on)} />
        <Field label="Extra shortcut">
          <span class="settings__shortcut">
            <input class="field__input" placeholder="e.g. Ctrl+Alt+Space" spellcheck={false} value={shortcutText} onInput={(e) => setShortcutText((e.target as HTMLInputElement).value)} />
            <button type="button" class="settings__button" onClick={() => void applyShortcut()}>
              Apply
            </button>
          </span>
        </Field>
      </section>

      <section class="settings__section">
        <div class="settings__row">
          <h3 class="settings__heading">History</h3>
          <button type="button" class="settings__button" disabled={history.length === 0} onClick={() => {
              controller.history.set(clearHistory(storage));
              void controller.dropStaleRecordings();
            }}>
            Clear
          </button>
        </div>
        <Toggle on={device.keepHistory} label="Keep the last 50 on this computer" onChange={(keepHistory) => setDevice({ keepHistory })} />
        {!device.keepHistory && <p class="settings__hint settings__hint--history-off">{HISTORY_OFF_NOTE}</p>}
        {history.length === 0 ? (
          <p class="settings__hint">Nothing yet. Hold {chord} and say something.</p>
        ) : (
          <ul class="settings__history">
            {history.map((entry) => {
              const app = entry.app as { name?: string; category?: string } | null;
              if (entry.kept) {
                return (
                  <li class="history-entry history-entry--kept">
                    <span class="history-entry__text">{retrying === entry.id ? 'Writing it up…' : `Not written up: ${entry.kept.reason}`}</span>
                    <span class="history-entry__meta">
                      {`${app?.name || categoryLabel(app?.category)} · ${relativeTime(entry.at)} · ${Math.round(entry.kept.seconds)} s kept`}
                    </span>
                    <span class="history-entry__actions">
                      <button type="button" class="settings__button" disabled={retrying !== null} onClick={() => void retry(entry)}>
                        Retry
                      </button>
                      <button type="button" class="settings__button" disabled={retrying === entry.id} onClick={() => void controller.dismissKept(entry.id)}>
                        Dismiss
                      </button>
                    </span>
                  </li>
                );
              }
              return (
                <li>
                  <button type="button" class="history-entry" title="Copy" onClick={() => void copy(entry)}>
                    <span class="history-entry__text">{entry.text}</span>
                    <span class="history-entry__meta">{copiedId === entry.id ? 'Copied' : `${app?.name || categoryLabel(app?.category)} · ${relativeTime(entry.at)}`}</span>
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </section>

      <section class="settings__section">
        <h3 class="settings__heading">Usage this week</h3>
        {line ? (
          <>
            {line.percent !== null && (
              <div class="meter" role="meter" aria-valuenow={line.percent} aria-label={`${line.used} of ${line.limit} words used`}>
                <div class="meter__fill" style={{ width: `${line.percent}%` }} />
              </div>
            )}
            <p class="settings__hint">{line.hint}</p>
          </>
        ) : (
          <p class="settings__hint">{paired ? 'Loading…' : 'Pair first.'}</p>
        )}
      </section>

      {note && (
        <p class="settings__note" role="status">
          {note}
        </p>
      )}
    </div>
  );
}
