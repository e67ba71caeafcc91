import { describe, expect, test } from 'vitest';
import type { PairingRecord, PetSnapshot } from './pairing';
import { petWindowTexts } from './texts';

const noon = new Date(2026, 11, 15, 12, 0);
const night = new Date(2026, 11, 15, 23, 30);
const pet: PetSnapshot = { name: 'Biscuit', role: 'Coding buddy', pose: 'ready', petStatus: 'active' };
const pending = { deviceId: 'd', token: 't', pollToken: 'p', paired: false, pairCode: 'ABC234' } as PairingRecord;
const none = { snapshot: null, paired: false, pending: null, error: null };

describe('petWindowTexts', () => {
  test.each([
    ['preview', none, 'ready', noon, ['ready', 'Pelmar desktop preview', 'Choose a look, then connect from Pelmar Pets.', 'Preview · Ready to help', 'Pelmar pet preview']],
    ['preview at night stays ready', none, 'ready', night, ['ready', 'Pelmar desktop preview', 'Choose a look, then connect from Pelmar Pets.', 'Preview · Ready to help', 'Pelmar pet preview']],
    ['preview with an error', { ...none, error: "Couldn't connect to Pelmar." }, 'sleepy', noon, ['sleepy', 'Pelmar desktop preview', "Couldn't connect to Pelmar.", 'Preview · Dozing till you need me', 'Pelmar pet preview']],
    ['waiting for the code', { ...none, pending, error: 'hidden' }, 'ready', noon, ['ready', 'Connect your Pelmar pet', 'Enter code ABC234 in Pelmar → Dictation or Pets', 'Waiting for you to pair', 'Pelmar pet preview']],
    ['waiting for the fresh code of a desktop that was disconnected', { ...none, pending, ended: 'This desktop was disconnected.' }, 'ready', noon, ['ready', 'Connect your Pelmar pet', 'This desktop was disconnected. Enter code ABC234 in Pelmar → Dictation or Pets', 'Waiting for you to pair', 'Pelmar pet preview']],
    ['paired, no pet', { ...none, paired: true }, 'thinking', noon, ['thinking', 'No pet linked yet', 'Dictation works. Link a pet from Pelmar → Pets to see it here.', 'Paired · hold Ctrl+Super to dictate', 'Pelmar pet preview']],
    ['a ready pet', { ...none, paired: true, snapshot: pet }, 'working', noon, ['ready', 'Biscuit', 'Coding buddy', 'Ready', 'Biscuit, Coding buddy']],
    ['a ready pet at night', { ...none, paired: true, snapshot: pet }, 'ready', night, ['sleepy', 'Biscuit', 'Coding buddy', 'Dozing', 'Biscuit, Coding buddy']],
    ['a pet on a task', { ...none, paired: true, snapshot: { ...pet, pose: 'asking', taskTitle: 'Ship it' } }, 'ready', noon, ['asking', 'Biscuit', 'Ship it', 'Needs your approval', 'Biscuit, Coding buddy']],
    ['a paused pet', { ...none, paired: true, snapshot: { ...pet, pose: 'working', petStatus: 'paused' } }, 'ready', noon, ['working', 'Biscuit', 'Paused in Pelmar', 'Paused', 'Biscuit, Coding buddy']],
    ['thinking reads as ready', { ...none, paired: true, snapshot: { ...pet, pose: 'thinking' } }, 'ready', noon, ['thinking', 'Biscuit', 'Coding buddy', 'Ready', 'Biscuit, Coding buddy']],
    ['a pet record without a name or role', { ...none, paired: true, snapshot: { pose: 'ready', petStatus: 'active' } as unknown as PetSnapshot }, 'ready', noon, ['ready', 'Your pet', '', 'Ready', 'Your pet']],
  ] as const)('%s', (_, view, previewPose, now, [pose, heading, description, status, petLabel]) => {
    expect(petWindowTexts(view, previewPose, now)).toMatchObject({ pose, heading, description, status, petLabel });
  });

  test.each([
    ['a pet, a minute without an answer: the status says so, the pose stays', { ...none, paired: true, snapshot: { ...pet, pose: 'working' } }, 60_000, ['working', "Couldn't connect to Pelmar."]],
    ['a pet, 59 s without an answer: nothing said yet', { ...none, paired: true, snapshot: { ...pet, pose: 'working' } }, 59_000, ['working', 'Working now']],
    ['a code waiting, a minute without an answer', { ...none, pending }, 61_000, ['ready', "Couldn't connect to Pelmar."]],
    ['paired without a pet, a minute without an answer', { ...none, paired: true }, 90_000, ['ready', "Couldn't connect to Pelmar."]],
  ] as const)('%s', (_, view, silentMs, [pose, status]) => {
    const failing = { ...view, error: "Couldn't connect to Pelmar.", failingSince: noon.getTime() - silentMs };
    expect(petWindowTexts(failing, 'ready', noon)).toMatchObject({ pose, status });
    // Answered again: the status is the usual one.
    expect(petWindowTexts({ ...view, failingSince: null }, 'ready', noon).status).not.toBe("Couldn't connect to Pelmar.");
  });

  test('the code to type stands apart only while one is pending', () => {
    expect(petWindowTexts({ ...none, pending }, 'ready', noon).pairCode).toBe('ABC234');
    expect(petWindowTexts({ ...none, paired: true }, 'ready', noon).pairCode).toBeUndefined();
    expect(petWindowTexts({ ...none, paired: true, snapshot: pet }, 'ready', noon).pairCode).toBeUndefined();
  });

  test.each([
    ['done', 'Just finished'],
    ['failed', 'Hit a snag'],
    ['working', 'Working now'],
    ['greeting', 'Ready'],
  ])('the status of a %s pet', (pose, status) => {
    expect(petWindowTexts({ ...none, snapshot: { ...pet, pose } }, 'ready', noon).status).toBe(status);
  });
});
