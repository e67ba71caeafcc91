// Where to cut a recording into pieces for upload: each 100 ms frame is judged speech or not
// against a threshold that follows the room's noise floor; a cut comes after a pause once
// enough speech has gathered, or is forced at the quietest recent frame when the buffer grows
// too long. Also the page layer's audio format, the loudness measure and the WAV body.

export const AudioFormat = { sampleRate: 16000, channels: 1, encoding: 'pcm_s16le', frameMs: 100 } as const;

export interface ChunkerOptions {
  frameMs: number;
  minSpeechMs: number;
  quietMs: number;
  forceCutMs: number;
  lookbackMs: number;
  speechLevel: number;
}

export const DEFAULT_CHUNKER_OPTIONS: Readonly<ChunkerOptions> = {
  frameMs: 100,
  minSpeechMs: 3000,
  quietMs: 450,
  forceCutMs: 20000,
  lookbackMs: 2000,
  speechLevel: 0.012,
};

const NOISE_FACTOR = 3;
const RECENT_WINDOW = 50;
const MIN_RECENT = 5;
const NOISE_PERCENTILE = 0.2;

export type CutReason = 'pause' | 'force' | 'flush';

export interface SpeechChunk<F> {
  frames: F[];
  seconds: number;
  reason: CutReason;
  speechMs: number;
  speechShare: number;
}

export class SpeechChunker<F = Uint8Array> {
  readonly options: ChunkerOptions;
  private frames: F[] = [];
  private levels: number[] = [];
  private speech: boolean[] = [];
  private recent: number[] = [];
  private speechMs = 0;
  private quietRunMs = 0;

  constructor(options: Partial<ChunkerOptions> = {}) {
    this.options = { ...DEFAULT_CHUNKER_OPTIONS, ...options };
  }

  get bufferedMs(): number {
    return this.frames.length * this.options.frameMs;
  }

  /** The current speech threshold. */
  get threshold(): number {
    if (this.recent.length < MIN_RECENT) return this.options.speechLevel;
    const sorted = [...this.recent].sort((a, b) => a - b);
    const floor = sorted[Math.floor(sorted.length * NOISE_PERCENTILE)]!;
    return Math.max(this.options.speechLevel, NOISE_FACTOR * floor);
  }

  push(frame: F, level: number): SpeechChunk<F> | undefined {
    const isSpeech = level >= this.threshold;
    this.recent.push(level);
    if (this.recent.length > RECENT_WINDOW) this.recent.shift();
    this.frames.push(frame);
    this.levels.push(level);
    this.speech.push(isSpeech);
    if (isSpeech) {
      this.speechMs += this.options.frameMs;
      this.quietRunMs = 0;
    } else {
      this.quietRunMs += this.options.frameMs;
    }

    if (this.speechMs >= this.options.minSpeechMs && this.quietRunMs >= this.options.quietMs) {
      return this.cut(this.frames.length, 'pause');
    }
    if (this.bufferedMs >= this.options.forceCutMs) {
      const count = this.frames.length;
      const start = Math.max(1, count - Math.round(this.options.lookbackMs / this.options.frameMs));
      let candidate = count - 1;
      for (let i = start; i < count; i++) {
        if (this.levels[i]! < this.levels[candidate]!) candidate = i;
      }
      return this.cut(candidate + 1, 'force');
    }
    return undefined;
  }

  flush(): SpeechChunk<F> | undefined {
    if (this.frames.length === 0) return undefined;
    return this.cut(this.frames.length, 'flush');
  }

  private cut(n: number, reason: CutReason): SpeechChunk<F> {
    const frames = this.frames.slice(0, n);
    const speechFrames = this.speech.slice(0, n).filter(Boolean).length;
    this.frames = this.frames.slice(n);
    this.levels = this.levels.slice(n);
    this.speech = this.speech.slice(n);
    this.speechMs = this.speech.filter(Boolean).length * this.options.frameMs;
    let quiet = 0;
    for (let i = this.speech.length - 1; i >= 0 && !this.speech[i]; i--) quiet++;
    this.quietRunMs = quiet * this.options.frameMs;
    return {
      frames,
      seconds: (n * this.options.frameMs) / 1000,
      reason,
      speechMs: speechFrames * this.options.frameMs,
      speechShare: n === 0 ? 0 : speechFrames / n,
    };
  }
}

/** Root mean square of 16-bit samples on a full scale of 1.0; 0 without samples. */
export function frameLevel(samples: Int16Array): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (const sample of samples) sum += (sample / 32768) ** 2;
  return Math.sqrt(sum / samples.length);
}

/** The upload body: a 44-byte PCM WAV header, then every frame's bytes in order. */
export function encodeWav(frames: Uint8Array[], sampleRate: number = AudioFormat.sampleRate): Uint8Array {
  const dataLength = frames.reduce((n, frame) => n + frame.length, 0);
  const bytes = new Uint8Array(44 + dataLength);
  const view = new DataView(bytes.buffer);
  const ascii = (offset: number, text: string) => {
    for (let i = 0; i < text.length; i++) bytes[offset + i] = text.charCodeAt(i);
  };
  ascii(0, 'RIFF');
  view.setUint32(4, 36 + dataLength, true);
  ascii(8, 'WAVE');
  ascii(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, 'data');
  view.setUint32(40, dataLength, true);
  let offset = 44;
  for (const frame of frames) {
    bytes.set(frame, offset);
    offset += frame.length;
  }
  return bytes;
}

/** The media type of `encodeWav` bodies. */
export const WAV_TYPE = 'audio/wav';
