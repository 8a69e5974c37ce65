// A cold run's peak memory on registry answers of every shape that costs a decode more than the
// usual records: small records, one certname listed again and again, every certname listed
// twice, many top-level members, long statuses, nesting at the deepest level read, big numbers
// beside the records, 500,000 usual agents, and 200 MiB that end inside a string. Each cold run
// prints its exact line and keeps its peak below the bound docs/performance.md gives; a run after it
// finds the same line in the index without asking the registry. The answers are the shapes
// that bench/registry_shapes.cc makes for the benchmarks, at the same sizes.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  assertPeakMemory,
  checkHost,
  connectedLine,
  sanitized,
  served,
  serveHost,
  serverForEachTest,
  timeAllowance,
} from './harness.mjs';

const server = serverForEachTest();

const MiB = 2 ** 20;

// What a run may take at its peak for an answer of so many records (a certname's entry in a
// top-level object) and top-level members, in KiB: the process's own 14 MiB, the decode's fixed
// 4 MiB, 32 bytes for each record and member, and, where the answer lists certnames again,
// 160 bytes for each certname. The answer's size does not count.
function peakBoundKiB({ records = 0, members = 1, certnamesListedAgain = 0 }) {
  const bytes = 18 * MiB + 32 * (records + members) + 160 * certnamesListedAgain;
  return bytes / 1024;
}

const pad = (n, width) => String(n).padStart(width, '0');

// The certnames and records of the usual answers (bench/registry_generator.cc).
function usualCertname(i) {
  return `node-${pad(i, 7)}.dc${i % 7}.velmora.example`;
}

function usualRecord(i) {
  return (
    `{"status":"${i % 10 === 3 ? 'disconnected' : 'connected'}",` +
    `"last_seen":"2024-05-01 ${pad(i % 24, 2)}:${pad(i % 60, 2)}:${pad(Math.floor(i / 7) % 60, 2)}.${pad(i % 1000, 3)}",` +
    `"version":"7.${i % 9}.${i % 31}","environment":"${i % 5 === 0 ? 'staging' : 'production'}",` +
    `"address":"10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}",` +
    `"uptime":${1000 + ((i * 37) % 9_000_000)},"load":${i % 16}.${pad(i % 100, 2)},` +
    `"tags":["rack-${i % 40}","team-${i % 12}"]}`
  );
}

// A short certname, so that small records stay small.
const shortCertname = (i) => `n${pad(i, 7)}.x`;

const statusRecord = (status) => `{"status":"${status}"}`;

// An object of members, each [name, value text], as JSON text.
function objectText(members) {
  return `{${members.map(([name, value]) => `"${name}":${value}`).join(',')}}`;
}

// [name, value] for i from 0 to count - 1.
function membersOf(count, member) {
  return Array.from({ length: count }, (_, i) => member(i));
}

// The status of agent i, 10,000 bytes as decoded; with escaped, its quotes are written
// escaped in the answer, else it has none.
function longStatus(i, escaped) {
  const quote = escaped ? '\\"' : "'";
  const sentence = `volume ${quote}/var${quote} is 97% full; `;
  const sentenceBytes = sentence.length - (escaped ? 2 : 0);
  let status = `agent ${shortCertname(i)} reports: `;
  let decoded = status.length;
  while (decoded + sentenceBytes <= 10_000) {
    status += sentence;
    decoded += sentenceBytes;
  }
  return status + '.'.repeat(10_000 - decoded);
}

// The line of a run whose certname has a status a line cuts: its first 1024 bytes.
function longStatusLine(certname, escaped) {
  const status = longStatus(2_000, false).replaceAll("'", escaped ? '"' : "'");
  return (
    `UNKNOWN: ${certname} is not reachable, Agent status: ${status.slice(0, 1024)}...(cut), ` +
    'VORK last update: 1 Minutes\n'
  );
}

function longStatuses(escaped) {
  return objectText([
    ['clients', objectText(membersOf(4_000, (i) => [shortCertname(i), statusRecord(longStatus(i, escaped))]))],
  ]);
}

// Arrays in a record's entry, which is at depth 4, down to depth 512, the deepest read.
const deepTrail = '['.repeat(509) + ']'.repeat(509);

const shapes = [
  {
    name: '500,000 usual agents',
    certname: usualCertname(250_000),
    records: 500_000,
    members: 5,
    document: () =>
      objectText([
        ['generated', '1714560000'],
        ['expires', 'null'],
        ['clients', objectText(membersOf(500_000, (i) => [usualCertname(i), usualRecord(i)]))],
        ['count', '500000'],
        ['pending', 'null'],
      ]),
  },
  {
    name: '1.2 million records of 29 bytes',
    certname: shortCertname(600_000),
    records: 1_200_000,
    document: () =>
      objectText([
        ['clients', objectText(membersOf(1_200_000, (i) => [shortCertname(i), statusRecord(i === 600_000 ? 'connected' : 'ok')]))],
      ]),
  },
  {
    name: 'one certname 700,000 times, the last record deciding',
    certname: usualCertname(1),
    records: 700_000,
    document: () =>
      objectText([
        ['clients', objectText(membersOf(700_000, (i) => [usualCertname(1), statusRecord(i === 699_999 ? 'connected' : 'disconnected')]))],
      ]),
  },
  {
    name: '600,000 certnames listed twice, the second deciding',
    certname: shortCertname(300_000),
    records: 1_200_000,
    certnamesListedAgain: 600_000,
    document: () =>
      objectText([
        ['clients', objectText([
          ...membersOf(600_000, (i) => [shortCertname(i), statusRecord('no')]),
          ...membersOf(600_000, (i) => [shortCertname(i), statusRecord(i === 300_000 ? 'connected' : 'ok')]),
        ])],
      ]),
  },
  {
    name: 'a million top-level members of one small record each',
    certname: shortCertname(500_000),
    records: 1_000_000,
    members: 1_000_000,
    document: () =>
      objectText(
        membersOf(1_000_000, (i) => [
          `g${pad(i, 7)}`,
          objectText([[shortCertname(i), statusRecord(i === 500_000 ? 'connected' : 'ok')]]),
        ]),
      ),
  },
  {
    name: '4,000 statuses of 10,000 bytes',
    certname: shortCertname(2_000),
    records: 4_000,
    line: longStatusLine(shortCertname(2_000), false),
    document: () => longStatuses(false),
  },
  {
    name: '4,000 statuses of 10,000 bytes with escaped quotes',
    certname: shortCertname(2_000),
    records: 4_000,
    line: longStatusLine(shortCertname(2_000), true),
    document: () => longStatuses(true),
  },
  {
    name: '40,000 records holding arrays nested to depth 512',
    certname: shortCertname(20_000),
    records: 40_000,
    document: () =>
      objectText([
        ['clients', objectText(membersOf(40_000, (i) => [shortCertname(i), `{"status":"${i === 20_000 ? 'connected' : 'ok'}","trail":${deepTrail}}`]))],
      ]),
  },
  {
    name: '100,000 usual records beside a million 24-digit integers',
    certname: usualCertname(50_000),
    records: 100_000,
    members: 2,
    document: () =>
      objectText([
        ['clients', objectText(membersOf(100_000, (i) => [usualCertname(i), usualRecord(i)]))],
        ['counters', `[${Array.from({ length: 1_000_000 }, (_, i) => `${10_000_000 + i}${pad(i * 7919, 16)}`).join(',')}]`],
      ]),
  },
];

// Serves answer, a Buffer, as the registry's, without copying it for each request.
function serveRegistry(answer) {
  server.route('/clients/', (req, res) => {
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': answer.length });
    res.end(answer);
  });
}

// Runs the check for certname measured, and shows the row in the test's diagnostics.
async function measuredRun(t, certname, answer, boundKiB) {
  const run = await checkHost(certname, { measure: true, timeoutMs: 60_000 });
  t.diagnostic(
    `${(answer.length / MiB).toFixed(1)} MiB answer: ${JSON.stringify(run.stdout.slice(0, 120))} ` +
      `exit ${run.status}, ${run.wallMs} ms, peak ${run.peakKiB} KiB, bound ${Math.round(boundKiB)} KiB`,
  );
  return run;
}

function registryRequests() {
  return server.requests.filter((r) => r.path === '/clients/').length;
}

// A sanitizer's peaks say nothing of the check's own, and these answers are large: the
// optimised build alone runs them, and the check itself (served, the helper decodes, and its
// memory is the helper's tests' to bound).
describe('peak memory of a cold run, by the shape of the answer', { skip: sanitized() || served }, () => {
  for (const shape of shapes) {
    test(shape.name, async (t) => {
      const answer = Buffer.from(shape.document());
      const line = shape.line ?? connectedLine(shape.certname);
      serveHost(server, shape.certname);
      serveRegistry(answer);

      const bound = peakBoundKiB(shape);
      const cold = await measuredRun(t, shape.certname, answer, bound);
      assert.equal(cold.stdout, line);
      assert.equal(cold.status, 0);
      assertPeakMemory(cold, bound);

      // The index that run wrote gives the same line, and the answer is not fetched again.
      const hit = await measuredRun(t, shape.certname, answer, bound);
      assert.equal(hit.stdout, line);
      assert.equal(registryRequests(), 1);
      assertPeakMemory(hit, bound);
    });
  }

  test('200 MiB that end inside a string', async (t) => {
    const certname = shortCertname(0);
    const answer = Buffer.alloc(200 * MiB, 'a');
    answer.write(`{"clients":{"${certname}":{"status":"`);
    serveHost(server, certname);
    serveRegistry(answer);
    const bound = peakBoundKiB({});
    const run = await measuredRun(t, certname, answer, bound);
    assert.equal(run.stdout, 'UNKNOWN: unexpected end of JSON input\n');
    assert.equal(run.status, 0);
    assertPeakMemory(run, bound);
    // Well inside the 50 s every run ends within.
    assert.ok(run.wallMs < timeAllowance(25_000), `ended after ${run.wallMs} ms`);
  });
});
