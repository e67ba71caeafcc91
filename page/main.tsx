// Start-up of the page: both windows load this document; the window label decides the view.

import { render } from 'preact';
import { connectHost, pageKindFor, type Host } from './host';
import { PetPage } from './pet/PetPage';
import { PetPreview } from './pet/PetPreview';
import { PetView, type PetViewProps } from './pet/PetView';
import { PillPage } from './pill/PillPage';

declare global {
  // Diagnostics handle for tests and the developer console: the same client the views use.
  var pelmar: { host: Host | null } | undefined;
  var pelmarPetPreview: { show(props: PetViewProps, size?: number): void } | undefined;
}

async function start(): Promise<void> {
  const host = await connectHost();
  globalThis.pelmar = { host };
  const root = document.getElementById('root');
  if (!root) return;
  // Outside the host, "#pet-preview" shows every look in every pose.
  const preview = /^#pet-preview(?:=(\d+))?$/.exec(location.hash);
  if (!host && preview) {
    document.documentElement.dataset.page = 'pet-preview';
    render(<PetPreview size={preview[1] ? Number(preview[1]) : 244} />, root);
    // One pet of any kind in a box of its own, for checking a look the table does not hold.
    globalThis.pelmarPetPreview = {
      show(props: PetViewProps, size = 244) {
        let box = document.getElementById('pet-preview-single');
        if (!box) {
          box = document.createElement('div');
          box.id = 'pet-preview-single';
          document.body.prepend(box);
        }
        box.style.width = `${size}px`;
        box.style.height = `${size}px`;
        render(<PetView {...props} />, box);
      },
    };
    return;
  }
  const kind = pageKindFor(host);
  document.documentElement.dataset.page = kind;
  if (host) void followBackdrop(host);
  render(kind === 'pill' ? <PillPage host={host} /> : <PetPage host={host} />, root);
}

/** Where no compositor shows the window's transparent parts, the page paints an opaque
 *  backdrop (html[data-backdrop="solid"]); the host gives the window a rounded shape. */
async function followBackdrop(host: Host): Promise<void> {
  const show = (composited: boolean) => {
    document.documentElement.dataset.backdrop = composited ? 'clear' : 'solid';
  };
  try {
    await host.bridge.listen<boolean>('window:composited', (composited) => show(composited !== false));
    show((await host.window.state()).composited !== false);
  } catch {
    // Without an answer the page stays transparent, as on any composited desktop.
  }
}

void start();
