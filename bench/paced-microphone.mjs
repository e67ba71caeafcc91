// The sound server of a benchmark that records: PulseAudio of its own with the test microphone,
// whose sink a silent player keeps running in 10 ms periods like a sound card's (a null sink's
// monitor left alone renders in blocks of up to 2 s; see capture-start.sh).
import { spawn } from 'node:child_process';
import { startPulse } from '../tests/e2e/harness.mjs';

/** Starts it for `home`; answers the harness's sound server with a stop() that ends the player too. */
export async function startPacedMicrophone(home) {
  const pulse = await startPulse(home, { tone: false });
  const env = { ...process.env, HOME: home.home, XDG_RUNTIME_DIR: home.runtime, XDG_CONFIG_HOME: home.config };
  const pacer = spawn('pacat', ['--playback', '--device=micsink', '--latency-msec=10', '--raw', '--format=s16le', '--rate=48000', '--channels=2'], {
    env,
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  pacer.stdin.on('error', () => undefined); // it ends with the run
  const silence = Buffer.alloc((48000 * 4) / 10);
  const feeding = setInterval(() => pacer.stdin.write(silence), 50);
  return {
    ...pulse,
    stop() {
      clearInterval(feeding);
      pacer.kill();
      pulse.stop();
    },
  };
}
