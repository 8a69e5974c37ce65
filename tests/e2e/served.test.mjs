// The resident helper and its plugin: served runs print what the check itself prints; a helper
// that is killed, hangs, is absent, impersonated, full or fed garbage costs a run nothing but
// the time to run the check itself; and served and standalone runs share one cache.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { describe, test } from 'node:test';

import {
  binary,
  checkUser,
  checkHost,
  clearCache,
  connectedLine,
  minutesAgo,
  pingPath,
  runCheck,
  runChecksAtOnce,
  served,
  serveHost,
  serverForEachTest,
  waitFor,
} from './harness.mjs';
import {
  helperAlive,
  helperBinary,
  helperPid,
  noCheckLine,
  refusal,
  socketPath,
  standaloneCheck,
  startHelper,
  stopHelper,
  withoutStandaloneCheck,
} from './helper_process.mjs';

// A run's output with the log lines' stamps cut to the minute: two runs a moment apart.
function withoutSeconds(run) {
  return { ...run, stderr: run.stderr.replace(/^(\d{4}\/\d\d\/\d\d \d\d:\d\d):\d\d /gm, '$1 ') };
}

// Sends bytes to the helper's socket and resolves with what came back before it closed.
function exchange(bytes, { end = true, timeoutMs = 10_000 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(socketPath);
    const chunks = [];
    const started = Date.now();
    socket.on('connect', () => {
      if (bytes.length > 0) socket.write(bytes);
      if (end) socket.end();
    });
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('error', reject);
    socket.on('close', () => resolve({ answer: Buffer.concat(chunks), ms: Date.now() - started }));
    setTimeout(() => socket.destroy(new Error('no close from the helper')), timeoutMs);
  });
}

describe('served runs', { skip: !served && 'runs only where the helper serves' }, () => {
  const server = serverForEachTest();
  const registryRequests = () => server.requests.filter((r) => r.path === '/clients/').length;

  test('the helper answers, on connections it keeps open', async () => {
    serveHost(server, 'kept.example');
    await withoutStandaloneCheck(async () => {
      for (let i = 0; i < 5; i++) {
        const run = await checkHost('kept.example');
        assert.equal(run.stdout, connectedLine('kept.example'));
        assert.equal(run.status, 0);
      }
    });
    assert.equal(registryRequests(), 1);
    assert.equal(server.connections, 2, 'one connection per service for every run');
  });

  test('served runs print what the check prints, byte for byte', async () => {
    serveHost(server, 'same.example');
    const cases = [
      { name: 'a verdict', args: ['-hostname', 'same.example'] },
      { name: 'a verdict with log lines in another zone', args: ['-hostname', 'same.example'], env: { TZ: 'Pacific/Kiritimati' } },
      { name: 'no arguments', args: [] },
      { name: 'an option the check refuses', args: ['--bogus'] },
      { name: 'no certname', args: ['-hostname', ''] },
      { name: 'the help', args: ['-h'] },
    ];
    for (const c of cases) {
      // The first run of each pair fetches and stores; each pair starts from the same cache.
      clearCache();
      const standalone = await runCheck(c.args, { env: c.env, program: standaloneCheck });
      clearCache();
      await withoutStandaloneCheck(async () => {
        const servedRun = await runCheck(c.args, { env: c.env });
        // The usage text names the program as started: the check at its own path here.
        const expected = { ...standalone, stderr: standalone.stderr.replaceAll(standaloneCheck, binary) };
        assert.deepEqual(withoutSeconds(servedRun), withoutSeconds(expected), c.name);
      });
    }
  });

  test('a run as root runs the check itself, as root', async () => {
    serveHost(server, 'root.example');
    const asRoot = await checkHost('root.example', { wrapper: [] });
    assert.equal(asRoot.stdout, connectedLine('root.example'));
    await withoutStandaloneCheck(async () => {
      const rootRun = await checkHost('root.example', { wrapper: [] });
      assert.equal(rootRun.stdout, noCheckLine);
    });
  });

  test('a mixed burst shares one cache: half served, half standalone', async () => {
    serveHost(server, 'mixed.example');
    const runs = await runChecksAtOnce(
      Array.from({ length: 20 }, () => ['-hostname', 'mixed.example']),
      { alternateBinary: standaloneCheck },
    );
    for (const run of runs) assert.equal(run.stdout, connectedLine('mixed.example'));
    assert.ok(registryRequests() <= 2, `${registryRequests()} registry requests`);
  });

  test('a kept connection that the service drops is replaced, not reported', async () => {
    serveHost(server, 'dropped.example');
    const update = JSON.stringify({ last_update: minutesAgo(1) });
    let pings = 0;
    // The second request arrives on the connection the first one left open, which the
    // service then drops unanswered, as one may after its idle time or its request limit.
    server.route(pingPath('dropped.example'), (req, res) => {
      pings += 1;
      if (pings === 2) {
        if (req.stream) req.stream.session.destroy();
        else req.socket.destroy();
        return;
      }
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(update);
    });
    await withoutStandaloneCheck(async () => {
      for (let i = 0; i < 2; i++) {
        assert.equal((await checkHost('dropped.example')).stdout, connectedLine('dropped.example'));
      }
    });
    assert.equal(pings, 3);
    assert.equal(server.connections, 3, 'the kept one, the dropped one and its replacement');
  });

  test('a plugin killed mid-check leaves the helper serving', async () => {
    const update = { body: JSON.stringify({ last_update: minutesAgo(1) }) };
    serveHost(server, 'client.example');
    server.route(pingPath('client.example'), { ...update, delayMs: 1_000 });
    const killed = await checkHost('client.example', {
      onSpawn: (child) => setTimeout(() => child.kill('SIGKILL'), 300),
    });
    assert.equal(killed.status, 'killed by SIGKILL');
    await sleep(1_000); // the helper's run ends, its answer going nowhere
    server.route(pingPath('client.example'), update);
    await withoutStandaloneCheck(async () => {
      assert.equal((await checkHost('client.example')).stdout, connectedLine('client.example'));
    });
    assert.ok(helperAlive());
  });

  describe('a helper that cannot serve', () => {
    test('killed mid-check: the plugin runs the check itself', async () => {
      serveHost(server, 'killed.example');
      server.route(pingPath('killed.example'), {
        body: JSON.stringify({ last_update: minutesAgo(1) }),
        delayMs: 1_500,
      });
      const running = checkHost('killed.example');
      await sleep(500);
      await stopHelper('SIGKILL');
      assert.equal((await running).stdout, connectedLine('killed.example'));
      await startHelper();
    });

    test('hung: the plugin stops waiting and runs the check itself', async () => {
      serveHost(server, 'hung.example');
      process.kill(helperPid(), 'SIGSTOP');
      try {
        const started = Date.now();
        const run = await checkHost('hung.example');
        assert.equal(run.stdout, connectedLine('hung.example'));
        assert.ok(Date.now() - started < 10_000, `${Date.now() - started} ms`);
      } finally {
        process.kill(helperPid(), 'SIGCONT');
      }
    });

    test('absent, or a socket a stranger owns: the plugin runs the check itself', async () => {
      serveHost(server, 'absent.example');
      await stopHelper('SIGTERM');
      fs.rmSync(socketPath, { force: true });
      assert.equal((await checkHost('absent.example')).stdout, connectedLine('absent.example'));

      // A stranger's socket that would answer with a line of its own is never asked.
      const impostor = net.createServer((socket) => {
        socket.end(Buffer.from('A\0\0\0\0\x05\0\0\0bogus\0\0\0\0', 'latin1'));
      });
      await new Promise((resolve) => impostor.listen(socketPath, resolve));
      try {
        fs.chownSync(socketPath, 65534, 65534);
        fs.chmodSync(socketPath, 0o666);
        assert.equal((await checkHost('absent.example')).stdout, connectedLine('absent.example'));
      } finally {
        await new Promise((resolve) => impostor.close(resolve));
        fs.rmSync(socketPath, { force: true });
      }
      await startHelper();
    });

    test('full: a run beyond its limit is run by the plugin', async () => {
      await stopHelper('SIGTERM');
      await startHelper(['--max-checks', '1']);
      serveHost(server, 'full.example');
      server.route(pingPath('slow.example'), { body: '{}', delayMs: 2_000 });
      const slow = checkHost('slow.example');
      await sleep(300);
      await withoutStandaloneCheck(async () => {
        assert.equal((await checkHost('full.example')).stdout, noCheckLine);
      });
      assert.equal((await checkHost('full.example')).stdout, connectedLine('full.example'));
      await slow;
      await stopHelper('SIGTERM');
      await startHelper();
    });
  });

  test('the helper serves as the check user only, on a socket of root\'s', () => {
    // Started as root, the test world's helper dropped root for good before serving.
    const ids = fs.readFileSync(`/proc/${helperPid()}/status`, 'utf8');
    const checkUserId = spawnSync('id', ['-u', checkUser], { encoding: 'utf8' }).stdout.trim();
    const checkGroupId = spawnSync('id', ['-g', checkUser], { encoding: 'utf8' }).stdout.trim();
    const idsOf = (field) => new RegExp(`^${field}:\\s+(.*)$`, 'm').exec(ids)[1].split(/\s+/);
    assert.deepEqual(idsOf('Uid'), Array(4).fill(checkUserId));
    assert.deepEqual(idsOf('Gid'), Array(4).fill(checkGroupId));
    const socket = fs.lstatSync(socketPath);
    assert.deepEqual([socket.uid, String(socket.gid), socket.mode & 0o777], [0, checkGroupId, 0o660]);
    const directory = fs.lstatSync(path.dirname(socketPath));
    assert.deepEqual([directory.uid, directory.mode & 0o777], [0, 0o755]);

    const strangersDirectory = fs.mkdtempSync('/tmp/velmora-socket-');
    fs.chmodSync(strangersDirectory, 0o775);
    const cases = [
      {
        name: 'another user',
        runAs: ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'],
        path: '/tmp/never.socket',
        error: /: must run as root or as the user \w+, who owns the cache directory\n$/,
      },
      {
        name: 'root, in a directory others may write to',
        runAs: [],
        path: `${strangersDirectory}/helper.socket`,
        error: /: the socket's directory \S+ must be a directory of root's that only root may write to: install -d -m 0755 -o root -g root \S+\n$/,
      },
    ];
    for (const c of cases) {
      const command = [...c.runAs, helperBinary, '--listen', c.path];
      const run = spawnSync(command[0], command.slice(1), { encoding: 'utf8', timeout: 5_000 });
      assert.equal(run.status, 1, c.name);
      assert.match(run.stderr, c.error, c.name);
      assert.ok(!fs.existsSync(c.path), c.name);
    }
    fs.rmSync(strangersDirectory, { recursive: true });
  });

  test('an idle helper ends, but not while it serves', async () => {
    await stopHelper('SIGTERM');
    await startHelper(['--idle-exit', '1']);
    const update = { body: JSON.stringify({ last_update: minutesAgo(1) }), delayMs: 2_000 };
    serveHost(server, 'idle.example');
    server.route(pingPath('idle.example'), update);
    await withoutStandaloneCheck(async () => {
      assert.equal((await checkHost('idle.example')).stdout, connectedLine('idle.example'));
    });
    assert.ok(helperAlive(), 'alive after a run longer than its idle time');
    await waitFor(() => (helperAlive() ? undefined : true), {
      timeoutMs: 5_000,
      what: () => 'the idle helper ending',
    });
    await startHelper();
  });

  test('garbage, silence and early hang-ups cost the helper nothing', async () => {
    const cases = [
      { name: 'not a request', bytes: Buffer.from('GET / HTTP/1.1\r\n\r\n'), answer: refusal('not a check request') },
      {
        name: 'a length over the limit',
        bytes: Buffer.from([...Buffer.from('VMH1'), 0, 0, 2, 0]),
        answer: refusal('request of 131072 bytes is over the limit of 65536'),
      },
      {
        name: 'a body that is no request',
        bytes: Buffer.from([...Buffer.from('VMH1'), 3, 0, 0, 0, 1, 2, 3]),
        answer: refusal('malformed request'),
      },
      { name: 'a request cut short', bytes: Buffer.from('VMH1\x20\0\0\0abc'), answer: Buffer.alloc(0) },
    ];
    for (const c of cases) {
      const { answer } = await exchange(c.bytes);
      assert.deepEqual(answer, c.answer, c.name);
    }
    // One that sends nothing and keeps its end open is dropped after a short time.
    const silent = await exchange(Buffer.alloc(0), { end: false });
    assert.equal(silent.answer.length, 0);
    assert.ok(silent.ms >= 1_500 && silent.ms < 5_000, `dropped after ${silent.ms} ms`);

    serveHost(server, 'after.example');
    await withoutStandaloneCheck(async () => {
      assert.equal((await checkHost('after.example')).stdout, connectedLine('after.example'));
    });
    assert.ok(helperAlive());
  });
});
