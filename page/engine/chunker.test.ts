import { describe, expect, it } from 'vitest';
import { encodeWav, frameLevel, SpeechChunker, type SpeechChunk } from './chunker';

/** Pushes frames numbered from 1 with the given levels; answers the chunks with frame numbers. */
function run(levels: number[], chunker = new SpeechChunker<number>()) {
  const chunks: SpeechChunk<number>[] = [];
  levels.forEach((level, i) => {
    const chunk = chunker.push(i + 1, level);
    if (chunk) chunks.push(chunk);
  });
  return { chunker, chunks };
}

const repeat = (n: number, level: number) => Array<number>(n).fill(level);

describe('SpeechChunker', () => {
  it('judges the first five frames against the floor level, later ones against the room', () => {
    const { chunker, chunks } = run([...repeat(25, 0.02), ...repeat(30, 0)]);
    expect(chunks).toEqual([]);
    // Only the first five frames counted as speech: from the sixth on the room is 0.02, and
    // speech must be three times louder.
    expect(chunker.flush()).toMatchObject({ seconds: 5.5, speechMs: 500 });
  });

  it('follows a louder room: what was speech in a quiet one is noise in it', () => {
    const { chunker } = run([...repeat(10, 0.05), 0.1, 0.1, 0.2, 0.2, 0.2]);
    expect(chunker.threshold).toBeCloseTo(0.15);
    // 0.1 is far above the 0.012 floor level, but under three times this room's 0.05.
    expect(chunker.flush()).toMatchObject({ speechMs: 300 + 500 });
    // The room is the quietest fifth of the recent frames: here 0.01, not the 0.05 above it.
    expect(run([...repeat(3, 0.01), ...repeat(7, 0.05)]).chunker.threshold).toBeCloseTo(0.03);
  });

  it('cuts at a pause once three seconds of speech have gathered', () => {
    const { chunks } = run([...repeat(45, 0.001), ...repeat(30, 0.1), ...repeat(10, 0.001)]);
    expect(chunks).toHaveLength(1);
    const [chunk] = chunks;
    expect(chunk!.reason).toBe('pause');
    expect(chunk!.frames).toEqual(Array.from({ length: 80 }, (_, i) => i + 1));
    expect(chunk!.seconds).toBe(8);
    expect(chunk!.speechMs).toBe(3000);
    expect(chunk!.speechShare).toBe(0.375);
  });

  it('forces a cut at the quietest of the last twenty frames and keeps the rest pending', () => {
    const levels = repeat(200, 0.05);
    levels[189] = 0.01; // frame 190 is the quietest of frames 181 to 200
    levels[99] = 0.001; // frame 100 is quieter still, but further back than the two seconds looked at
    for (let i = 190; i < 200; i++) levels[i] = 0.2; // loud enough to be speech against 3 × 0.05
    const chunker = new SpeechChunker<number>({ minSpeechMs: 1e9 });
    const { chunks } = run(levels, chunker);
    expect(chunks).toHaveLength(1);
    expect(chunks[0]!.reason).toBe('force');
    expect(chunks[0]!.frames.at(-1)).toBe(190);
    expect(chunker.bufferedMs).toBe(1000);
    // The remaining ten frames keep their speech flags.
    const flushed = chunker.flush()!;
    expect(flushed).toMatchObject({ reason: 'flush', seconds: 1, speechMs: 1000, speechShare: 1 });
    expect(flushed.frames).toEqual([191, 192, 193, 194, 195, 196, 197, 198, 199, 200]);
  });

  it('cuts a window of equal levels at its last frame', () => {
    const chunker = new SpeechChunker<number>({ minSpeechMs: 1e9 });
    const { chunks } = run(repeat(200, 0.3), chunker);
    expect(chunks[0]!.frames).toHaveLength(200);
    expect(chunker.bufferedMs).toBe(0);
  });

  it('flushes nothing when nothing is pending', () => {
    const { chunker, chunks } = run([...repeat(45, 0.001), ...repeat(30, 0.1), ...repeat(5, 0.001)]);
    expect(chunks).toHaveLength(1);
    expect(chunker.flush()).toBeUndefined();
  });

  it('keeps the room estimate across cuts', () => {
    // A room at 0.008 puts the threshold at 0.024. Right after the pause cut, two frames at
    // 0.02 are still noise; a chunker that forgot the room would judge them by 0.012.
    const { chunker, chunks } = run([...repeat(45, 0.008), ...repeat(30, 0.1), ...repeat(5, 0.008), 0.02, 0.02]);
    expect(chunks).toHaveLength(1);
    expect(chunker.threshold).toBeCloseTo(0.024);
    expect(chunker.flush()).toMatchObject({ seconds: 0.2, speechMs: 0 });
  });
});

describe('audio helpers', () => {
  it('measures a frame as RMS on a full scale of 1', () => {
    expect(frameLevel(new Int16Array())).toBe(0);
    expect(frameLevel(new Int16Array([16384, -16384, 16384, -16384]))).toBe(0.5);
  });

  it('writes a 16-bit mono PCM WAV header before the frames', () => {
    const empty = encodeWav([]);
    expect(empty.length).toBe(44);
    const view = new DataView(empty.buffer);
    expect(new TextDecoder().decode(empty.slice(0, 4))).toBe('RIFF');
    expect(view.getUint32(4, true)).toBe(36);
    expect(view.getUint32(40, true)).toBe(0);

    const body = encodeWav([new Uint8Array([1, 2, 3, 4]), new Uint8Array([5, 6])], 8000);
    const header = new DataView(body.buffer);
    expect(new TextDecoder().decode(body.slice(8, 16))).toBe('WAVEfmt ');
    expect([header.getUint32(16, true), header.getUint16(20, true), header.getUint16(22, true)]).toEqual([16, 1, 1]);
    expect([header.getUint32(24, true), header.getUint32(28, true)]).toEqual([8000, 16000]);
    expect([header.getUint16(32, true), header.getUint16(34, true)]).toEqual([2, 16]);
    expect(new TextDecoder().decode(body.slice(36, 40))).toBe('data');
    expect([header.getUint32(4, true), header.getUint32(40, true)]).toEqual([42, 6]);
    expect([...body.slice(44)]).toEqual([1, 2, 3, 4, 5, 6]);
  });
});
