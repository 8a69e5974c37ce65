// Helpers shared by the end-to-end tests: running the check, and update timestamps.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chownSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, beforeEach } from 'node:test';

import { TestServer } from './server.mjs';
import { copenhagenTime, pingPath } from './update_service.mjs';

export { pingPath };

export const binary = process.env.VELMORA_BINARY;
export const updateHost = process.env.VELMORA_UPDATE_HOST;
export const agentHost = process.env.VELMORA_AGENT_HOST;
// The cache directory the check was built with (ending in "/"), and the directory above it.
export const cacheDirectory = process.env.VELMORA_CACHE_DIRECTORY;
export const cacheParent = dirname(cacheDirectory);

// The first words of the line for an answer other than 200.
export const statusLinePrefix =
  'UNKNOWN: check_velmora_host is unable to fetch json from velmora-daemon, Status: ';

// Every proxy variable points at a port where nothing listens: the check must not use them.
const deadProxy = 'http://127.0.0.1:9';
const proxyEnvironment = {
  http_proxy: deadProxy,
  https_proxy: deadProxy,
  HTTPS_PROXY: deadProxy,
  ALL_PROXY: deadProxy,
  all_proxy: deadProxy,
};

// A command the check runs under, from CHECK_WRAPPER split at blanks (valgrind, for one).
export const wrapper = (process.env.CHECK_WRAPPER ?? '').split(/\s+/).filter(Boolean);

// Whether the resident helper serves the runs (the test world's VELMORA_SERVED): binary is then
// the plugin, and the runs are the check user's, as a scheduler's are, since the helper hands
// a run as root back to be run as root.
export const served = Boolean(process.env.VELMORA_SERVED);
export const checkUser = process.env.VELMORA_CHECK_USER ?? 'nagios';
export const asCheckUser = ['setpriv', `--reuid=${checkUser}`, `--regid=${checkUser}`, '--init-groups'];
// The user a test's runs are started as where the test names none.
let defaultRunAs = served ? asCheckUser : [];

// For a test file whose runs are root's (what a run as root makes of the cache directory): its
// runs are root's where the helper serves too, which hands them back to the plugin to run.
export function runAsRoot() {
  defaultRunAs = [];
}

// Whether the runs are the check user's by default.
function runsAreCheckUsers() {
  return defaultRunAs.length > 0;
}

// The longest a run may take that takes at most ms on its own: a wrapper slows every run
// down, its start-up most of all.
export function timeAllowance(ms) {
  return wrapper.length > 0 ? ms * 3 + 20_000 : ms;
}

// Runs the check with args; resolves with its output and exit status. Asynchronous, so the
// server in this process keeps answering meanwhile. runAs is a command line that runs the
// check, such as one that changes the user. With measure, the result also holds wallMs, the
// run's wall time, and peakKiB, its peak resident memory (the wrapper's where there is one).
// onSpawn receives the child process, for a test that signals it. program is the binary run,
// the one under test unless named.
export function runCheck(
  args,
  {
    env = {},
    timeoutMs = 40_000,
    measure = false,
    onSpawn,
    wrapper: runAs = defaultRunAs,
    program = binary,
  } = {},
) {
  return new Promise((resolve, reject) => {
    const command = [...runAs, ...wrapper, program, ...args];
    let memoryFile;
    if (measure) {
      memoryFile = join(mkdtempSync(join(tmpdir(), 'velmora-run-')), 'peak');
      command.unshift('/usr/bin/time', '-o', memoryFile, '-f', '%M');
    }
    const started = performance.now();
    const child = spawn(command[0], command.slice(1), {
      env: { ...process.env, ...proxyEnvironment, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
      // In a process group of its own, so that a kill reaches the check under /usr/bin/time.
      detached: measure,
    });
    onSpawn?.(child);
    const stdout = [];
    const stderr = [];
    child.stdout.on('data', (chunk) => stdout.push(chunk));
    child.stderr.on('data', (chunk) => stderr.push(chunk));
    const kill = () => (measure ? process.kill(-child.pid, 'SIGKILL') : child.kill('SIGKILL'));
    const timer = setTimeout(kill, timeAllowance(timeoutMs));
    child.on('error', reject);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      const run = {
        stdout: Buffer.concat(stdout).toString(),
        stderr: Buffer.concat(stderr).toString(),
        status: signal ? `killed by ${signal}` : status,
      };
      if (measure) {
        run.wallMs = Math.round(performance.now() - started);
        run.peakKiB = peakFrom(memoryFile);
      }
      resolve(run);
    });
  });
}

// The peak memory that /usr/bin/time wrote as the last line of file, in KiB; null without one.
function peakFrom(file) {
  try {
    const lines = readFileSync(file, 'utf8').trim().split('\n');
    const kib = Number(lines.at(-1));
    return Number.isInteger(kib) ? kib : null;
  } catch {
    return null;
  } finally {
    rmSync(join(file, '..'), { recursive: true, force: true });
  }
}

// Starts one run of the check per argument list, all at once, and resolves with their results
// in that order; with alternateBinary, every second run is of that binary instead. A shell starts them: spawning from here would hold up the server in this
// process for as long as the spawns take.
export async function runChecksAtOnce(
  argLists,
  { env = {}, timeoutMs = 60_000, alternateBinary = '' } = {},
) {
  const outputs = mkdtempSync('/tmp/velmora-runs.');
  const launcher = `
    outputs=$1 seconds=$2; shift 2; i=0
    while (( $# > 0 )); do
      count=$1; shift; args=("\${@:1:count}"); shift "$count"
      check=$VELMORA_BINARY
      (( i % 2 == 1 )) && [[ -n $ALTERNATE_BINARY ]] && check=$ALTERNATE_BINARY
      ( timeout --signal=KILL "$seconds" $RUN_AS $CHECK_WRAPPER "$check" "\${args[@]}" >"$outputs/$i.out" \\
          2>"$outputs/$i.err"; echo $? >"$outputs/$i.status" ) &
      i=$((i + 1))
    done
    wait`;
  const flat = argLists.flatMap((args) => [String(args.length), ...args]);
  try {
    await new Promise((resolve, reject) => {
      const seconds = String(timeAllowance(timeoutMs) / 1000);
      const launcherArgs = ['launcher', outputs, seconds, ...flat];
      const shell = spawn('bash', ['-c', launcher, ...launcherArgs], {
        env: {
          ...process.env,
          ...proxyEnvironment,
          ...env,
          VELMORA_BINARY: binary,
          ALTERNATE_BINARY: alternateBinary,
          RUN_AS: defaultRunAs.join(' '),
        },
        stdio: 'inherit',
      });
      shell.on('error', reject);
      shell.on('close', resolve);
    });
    return argLists.map((_, i) => {
      const status = Number(readFileSync(`${outputs}/${i}.status`, 'utf8'));
      return {
        stdout: readFileSync(`${outputs}/${i}.out`, 'utf8'),
        stderr: readFileSync(`${outputs}/${i}.err`, 'utf8'),
        status: status === 137 ? 'killed by SIGKILL' : status,
      };
    });
  } finally {
    rmSync(outputs, { recursive: true, force: true });
  }
}

// Runs the check for one certname.
export function checkHost(certname, options) {
  return runCheck(['-hostname', certname], options);
}

// Removes what earlier runs left in the cache, so each test starts without one. Where the runs
// are the check user's, the cache directory is then made as the package makes it (its parent
// root's, itself the check user's), since the check user cannot make it below /var/cache.
export function clearCache() {
  rmSync(cacheParent, { recursive: true, force: true });
  if (runsAreCheckUsers()) {
    mkdirSync(cacheDirectory, { recursive: true, mode: 0o755 });
    const { uid, gid } = checkUserIds();
    chownSync(cacheDirectory, uid, gid);
  }
}

// The check user's user and group ids.
function checkUserIds() {
  const id = (option) => Number(execFileSync('id', [option, checkUser]).toString());
  return { uid: id('-u'), gid: id('-g') };
}

// The test file's server, listening for all its tests; each test starts with no routes, no
// recorded requests and no cache.
export function serverForEachTest() {
  const server = new TestServer();
  before(() => server.listen());
  after(() => server.close());
  beforeEach(() => {
    server.reset();
    clearCache();
  });
  return server;
}

// The update service's timestamp of the instant offsetSeconds from now; negative offsets lie
// in the past.
export function copenhagenTimestamp(offsetSeconds = 0) {
  return copenhagenTime(Date.now() + offsetSeconds * 1000);
}

// A timestamp whose update age is `minutes` whole minutes when the check runs promptly: half
// a minute beyond, so the second cut off by the format and the run's own time do not matter.
export function minutesAgo(minutes) {
  return copenhagenTimestamp(-(minutes * 60 + 30));
}

// AddressSanitizer keeps freed memory in quarantine and adds shadow memory: its peaks say
// nothing about the check's own.
export function sanitized() {
  return readFileSync(binary).includes('__asan_init');
}

// Asserts the peak memory of a measured run below limitKiB, where the measure is the check's
// own (not under a wrapper or a sanitizer); a run that was not measured fails.
export function assertPeakMemory(run, limitKiB) {
  if (wrapper.length > 0 || sanitized()) return;
  assert.ok(run.peakKiB !== null, 'no peak memory measured');
  assert.ok(run.peakKiB < limitKiB, `peak ${run.peakKiB} KiB`);
}

// The line of a run that finds certname connected, updated `minutes` minutes ago.
export function connectedLine(certname, minutes = 1) {
  return (
    `OK: ${certname} is OK/REACHABLE reachable on both platform, Agent status: connected, ` +
    `VORK last update: ${minutes} Minutes\n`
  );
}

// Polls check() until it returns a value other than undefined, every intervalMs, for at most
// timeoutMs; then throws with what(), which says what was still missing.
export async function waitFor(check, { timeoutMs, intervalMs = 250, what }) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`gave up after ${timeoutMs} ms: ${what()}`);
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

// Whether a process accepts connections on the Unix socket at path now: the socket file alone
// says nothing, as it outlives the process that listened on it.
export function acceptsConnections(path) {
  return new Promise((resolve) => {
    const probe = connect(path);
    probe.on('connect', () => {
      probe.destroy();
      resolve(true);
    });
    probe.on('error', () => resolve(false));
  });
}

// Scripts both services for one certname: its update age and its agent status (null leaves
// the certname out of the registry). path is where the check asks for the update.
export function serveHost(
  server,
  certname,
  { updatedMinutesAgo = 1, agentStatus = 'connected', path = pingPath(certname) } = {},
) {
  server.json(path, {
    last_update: minutesAgo(updatedMinutesAgo),
  });
  const clients = agentStatus === null ? {} : { [certname]: { status: agentStatus } };
  server.json('/clients/', { clients, total: Object.keys(clients).length });
}
