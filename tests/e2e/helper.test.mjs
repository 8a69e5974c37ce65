// The resident helper as shared infrastructure: only its own user's runs trust it; one run's
// answer costs that run and no other; its memory is admitted, not hoped for; its own troubles
// go back to the plugin instead of into a line; and an admin can see what it does.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';
import { describe, test } from 'node:test';
import zlib from 'node:zlib';

import {
  acceptsConnections,
  asCheckUser,
  cacheDirectory,
  checkHost,
  checkUser,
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
  checkRequest,
  helperBinary,
  helperMemoryKiB,
  helperPid,
  helperSanitized,
  helperStatus,
  refusal,
  restartHelper,
  socketPath,
  standaloneCheck,
  startHelper,
  statusFigures,
  stopHelper,
  withoutStandaloneCheck,
} from './helper_process.mjs';

const MiB = 1024 * 1024;

// A registry answer of about `bytes`, every agent connected, each record as registries send
// them (some 200 bytes); certname(i) names agent i.
const certname = (i) => `node-${String(i).padStart(7, '0')}.dc${i % 7}.velmora.example`;
function registryOf(bytes) {
  const records = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const record =
      `"${certname(i)}":{"status":"connected","last_seen":"2024-05-01 12:00:00.000",` +
      `"version":"7.${i % 9}.${i % 31}","environment":"production","address":"10.0.${(i >> 8) & 255}.${i & 255}",` +
      `"uptime":${1000 + i},"load":0.${i % 100},"tags":["rack-${i % 40}","team-${i % 12}"]}`;
    records.push(record);
    size += record.length + 1;
  }
  return `{"clients":{${records.join(',')}},"total":${records.length}}`;
}

// Sends bytes to the helper's socket as the check user (whose runs it serves) and resolves
// with what came back before it closed, and how long that took.
function exchangeAsCheckUser(bytes) {
  const script = `
    const socket = require('net').connect(process.argv[1]);
    const chunks = [];
    socket.on('connect', () => socket.end(Buffer.from(process.argv[2], 'base64')));
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('close', () => process.stdout.write(Buffer.concat(chunks).toString('base64')));
    socket.on('error', () => process.exit(1));`;
  const started = Date.now();
  const run = spawnSync(
    asCheckUser[0],
    [...asCheckUser.slice(1), process.execPath, '-e', script, socketPath, bytes.toString('base64')],
    { encoding: 'utf8', timeout: 20_000 },
  );
  return { answer: Buffer.from(run.stdout, 'base64'), ms: Date.now() - started };
}

// Records what a helper tells systemd, at a datagram socket of its own, as systemd would.
function notifyRecorder(directory) {
  const socket = `${directory}/notify.socket`;
  const record = `${directory}/notify.log`;
  const script = `
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
import os; os.chmod(sys.argv[1], 0o777)
open(sys.argv[3], 'w').close()
with open(sys.argv[2], 'ab', buffering=0) as out:
    while True:
        out.write(s.recv(65536) + b'\\n--\\n')`;
  const ready = `${directory}/notify.ready`;
  const child = spawn('python3', ['-c', script, socket, record, ready], { stdio: 'ignore' });
  return {
    socket,
    messages: () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n--\n') : []),
    ready: () => waitFor(() => (fs.existsSync(ready) ? true : undefined), { timeoutMs: 5_000, intervalMs: 20, what: () => 'the notify recorder' }),
    stop: () => child.kill(),
  };
}

describe('the helper as shared infrastructure', { skip: !served && 'runs only where the helper serves' }, () => {
  const server = serverForEachTest();

  test('a helper that root starts keeps nothing of root: no descriptor it inherited, no capability, no new privileges', async () => {
    // A file only root may read, open in whatever starts the helper, as descriptor 3 of it.
    const secret = fs.mkdtempSync('/tmp/velmora-secret-');
    fs.chmodSync(secret, 0o700);
    const secretFile = `${secret}/key`;
    fs.writeFileSync(secretFile, 'root only\n', { mode: 0o600 });
    const descriptor = fs.openSync(secretFile, 'r');
    try {
      await restartHelper([], { inherited: [descriptor] });
    } finally {
      fs.closeSync(descriptor);
    }
    const pid = helperPid();
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (name) => new RegExp(`^${name}:\\s+(\\S+)`, 'm').exec(status)?.[1];
    assert.equal(field('NoNewPrivs'), '1');
    for (const set of ['CapInh', 'CapPrm', 'CapEff', 'CapBnd', 'CapAmb']) {
      assert.equal(field(set), '0000000000000000', set);
    }
    const open = fs.readdirSync(`/proc/${pid}/fd`).map((name) => {
      try {
        return fs.readlinkSync(`/proc/${pid}/fd/${name}`);
      } catch {
        return '';
      }
    });
    assert.ok(!open.includes(secretFile), `still open in the helper: ${open.join(', ')}`);
    // And it serves all the same.
    serveHost(server, 'web1.example.com');
    const run = await checkHost('web1.example.com');
    assert.equal(run.stdout, connectedLine('web1.example.com'));
  });

  test('the socket is made, and asked by root, only through directories of root\'s alone', async () => {
    const uid = Number(execFileSync('id', ['-u', checkUser]));
    const gid = Number(execFileSync('id', ['-g', checkUser]));
    // A directory of root's inside one the check user owns, who could rename it and put a
    // directory of theirs in its place.
    const parent = '/run/velmora-owned-parent';
    fs.rmSync(parent, { recursive: true, force: true });
    fs.mkdirSync(`${parent}/roots`, { recursive: true, mode: 0o755 });
    fs.chownSync(parent, uid, gid);
    let helper;
    try {
      const inside = `${parent}/roots/helper.socket`;
      const started = spawnSync(helperBinary, ['--listen', inside, '--idle-exit', '1'], { encoding: 'utf8', timeout: 10_000 });
      assert.notEqual(started.status, 0, started.stderr);
      assert.match(started.stderr, /the socket's directory \/run\/velmora-owned-parent\/roots must be a directory of root's that only root may write to/);
      assert.ok(!fs.existsSync(inside));

      // The check user's own helper in the check user's directory answers its user, not root.
      const own = `${parent}/helper.socket`;
      helper = spawn(asCheckUser[0], [...asCheckUser.slice(1), helperBinary, '--listen', own, '--idle-exit', '60'], { stdio: 'ignore', detached: true });
      await waitFor(async () => ((await acceptsConnections(own)) ? true : undefined), { timeoutMs: 5_000, intervalMs: 50, what: () => `a helper at ${own}` });
      const byUser = spawnSync(asCheckUser[0], [...asCheckUser.slice(1), helperBinary, '--status', '--listen', own], { encoding: 'utf8', timeout: 10_000 });
      assert.match(byUser.stdout, /^OK: check_velmora_hostd has served 0 runs/);
      const byRoot = spawnSync(helperBinary, ['--status', '--listen', own], { encoding: 'utf8', timeout: 10_000 });
      assert.deepEqual([byRoot.stdout, byRoot.status], [`CRITICAL: no check_velmora_hostd answers at ${own}: its socket is not where, or not whose, a helper that root starts makes it\n`, 2]);
    } finally {
      helper?.kill();
      fs.rmSync(parent, { recursive: true, force: true });
    }
  });

  test('a run as root never connects, whoever answers at the socket', async () => {
    serveHost(server, 'web-1.example');
    await stopHelper('SIGTERM');
    fs.rmSync(socketPath, { force: true });
    // What a process of the check user could answer root's run with, had it the socket: a
    // forged line, a terminal's escape sequence, an exit status of its choosing.
    const line = Buffer.from('OK: forged \x1b[2J!\n');
    const forged = Buffer.alloc(13 + line.length);
    forged.write('A');
    forged.writeUInt32LE(0x42, 1);
    forged.writeUInt32LE(line.length, 5);
    line.copy(forged, 9);
    let connections = 0;
    const sockets = [];
    const impostor = net.createServer((socket) => {
      connections += 1;
      sockets.push(socket);
      socket.end(forged);
    });
    await new Promise((resolve) => impostor.listen(socketPath, resolve));
    try {
      // Both ways it could get there: a socket of the check user's, in a directory the check
      // user could write to, and a socket root made, taken over by the check user.
      const { uid, gid } = { uid: Number(execFileSync('id', ['-u', checkUser])), gid: Number(execFileSync('id', ['-g', checkUser])) };
      for (const owner of [{ uid, gid }, { uid: 0, gid }]) {
        fs.chownSync(socketPath, owner.uid, owner.gid);
        fs.chmodSync(socketPath, 0o660);
        const rootRun = await checkHost('web-1.example', { wrapper: [] });
        assert.equal(rootRun.stdout, connectedLine('web-1.example'));
        assert.equal(rootRun.status, 0);
      }
      assert.equal(connections, 0, 'root\'s runs never connected');
      // The check user's own runs go to whatever answers there: they are that user's anyway.
      const checkUsersRun = await checkHost('web-1.example');
      assert.equal(connections, 1);
      assert.equal(checkUsersRun.status, 0x42);
    } finally {
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => impostor.close(resolve));
      fs.rmSync(socketPath, { force: true });
      await startHelper();
    }
  });

  test('answers that inflate to 200 MB cost their own runs, not the others', { timeout: 240_000 }, async (t) => {
    // One JSON string of 200 MB, about 200 KB in gzip: a timestamp that does not read.
    const bomb = zlib.gzipSync(Buffer.concat([Buffer.from('{"t":"'), Buffer.alloc(200 * 1000 * 1000, 'A'), Buffer.from('"}')]));
    t.diagnostic(`bomb: ${bomb.length} bytes of gzip`);
    for (let i = 0; i < 4; i++) {
      server.route(pingPath(`bomb-${i}.example`), { gzip: true, rawBody: bomb });
    }
    const calm = Array.from({ length: 12 }, (_, i) => `calm-${i}.example`);
    const registry = { clients: Object.fromEntries(calm.map((name) => [name, { status: 'connected' }])) };
    server.json('/clients/', registry);
    for (const name of calm) server.json(pingPath(name), { last_update: minutesAgo(1) });
    // The line the check itself prints for such an answer.
    const own = await runCheck(['-hostname', 'bomb-0.example'], { program: standaloneCheck, timeoutMs: 60_000 });

    const calmRuns = async () => {
      const times = [];
      for (const name of calm) {
        const started = performance.now();
        const run = await checkHost(name);
        times.push(performance.now() - started);
        assert.equal(run.stdout, connectedLine(name));
      }
      return times.sort((a, b) => a - b)[times.length >> 1];
    };
    await calmRuns(); // the connections are kept from here on, as on a busy host
    const alone = await calmRuns();
    const bombs = Array.from({ length: 4 }, (_, i) =>
      checkHost(`bomb-${i}.example`, { measure: true, timeoutMs: 60_000 }),
    );
    await sleep(300); // under way: fetched, inflating
    const beside = await calmRuns();
    const hostile = await Promise.all(bombs);
    t.diagnostic(`calm served runs: median ${alone.toFixed(1)} ms alone, ${beside.toFixed(1)} ms beside the bombs`);
    for (const run of hostile) {
      assert.equal(run.stdout, own.stdout);
      assert.equal(run.status, own.status);
      assert.ok(run.wallMs < 50_000, `${run.wallMs} ms`);
    }
    // A few milliseconds of noise on a run of a few dozen matter little.
    assert.ok(beside <= alone * 1.5 + 5, `median ${beside.toFixed(1)} ms against ${alone.toFixed(1)} ms alone`);
  });

  test('32 runs that find a fresh answer without its index decode it once', { timeout: 120_000 }, async (t) => {
    const answer = registryOf(34.6 * 1000 * 1000);
    t.diagnostic(`answer: ${(answer.length / MiB).toFixed(1)} MiB`);
    const names = Array.from({ length: 32 }, (_, i) => certname(i * 1000 + 7));
    for (const name of names) server.json(pingPath(name), { last_update: minutesAgo(1) });
    const { uid, gid } = { uid: Number(execFileSync('id', ['-u', checkUser])), gid: Number(execFileSync('id', ['-g', checkUser])) };
    const file = `${cacheDirectory}daemon.json`;
    fs.writeFileSync(file, answer);
    fs.chownSync(file, uid, gid);
    await restartHelper(); // its peak from here on is this test's
    const runs = await runChecksAtOnce(names.map((name) => ['-hostname', name]));
    runs.forEach((run, i) => assert.equal(run.stdout, connectedLine(names[i])));
    assert.equal(server.requests.filter((r) => r.path === '/clients/').length, 0);
    const peakKiB = helperMemoryKiB('VmHWM');
    const figures = statusFigures(helperStatus().line);
    t.diagnostic(`helper peak: ${(peakKiB / 1024).toFixed(1)} MiB; decodes: ${figures.decodes}`);
    assert.equal(figures.decodes, 1);
    assert.equal(figures.served, 32);
    // 30 MB of helper beside one decode's bound, read from the file in pieces: its fixed 4 MiB
    // and 32 bytes a record.
    const records = (answer.match(/"status"/g) ?? []).length;
    const boundKiB = (30 * 1000 * 1000 + 4 * MiB + 32 * records) / 1024;
    if (!helperSanitized) {
      assert.ok(peakKiB <= boundKiB, `peak ${peakKiB} KiB, bound ${Math.round(boundKiB)} KiB`);
    }
  });

  test('32 runs with no answer stored, the registry slow to send its first, decode one answer at a time as it arrives', { timeout: 120_000 }, async (t) => {
    const answer = registryOf(34.6 * 1000 * 1000);
    const records = (answer.match(/"status"/g) ?? []).length;
    const names = Array.from({ length: 32 }, (_, i) => certname(i * 1000 + 7));
    for (const name of names) server.json(pingPath(name), { last_update: minutesAgo(1) });
    let requests = 0;
    server.route('/clients/', async (req, res) => {
      if (requests++ === 0) await sleep(3_000);
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(answer) });
      res.end(answer);
    });
    await restartHelper(); // its peak from here on is this test's
    const runs = await runChecksAtOnce(names.map((name) => ['-hostname', name]), { timeoutMs: 60_000 });
    runs.forEach((run, i) => assert.equal(run.stdout, connectedLine(names[i])));
    const peakKiB = helperMemoryKiB('VmHWM');
    const figures = statusFigures(helperStatus().line);
    t.diagnostic(`answer: ${(answer.length / MiB).toFixed(1)} MiB, ${records} records; registry requests: ${requests}; helper peak: ${(peakKiB / 1024).toFixed(1)} MiB; decodes: ${figures.decodes}; served: ${figures.served}`);
    // 30 MB of helper beside one decode's bound: its fixed 4 MiB and 32 bytes a record.
    const boundKiB = (30 * 1000 * 1000 + 4 * MiB + 32 * records) / 1024;
    if (!helperSanitized) {
      assert.ok(peakKiB <= boundKiB, `peak ${peakKiB} KiB, bound ${Math.round(boundKiB)} KiB`);
    }
  });

  test('under a budget of 200 MiB, an answer heavy in brackets is read within it', { timeout: 240_000, skip: helperSanitized && 'a sanitized helper holds far more than its budget' }, async (t) => {
    // 99 MB of which nearly every byte is a bracket: a reader that indexed each (4 bytes) would
    // take some 5 times the answer; read as it arrives, it takes what its records take.
    const brackets = `${'['.repeat(500)}${']'.repeat(500)}`;
    const records = [];
    for (let i = 0, size = 0; size < 99 * 1000 * 1000; i++) {
      const record = `"${certname(i)}":{"status":"connected","x":${brackets}}`;
      records.push(record);
      size += record.length + 1;
    }
    const answer = `{"clients":{${records.join(',')}}}`;
    t.diagnostic(`answer: ${(answer.length / MiB).toFixed(1)} MiB`);
    server.route('/clients/', { body: answer });
    const names = Array.from({ length: 8 }, (_, i) => certname(i * 97));
    for (const name of names) server.json(pingPath(name), { last_update: minutesAgo(1) });
    await restartHelper(['--memory-budget', '200']);
    const startKiB = helperMemoryKiB('VmRSS');
    const runs = await runChecksAtOnce(names.map((name) => ['-hostname', name]), { timeoutMs: 60_000 });
    runs.forEach((run, i) => assert.equal(run.stdout, connectedLine(names[i]), names[i]));
    const figures = statusFigures(helperStatus().line);
    const peakKiB = helperMemoryKiB('VmHWM');
    t.diagnostic(`helper: ${(startKiB / 1024).toFixed(1)} MiB at the start, peak ${(peakKiB / 1024).toFixed(1)} MiB; decodes: ${figures.decodes}; handed back for memory: ${figures.handed_back_memory}`);
    assert.equal(figures.decodes, 1);
    assert.equal(figures.handed_back_memory, 0);
    // Within the budget, and within one decode's bound (its fixed 4 MiB and 32 bytes a record)
    // and 16 MiB of connections and runs: an answer that comes faster than it is read waits at
    // its connection.
    const boundKiB = (20 * MiB + 32 * records.length) / 1024;
    assert.ok(peakKiB <= startKiB + Math.min(boundKiB, 200 * 1024), `peak ${peakKiB} KiB, from ${startKiB} KiB at the start`);
  });

  test('a helper that refreshed the answer of 500,000 agents 30 times holds, once idle, what it held after the first', { timeout: 600_000, skip: helperSanitized && 'the sanitizer keeps freed memory in quarantine' }, async (t) => {
    const answer = registryOf(106 * MiB);
    const file = `${cacheDirectory}daemon.json`;
    server.route('/clients/', { body: answer });
    const names = Array.from({ length: 3 }, (_, i) => certname(i * 100_003));
    await restartHelper();
    const heldKiB = [];
    for (let refresh = 0; refresh < 30; refresh++) {
      for (const name of names) server.json(pingPath(name), { last_update: minutesAgo(1) });
      // A cache file two minutes old: the next run fetches, stores and decodes the answer anew.
      if (fs.existsSync(file)) {
        const then = new Date(Date.now() - 120_000);
        fs.utimesSync(file, then, then);
      }
      for (const name of names) {
        const run = await checkHost(name, { timeoutMs: 60_000 });
        assert.equal(run.stdout, connectedLine(name), `refresh ${refresh + 1}: ${name}`);
      }
      heldKiB.push(helperMemoryKiB('VmRSS'));
    }
    const figures = statusFigures(helperStatus().line);
    t.diagnostic(`answer ${(answer.length / MiB).toFixed(1)} MiB; ${figures.decodes} decodes; held after refreshes 1, 10, 20, 30: ${[0, 9, 19, 29].map((i) => (heldKiB[i] / 1024).toFixed(1)).join(', ')} MiB`);
    assert.equal(figures.decodes, 30);
    assert.ok(heldKiB[29] - heldKiB[0] <= 10 * 1024, `held ${heldKiB[0]} KiB after the first refresh, ${heldKiB[29]} KiB after the thirtieth`);
  });

  // A registry answer in which names are connected, beside 700,000 records of no status.
  function manyRecordsBeside(names) {
    const records = names.map((name) => `"${name}":{"status":"connected"}`);
    for (let i = 0; i < 700_000; i++) records.push(`"t${i}":{}`);
    return `{"clients":{${records.join(',')}}}`;
  }

  describe('under limits of memory and descriptors, every line is the check\'s own', () => {
    const cases = [
      // Room for no run at all, and for a few of the sixteen: the rest go back as beyond its limit.
      { name: 'descriptors for no run', limit: ['prlimit', '--nofile=24'], reason: 'busy' },
      { name: 'descriptors for a few runs', limit: ['prlimit', '--nofile=100'], reason: 'busy' },
      { name: 'memory', limit: ['prlimit', '--as=600000000'], reason: null, skip: helperSanitized && 'a sanitized helper needs terabytes of address space' },
      // 700,000 records of a few bytes: the decode keeps some 32 bytes of each, more than 16 MiB.
      { name: 'a memory budget smaller than the decode of the answer', limit: [], options: ['--memory-budget', '16'], reason: 'memory', answer: manyRecordsBeside },
    ];
    for (const c of cases) {
      test(c.name, { timeout: 120_000, skip: c.skip }, async (t) => {
        const names = Array.from({ length: 16 }, (_, i) => certname(i));
        const answer = c.answer ? c.answer(names) : registryOf(24 * 1000 * 1000);
        server.route('/clients/', { body: answer });
        for (const name of names) server.json(pingPath(name), { last_update: minutesAgo(1) });
        await restartHelper(c.options ?? [], { under: c.limit });
        try {
          const runs = await runChecksAtOnce(names.map((name) => ['-hostname', name]));
          runs.forEach((run, i) => {
            assert.equal(run.stdout, connectedLine(names[i]), names[i]);
            assert.equal(run.status, 0);
          });
          const figures = statusFigures(helperStatus().line);
          t.diagnostic(JSON.stringify(Object.fromEntries(Object.entries(figures).filter(([k, v]) => k.startsWith('handed_back') && v > 0))));
          if (c.reason) assert.ok(figures[`handed_back_${c.reason}`] > 0, 'some runs went back');
        } finally {
          await restartHelper();
        }
      });
    }
  });

  test('a zone name that is a path, climbs out or names no zone file goes back unopened', async () => {
    const fifo = '/tmp/velmora-zone.fifo';
    fs.rmSync(fifo, { force: true });
    execFileSync('mkfifo', ['-m', '0666', fifo]);
    try {
      const zones = [fifo, `../../../..${fifo}`, `Europe/../../../..${fifo}`, 'Nowhere/Zone', '/etc/passwd', ''];
      for (const zone of zones) {
        const { answer, ms } = exchangeAsCheckUser(checkRequest(zone, ['check_velmora_host', '-hostname', 'zone.example']));
        assert.deepEqual(answer, refusal('a time zone the helper does not take'), zone);
        assert.ok(ms < 5_000, `${zone}: ${ms} ms`);
      }
    } finally {
      fs.rmSync(fifo, { force: true });
    }
    serveHost(server, 'zone.example');
    await withoutStandaloneCheck(async () => {
      for (const TZ of ['Pacific/Kiritimati', ':UTC', undefined]) {
        const run = await checkHost('zone.example', { env: TZ ? { TZ } : {} });
        assert.equal(run.stdout, connectedLine('zone.example'), TZ);
      }
    });
  });

  test('--status and systemd hear what the helper did', { timeout: 60_000 }, async () => {
    const directory = fs.mkdtempSync('/tmp/velmora-notify-');
    fs.chmodSync(directory, 0o755);
    const recorder = notifyRecorder(directory);
    await recorder.ready();
    const log = `${directory}/helper.log`;
    try {
      await restartHelper([], { env: { NOTIFY_SOCKET: recorder.socket }, stderr: log });
      serveHost(server, 'status.example');
      await withoutStandaloneCheck(async () => {
        for (let i = 0; i < 2; i++) assert.equal((await checkHost('status.example')).stdout, connectedLine('status.example'));
      });
      const garbage = exchangeAsCheckUser(Buffer.from('GET / HTTP/1.1\r\n\r\n'));
      assert.deepEqual(garbage.answer, refusal('not a check request'));

      for (const as of [[], asCheckUser]) {
        const { line, status } = helperStatus(as);
        assert.equal(status, 0, line);
        assert.match(line, /^OK: check_velmora_hostd has served 2 runs; in the last minute 0 of 3 went back to their plugins for the helper's own trouble; 0 in flight, \d+ connections? kept, \d+ MiB of \d+ MiB charged \| served=2c /);
        const figures = statusFigures(line);
        assert.equal(figures.handed_back_bad_request, 1);
        assert.equal(figures.minute_runs, 3);
        assert.ok(figures.tls_handshakes >= 2, line);
        assert.ok(figures.kept_connections >= 1, line);
      }
      await waitFor(() => (recorder.messages().some((m) => m.startsWith('STATUS=OK: check_velmora_hostd has served 2 runs')) ? true : undefined), {
        timeoutMs: 10_000,
        what: () => `a STATUS= among ${JSON.stringify(recorder.messages())}`,
      });
      assert.ok(recorder.messages().includes('READY=1'));
      await stopHelper('SIGTERM');
      assert.ok(recorder.messages().includes('STOPPING=1'));
      const logged = fs.readFileSync(log, 'utf8');
      assert.match(logged, /: serving the runs of \w+ on \S+, at most 128 at once, their answers within \d+ MiB\n/);
      assert.match(logged, /: handed a run back to its plugin, which ran it itself: not a check request\n/);
      assert.match(logged, /: stopped by a signal: ending\n$/);
      // Outside the journal, each line begins with its time, as a syslog-style file reads.
      for (const line of logged.trimEnd().split('\n')) {
        assert.match(line, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2} \S*check_velmora_hostd: /);
      }
    } finally {
      recorder.stop();
      await startHelper();
      fs.rmSync(directory, { recursive: true, force: true });
    }
  });
});
