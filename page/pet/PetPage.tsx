// The pet window's view: the pet on its stage with its status, heading and description. Inside
// the host the page runs the pairing loop, so the window shows the code to type on the service
// and then the user's pet as the service has it; outside the host it shows the preview.

import { useEffect, useState } from 'preact/hooks';
import { SERVICE_BASE } from '../config';
import { hostTransport, type Host } from '../host';
import { DEFAULT_LOOK } from './model';
import { PairingLoop, desktopApiBase, emptyPairingView, type PairingView } from './pairing';
import { PetView } from './PetView';
import { petWindowTexts } from './texts';

export function PetPage({ host }: { host: Host | null }) {
  const [view, setView] = useState<PairingView<string>>(emptyPairingView);
  const [now, setNow] = useState(() => new Date());

  useEffect(() => {
    if (!host) return;
    // The pet window shows itself as soon as its page is ready.
    void host.window.show().catch(() => undefined);
    const loop = new PairingLoop<string>({
      transport: hostTransport(host),
      base: desktopApiBase(SERVICE_BASE),
      storage: localStorage,
      insideHost: true,
      makeSheet: async (bytes, type) => URL.createObjectURL(new Blob([bytes], { type })),
      releaseSheet: (url) => URL.revokeObjectURL(url),
    });
    const unsubscribe = loop.view.subscribe((next) => {
      setView(next);
      setNow(new Date()); // the night rule is judged at every redraw
    });
    void loop.start();
    return () => {
      unsubscribe();
      loop.stop();
    };
  }, [host]);

  const texts = petWindowTexts(view, 'ready', now);
  const version = view.snapshot?.sprite?.version;
  const sprite = view.sheet && version ? { image: view.sheet, version } : null;
  return (
    <main class="pet-page" data-view="pet">
      <div class="pet-page__stage" role="img" aria-label="Drag the pet to move it">
        <PetView config={view.snapshot?.avatarConfig ?? DEFAULT_LOOK} pose={texts.pose} sprite={sprite} label={texts.petLabel} lively />
      </div>
      <p class="pet-page__status">{texts.status}</p>
      <h1 class="pet-page__title">{texts.heading}</h1>
      <p class="pet-page__note">{texts.description}</p>
    </main>
  );
}
