import { describe, expect, test } from 'vitest';
import { pillButtons, pillHint, pillLabel, pillPetPose, pillSeconds, pillTextLine, shortenLiveText } from './pill-texts';

const state = (fields: object) => ({ phase: 'listening', mode: 'talk', handsFree: false, text: '', message: '', level: 0, seconds: 0, ...fields }) as never;

describe('the pill texts', () => {
  test('a long live text keeps its newest 91 characters after "…"; 92 are shown whole', () => {
    const long = `${'word '.repeat(30)}\n${'tail '.repeat(10)}`.padEnd(200, 'x');
    const short = shortenLiveText(long);
    expect([...short]).toHaveLength(92);
    expect(short.startsWith('…')).toBe(true);
    expect(short.endsWith(long.replace(/\s+/g, ' ').trim().slice(-91))).toBe(true);
    const exact = `a  b\n${'c'.repeat(88)}`; // 92 after folding
    expect(shortenLiveText(exact)).toBe(`a b ${'c'.repeat(88)}`);
  });

  test.each([
    [{ phase: 'arming' }, 'Listening'],
    [{ phase: 'listening', handsFree: true }, 'Hands-free · Ctrl+Super to finish'],
    [{ phase: 'listening', mode: 'command' }, 'Say what to do with the selection'],
    [{ phase: 'listening', mode: 'command', handsFree: true }, 'Command · Ctrl+Super to finish'],
    // Started with the extra shortcut: that shortcut finishes it.
    [{ phase: 'listening', handsFree: true, finishKey: 'Ctrl+Alt+D' }, 'Hands-free · Ctrl+Alt+D to finish'],
    [{ phase: 'finishing' }, 'Writing it up…'],
    [{ phase: 'finishing', message: 'Stopped at the 30 second limit.' }, 'Stopped at the 30 second limit.'],
    [{ phase: 'pasting' }, 'Pasting…'],
    [{ phase: 'sending' }, 'Sending… Esc to cancel'],
    [{ phase: 'done' }, 'Pasted'],
    [{ phase: 'done', message: 'Sent' }, 'Sent'],
    [{ phase: 'error', message: 'No microphone found.' }, ''],
    [{ phase: 'error', message: "Couldn't paste that. Copy it from here.", text: 'words', actions: ['copy'] }, "Couldn't paste that. Copy it from here."],
    [{ phase: 'idle' }, ''],
  ])('label of %j', (fields, label) => {
    expect(pillLabel(state(fields))).toBe(label);
  });

  test('hint, text line, seconds and pose', () => {
    expect(pillHint(state({ mode: 'command' }))).toBe('…');
    expect(pillHint(state({}))).toBe('Speak, then let go.');
    expect(pillHint(state({ handsFree: true }))).toBe('Let go of the keys and keep talking.');
    expect(pillHint(state({ handsFree: true, mode: 'command' }))).toBe('…');
    expect(pillHint(state({ phase: 'done' }))).toBe('');
    // What the controller has to say while the user speaks takes the hint's place.
    expect(pillHint(state({ message: "You're offline. Pelmar needs the internet to hear you." }))).toBe("You're offline. Pelmar needs the internet to hear you.");
    expect(pillHint(state({ phase: 'arming', mode: 'command', message: 'The last dictation was pasted, not sent.' }))).toBe('The last dictation was pasted, not sent.');
    expect(pillTextLine(state({ phase: 'error', message: 'Nope', text: 'kept' }))).toBe('Nope');
    expect(pillTextLine(state({ phase: 'error', message: 'Nope', text: 'kept', actions: ['copy'] }))).toBe('kept');
    expect(pillButtons(state({ phase: 'finishing' }))).toEqual(['dismiss']);
    expect(pillButtons(state({ phase: 'error', actions: ['retry'] }))).toEqual(['retry', 'dismiss']);
    expect(pillButtons(state({ phase: 'listening' }))).toEqual([]);
    expect([0, 0.9, 12.7].map((seconds) => pillSeconds(state({ seconds })))).toEqual([null, '0s', '12s']);
    expect(pillSeconds(state({ phase: 'finishing', seconds: 3 }))).toBeNull();
    expect(['error', 'done', 'listening', 'arming', 'pasting'].map(pillPetPose)).toEqual(['failed', 'done', 'asking', 'asking', 'thinking']);
  });
});
