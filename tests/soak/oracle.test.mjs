// The soak's oracle against recorded services: it must take every line an answer of the run's
// window implies and nothing else, or the soak would pass a wrong check (or fail a right one).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Oracle } from './oracle.mjs';

const certname = 'web-001.soak.example';
const minute = 60_000;
const run0 = 10 * minute;  // runs start here and take a second

// A recorded registry answer of version n, whole at t, listing certname with status.
function version(n, t, status) {
  return { service: 'registry', t0: t - 5, t1: t, fault: 'normal', status: 200, complete: true, content: `v${n}`, agentStatus: status };
}

// A recorded ping answered at t with a timestamp ageMs before it.
function ping(t, ageMs, fault = 'normal', extra = {}) {
  return { service: 'update', certname, t0: t, t1: t + 5, fault, status: 200, complete: true, instantMs: t - ageMs, ...extra };
}

// The cache file as the soak saw it: by default each answer stored as it came, until the next.
function segmentsOf(log) {
  const stored = log.filter((e) => e.service === 'registry' && e.content);
  return stored.map((e, i) => ({ from: e.t1 + 50, to: (stored[i + 1]?.t1 ?? run0 + 60_000) + 40, mtimeMs: e.t1, content: e.content }));
}

function oracleOf(log, { cache = segmentsOf(log), unknownExit = 0 } = {}) {
  const contents = new Map();
  for (const e of log) {
    if (e.content?.startsWith('v')) {
      const statuses = new Map(e.agentStatus === null ? [] : [[certname, e.agentStatus]]);
      contents.set(e.content, { version: Number(e.content.slice(1)), statuses });
    }
  }
  contents.set('undecodable-2', { version: null });
  return new Oracle({
    services: { log, contents },
    updateHost: 'u.example',
    agentHost: 'a.example',
    unknownExit,
    cacheSegments: cache,
  });
}

const ok = (age, status = 'connected') =>
  `OK: ${certname} is OK/REACHABLE reachable on both platform, Agent status: ${status}, VORK last update: ${age} Minutes\n`;
const critical = (age) =>
  `CRITICAL: ${certname} is DOWN/UNREACHABLE on both platform, Agent status: disconnected, VORK last update: ${age} Minutes\n`;
const unknownStatus = (age, status) =>
  `UNKNOWN: ${certname} is not reachable, Agent status: ${status}, VORK last update: ${age} Minutes\n`;

const disconnected = (age) =>
  `OK: ${certname} is not reachable to Velmora Daemon, Agent status: disconnected, VORK last update: ${age} Minutes\n`;

const cases = [
  { name: 'the verdict of the answers', log: [version(1, run0 - 30_000, 'connected'), ping(run0 + 100, 3 * minute)], stdout: ok(3), status: 0, admitted: true },
  { name: 'another age', log: [version(1, run0 - 30_000, 'connected'), ping(run0 + 100, 3 * minute)], stdout: ok(4), status: 0, admitted: false },
  { name: 'a minute passing during the run', log: [version(1, run0 - 30_000, 'disconnected'), ping(run0 + 100, 7 * minute - 500)], stdout: critical(7), status: 2, admitted: true },
  { name: '6 minutes are not stale', log: [version(1, run0 - 30_000, 'disconnected'), ping(run0 + 100, 6 * minute + 30_000)], stdout: disconnected(6), status: 0, admitted: true },
  { name: 'nor CRITICAL at 6 minutes', log: [version(1, run0 - 30_000, 'disconnected'), ping(run0 + 100, 6 * minute + 30_000)], stdout: critical(6), status: 2, admitted: false },
  { name: 'CRITICAL exits 2', log: [version(1, run0 - 30_000, 'disconnected'), ping(run0 + 100, 8 * minute)], stdout: critical(8), status: 0, admitted: false },
  { name: 'a version older than the cache keeps it', log: [version(1, run0 - 70_000, 'connected'), ping(run0 + 100, minute)], stdout: ok(1), status: 0, admitted: false },
  { name: 'a version the soak dated forward', log: [version(1, run0 - 300_000, 'connected'), ping(run0 + 100, minute)], cache: [{ from: run0 - 200_000, to: run0 + 5000, mtimeMs: run0 + 200_000, content: 'v1' }], stdout: ok(1), status: 0, admitted: true },
  { name: 'a dating forward that ended', log: [version(1, run0 - 300_000, 'connected'), ping(run0 + 100, minute)], cache: [{ from: run0 - 200_000, to: run0 - 2000, mtimeMs: run0 + 200_000, content: 'v1' }, { from: run0 - 1900, to: run0 + 5000, mtimeMs: run0 - 400_000, content: 'v1' }], stdout: ok(1), status: 0, admitted: false },
  { name: 'a version replaced before the run', log: [version(1, run0 - 30_000, 'connected'), version(2, run0 - 2000, 'disconnected'), ping(run0 + 100, minute)], stdout: ok(1), status: 0, admitted: false },
  { name: 'the version that replaced it', log: [version(1, run0 - 30_000, 'connected'), version(2, run0 - 2000, 'disconnected'), ping(run0 + 100, minute)], stdout: disconnected(1), status: 0, admitted: true },
  { name: 'a version stored during the run', log: [version(1, run0 - 30_000, 'connected'), version(2, run0 + 500, 'disconnected'), ping(run0 + 100, minute)], stdout: ok(1), status: 0, admitted: true },
  { name: 'an agent not listed is disconnected', log: [version(1, run0 - 1000, null), ping(run0 + 100, 20 * minute)], stdout: critical(20), status: 2, admitted: true },
  { name: 'another status, UNKNOWN exiting as built', log: [version(1, run0 - 1000, 'maintenance'), ping(run0 + 100, minute)], unknownExit: 3, stdout: unknownStatus(1, 'maintenance'), status: 3, admitted: true },
  { name: 'a status no version held', log: [version(1, run0 - 1000, 'connected'), ping(run0 + 100, minute)], stdout: ok(1, 'disconnected'), status: 0, admitted: false },
  { name: 'the failure of a fault in the window', log: [ping(run0 + 100, 0, 'cut-gzip', { complete: true, instantMs: undefined })], stdout: 'UNKNOWN: gzip: unexpected EOF\n', status: 0, admitted: true },
  { name: 'a failure without its fault', log: [version(1, run0 - 1000, 'connected'), ping(run0 + 100, minute)], stdout: 'UNKNOWN: gzip: unexpected EOF\n', status: 0, admitted: false },
  { name: 'a fault before the run', log: [ping(run0 - 100, 0, 'cut-gzip'), version(1, run0 - 1000, 'connected'), ping(run0 + 100, minute)], stdout: 'UNKNOWN: gzip: unexpected EOF\n', status: 0, admitted: false },
  { name: 'an undecodable answer the cache keeps', log: [{ service: 'registry', t0: run0 - 20_000, t1: run0 - 19_000, fault: 'undecodable', detail: 2, status: 200, complete: true, content: 'undecodable-2' }, ping(run0 + 100, minute)], stdout: 'UNKNOWN: cannot decode an array into a status document\n', status: 0, admitted: true },
  { name: 'a status code and its reason', log: [ping(run0 + 100, 0, 'status', { status: 503, detail: 'Service Unavailable', complete: true })], stdout: 'UNKNOWN: check_velmora_host is unable to fetch json from velmora-daemon, Status: 503 Service Unavailable\n', status: 0, admitted: true },
  { name: 'another status code', log: [ping(run0 + 100, 0, 'status', { status: 503, detail: 'Service Unavailable', complete: true })], stdout: 'UNKNOWN: check_velmora_host is unable to fetch json from velmora-daemon, Status: 502 Bad Gateway\n', status: 0, admitted: false },
  { name: 'two lines', log: [version(1, run0 - 1000, 'connected'), ping(run0 + 100, minute)], stdout: ok(1) + ok(1), status: 0, admitted: false },
];

for (const c of cases) {
  test(c.name, () => {
    const oracle = oracleOf(c.log, c);
    const run = { certname, start: run0, end: run0 + 1000, stdout: c.stdout, status: c.status };
    const verdict = oracle.judge(run);
    assert.equal(verdict === null, c.admitted, JSON.stringify(verdict));
  });
}
