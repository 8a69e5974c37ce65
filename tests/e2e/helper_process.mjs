// The resident helper of the test world as the served tests drive it: started as an admin starts
// it by hand (as root, on the plugin's socket; it serves as the check user), stopped, asked.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';

import { acceptsConnections, waitFor } from './harness.mjs';

export const socketPath = process.env.VELMORA_HELPER_SOCKET;
export const standaloneCheck = process.env.VELMORA_STANDALONE_CHECK;
export const helperBinary = process.env.VELMORA_HELPER;
// AddressSanitizer's shadow memory: the helper's peaks say nothing of its own, and it cannot
// start under a limit of virtual memory.
export const helperSanitized = Boolean(helperBinary) && fs.readFileSync(helperBinary).includes('__asan_init');

// The helper serving now: the test world's at first, then whichever a test, of this file or
// an earlier one, started: kept in a file that outlives each test file's process.
const pidFile = '/run/velmora-test-helper.pid';

export function helperPid() {
  return fs.existsSync(pidFile)
    ? Number(fs.readFileSync(pidFile, 'utf8'))
    : Number(process.env.VELMORA_HELPER_PID);
}

export function helperAlive() {
  try {
    process.kill(helperPid(), 0);
    return true;
  } catch {
    return false;
  }
}

// Starts a helper listening on the plugin's socket with extra options, as root, under the
// command words `under` (prlimit, say) and with env added; resolves once it accepts
// connections. stderr names a file for its standard error.
export async function startHelper(options = [], { under = [], env = {}, stderr, inherited = [] } = {}) {
  const command = [...under, helperBinary, '--listen', socketPath, ...options];
  const errors = stderr === undefined ? 'ignore' : fs.openSync(stderr, 'a');
  // Not waited for: it outlives this file, for the next one, and ends with the test world.
  // inherited: descriptors it gets beside standard input, output and error, from 3 on.
  const child = spawn(command[0], command.slice(1), {
    stdio: ['ignore', 'ignore', errors, ...inherited],
    detached: true,
    env: { ...process.env, ...env },
  });
  if (typeof errors === 'number') fs.closeSync(errors);
  child.unref();
  fs.writeFileSync(pidFile, String(child.pid));
  await waitFor(async () => ((await acceptsConnections(socketPath)) ? true : undefined), {
    timeoutMs: 5_000,
    intervalMs: 50,
    what: () => `a helper listening at ${socketPath}`,
  });
}

export async function stopHelper(signal = 'SIGKILL') {
  if (!helperAlive()) return;
  const pid = helperPid();
  process.kill(pid, signal);
  await waitFor(() => (helperAlive() ? undefined : true), {
    timeoutMs: 5_000,
    intervalMs: 20,
    what: () => `helper ${pid} ending`,
  });
}

// Starts a fresh helper in place of the one serving, with options.
export async function restartHelper(options = [], startOptions = {}) {
  await stopHelper('SIGTERM');
  await startHelper(options, startOptions);
}

// Runs body with the check itself out of the plugin's reach, so that only a served run can
// print the right line; puts it back after.
export async function withoutStandaloneCheck(body) {
  const away = `${standaloneCheck}.away`;
  fs.renameSync(standaloneCheck, away);
  try {
    return await body();
  } finally {
    fs.renameSync(away, standaloneCheck);
  }
}

// The check's own line when the plugin finds neither helper nor check.
export const noCheckLine = `UNKNOWN: cannot run ${standaloneCheck}: No such file or directory\n`;

// What `check_velmora_hostd --status` prints and its exit status, run under the words `as`.
export function helperStatus(as = []) {
  const command = [...as, helperBinary, '--status', '--listen', socketPath];
  const run = spawnSync(command[0], command.slice(1), { encoding: 'utf8', timeout: 10_000 });
  return { line: run.stdout, status: run.status };
}

// The figures of a status line's performance data, by name, as numbers.
export function statusFigures(line) {
  const figures = {};
  for (const [, name, value] of line.split('|')[1].matchAll(/(\w+)=(\d+)/g)) {
    figures[name] = Number(value);
  }
  return figures;
}

// A figure of the helper's own memory in /proc, in KiB: VmHWM (its peak), VmRSS.
export function helperMemoryKiB(field = 'VmHWM') {
  const status = fs.readFileSync(`/proc/${helperPid()}/status`, 'utf8');
  return Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(status)[1]);
}

// The bytes of a run's request, as the plugin sends it: zone, then the argument vector.
export function checkRequest(zone, args) {
  const text = (value) => {
    const bytes = Buffer.from(value);
    const length = Buffer.alloc(4);
    length.writeUInt32LE(bytes.length);
    return Buffer.concat([length, bytes]);
  };
  const started = Buffer.alloc(8);
  started.writeBigUInt64LE(process.hrtime.bigint());
  const count = Buffer.alloc(4);
  count.writeUInt32LE(args.length);
  const body = Buffer.concat([started, text(zone), count, ...args.map(text)]);
  const header = Buffer.alloc(8);
  header.write('VMH1');
  header.writeUInt32LE(body.length, 4);
  return Buffer.concat([header, body]);
}

// The refusal of a reason, as the helper sends it.
export function refusal(reason) {
  const length = Buffer.alloc(4);
  length.writeUInt32LE(Buffer.byteLength(reason));
  return Buffer.concat([Buffer.from('R'), length, Buffer.from(reason)]);
}
