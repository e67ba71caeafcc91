// The pet as the pet window shows it: its own artwork when the service gave a sprite sheet
// and the image has been fetched, the drawn pet otherwise.

import type { JSX } from 'preact';
import type { PetConfig, PetState } from './model';
import { SpritePet } from './SpritePet';
import { VectorPet } from './VectorPet';

export interface SpriteSource {
  image: string;  // the fetched sheet as an object URL
  version: number;
}

export interface PetViewProps {
  config: PetConfig;
  pose?: PetState;
  sprite?: SpriteSource | null;
  label?: string;
  lively?: boolean;
  poked?: boolean;
}

export function PetView({ config, pose, sprite, label, lively, poked }: PetViewProps): JSX.Element {
  // A sheet of an unknown version has no layout: the drawn pet stands in.
  if (sprite && (sprite.version === 1 || sprite.version === 2)) {
    return <SpritePet image={sprite.image} version={sprite.version} pose={pose} label={label} poked={poked} />;
  }
  return <VectorPet config={config} pose={pose} label={label} lively={lively} poked={poked} />;
}
