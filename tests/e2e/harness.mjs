// Helpers shared by the end-to-end tests: running the check, and update timestamps.
import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';

export const binary = process.env.VELMORA_BINARY;
export const updateHost = process.env.VELMORA_UPDATE_HOST;
export const agentHost = process.env.VELMORA_AGENT_HOST;
export const cacheDirectory = '/var/cache/velmora/check_velmora_host/';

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

// Runs the check with args; resolves with its output and exit status. Asynchronous, so the
// server in this process keeps answering meanwhile.
export function runCheck(args, { env = {}, timeoutMs = 40_000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, {
      env: { ...process.env, ...proxyEnvironment, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const stdout = [];
    const stderr = [];
    child.stdout.on('data', (chunk) => stdout.push(chunk));
    child.stderr.on('data', (chunk) => stderr.push(chunk));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', reject);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({
        stdout: Buffer.concat(stdout).toString(),
        stderr: Buffer.concat(stderr).toString(),
        status: signal ? `killed by ${signal}` : status,
      });
    });
  });
}

// Runs the check for one certname.
export function checkHost(certname, options) {
  return runCheck(['-hostname', certname], options);
}

// Removes what earlier runs left in the cache, so each test starts without one.
export function clearCache() {
  rmSync('/var/cache/velmora', { recursive: true, force: true });
}

const copenhagen = new Intl.DateTimeFormat('en-GB', {
  timeZone: 'Europe/Copenhagen',
  year: 'numeric',
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  hourCycle: 'h23',
});

// The update service's timestamp ("2026-12-15 14:03:07", Copenhagen wall-clock time) of the
// instant offsetSeconds from now; negative offsets lie in the past.
export function copenhagenTimestamp(offsetSeconds = 0) {
  const parts = Object.fromEntries(
    copenhagen
      .formatToParts(new Date(Date.now() + offsetSeconds * 1000))
      .map((p) => [p.type, p.value]),
  );
  return `${parts.year}-${parts.month}-${parts.day} ${parts.hour}:${parts.minute}:${parts.second}`;
}

// A timestamp whose update age is `minutes` whole minutes when the check runs promptly: half
// a minute beyond, so the second cut off by the format and the run's own time do not matter.
export function minutesAgo(minutes) {
  return copenhagenTimestamp(-(minutes * 60 + 30));
}

// The update service's path for a certname as the check requests it.
export function pingPath(encodedCertname) {
  return `/velmora/${encodedCertname}/ping`;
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
