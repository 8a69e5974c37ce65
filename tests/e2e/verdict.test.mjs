// The check's verdicts end to end: what both services answer, and the line and exit status
// that follow; also the command-line paths that end before any request.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  binary,
  checkHost,
  copenhagenTimestamp,
  pingPath,
  runCheck,
  serveHost,
  serverForEachTest,
} from './harness.mjs';

const server = serverForEachTest();

const certname = 'db02.example.net';

const verdictCases = [
  {
    name: 'stale and disconnected is CRITICAL',
    updatedMinutesAgo: 7,
    agentStatus: 'disconnected',
    line: 'CRITICAL: %s is DOWN/UNREACHABLE on both platform, Agent status: disconnected, VORK last update: 7 Minutes',
    status: 2,
  },
  {
    name: 'a certname missing from the registry counts as disconnected',
    updatedMinutesAgo: 30,
    agentStatus: null,
    line: 'CRITICAL: %s is DOWN/UNREACHABLE on both platform, Agent status: disconnected, VORK last update: 30 Minutes',
    status: 2,
  },
  {
    name: 'stale and connected is OK',
    updatedMinutesAgo: 1000,
    agentStatus: 'connected',
    line: 'OK: %s is not reachable to VORK service, Agent status: connected, VORK last update: 1000 Minutes',
    status: 0,
  },
  {
    name: 'fresh and disconnected is OK',
    updatedMinutesAgo: 6,
    agentStatus: 'disconnected',
    line: 'OK: %s is not reachable to Velmora Daemon, Agent status: disconnected, VORK last update: 6 Minutes',
    status: 0,
  },
  {
    name: 'fresh and connected is OK',
    updatedMinutesAgo: 2,
    agentStatus: 'connected',
    line: 'OK: %s is OK/REACHABLE reachable on both platform, Agent status: connected, VORK last update: 2 Minutes',
    status: 0,
  },
  {
    name: 'any other agent status is UNKNOWN',
    updatedMinutesAgo: 2,
    agentStatus: 'Connected',
    line: 'UNKNOWN: %s is not reachable, Agent status: Connected, VORK last update: 2 Minutes',
    status: 0,
  },
  {
    name: 'an empty agent status is UNKNOWN',
    updatedMinutesAgo: 9,
    agentStatus: '',
    line: 'UNKNOWN: %s is not reachable, Agent status: , VORK last update: 9 Minutes',
    status: 0,
  },
];

for (const c of verdictCases) {
  test(c.name, async () => {
    serveHost(server, certname, c);
    const run = await checkHost(certname);
    assert.deepEqual(
      { stdout: run.stdout, status: run.status },
      { stdout: `${c.line.replace('%s', certname)}\n`, status: c.status },
    );
  });
}

test('an update in the future gives a negative age', async () => {
  serveHost(server, certname);
  server.json(pingPath(certname), { when: copenhagenTimestamp(150) });
  const run = await checkHost(certname);
  assert.equal(
    run.stdout,
    `OK: ${certname} is OK/REACHABLE reachable on both platform, Agent status: connected, ` +
      'VORK last update: -2 Minutes\n',
  );
});

test('an update document without entries counts as 10 minutes old', async () => {
  serveHost(server, certname, { agentStatus: 'disconnected' });
  server.json(pingPath(certname), {});
  const run = await checkHost(certname);
  assert.deepEqual(
    { stdout: run.stdout, status: run.status },
    {
      stdout:
        `CRITICAL: ${certname} is DOWN/UNREACHABLE on both platform, Agent status: ` +
        'disconnected, VORK last update: 10 Minutes\n',
      status: 2,
    },
  );
});

test('the certname is percent-encoded in the request and printed unchanged', async () => {
  serveHost(server, 'a/b', { path: '/velmora/a%2Fb/ping', agentStatus: 'connected' });
  const run = await checkHost('a/b');
  assert.equal(
    run.stdout,
    'OK: a/b is OK/REACHABLE reachable on both platform, Agent status: connected, ' +
      'VORK last update: 1 Minutes\n',
  );
  assert.deepEqual(
    server.requests.map((r) => r.path),
    ['/velmora/a%2Fb/ping', '/clients/'],
  );
});

test('control bytes in the certname and a status of any length keep the output one line', async () => {
  const oddCertname = 'web\n2';
  const status = 's'.repeat(300_000);
  serveHost(server, oddCertname, {
    path: pingPath(encodeURIComponent(oddCertname)),
    agentStatus: status,
  });
  const run = await checkHost(oddCertname);
  assert.deepEqual(
    { stdout: run.stdout, status: run.status },
    {
      stdout:
        `UNKNOWN: web\\n2 is not reachable, Agent status: ${'s'.repeat(1024)}...(cut), ` +
        'VORK last update: 1 Minutes\n',
      status: 0,
    },
  );
});

test('without a certname nothing is requested', async () => {
  for (const args of [[], ['-hostname', ''], ['-hostname=']]) {
    const run = await runCheck(args);
    assert.deepEqual(run, { stdout: 'UNKNOWN: No certname given\n', stderr: '', status: 0 }, args);
  }
  assert.equal(server.requests.length, 0);
});

test('an option error prints the usage and requests nothing', async () => {
  const run = await runCheck(['-hostname', certname, '-bogus']);
  assert.equal(run.stdout, '');
  assert.equal(run.status, 2);
  assert.ok(
    run.stderr.startsWith(`flag provided but not defined: -bogus\nUsage of ${binary}:\n`),
    run.stderr,
  );
  assert.equal(server.requests.length, 0);
});

test('an unreadable update timestamp is reported', async () => {
  serveHost(server, certname);
  server.json(pingPath(certname), { last_update: '2026-12-15T14:03:07' });
  const run = await checkHost(certname);
  assert.equal(run.status, 0);
  assert.ok(run.stdout.startsWith('UNKNOWN: parsing time "2026-12-15T14:03:07"'), run.stdout);
  assert.deepEqual(
    server.requests.map((r) => r.path),
    [pingPath(certname)],
  );
});
