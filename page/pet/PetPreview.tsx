// Every look in every pose side by side, at the pet window's size and at the pill's, for
// people checking the drawings and for the browser tests. Open the page with "#pet-preview".

import type { JSX } from 'preact';
import { PRESETS, type PetState } from './model';
import { VectorPet } from './VectorPet';

export const PREVIEW_POSES: readonly PetState[] = ['ready', 'thinking', 'working', 'asking', 'done', 'sleepy', 'failed', 'greeting'];

export function PetPreview({ size = 244 }: { size?: number }): JSX.Element {
  return (
    <main class="pet-preview" data-view="pet-preview">
      <table class="pet-preview__table">
        <thead>
          <tr>
            <th />
            {PREVIEW_POSES.map((pose) => (
              <th key={pose}>{pose}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {PRESETS.map((preset) => (
            <tr key={preset.label}>
              <th class="pet-preview__label">{preset.label}</th>
              {PREVIEW_POSES.map((pose) => (
                <td key={pose}>
                  <div class="pet-preview__cell" style={{ width: `${size}px`, height: `${size}px` }} data-look={preset.label} data-pose={pose}>
                    <VectorPet config={preset.config} pose={pose} label={`${preset.label}, ${pose}`} />
                  </div>
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </main>
  );
}
