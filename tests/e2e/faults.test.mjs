// The check against hostile or broken peers and a troubled cache directory: servers that
// stall, drip, break off, flood or loop; bodies and headers beyond every bound; a cache
// directory that is read-only or holds odd things; runs killed in the middle of a store.
// Every failure must be the right line, exit status 0, within its time limit and, where a
// peer floods the check, within bounded memory.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http2 from 'node:http2';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';
import { Worker } from 'node:worker_threads';
import zlib from 'node:zlib';

import {
  assertPeakMemory,
  agentHost,
  binary,
  cacheDirectory,
  cacheParent,
  checkHost,
  clearCache,
  connectedLine,
  minutesAgo,
  pingPath,
  serveHost,
  timeAllowance,
  updateHost,
  wrapper,
} from './harness.mjs';
import { TestServer } from './server.mjs';

const MiB = 2 ** 20;
// Where a flood goes and what it may cost: each service's answers have a bound of their own,
// and a run fed beyond it keeps no more than the bound itself, libraries and a margin.
const registryFlood = {
  service: 'registry',
  bound: 256 * MiB,
  boundText: '256 MiB',
  peakKiB: 300 * 1024,
  maxMs: 26_000,
  // Without a cache file, so that the run fetches.
  route: (server, certname, answer) => {
    clearCache();
    serveHost(server, certname);
    server.route('/clients/', answer);
  },
};
const updateFlood = {
  service: 'update service',
  bound: MiB,
  boundText: '1 MiB',
  peakKiB: 40 * 1024,
  maxMs: 5_000,
  route: (server, certname, answer) => server.route(pingPath(certname), answer),
};
const cacheFile = `${cacheDirectory}daemon.json`;

// The line of a run that finds certname disconnected, updated a minute ago.
function disconnectedLine(certname) {
  return (
    `OK: ${certname} is not reachable to Velmora Daemon, Agent status: disconnected, ` +
    'VORK last update: 1 Minutes\n'
  );
}

let server;
before(async () => {
  server = await TestServer.start();
  clearCache();
});
after(() => server.close());

// Runs the check for certname measuring time and memory, notes what it printed, and asserts
// that it ended within maxMs (no check where null).
async function measuredRun(t, certname, { maxMs = 5_000 } = {}) {
  const run = await checkHost(certname, { measure: true });
  t.diagnostic(
    `${JSON.stringify(run.stdout)} exit ${run.status}, ${run.wallMs} ms, ` +
      `peak ${run.peakKiB} KiB`,
  );
  if (maxMs !== null) assertWallTime(run, 0, maxMs);
  return run;
}

// Asserts that the run took at least minMs and at most maxMs (more under a wrapper).
function assertWallTime(run, minMs, maxMs) {
  assert.ok(run.wallMs >= minMs, `ended after ${run.wallMs} ms, before ${minMs} ms`);
  assert.ok(run.wallMs <= timeAllowance(maxMs), `ended after ${run.wallMs} ms`);
}

// Asserts stdout and exit status 0 of a failure report; pattern matches the whole line.
function assertFailureLine(run, pattern) {
  assert.equal(run.status, 0, run.stdout);
  assert.match(run.stdout, pattern);
}

// Asserts the line for a body beyond the bound. A wrapper may slow the check down so much
// that the fetch's time limit comes first: then the time-out is the right failure.
function assertTooLarge(run) {
  assert.equal(run.status, 0);
  const timeOut = /^UNKNOWN: Operation timed out after 2\d{4} milliseconds with \d+ bytes/;
  if (wrapper.length > 0 && timeOut.test(run.stdout)) {
    return;
  }
  assert.equal(run.stdout, 'UNKNOWN: response body too large\n');
}

// Writes chunk to res again and again, as fast as the client takes it, until it goes away.
function flood(res, chunk) {
  let open = true;
  res.on('close', () => {
    open = false;
  });
  res.on('error', () => {});
  const more = () => {
    while (open && res.write(chunk));
    if (open) res.once('drain', more);
  };
  more();
}

// Writes data to res in slices of 64 KiB as the client takes them, then ends it.
function stream(res, data) {
  let offset = 0;
  res.on('error', () => {});
  const more = () => {
    while (offset < data.length && !res.destroyed) {
      const slice = data.subarray(offset, offset + 64 * 1024);
      offset += slice.length;
      if (!res.write(slice)) {
        res.once('drain', more);
        return;
      }
    }
    if (!res.destroyed) res.end();
  };
  more();
}

// A single gzip member of about 1 MB that inflates to 1 GiB of zeros: one deflate block of
// 1 MiB of zeros, ended by a full flush so that it can be repeated, 1024 times over.
function gzipBomb() {
  const zeros = Buffer.alloc(MiB);
  const block = zlib.deflateRawSync(zeros, { level: 9, finishFlush: zlib.constants.Z_FULL_FLUSH });
  const copies = 1024;
  let crc = 0;
  for (let i = 0; i < copies; i++) crc = zlib.crc32(zeros, crc);
  const trailer = Buffer.alloc(8);
  trailer.writeUInt32LE(crc >>> 0, 0);
  trailer.writeUInt32LE((copies * MiB) % 2 ** 32, 4);
  const header = Buffer.from([0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3]);
  const finalBlock = zlib.deflateRawSync(Buffer.alloc(0));
  return Buffer.concat([header, ...Array(copies).fill(block), finalBlock, trailer]);
}

// Two threads beside the server, so that neither the server's work nor each other's delays
// them: one kills the run whose process id it was sent last within 2 ms of that run creating
// a temporary file of the given name (daemon.json or daemon.json.index); the other reads
// daemon.json every few milliseconds and counts the times it holds none of the answers it was
// sent.
function cacheWatcher() {
  const code = `
    const { parentPort, workerData: { directory, role } } = require('node:worker_threads');
    const fs = require('node:fs');
    if (role === 'killer') {
      const pause = new Int32Array(new SharedArrayBuffer(4));
      let pid = null;
      let file = null;
      parentPort.on('message', (message) => ({ pid, file } = message));
      fs.watch(directory, (event, name) => {
        if (pid === null || !name || !name.startsWith('.' + file + '.' + pid + '.')) return;
        Atomics.wait(pause, 0, 0, Math.random() * 2);
        try { process.kill(pid, 'SIGKILL'); } catch {}
        pid = null;
      });
    } else {
      const answers = new Set();
      let broken = 0;
      parentPort.on('message', (message) => {
        if (message === 'report') parentPort.postMessage(broken);
        else answers.add(message);
      });
      setInterval(() => {
        try {
          if (!answers.has(fs.readFileSync(directory + 'daemon.json', 'utf8'))) broken++;
        } catch (error) {
          if (error.code !== 'ENOENT') broken++;
        }
      }, 5);
    }
  `;
  const start = (role) =>
    new Worker(code, { eval: true, workerData: { directory: cacheDirectory, role } });
  const killer = start('killer');
  const reader = start('reader');
  return {
    killOnStore: (pid, file = 'daemon.json') => killer.postMessage({ pid, file }),
    expect: (answer) => reader.postMessage(answer),
    brokenSightings: () =>
      new Promise((resolve) => {
        reader.once('message', resolve);
        reader.postMessage('report');
      }),
    terminate: () => Promise.all([killer.terminate(), reader.terminate()]),
  };
}

// Sets the modification time of path to seconds ago.
function ageBy(path, seconds) {
  const then = new Date(Date.now() - seconds * 1000);
  fs.utimesSync(path, then, then);
}

// The log messages of a run, without their date and time.
function logMessages(run) {
  return run.stderr
    .split('\n')
    .filter((line) => line !== '')
    .map((line) => line.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, ''));
}

// While the handshake of the agent registry is stalled, nothing else may ask it.
// A service's answer beyond its bound, three ways: a body of no stated length over either
// protocol, one announced beyond the bound, and a gzip bomb; each ends as too large when it
// passes the bound, at the cost of the bound.
function floodTests(kind) {
  const name = (what) => `${what} (${kind.service})`;
  const floodRun = async (t, certname, answer, limits = {}) => {
    kind.route(server, certname, answer);
    const run = await measuredRun(t, certname, { maxMs: limits.maxMs ?? kind.maxMs });
    assertTooLarge(run);
    assertPeakMemory(run, limits.peakKiB ?? kind.peakKiB);
    return run;
  };
  for (const http1Only of [false, true]) {
    const protocol = http1Only ? 'HTTP/1.1' : 'HTTP/2';
    test(name(`a body of no stated length beyond ${kind.boundText}, ${protocol}`), async (t) => {
      server.http1Only = http1Only;
      const chunk = Buffer.alloc(MiB, ' ');
      await floodRun(t, `flood-${http1Only}.example.net`, (req, res) => {
        res.writeHead(200);
        flood(res, chunk);
      });
    });
  }
  test(name(`a body announced beyond ${kind.boundText} is refused before it is read`), async (t) => {
    server.http1Only = false;
    const run = await floodRun(
      t,
      'announced.example.net',
      (req, res) => {
        res.writeHead(200, { 'content-length': String(4 * kind.bound) });
        flood(res, Buffer.alloc(MiB, ' '));
      },
      { maxMs: 5_000, peakKiB: 64 * 1024 },
    );
    assert.equal(run.stdout, 'UNKNOWN: response body too large\n');
  });
  test(name(`gzip of empty blocks, no stated length, is read no further than ${kind.boundText}`), async (t) => {
    server.http1Only = false;
    // A gzip header, then deflate's empty stored blocks (not the last) for as long as the run
    // takes them: next to nothing inflates from them.
    const emptyBlocks = Buffer.alloc(MiB - (MiB % 5));
    for (let i = 0; i < emptyBlocks.length; i += 5) emptyBlocks.writeUInt16LE(0xffff, i + 3);
    await floodRun(t, 'empty-blocks.example.net', (req, res) => {
      res.writeHead(200, { 'content-encoding': 'gzip' });
      res.write(Buffer.from([0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3]));
      flood(res, emptyBlocks);
    });
  });
  test(name(`a gzip bomb inflates no further than ${kind.boundText}`), async (t) => {
    server.http1Only = false;
    const bomb = gzipBomb();
    t.diagnostic(`gzip bomb: ${bomb.length} bytes`);
    await floodRun(t, 'bomb.example.net', (req, res) => {
      res.writeHead(200, { 'content-encoding': 'gzip' });
      stream(res, bomb);
    });
  });
}

let handshakeTestDone;
const handshakeTestFinished = new Promise((resolve) => {
  handshakeTestDone = resolve;
});

describe('faults', { concurrency: true }, () => {
  // These wait out the check's time limits, side by side.

  test('a TLS handshake that never goes on ends at the connect limit', async (t) => {
    try {
      const certname = 'handshake.example.net';
      serveHost(server, certname);
      server.stalledNames.add(agentHost);
      const run = await measuredRun(t, certname, { maxMs: null });
      assertFailureLine(
        run,
        new RegExp(`^UNKNOWN: Get https://${agentHost}/clients/: SSL connection timeout\\n$`),
      );
      assertWallTime(run, 10_000, 11_000);
    } finally {
      server.stalledNames.delete(agentHost);
      handshakeTestDone();
    }
  });

  test('headers that never come end at the fetch limit', async (t) => {
    const certname = 'silent.example.net';
    server.route(pingPath(certname), () => {});
    const run = await measuredRun(t, certname, { maxMs: null });
    assertFailureLine(
      run,
      new RegExp(
        `^UNKNOWN: Get https://${updateHost}${pingPath(certname)}: ` +
          'Operation timed out after 2\\d{4} milliseconds with 0 bytes received\\n$',
      ),
    );
    assertWallTime(run, 25_000, 26_000);
  });

  test('a body that stalls after the headers ends at the fetch limit', async (t) => {
    const certname = 'stall.example.net';
    server.route(pingPath(certname), (req, res) => {
      res.writeHead(200, { 'content-length': 100 });
      res.write('{"last_update": "20');
    });
    const run = await measuredRun(t, certname, { maxMs: null });
    assertFailureLine(
      run,
      new RegExp(
        '^UNKNOWN: Operation timed out after 2\\d{4} milliseconds ' +
          'with 19 out of 100 bytes received\\n$',
      ),
    );
    assertWallTime(run, 25_000, 26_000);
  });

  test('a body dripped one byte a second ends at the fetch limit', async (t) => {
    const certname = 'drip.example.net';
    server.route(pingPath(certname), (req, res) => {
      res.writeHead(200);
      const drip = setInterval(() => res.write(' '), 1000);
      res.on('close', () => clearInterval(drip));
      res.on('error', () => {});
    });
    const run = await measuredRun(t, certname, { maxMs: null });
    assertFailureLine(
      run,
      /^UNKNOWN: Operation timed out after 2\d{4} milliseconds with 2\d bytes received\n$/,
    );
    assertWallTime(run, 25_000, 26_000);
  });

  describe('meanwhile', { concurrency: 1 }, () => {
    before(() => handshakeTestFinished);

    describe('peers that break off or mislead', () => {
      for (const http1Only of [false, true]) {
        const protocol = http1Only ? 'HTTP/1.1' : 'HTTP/2';

        test(`redirects that loop forever stop after 10 requests (${protocol})`, async (t) => {
          const certname = `loop-${http1Only}.example.net`;
          const ping = pingPath(certname);
          server.http1Only = http1Only;
          server.route(ping, { status: 302, headers: { location: ping } });
          server.requests = [];
          const run = await measuredRun(t, certname);
          assert.equal(
            run.stdout,
            `UNKNOWN: Get https://${updateHost}${ping}: stopped after 10 redirects\n`,
          );
          assert.equal(run.status, 0);
          assert.equal(server.requests.length, 10);
        });

        // A header block of count lines of about size bytes each, then a usable document.
        const headerCases = [
          // 200 KB: within libcurl's limit over HTTP/1.1; over HTTP/2 nghttp2 refuses it.
          { name: '200 KB of header lines', count: 2000, size: 88, accepted: http1Only },
          { name: '400 KB of header lines', count: 4000, size: 88 },
          { name: 'one header line of 200 KB', count: 1, size: 200_000 },
        ];
        for (const { name, count, size, accepted } of headerCases) {
          test(`${name} (${protocol})`, async (t) => {
            const certname = `headers-${count}-${http1Only}.example.net`;
            server.http1Only = http1Only;
            clearCache();
            serveHost(server, certname);
            server.route(pingPath(certname), (req, res) => {
              const headers = [];
              for (let i = 0; i < count; i++) {
                headers.push(`x-filler-${i}`, `${i}`.padEnd(size, 'f'));
              }
              res.writeHead(200, headers);
              res.end(JSON.stringify({ last_update: '2000-01-01 00:00:00' }));
            });
            const run = await measuredRun(t, certname);
            if (accepted) {
              assert.match(run.stdout, /^OK: .* VORK last update: \d{6,} Minutes\n$/);
            } else {
              assertFailureLine(
                run,
                new RegExp(`^UNKNOWN: Get https://${updateHost}${pingPath(certname)}: .+\\n$`),
              );
            }
            assertPeakMemory(run, 64 * 1024);
          });
        }
      }

      test('a connection reset in the middle of the body is a read failure', async (t) => {
        const certname = 'reset.example.net';
        server.http1Only = true;
        server.route(pingPath(certname), (req, res) => {
          res.writeHead(200, { 'content-length': 100_000 });
          // The TCP socket under the TLS one: closing it with RST.
          res.write(Buffer.alloc(50_000, ' '), () => res.socket._parent.resetAndDestroy());
        });
        const run = await measuredRun(t, certname);
        assert.equal(run.stdout, 'UNKNOWN: Recv failure: Connection reset by peer\n');
        assert.equal(run.status, 0);
      });

      test('a GOAWAY before the answer fails the exchange', async (t) => {
        const certname = 'goaway.example.net';
        server.http1Only = false;
        server.route(pingPath(certname), (req) => {
          const { session } = req.stream;
          session.goaway(http2.constants.NGHTTP2_INTERNAL_ERROR, 0);
          session.destroy();
        });
        const run = await measuredRun(t, certname);
        assert.equal(
          run.stdout,
          `UNKNOWN: Get https://${updateHost}${pingPath(certname)}: ` +
            'HTTP/2 stream 1 was not closed cleanly before end of the underlying stream\n',
        );
        assert.equal(run.status, 0);
      });

      test('an RST_STREAM before the answer fails the exchange', async (t) => {
        const certname = 'refused.example.net';
        server.http1Only = false;
        server.route(pingPath(certname), (req) => {
          req.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
        });
        const run = await measuredRun(t, certname);
        assert.equal(
          run.stdout,
          `UNKNOWN: Get https://${updateHost}${pingPath(certname)}: ` +
            'HTTP/2 stream 1 was not closed cleanly: INTERNAL_ERROR (err 2)\n',
        );
        assert.equal(run.status, 0);
      });

      test('an RST_STREAM in the middle of a body of unstated length fails the read', async (t) => {
        const certname = 'rst.example.net';
        server.http1Only = false;
        server.route(pingPath(certname), (req, res) => {
          res.writeHead(200);
          res.write(Buffer.alloc(100_000, ' '), () =>
            res.stream.close(http2.constants.NGHTTP2_CANCEL),
          );
        });
        const run = await measuredRun(t, certname);
        assert.equal(run.stdout, 'UNKNOWN: unexpected EOF\n');
        assert.equal(run.status, 0);
      });

      for (const location of ['ftp://files.example/registry.json', 'file:///etc/passwd']) {
        const scheme = location.split(':')[0];
        test(`a redirect to ${scheme} is not followed`, async (t) => {
          const certname = `scheme-${scheme}.example.net`;
          const ping = pingPath(certname);
          server.http1Only = false;
          server.route(ping, { status: 302, headers: { location } });
          server.requests = [];
          const run = await measuredRun(t, certname);
          assert.equal(
            run.stdout,
            `UNKNOWN: Get https://${updateHost}${ping}: failed to parse Location header ` +
              `"${location}": unsupported protocol scheme "${scheme}"\n`,
          );
          assert.equal(run.status, 0);
          assert.equal(server.requests.length, 1);
        });
      }

      test('a redirect from https to http is followed without Referer', async (t) => {
        const certname = 'downgrade.example.net';
        server.http1Only = false;
        clearCache();
        serveHost(server, certname);
        server.route(pingPath(certname), {
          status: 302,
          headers: { location: `http://${updateHost}/plain/${certname}` },
        });
        server.json(`/plain/${certname}`, { last_update: '2000-01-01 00:00:00' });
        server.requests = [];
        const run = await measuredRun(t, certname);
        assert.match(run.stdout, /^OK: .*VORK last update: \d{6,} Minutes\n$/);
        const follow = server.requests.find((r) => r.path === `/plain/${certname}`);
        assert.equal(follow.scheme, 'http');
        assert.deepEqual(
          follow.headers.map(([name]) => name).sort(),
          ['accept-encoding', 'host', 'user-agent'],
        );
      });
    });

    // Answers beyond a service's bound: the registry's (256 MiB), alone, since its runs consult
    // the cache that the stores below write.
    describe('registry floods', { concurrency: 1 }, () => {
      floodTests(registryFlood);
    });

    // Floods fail at the update service and leave the cache alone: the runs killed in their
    // stores may go on beside them.
    describe('beside each other', { concurrency: true }, () => {
      describe('update floods', { concurrency: 1 }, () => {
        floodTests(updateFlood);
      });

      describe('stores cut short', () => {
        const certname = 'stores.example.net';
        const ping = pingPath(certname);
        // Over either protocol: the floods beside this one switch the server between them.
        test('runs killed while they store never leave a broken answer', async (t) => {
          // The files of the cache directory go, not its directories: the flood runs beside
          // this one open them meanwhile, and one that found them gone would say so.
          if (fs.existsSync(cacheDirectory)) {
            for (const entry of fs.readdirSync(cacheDirectory)) {
              fs.rmSync(`${cacheDirectory}/${entry}`, { recursive: true, force: true });
            }
          } else {
            clearCache();
            fs.mkdirSync(cacheDirectory, { recursive: true });
          }
          // A registry of some MB, different in every round, so that a file holding a mix of
          // two rounds would not pass for either. The certname's status changes with every
          // round, so that an index of another round's answer would show.
          const others = {};
          for (let i = 0; i < 20_000; i++) {
            others[`host${i}.example.net`] = { status: 'connected', note: 'x'.repeat(80) };
          }
          const statusOf = (round) => (round % 2 === 0 ? 'connected' : 'disconnected');
          const lineOf = (status) =>
            status === 'connected' ? connectedLine(certname) : disconnectedLine(certname);
          const answerOf = (round) =>
            JSON.stringify({
              clients: { ...others, [certname]: { status: statusOf(round) } },
              round,
            });
          const answers = new Set();
          const watcher = cacheWatcher();
          t.after(() => watcher.terminate());
          const rounds = 30;
          let killedInStore = 0;
          let killedMidWrite = 0;
          let killedInIndex = 0;
          for (let round = 0; round < rounds; round++) {
            const answer = answerOf(round);
            answers.add(answer);
            watcher.expect(answer);
            server.route('/clients/', { body: answer });
            server.json(ping, { last_update: minutesAgo(1) });
            if (fs.existsSync(cacheFile)) ageBy(cacheFile, 120);

            // The storing run is killed as soon as its temporary file appears, as soon as the
            // temporary file of its index does (its new answer is in place by then, its index
            // not yet), or at a random moment of its run; other runs consult meanwhile.
            let storing;
            const temporaryOf = (pid) => new RegExp(`^\\.daemon\\.json\\.${pid}\\.`);
            const indexTemporaryOf = (pid) => new RegExp(`^\\.daemon\\.json\\.index\\.${pid}\\.`);
            const killer = checkHost(certname, {
              onSpawn: (child) => {
                storing = child;
                if (round % 3 === 0) {
                  watcher.killOnStore(child.pid);
                } else if (round % 3 === 1) {
                  watcher.killOnStore(child.pid, 'daemon.json.index');
                } else {
                  setTimeout(() => child.kill('SIGKILL'), Math.random() * 200);
                }
              },
            });
            const consulting = [0, 1].map(async () => {
              await sleep(Math.random() * 150);
              return checkHost(certname);
            });
            const [killed, ...consulted] = await Promise.all([killer, ...consulting]);
            watcher.killOnStore(null);

            // A run finds this round's answer or the one before it.
            const lines = [lineOf(statusOf(round)), lineOf(statusOf(round - 1))];
            for (const run of consulted) {
              assert.ok(lines.includes(run.stdout), run.stdout + run.stderr);
            }
            assert.ok(
              killed.status === 'killed by SIGKILL' || killed.stdout === lines[0],
              killed.stdout,
            );
            const names = fs.readdirSync(cacheDirectory);
            const leftovers = names.filter((name) => temporaryOf(storing.pid).test(name));
            if (leftovers.length > 0) killedInStore++;
            if (names.some((name) => indexTemporaryOf(storing.pid).test(name))) killedInIndex++;
            const sizes = leftovers.map((name) => fs.statSync(cacheDirectory + name).size);
            if (sizes.some((size) => size < answer.length)) killedMidWrite++;
            if (fs.existsSync(cacheFile)) {
              const stored = fs.readFileSync(cacheFile, 'utf8');
              assert.ok(answers.has(stored), 'daemon.json is broken');
              // Whatever index the killed run left, the next run answers as daemon.json says.
              const after = await checkHost(certname);
              const status = JSON.parse(stored).clients[certname].status;
              assert.equal(after.stdout, lineOf(status), after.stderr);
            }
          }
          t.diagnostic(
            `${rounds} rounds, ${killedInStore} runs killed after creating their temporary file, ` +
              `${killedMidWrite} in the middle of writing it, ${killedInIndex} while writing ` +
              `the index; answer ${answerOf(0).length} bytes`,
          );
          // Whenever daemon.json was there, it was one whole answer.
          assert.equal(await watcher.brokenSightings(), 0, 'daemon.json was seen broken');
        });
      });
    });

    describe('the cache directory', () => {
      const certname = 'cache.example.net';
      const ping = pingPath(certname);

      // The registry's answer for certname with its agent status, as the server sends it.
      function registry(status) {
        return JSON.stringify({ clients: { [certname]: { status } }, total: 1 });
      }

      function serve(status = 'connected') {
        server.http1Only = false;
        server.json(ping, { last_update: minutesAgo(1) });
        server.route('/clients/', { body: registry(status) });
        server.requests = [];
      }

      function registryRequests() {
        return server.requests.filter((r) => r.path === '/clients/').length;
      }

      // Runs fn with /var/cache mounted read-only, as a full or broken disk might leave it.
      async function readOnlyCache(fn) {
        execFileSync('mount', ['-o', 'remount,bind,ro', '/var/cache']);
        try {
          return await fn();
        } finally {
          execFileSync('mount', ['-o', 'remount,bind,rw', '/var/cache']);
        }
      }

      const cacheFileMissing =
        `could not use cached file: stat ${cacheFile}: no such file or directory`;
      const failedStore = (bytes) => [
        `writing cache file: <nil>, ${bytes} bytes`,
        'unable to write cache file: invalid argument',
      ];

      test('a read-only /var/cache without the cache directory', async (t) => {
        serve();
        fs.rmSync(cacheParent, { recursive: true, force: true });
        const run = await readOnlyCache(() => measuredRun(t, certname));
        assert.deepEqual(
          [run.stdout, run.status],
          ['CRITICAL: unable to create cache directory\n', 2],
        );
        assert.equal(server.requests.length, 0);
      });

      test('a read-only cache directory: no store, and still a verdict', async (t) => {
        serve();
        clearCache();
        fs.mkdirSync(cacheDirectory, { recursive: true });
        let run = await readOnlyCache(() => measuredRun(t, certname));
        assert.deepEqual([run.stdout, run.status], [connectedLine(certname), 0]);
        const stored = registry('connected').length;
        assert.deepEqual(logMessages(run), [cacheFileMissing, ...failedStore(stored)]);

        // A stale answer stays as it was; a fresh one is used without asking the registry.
        fs.writeFileSync(cacheFile, registry('maintenance'));
        ageBy(cacheFile, 120);
        run = await readOnlyCache(() => measuredRun(t, certname));
        assert.equal(run.stdout, connectedLine(certname));
        assert.deepEqual(logMessages(run), failedStore(stored));
        assert.equal(fs.readFileSync(cacheFile, 'utf8'), registry('maintenance'));

        ageBy(cacheFile, 0);
        server.requests = [];
        run = await readOnlyCache(() => measuredRun(t, certname));
        assert.match(run.stdout, /^UNKNOWN: .*Agent status: maintenance, /);
        assert.equal(registryRequests(), 0);
      });

      test('daemon.json as a directory: no store, and still a verdict', async (t) => {
        serve();
        clearCache();
        fs.mkdirSync(cacheFile, { recursive: true });
        const run = await measuredRun(t, certname);
        assert.deepEqual([run.stdout, run.status], [connectedLine(certname), 0]);
        // Found fresh but unreadable, logged once, as a run on its own does.
        const messages = logMessages(run);
        assert.equal(messages.length, 3, messages.join('\n'));
        assert.match(messages[0], /^using cached file: /);
        assert.deepEqual(messages.slice(1), failedStore(registry('connected').length));
        assert.ok(fs.statSync(cacheFile).isDirectory());
      });

      // A link is no cache file, wherever it points: a run as root would read a file of root's
      // that it names. Its own time makes it fresh, so the run says it uses it, then fetches;
      // the store puts a file in the link's place and never writes through it.
      test('daemon.json as a symbolic link: not read, and replaced by a store', async (t) => {
        serve();
        clearCache();
        const target = `${cacheDirectory}answers/registry.json`;
        fs.mkdirSync(`${cacheDirectory}answers`, { recursive: true });
        fs.writeFileSync(target, registry('maintenance'));
        fs.symlinkSync('answers/registry.json', cacheFile);

        const run = await measuredRun(t, certname);
        assert.equal(run.stdout, connectedLine(certname));
        assert.equal(registryRequests(), 1);
        const messages = logMessages(run);
        assert.equal(messages.length, 2, messages.join('\n'));
        assert.match(messages[0], /^using cached file: /);
        assert.equal(
          messages[1],
          `writing cache file: &{name:${cacheFile}}, ${registry('connected').length} bytes`,
        );
        assert.ok(fs.lstatSync(cacheFile).isFile());
        assert.equal(fs.readFileSync(cacheFile, 'utf8'), registry('connected'));
        assert.equal(fs.readFileSync(target, 'utf8'), registry('maintenance'));
        assert.deepEqual(fs.readdirSync(`${cacheDirectory}answers`), ['registry.json']);
      });

      test('a stray temporary file changes nothing', async (t) => {
        serve();
        clearCache();
        fs.mkdirSync(cacheDirectory, { recursive: true });
        const stray = `${cacheDirectory}.daemon.json.123.abc.tmp`;
        fs.writeFileSync(stray, '{"clients": {"cut');
        let run = await measuredRun(t, certname);
        assert.equal(run.stdout, connectedLine(certname));
        assert.equal(fs.readFileSync(cacheFile, 'utf8'), registry('connected'));
        run = await measuredRun(t, certname);
        assert.equal(run.stdout, connectedLine(certname));
        assert.equal(registryRequests(), 1);
        assert.equal(fs.readFileSync(stray, 'utf8'), '{"clients": {"cut');
      });

    });
  });
});
