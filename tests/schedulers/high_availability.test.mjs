// The installed package under an Icinga 2 high-availability zone: two endpoints of one zone, each
// a monitoring host of its own (zone.mjs), share the checks of twenty hosts, take over each
// other's share when one stops and split them again when it is back; first with the plugin
// running the check itself, then with the resident helper serving on both endpoints. Judged
// from Icinga 2's own records (its REST API and event stream) and from what the simulated
// services saw: each endpoint reaches them at an address of its own. run.sh starts this in a
// private view of the system.
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, rmSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  agentHost,
  cacheDirectory,
  minutesAgo,
  pingPath,
  updateHost,
  waitFor,
} from '../e2e/harness.mjs';
import { TestServer } from '../e2e/server.mjs';
import { Icinga, withoutTheCheckItself } from './schedulers.mjs';
import { installOrders, user } from './system.mjs';
import { verdicts } from './verdicts.mjs';
import {
  configureZone,
  connectedToTheOthers,
  Endpoint,
  endpointNames,
  shareOf,
} from './zone.mjs';

const packageFile = process.env.VELMORA_PACKAGE;
const cacheDir = cacheDirectory.replace(/\/+$/, '');
const service = Icinga.service;
const minute = 60_000;

// Twenty machines over every verdict.
const machines = Array.from({ length: 20 }, (_, i) => ({
  certname: `node-${String(i + 1).padStart(2, '0')}.example.com`,
  ...verdicts[i % verdicts.length],
}));
const certnames = machines.map((m) => m.certname);
const machineOf = new Map(machines.map((m) => [m.certname, m]));

const server = new TestServer();
// Every request of each service: { certname (pings), address (the endpoint's), at (ms) }.
const pings = [];
const registryRequests = [];
const startedAt = Date.now();
let work;
let endpoints = [];
const seen = {};

function serveMachines() {
  const clients = {};
  for (const m of machines) {
    // Made when the request comes, so the age does not depend on when a check runs.
    server.route(pingPath(m.certname), (req, res) => {
      pings.push({ certname: m.certname, address: req.socket.localAddress, at: Date.now() });
      const body = JSON.stringify({ last_update: minutesAgo(m.update) });
      res.writeHead(200, { 'content-type': 'application/json' }).end(body);
    });
    clients[m.certname] = { status: m.agent };
  }
  const registry = JSON.stringify({ clients, total: machines.length });
  server.route('/clients/', (req, res) => {
    registryRequests.push({ address: req.socket.localAddress, at: Date.now() });
    res.writeHead(200, { 'content-type': 'application/json' }).end(registry);
  });
}

const endpointAt = (address) => endpoints.find((e) => e.address === address)?.name ?? address;

// Resolves once the running endpoints split the hosts: each host in exactly one endpoint's
// share and every endpoint with a share; resolves with the shares, by endpoint name.
function zoneSettled(running) {
  return waitFor(
    async () => {
      const shares = await Promise.all(running.map((e) => shareOf(e, service)));
      const once = certnames.every((c) => shares.filter((s) => s.has(c)).length === 1);
      if (!once || shares.some((s) => s.size === 0)) return undefined;
      return new Map(running.map((e, i) => [e.name, shares[i]]));
    },
    { timeoutMs: 180_000, intervalMs: 500, what: () => 'the zone splitting the hosts' },
  );
}

function bothConnected() {
  const connected = async () => {
    const seenConnected = await Promise.all(endpoints.map(connectedToTheOthers));
    return seenConnected.every(Boolean) || undefined;
  };
  return waitFor(connected, {
    timeoutMs: 120_000,
    intervalMs: 500,
    what: () => 'both endpoints connected',
  });
}

// Forces a check of every host's service on every running endpoint (Icinga 2 does not pass the
// forced check of a service on to the endpoint whose share it is) and waits until the first
// endpoint, which never stops, has recorded one made since then for each: the round's results
// by certname, and the requests its runs sent to the update service.
async function checkRound(running) {
  // Checks that ran as the shares moved are over before the round begins.
  await sleep(2000);
  const since = Math.min(...(await Promise.all(running.map((e) => e.icinga.checkNow([service])))));
  const results = await running[0].icinga.results(certnames, since);
  const window = pings.filter((p) => p.at >= since * 1000);
  return { results, pings: window };
}

// Both endpoints splitting the zone's checks, one of them stopped and restarted.
async function proveTheZone() {
  const [, second] = endpoints;
  const round = {};
  await bothConnected();
  round.shares = await zoneSettled(endpoints);
  round.split = await checkRound(endpoints);

  const stoppedAt = Date.now();
  await second.stopIcinga();
  round.sharesAlone = await zoneSettled([endpoints[0]]);
  round.takeoverMs = Date.now() - stoppedAt;
  round.alone = await checkRound([endpoints[0]]);
  round.allCheckedAloneMs = Date.now() - stoppedAt;

  const restartedAt = Date.now();
  await second.startIcinga();
  await bothConnected();
  round.sharesRejoined = await zoneSettled(endpoints);
  round.rejoinMs = Date.now() - restartedAt;
  round.rejoined = await checkRound(endpoints);
  return round;
}

// One run of a host's check: where and when it started.
const runOf = (host, { source, scheduleStart }) => `${host} ${source} ${scheduleStart}`;

// Every check result of the service either endpoint recorded, by run: each endpoint records
// the results of both, and a run is one, wherever it was recorded.
function recordedRuns() {
  const runs = new Map();
  for (const r of endpoints.flatMap((e) => e.recorded)) {
    if (r.service === service) runs.set(runOf(r.host, r), r);
  }
  return runs;
}

// The results the rounds read from the API that no endpoint's event stream has passed on yet.
function roundResultsMissingFrom(runs) {
  const rounds = ['standalone', 'served'].flatMap((mode) =>
    ['split', 'alone', 'rejoined'].map((name) => seen[mode][name]),
  );
  return rounds.flatMap((round) =>
    [...round.results]
      .filter(([c, r]) => !runs.has(runOf(c, r)))
      .map(([c]) => c),
  );
}

before(async () => {
  await server.listen('0.0.0.0');
  serveMachines();
  await installOrders['scheduler-first'](packageFile);
  seen.nagios = await user('nagios');

  work = mkdtempSync('/tmp/velmora-zone.');
  chmodSync(work, 0o755);  // the pki commands write their files as nagios
  const certificates = await configureZone(certnames, work);
  endpoints = endpointNames.map((name) => new Endpoint(name));
  for (const endpoint of endpoints) {
    await endpoint.open({ certificates, work, serviceHosts: [updateHost, agentHost] });
  }
  for (const endpoint of endpoints) await endpoint.startIcinga();

  seen.standalone = await proveTheZone();

  // Served by the helper on both endpoints, with the check itself moved away.
  await Promise.all(endpoints.map((e) => e.startHelper()));
  seen.served = await withoutTheCheckItself(proveTheZone);
  // The event streams pass results on a moment after the API shows them.
  const missing = () => roundResultsMissingFrom(recordedRuns());
  await waitFor(() => missing().length === 0 || undefined, {
    timeoutMs: 30_000,
    what: () => `the rounds' results in the event streams: ${missing()}`,
  });
  seen.cacheOwners = new Map(endpoints.map((e) => [e.name, e.cacheOwners(cacheDir)]));
  seen.seconds = Math.round((Date.now() - startedAt) / 1000);
});

after(async () => {
  await Promise.all(endpoints.map((e) => e.close()));
  await server.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

// Each host's result in the round came from one endpoint, whose share it is, and every request
// its runs sent went from that endpoint; the round's sources, by certname.
function assertEachHostOnOneEndpoint(round, shares) {
  for (const certname of certnames) {
    const { source } = round.results.get(certname);
    assert.ok(shares.get(source)?.has(certname), `${certname} checked by ${source}`);
    const from = new Set(round.pings.filter((p) => p.certname === certname).map((p) => p.address));
    assert.deepEqual([...from].map(endpointAt), [source], `${certname}: the endpoints that ran it`);
  }
}

function assertLines(round) {
  for (const m of machines) {
    const { output, state } = round.results.get(m.certname);
    assert.deepEqual(
      { certname: m.certname, output, state },
      { certname: m.certname, output: m.line(m.certname), state: m.state },
    );
  }
}

const sourcesOf = (round) => new Set([...round.results.values()].map((r) => r.source));

for (const [mode, key] of [
  ['the plugin running the check itself', 'standalone'],
  ['the resident helper serving on both endpoints', 'served'],
]) {
  describe(`a zone of two endpoints, ${mode}`, () => {
    test("splits the hosts: each host's check on exactly one endpoint, both running some", (t) => {
      const z = seen[key];
      t.diagnostic(`shares: ${[...z.shares].map(([name, share]) => `${name} ${share.size}`)}`);
      assert.equal(sourcesOf(z.split).size, 2);
      assertEachHostOnOneEndpoint(z.split, z.shares);
      assertLines(z.split);
    });

    test('with one endpoint stopped, the other runs all twenty with the right lines', (t) => {
      const z = seen[key];
      t.diagnostic(
        `takeover ${z.takeoverMs} ms; all twenty checked by the other ${z.allCheckedAloneMs} ms ` +
          'after the stop',
      );
      assert.deepEqual([...z.sharesAlone.get(endpointNames[0])].sort(), [...certnames].sort());
      assert.deepEqual([...sourcesOf(z.alone)], [endpointNames[0]]);
      assertEachHostOnOneEndpoint(z.alone, z.sharesAlone);
      assertLines(z.alone);
    });

    test('the restarted endpoint rejoins and takes its share back', (t) => {
      const z = seen[key];
      assert.deepEqual(z.sharesRejoined, z.shares);
      assert.equal(sourcesOf(z.rejoined).size, 2);
      assertEachHostOnOneEndpoint(z.rejoined, z.sharesRejoined);
      assertLines(z.rejoined);
      t.diagnostic(`rejoined and split again ${z.rejoinMs} ms after the restart`);
    });
  });
}

describe('over the whole test', () => {
  test('every check result the zone recorded is the check\'s line for its host', (t) => {
    const runs = recordedRuns();
    const results = [...runs.values()];
    assert.deepEqual(roundResultsMissingFrom(runs), [], 'results of the rounds not recorded');
    assert.deepEqual(new Set(results.map((r) => r.source)), new Set(endpointNames));
    for (const r of results) {
      const m = machineOf.get(r.host);
      assert.deepEqual(
        { host: r.host, source: r.source, output: r.output, state: r.state },
        { host: r.host, source: r.source, output: m.line(m.certname), state: m.state },
      );
    }
    t.diagnostic(`${results.length} results in ${seen.seconds} s`);
  });

  test("each endpoint's cache is its own, of files that belong to nagios", () => {
    for (const [name, files] of seen.cacheOwners) {
      assert.ok(files.some((f) => f.name === 'daemon.json'), `${name}: ${JSON.stringify(files)}`);
      for (const f of files) assert.equal(f.uid, seen.nagios.uid, `${name}: owner of ${f.name}`);
    }
  });

  test('the registry saw at most one request per endpoint per minute', (t) => {
    const byEndpoint = new Map();
    for (const r of registryRequests) {
      const name = endpointAt(r.address);
      byEndpoint.set(name, [...(byEndpoint.get(name) ?? []), r]);
    }
    assert.deepEqual(new Set(byEndpoint.keys()), new Set(endpointNames));
    for (const [name, requests] of byEndpoint) {
      for (let i = 1; i < requests.length; i++) {
        const gap = requests[i].at - requests[i - 1].at;
        assert.ok(gap >= minute, `${name}: two requests ${gap} ms apart`);
      }
    }
    const counts = [...byEndpoint].map(([name, requests]) => `${name} ${requests.length}`);
    t.diagnostic(`registry requests in ${seen.seconds} s: ${counts.join(', ')}`);
  });
});
