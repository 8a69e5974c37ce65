// The agent registry's answer kept in the shared cache file: when runs read it, when they
// fetch and replace it, what they log about it, and what overlapping runs find in it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import { describe, test } from 'node:test';

import {
  cacheDirectory,
  cacheParent,
  checkHost,
  connectedLine,
  minutesAgo,
  pingPath,
  runAsRoot,
  runChecksAtOnce,
  serverForEachTest,
  updateHost,
} from './harness.mjs';

// What runs as root make of the cache directory: where the helper serves, the plugin hands
// these runs to the check itself.
runAsRoot();

const cacheFile = `${cacheDirectory}daemon.json`;
const indexFile = `${cacheDirectory}daemon.json.index`;
const asNobody = ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'];
const copenhagen = { TZ: 'Europe/Copenhagen' };

const server = serverForEachTest();

// The registry's document listing every certname with status, plus a marker of its own.
// A probe certname's status names the answer it is in, so that a run that asks for it shows
// which answer it was given.
const probe = 'probe.example.net';

function registryText(certnames, { status = 'connected', marker = 0, padding = 0 } = {}) {
  const clients = Object.fromEntries(certnames.map((c) => [c, { status }]));
  clients[probe] = { status: `answer ${marker}` };
  const filler = padding > 0 ? { pad: 'x'.repeat(padding) } : {};
  return JSON.stringify({ clients, marker, filler });
}

// Every certname's update service answers with an update one minute old.
function serveUpdates(certnames) {
  for (const certname of certnames) {
    server.json(pingPath(certname), { last_update: minutesAgo(1) });
  }
}

function registryRequests() {
  return server.requests.filter((r) => r.path === '/clients/').length;
}

// The messages of the log lines on stderr, each line checked for its date-and-time prefix.
function logMessages(stderr) {
  if (stderr === '') return [];
  assert.ok(stderr.endsWith('\n'), stderr);
  return stderr
    .slice(0, -1)
    .split('\n')
    .map((line) => {
      const match = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} (.*)$/.exec(line);
      assert.ok(match, `log line without its date and time: ${JSON.stringify(line)}`);
      return match[1];
    });
}

const missingFileMessage =
  `could not use cached file: stat ${cacheFile}: no such file or directory`;
const writingMessage = (bytes) => `writing cache file: &{name:${cacheFile}}, ${bytes} bytes`;
const nullHandleMessages = (bytes) => [
  `writing cache file: <nil>, ${bytes} bytes`,
  'unable to write cache file: invalid argument',
];

// The file's bytes and its modification time in nanoseconds.
function cacheState() {
  return {
    bytes: fs.readFileSync(cacheFile),
    mtimeNs: fs.statSync(cacheFile, { bigint: true }).mtimeNs,
  };
}

// Writes the cache file (and its directory) with content, modified ageSeconds ago.
function writeCache(content, ageSeconds = 0) {
  fs.mkdirSync(cacheDirectory, { recursive: true });
  fs.writeFileSync(cacheFile, content);
  setAge(ageSeconds);
}

function setAge(ageSeconds) {
  const when = Date.now() / 1000 - ageSeconds;
  fs.utimesSync(cacheFile, when, when);
}

function nowNs() {
  return BigInt(Date.now()) * 1_000_000n;
}

// Reads a rendered point in time, "2026-12-15 14:03:07.25 +0100 CET", as nanoseconds since
// the epoch, with the fraction and zone fields it showed.
function parseRenderedTime(text) {
  const shape =
    /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})(\.\d{0,8}[1-9])? ([+-])(\d{2})(\d{2}) (\S+)$/;
  const match = shape.exec(text);
  assert.ok(match, `not a rendered time: ${JSON.stringify(text)}`);
  const [, year, month, day, hour, minute, second, fraction = '', sign, offH, offM, zone] = match;
  const offsetMs = (sign === '-' ? -1 : 1) * (Number(offH) * 60 + Number(offM)) * 60_000;
  const wallMs = Date.UTC(+year, +month - 1, +day, +hour, +minute, +second);
  const fractionNs = fraction === '' ? 0n : BigInt(fraction.slice(1).padEnd(9, '0'));
  return {
    ns: BigInt(wallMs - offsetMs) * 1_000_000n + fractionNs,
    fraction,
    offset: `${sign}${offH}${offM}`,
    zone,
  };
}

// The offset and abbreviation Copenhagen shows at the instant ns.
function copenhagenZoneAt(ns) {
  const name = new Intl.DateTimeFormat('en-GB', {
    timeZone: 'Europe/Copenhagen',
    timeZoneName: 'shortOffset',
  })
    .formatToParts(new Date(Number(ns / 1_000_000n)))
    .find((p) => p.type === 'timeZoneName').value;
  return name === 'GMT+2' ? { offset: '+0200', zone: 'CEST' } : { offset: '+0100', zone: 'CET' };
}

// Splits "using cached file: A is newer than B" into its two rendered times.
function usedCacheTimes(message) {
  const match = /^using cached file: (.*) is newer than (.*)$/.exec(message);
  assert.ok(match, message);
  return { modified: parseRenderedTime(match[1]), cutOff: parseRenderedTime(match[2]) };
}

describe('the first run on a host', () => {
  const certname = 'web01.example.net';
  const body =
    `{"clients": {"${certname}": {"status": "connected", "site": "Århus"}},\n "total": 1}\n`;
  const cases = [
    { name: 'stores a plain answer', gzip: false, umask: 0o022 },
    { name: 'stores a gzip answer decompressed', gzip: true, umask: 0o077 },
  ];
  for (const c of cases) {
    test(`${c.name}, directory and file by creation mask ${c.umask.toString(8)}`, async () => {
      serveUpdates([certname]);
      server.route('/clients/', { body, gzip: c.gzip });
      const previousMask = process.umask(c.umask);
      let run;
      try {
        run = await checkHost(certname);
      } finally {
        process.umask(previousMask);
      }
      assert.equal(run.stdout, connectedLine(certname));
      assert.equal(run.status, 0);
      assert.deepEqual(logMessages(run.stderr), [
        missingFileMessage,
        writingMessage(Buffer.byteLength(body)),
      ]);
      assert.deepEqual(fs.readFileSync(cacheFile), Buffer.from(body));
      const mode = (path) => fs.statSync(path).mode & 0o7777;
      assert.equal(mode(cacheParent).toString(8), '755');
      assert.equal(mode(cacheDirectory).toString(8), (0o744 & ~c.umask).toString(8));
      assert.equal(mode(cacheFile).toString(8), (0o666 & ~c.umask).toString(8));
      assert.equal(mode(indexFile).toString(8), (0o666 & ~c.umask).toString(8));
      assert.deepEqual(
        server.requests.map((r) => r.path),
        [pingPath(certname), '/clients/'],
      );
    });
  }
});

test('a later run for another certname reads the file and asks only for the update', async () => {
  const first = 'web01.example.net';
  const second = 'db02.example.net';
  serveUpdates([first, second]);
  server.route('/clients/', { body: registryText([first, second]) });
  await checkHost(first);
  const stored = cacheState();
  server.requests = [];

  for (const certname of [second, first]) {
    const startNs = nowNs();
    const run = await checkHost(certname, { env: copenhagen });
    const endNs = nowNs();
    assert.equal(run.stdout, connectedLine(certname));
    assert.deepEqual(
      server.requests.map((r) => r.path),
      [pingPath(certname)],
    );
    server.requests = [];
    const messages = logMessages(run.stderr);
    assert.equal(messages.length, 1, run.stderr);
    const { modified, cutOff } = usedCacheTimes(messages[0]);
    assert.equal(modified.ns, stored.mtimeNs, messages[0]);
    const minuteNs = 60_000_000_000n;
    assert.ok(cutOff.ns >= startNs - minuteNs - 1_000_000n, messages[0]);
    assert.ok(cutOff.ns <= endNs - minuteNs + 1_000_000n, messages[0]);
    for (const time of [modified, cutOff]) {
      const expected = copenhagenZoneAt(time.ns);
      assert.equal(`${time.offset} ${time.zone}`, `${expected.offset} ${expected.zone}`);
    }
    // Reading the file does not renew it.
    assert.deepEqual(cacheState(), stored);
  }
});

test('the modification time is rendered to the nanosecond without trailing zeros', async () => {
  const certname = 'web01.example.net';
  serveUpdates([certname]);
  const cases = [
    { fraction: 0, text: '' },
    { fraction: 0.5, text: '.5' },
    { fraction: 0.25, text: '.25' },
  ];
  for (const { fraction, text } of cases) {
    writeCache(registryText([certname]));
    const when = Math.floor(Date.now() / 1000) - 5 + fraction;
    fs.utimesSync(cacheFile, when, when);
    for (const [env, offsetAndZone] of [
      [{ TZ: 'UTC' }, '+0000 UTC'],
      [{ TZ: 'Asia/Kolkata' }, '+0530 IST'],
    ]) {
      const run = await checkHost(certname, { env });
      assert.equal(run.stdout, connectedLine(certname));
      const [message] = logMessages(run.stderr);
      const { modified } = usedCacheTimes(message);
      assert.equal(modified.fraction, text, message);
      assert.equal(modified.ns, cacheState().mtimeNs, message);
      assert.equal(`${modified.offset} ${modified.zone}`, offsetAndZone, message);
    }
  }
  assert.equal(registryRequests(), 0);
});

describe('the index beside the cache file', () => {
  const certname = 'web01.example.net';
  const other = 'db02.example.net';
  const answer = (status) => registryText([certname, other], { status });
  const statusLine = (run) => /Agent status: ([a-z]+),/.exec(run.stdout)?.[1];

  // Rewrites the cache file where it lies and gives it back its exact modification time: the
  // same device, inode, size and time. Only the change time, which no one can set back, tells
  // the new text from the old.
  function rewriteKeepingTimes(content) {
    const { mtimeNs } = fs.statSync(cacheFile, { bigint: true });
    fs.writeFileSync(cacheFile, content);
    const seconds = mtimeNs / 1_000_000_000n;
    const nanoseconds = String(mtimeNs % 1_000_000_000n).padStart(9, '0');
    execFileSync('touch', ['-m', '-d', `@${seconds}.${nanoseconds}`, cacheFile]);
  }

  const cases = [
    {
      name: 'a file rewritten where it lies is decoded again, even with its times given back',
      // As long as "connected", so that the size stays.
      change: () => rewriteKeepingTimes(answer('zzzzzzzzz')),
      want: 'zzzzzzzzz',
    },
    {
      name: 'a touch makes the next run decode the file again',
      change: () => {
        rewriteKeepingTimes(answer('zzzzzzzzz'));
        setAge(1);
      },
      want: 'zzzzzzzzz',
    },
    {
      name: 'a file written anew by hand is decoded, whatever the index says',
      change: () => {
        fs.rmSync(cacheFile);
        writeCache(answer('disconnected'), 1);
      },
      want: 'disconnected',
    },
    {
      name: 'a damaged index is decoded around',
      change: () => fs.writeFileSync(indexFile, Buffer.alloc(3000, 0xff)),
      want: 'connected',
    },
    {
      name: 'a cut index is decoded around',
      change: () => fs.truncateSync(indexFile, 2100),
      want: 'connected',
    },
    {
      name: 'an index that cannot be put in place leaves every run decoding',
      change: () => {
        fs.rmSync(indexFile);
        fs.mkdirSync(indexFile);
      },
      want: 'connected',
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      serveUpdates([certname, other]);
      server.route('/clients/', { body: answer('connected') });
      await checkHost(other);
      assert.ok(fs.statSync(indexFile).isFile(), 'the first run leaves an index');
      c.change();
      server.requests = [];
      for (let i = 0; i < 2; i++) {
        const run = await checkHost(certname);
        assert.equal(statusLine(run), c.want, run.stdout + run.stderr);
      }
      assert.equal(registryRequests(), 0);
      const names = fs.readdirSync(cacheDirectory).sort();
      assert.deepEqual(names, ['daemon.json', 'daemon.json.index', 'daemon.json.lock']);
    });
  }

  // When the cache file was last read. A read moves it on where the file was not read since it
  // was written (Linux's relatime rule); a stat or an open does not.
  const accessedNs = () => fs.statSync(cacheFile, { bigint: true }).atimeNs;

  test('a hit answers from the index alone: the file itself is not read', async () => {
    serveUpdates([certname, other]);
    server.route('/clients/', { body: answer('connected') });
    await checkHost(other);
    const accessed = accessedNs();
    server.requests = [];
    for (let i = 0; i < 2; i++) {
      const run = await checkHost(certname);
      assert.equal(statusLine(run), 'connected', run.stdout + run.stderr);
      assert.equal(accessedNs(), accessed, 'the cache file was read');
    }
    // Without its index a run reads the file, which shows that a read leaves its trace here.
    fs.rmSync(indexFile);
    const run = await checkHost(certname);
    assert.equal(statusLine(run), 'connected', run.stdout + run.stderr);
    assert.notEqual(accessedNs(), accessed, 'this file system does not record reads');
    assert.equal(registryRequests(), 0);
  });

  test('a new index keeps the mode and owner of the one it replaces', async () => {
    serveUpdates([certname]);
    server.route('/clients/', { body: answer('connected') });
    await checkHost(certname);
    fs.chownSync(indexFile, 1234, 2345);
    fs.chmodSync(indexFile, 0o604);
    setAge(120);
    const run = await checkHost(certname);
    assert.equal(statusLine(run), 'connected');
    const { mode, uid, gid } = fs.statSync(indexFile);
    assert.deepEqual([(mode & 0o7777).toString(8), uid, gid], ['604', 1234, 2345]);
    assert.equal(registryRequests(), 2);
  });
});

describe('the age of an existing file', () => {
  const certname = 'web01.example.net';
  const cases = [
    { name: 'a file 61 seconds old is fetched again', ageSeconds: 61, fetched: true },
    { name: 'a file an hour old is fetched again', ageSeconds: 3600, fetched: true },
    { name: 'a file 50 seconds old is used', ageSeconds: 50, fetched: false },
    { name: 'a file from the future is used', ageSeconds: -3600, fetched: false },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      serveUpdates([certname]);
      const old = registryText([certname], { marker: 1 });
      const fetchedBody = registryText([certname], { marker: 2 });
      server.route('/clients/', { body: fetchedBody });
      writeCache(old, c.ageSeconds);
      // A file that is replaced keeps its owner and mode.
      fs.chmodSync(cacheFile, 0o604);
      fs.chownSync(cacheFile, 1234, 2345);
      const before = cacheState();
      const startNs = nowNs();

      const run = await checkHost(certname);
      assert.equal(run.stdout, connectedLine(certname));
      assert.equal(run.status, 0);
      const messages = logMessages(run.stderr);
      const after = cacheState();
      if (c.fetched) {
        assert.equal(registryRequests(), 1);
        assert.deepEqual(messages, [writingMessage(Buffer.byteLength(fetchedBody))]);
        assert.deepEqual(after.bytes, Buffer.from(fetchedBody));
        assert.ok(after.mtimeNs >= startNs - 1_000_000n, 'the stored file is fresh');
      } else {
        assert.equal(registryRequests(), 0);
        assert.equal(messages.length, 1, run.stderr);
        usedCacheTimes(messages[0]);
        assert.deepEqual(after, before);
      }
      const info = fs.statSync(cacheFile);
      assert.deepEqual([info.mode & 0o7777, info.uid, info.gid], [0o604, 1234, 2345]);
    });
  }
});

describe('an answer that does not decode', () => {
  const certname = 'web01.example.net';
  const cases = [
    { name: 'an empty body', body: '', line: 'UNKNOWN: unexpected end of JSON input\n' },
    { name: 'a body that is not JSON', body: 'not json at all' },
    { name: 'a JSON array', body: '[1, 2, 3]' },
  ];
  for (const c of cases) {
    test(`${c.name} is stored, and fails every run from the file while it is fresh`, async () => {
      serveUpdates([certname]);
      server.route('/clients/', { body: c.body });
      const first = await checkHost(certname);
      assert.equal(first.status, 0);
      assert.match(first.stdout, /^UNKNOWN: .+\n$/);
      if (c.line) assert.equal(first.stdout, c.line);
      assert.deepEqual(logMessages(first.stderr), [
        missingFileMessage,
        writingMessage(Buffer.byteLength(c.body)),
      ]);
      const stored = cacheState();
      assert.deepEqual(stored.bytes, Buffer.from(c.body));

      server.route('/clients/', { body: registryText([certname]) });
      for (let i = 0; i < 2; i++) {
        const again = await checkHost(certname);
        assert.deepEqual([again.stdout, again.status], [first.stdout, 0]);
        assert.equal(logMessages(again.stderr).length, 1, again.stderr);
        assert.deepEqual(cacheState(), stored);
      }
      assert.equal(registryRequests(), 1);
    });
  }

  test('an empty fresh file that no run wrote fails the run and stays', async () => {
    serveUpdates([certname]);
    server.route('/clients/', { body: registryText([certname]) });
    writeCache('', 1);
    const stored = cacheState();
    const run = await checkHost(certname);
    assert.deepEqual([run.stdout, run.status], ['UNKNOWN: unexpected end of JSON input\n', 0]);
    assert.deepEqual(cacheState(), stored);
    assert.equal(registryRequests(), 0);
  });
});

describe('a fetch that fails', () => {
  const certname = 'web01.example.net';
  const cases = [
    { name: 'status 500', answer: { status: 500, body: '{"clients": {}}' } },
    { name: 'status 404', answer: { status: 404, body: '' } },
    {
      name: 'a connection broken before the answer',
      answer: (req) => (req.stream ? req.stream.session.destroy() : req.socket.destroy()),
    },
    {
      name: 'a body cut short',
      answer: { body: registryText([certname], { padding: 100_000 }), cutAfter: 1000 },
    },
  ];
  for (const c of cases) {
    test(`${c.name} leaves a stale file as it was`, async () => {
      serveUpdates([certname]);
      server.route('/clients/', c.answer);
      writeCache(registryText([certname], { marker: 1 }), 120);
      const before = cacheState();
      const run = await checkHost(certname);
      assert.equal(run.status, 0);
      assert.match(run.stdout, /^UNKNOWN: .+\n$/);
      assert.deepEqual(logMessages(run.stderr), []);
      assert.deepEqual(cacheState(), before);
      assert.ok(registryRequests() >= 1);
    });
  }
});

describe('a run that may not write the cache', () => {
  const certname = 'web01.example.net';
  const fetchedBody = registryText([certname]);
  const bytes = Buffer.byteLength(fetchedBody);
  const cases = [
    {
      name: 'no file yet in a directory of root',
      directoryMode: 0o755,
      messages: [missingFileMessage, ...nullHandleMessages(bytes)],
    },
    {
      name: 'a directory it may not search',
      directoryMode: 0o700,
      messages: [
        `could not use cached file: stat ${cacheFile}: permission denied`,
        ...nullHandleMessages(bytes),
      ],
    },
    {
      name: 'a fresh file of root that it may not read',
      directoryMode: 0o755,
      unreadableFile: true,
      messages: ['using cached file', ...nullHandleMessages(bytes)],
    },
  ];
  for (const c of cases) {
    test(`${c.name}: fetches, logs the failed store and still gives the verdict`, async () => {
      serveUpdates([certname]);
      server.route('/clients/', { body: fetchedBody });
      fs.mkdirSync(cacheDirectory, { recursive: true });
      fs.chmodSync(cacheParent, 0o755);
      fs.chmodSync(cacheDirectory, c.directoryMode);
      const fileBody = registryText([certname], { status: 'disconnected' });
      if (c.unreadableFile) {
        writeCache(fileBody, 1);
        fs.chmodSync(cacheFile, 0o600);
      }

      for (let i = 1; i <= 2; i++) {
        const run = await checkHost(certname, { wrapper: asNobody });
        assert.deepEqual([run.stdout, run.status], [connectedLine(certname), 0], run.stderr);
        const messages = logMessages(run.stderr);
        if (c.unreadableFile) usedCacheTimes(messages[0]);
        messages[0] = messages[0].replace(/^(using cached file).*/, '$1');
        assert.deepEqual(messages, c.messages);
        // Every such run fetches again.
        assert.equal(registryRequests(), i);
      }
      if (c.unreadableFile) {
        assert.deepEqual(fs.readFileSync(cacheFile), Buffer.from(fileBody));
      } else {
        assert.equal(fs.existsSync(cacheFile), false);
      }
    });
  }
});

test('a plain file where the cache directory belongs ends the run before any request', async () => {
  const certname = 'web01.example.net';
  serveUpdates([certname]);
  server.route('/clients/', { body: registryText([certname]) });
  fs.mkdirSync(cacheParent, { recursive: true });
  fs.writeFileSync(cacheDirectory.slice(0, -1), 'not a directory');
  const run = await checkHost(certname);
  assert.deepEqual(run, {
    stdout: 'CRITICAL: unable to create cache directory\n',
    stderr: '',
    status: 2,
  });
  assert.deepEqual(server.requests, []);
});

describe('a full disk', () => {
  const certname = 'web01.example.net';
  // Larger than the whole file system it is stored on.
  const fetchedBody = registryText([certname], { padding: 256 * 1024 });
  const cases = [
    { name: 'no file before', old: null },
    { name: 'a stale file before', old: registryText([certname], { marker: 1 }) },
  ];
  for (const c of cases) {
    test(`${c.name}: the write fails, naming the cache file, leaving no partial file`, async () => {
      serveUpdates([certname]);
      server.route('/clients/', { body: fetchedBody });
      fs.mkdirSync(cacheDirectory, { recursive: true });
      execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=64k,mode=0755', 'tmpfs', cacheDirectory]);
      try {
        let before = null;
        if (c.old !== null) {
          writeCache(c.old, 120);
          before = cacheState();
        }
        const run = await checkHost(certname);
        assert.deepEqual([run.stdout, run.status], [connectedLine(certname), 0]);
        assert.deepEqual(logMessages(run.stderr), [
          ...(c.old === null ? [missingFileMessage] : []),
          writingMessage(Buffer.byteLength(fetchedBody)),
          `unable to write cache file: write ${cacheFile}: no space left on device`,
        ]);
        if (c.old === null) {
          assert.equal(fs.existsSync(cacheFile), false);
        } else {
          assert.deepEqual(cacheState(), before);
        }
        assert.deepEqual(
          fs.readdirSync(cacheDirectory).filter((name) => name !== 'daemon.json.lock'),
          c.old === null ? [] : ['daemon.json'],
        );
      } finally {
        execFileSync('umount', [cacheDirectory]);
      }
    });
  }
});

describe('overlapping runs', () => {
  const sha256 = (data) => createHash('sha256').update(data).digest('hex');

  function runAll(certnames) {
    return runChecksAtOnce(certnames.map((certname) => ['-hostname', certname]));
  }

  // Every run gives the healthy verdict, whatever the update's age by then. On a starved machine a hundred runs at once may not
  // all finish the handshake with the update service in time; such a run ends before it
  // reaches the cache, so it is only counted, in the test's diagnostics.
  function assertAllConnected(t, certnames, runs) {
    let updateTimeouts = 0;
    runs.forEach((run, i) => {
      const timeout = new RegExp(
        `^UNKNOWN: Get https://${updateHost}${pingPath(certnames[i])}: .*(timeout|timed out)`,
      );
      if (timeout.test(run.stdout) && run.stderr === '' && run.status === 0) {
        updateTimeouts += 1;
        return;
      }
      // A slow machine may take long enough for the update to turn a minute older.
      const anyAge = connectedLine(certnames[i]).replace(/ 1 Minutes\n$/, ' ');
      assert.equal(run.status, 0, `${certnames[i]}: ${run.stderr}`);
      assert.ok(run.stdout.startsWith(anyAge), `${run.stdout}${run.stderr}`);
      assert.match(run.stdout.slice(anyAge.length), /^\d+ Minutes\n$/);
    });
    if (updateTimeouts > 0) {
      t.diagnostic(`${updateTimeouts} of ${runs.length} runs timed out at the update service`);
    }
  }

  function assertNoTemporaryFiles() {
    const names = fs.readdirSync(cacheDirectory).sort();
    assert.deepEqual(names, ['daemon.json', 'daemon.json.index', 'daemon.json.lock']);
  }

  test('only ever find a complete answer while large answers replace each other', async (t) => {
    const certnames = Array.from({ length: 40 }, (_, i) => `node${i}.example.net`);
    serveUpdates(certnames);
    const sent = new Set();
    let marker = 0;
    server.route('/clients/', (req, res) => {
      marker += 1;
      const padding = 3_000_000 + Math.floor(Math.random() * 2_000_000);
      const body = Buffer.from(registryText(certnames, { marker, padding }));
      sent.add(sha256(body));
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': body.length });
      res.end(body);
    });
    writeCache(registryText(certnames, { marker: 0 }), 120);
    sent.add(sha256(fs.readFileSync(cacheFile)));

    // While the runs go on, the file keeps turning stale, as if time passed, so that stores
    // and reads overlap; every look at it meanwhile must find one whole answer.
    const looks = [];
    const ager = setInterval(() => {
      try {
        setAge(120);
      } catch (error) {
        if (error.code !== 'ENOENT') throw error;
      }
    }, 500);
    const looker = setInterval(() => looks.push(sha256(fs.readFileSync(cacheFile))), 100);
    let runs;
    try {
      runs = await runAll(certnames);
    } finally {
      clearInterval(ager);
      clearInterval(looker);
    }

    assertAllConnected(t, certnames, runs);
    assert.ok(looks.length > 0);
    for (const look of looks) assert.ok(sent.has(look), 'a look found a partial file');
    assert.ok(sent.has(sha256(fs.readFileSync(cacheFile))), 'the file is not an answer sent');
    assert.ok(registryRequests() >= 1);
    assertNoTemporaryFiles();

    // The index the runs left answers for the file they left: a run now (from the index where
    // the file is still fresh) says what the file itself says.
    serveUpdates([probe]);
    const last = await checkHost(probe);
    const { marker: lastMarker } = JSON.parse(fs.readFileSync(cacheFile, 'utf8'));
    assert.match(last.stdout, new RegExp(`Agent status: answer ${lastMarker},`), last.stderr);
  });

  // Without a file yet, so that the runs also race to create the lock beside it.
  test('a burst of 100 runs without a file asks the registry at most twice', async (t) => {
    const certnames = Array.from({ length: 100 }, (_, i) => `burst${i}.example.net`);
    serveUpdates(certnames);
    // A slow answer, so that the whole burst arrives while the first fetch is under way.
    server.route('/clients/', { body: registryText(certnames, { marker: 1 }), delayMs: 300 });
    const runs = await runAll(certnames);
    assertAllConnected(t, certnames, runs);
    assert.ok(registryRequests() >= 1);
    assert.ok(registryRequests() <= 2, `${registryRequests()} requests to the registry`);
    assertNoTemporaryFiles();
  });
});
