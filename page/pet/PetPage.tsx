// The pet window's view. Until the pet and pairing arrive it shows the product card.

import { useEffect } from 'preact/hooks';
import type { Host } from '../host';

export function PetPage({ host }: { host: Host | null }) {
  useEffect(() => {
    // The pet window shows itself as soon as its page is ready.
    void host?.window.show().catch(() => undefined);
  }, [host]);

  return (
    <main class="pet-page" data-view="pet">
      <section class="pet-page__card">
        <h1 class="pet-page__title">Pelmar Companion</h1>
        <p class="pet-page__note">{host ? 'Your pet will appear here.' : 'Running outside the desktop host.'}</p>
      </section>
    </main>
  );
}
