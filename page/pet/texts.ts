// The words of the pet window, derived afresh on every redraw from what the pairing loop
// published and the preview pose: heading, description, status line, the pet's label and the
// stage hint.

import { petName } from './notices';
import { displayPose, type PetState } from './model';
import type { PairingView } from './pairing';
import { CHORD } from '../host/keys';

export const PREVIEW_TEXTS: Readonly<Record<string, string>> = {
  ready: 'Preview · Ready to help',
  thinking: 'Preview · Thinking it through',
  working: 'Preview · On the task',
  asking: 'Preview · Need your go-ahead',
  done: 'Preview · All wrapped up',
  sleepy: 'Preview · Dozing till you need me',
};

const STATUS_BY_POSE: Readonly<Record<string, string>> = {
  working: 'Working now',
  asking: 'Needs your approval',
  done: 'Just finished',
  failed: 'Hit a snag',
  sleepy: 'Dozing',
};

export interface PetWindowTexts {
  pose: PetState;
  heading: string;
  description: string;
  status: string;
  petLabel: string;
  stageHint: string;
  /** The code to type on the service while one is pending; the description holds it too. */
  pairCode?: string;
}

/** After this long without an answer the status line says the service can't be reached. */
export const UNREACHABLE_AFTER_MS = 60_000;

export function petWindowTexts(view: Pick<PairingView, 'snapshot' | 'paired' | 'pending' | 'error'> & { failingSince?: number | null; ended?: string | null }, previewPose: PetState, now: Date): PetWindowTexts {
  const texts = windowTexts(view, previewPose, now);
  // The pose and the rest stay as they were last heard; the status line says nothing is heard.
  const silent = view.failingSince != null && now.getTime() - view.failingSince >= UNREACHABLE_AFTER_MS;
  return silent && view.error && (view.snapshot || view.paired || view.pending) ? { ...texts, status: view.error } : texts;
}

function windowTexts(view: Pick<PairingView, 'snapshot' | 'paired' | 'pending' | 'error'> & { ended?: string | null }, previewPose: PetState, now: Date): PetWindowTexts {
  const { snapshot, paired, pending, error, ended } = view;
  const pose = displayPose(snapshot, previewPose, now);
  if (snapshot) {
    const paused = snapshot.petStatus === 'paused';
    const name = petName(snapshot.name);
    const role = typeof snapshot.role === 'string' ? snapshot.role.trim() : '';
    return {
      pose,
      heading: name,
      description: snapshot.taskTitle || (paused ? 'Paused in Pelmar' : role),
      status: paused ? 'Paused' : (STATUS_BY_POSE[pose] ?? 'Ready'),
      petLabel: role ? `${name}, ${role}` : name,
      stageHint: 'Drag to move · tap to poke',
    };
  }
  const preview = { pose, petLabel: 'Pelmar pet preview', stageHint: 'Drag to move · try a look below' };
  if (pending) {
    return {
      ...preview,
      heading: 'Connect your Pelmar pet',
      // Why the earlier pairing ended stays beside the fresh code until the user pairs.
      description: `${ended ? `${ended} ` : ''}Enter code ${pending.pairCode} in Pelmar → Dictation or Pets`,
      status: 'Waiting for you to pair',
      pairCode: pending.pairCode,
    };
  }
  if (paired) {
    return { ...preview, heading: 'No pet linked yet', description: 'Dictation works. Link a pet from Pelmar → Pets to see it here.', status: `Paired · hold ${CHORD} to dictate` };
  }
  return {
    ...preview,
    heading: 'Pelmar desktop preview',
    description: error ?? 'Choose a look, then connect from Pelmar Pets.',
    status: PREVIEW_TEXTS[previewPose] ?? PREVIEW_TEXTS.ready!,
  };
}
