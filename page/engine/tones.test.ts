import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

/** An audio output that records what each tone schedules. */
class RecordingOutput {
  static made = 0;
  state = 'suspended';
  currentTime = 10;
  destination = {};
  resumed = 0;
  readonly log: string[] = [];
  constructor() {
    RecordingOutput.made++;
  }
  resume() {
    this.resumed++;
    return Promise.resolve();
  }
  createOscillator() {
    const log = this.log;
    return {
      set type(wave: string) {
        log.push(wave);
      },
      frequency: {
        setValueAtTime: (v: number, t: number) => log.push(`f=${v}@${t}`),
        exponentialRampToValueAtTime: (v: number, t: number) => log.push(`f→${v}@${+t.toFixed(3)}`),
      },
      connect: (node: unknown) => node,
      start: (t: number) => log.push(`start@${t}`),
      stop: (t: number) => log.push(`stop@${+t.toFixed(3)}`),
    };
  }
  createGain() {
    const log = this.log;
    return {
      gain: {
        setValueAtTime: (v: number, t: number) => log.push(`g=${v}@${t}`),
        exponentialRampToValueAtTime: (v: number, t: number) => log.push(`g→${v}@${+t.toFixed(3)}`),
      },
      connect: (node: unknown) => node,
    };
  }
}

describe('tones', () => {
  beforeEach(() => {
    vi.resetModules();
    RecordingOutput.made = 0;
  });
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['start', ['sine', 'f=520@10', 'f→880@10.13', 'g=0.0001@10', 'g→0.06@10.012', 'g→0.0001@10.13', 'start@10', 'stop@10.15']],
    ['stop', ['sine', 'f=760@10', 'f→440@10.15', 'g=0.0001@10', 'g→0.06@10.012', 'g→0.0001@10.15', 'start@10', 'stop@10.17']],
    ['error', ['triangle', 'f=300@10', 'f→220@10.26', 'g=0.0001@10', 'g→0.05@10.012', 'g→0.0001@10.26', 'start@10', 'stop@10.28']],
  ] as const)('the %s tone glides and swells as drawn', async (tone, schedule) => {
    let output!: RecordingOutput;
    vi.stubGlobal('AudioContext', class extends RecordingOutput {
      constructor() {
        super();
        output = this;
      }
    });
    const { playTone } = await import('./tones');
    playTone(tone);
    expect(output.log).toEqual(schedule);
    expect(output.resumed).toBe(1); // a suspended output is resumed
    playTone(tone);
    expect(RecordingOutput.made).toBe(1); // made once, on first use
  });

  it('plays nothing and fails nothing where no output can be made', async () => {
    vi.stubGlobal('AudioContext', class {
      constructor() {
        throw new Error('no audio device');
      }
    });
    const { playTone } = await import('./tones');
    expect(() => playTone('start')).not.toThrow();
  });
});
