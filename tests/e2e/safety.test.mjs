// The check under a run as root, hostile services, a hanging resolver, a troubled cache
// directory and closed standard descriptors: one table per concern. Each row shows what the run
// printed, its exit status, wall time and peak memory in the test's diagnostics.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import {
  agentHost,
  assertPeakMemory,
  binary,
  cacheDirectory,
  cacheParent,
  checkHost,
  clearCache,
  connectedLine,
  minutesAgo,
  pingPath,
  runAsRoot,
  runCheck,
  serveHost,
  serverForEachTest,
  statusLinePrefix,
  timeAllowance,
  updateHost,
  waitFor,
} from './harness.mjs';

// What runs as root make of the cache directory: where the helper serves, the plugin hands
// these runs to the check itself.
runAsRoot();

const server = serverForEachTest();
const cacheFile = `${cacheDirectory}daemon.json`;
const indexFile = `${cacheDirectory}daemon.json.index`;
const lockFile = `${cacheDirectory}daemon.json.lock`;
const checkUser = process.env.VELMORA_CHECK_USER;
// The uid and gid the scheduler's user has in these tests' own account files.
const checkUid = 4242;
const asCheckUser = ['setpriv', `--reuid=${checkUid}`, `--regid=${checkUid}`, '--clear-groups'];

// Runs the check for certname, measured, and shows the row in the test's diagnostics.
async function measuredRun(t, certname, options = {}) {
  const run = await checkHost(certname, { measure: true, ...options });
  t.diagnostic(
    `stdout ${JSON.stringify(run.stdout)}, exit ${run.status}, ${run.wallMs} ms, ` +
      `${run.peakKiB} KiB`,
  );
  return run;
}

function ownerAndMode(path) {
  const info = fs.lstatSync(path);
  return `${info.uid}:${info.gid} ${(info.mode & 0o7777).toString(8)}`;
}

// Account files in which the scheduler's user has checkUid, mounted over the system's for the
// tests of runs as root; without the user where withUser is false.
function useAccounts(withUser) {
  const scratch = fs.mkdtempSync('/tmp/velmora-accounts.');
  for (const [name, line] of [
    ['passwd', `${checkUser}:x:${checkUid}:${checkUid}::/nonexistent:/usr/sbin/nologin`],
    ['group', `${checkUser}:x:${checkUid}:`],
  ]) {
    const others = fs
      .readFileSync(`/etc/${name}`, 'utf8')
      .split('\n')
      .filter((entry) => entry !== '' && !entry.startsWith(`${checkUser}:`));
    fs.writeFileSync(`${scratch}/${name}`, [...others, ...(withUser ? [line] : [])].join('\n') + '\n');
    execFileSync('mount', ['--bind', `${scratch}/${name}`, `/etc/${name}`]);
  }
  return () => {
    execFileSync('umount', ['/etc/passwd']);
    execFileSync('umount', ['/etc/group']);
    fs.rmSync(scratch, { recursive: true, force: true });
  };
}

describe('writes never go through links', () => {
  const certname = 'links.example.net';
  let outside;
  before(() => {
    outside = fs.mkdtempSync('/tmp/velmora-outside.');
  });
  after(() => fs.rmSync(outside, { recursive: true, force: true }));

  const cases = [
    {
      name: 'daemon.json a link to a root-only file: replaced by a file, the target untouched',
      link: 'daemon.json',
      targetExists: true,
    },
    {
      name: 'the lock file a dangling link: nothing is created where it points',
      link: 'daemon.json.lock',
      targetExists: false,
      kept: true,
    },
    {
      name: 'the index a link to a root-only file: replaced by a file, the target untouched',
      link: 'daemon.json.index',
      targetExists: true,
    },
    {
      name: "an old temporary file's name a link: neither it nor its target is removed",
      link: '.daemon.json.1.0123456789abcdef.tmp',
      targetExists: true,
      old: true,
      kept: true,
    },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      serveHost(server, certname);
      fs.mkdirSync(cacheDirectory, { recursive: true });
      const target = `${outside}/${c.link.replace(/^\./, '')}`;
      fs.rmSync(target, { force: true });
      if (c.targetExists) {
        fs.writeFileSync(target, 'root only\n', { mode: 0o600 });
        // An old target: a link at daemon.json must not pass for a fresh answer.
        fs.utimesSync(target, new Date(0), new Date(0));
      }
      fs.symlinkSync(target, cacheDirectory + c.link);
      if (c.old) {
        execFileSync('touch', ['-h', '-d', '@0', cacheDirectory + c.link]);
      }
      const run = await measuredRun(t, certname);
      assert.equal(run.stdout, connectedLine(certname), run.stderr);
      if (c.targetExists) {
        assert.equal(fs.readFileSync(target, 'utf8'), 'root only\n');
        assert.equal(ownerAndMode(target), '0:0 600');
      } else {
        assert.equal(fs.existsSync(target), false, 'the run created the link target');
      }
      // Links the run does not write through are left as they are: no lock where one stands.
      const kept = c.kept ? [c.link] : [];
      for (const name of fs.readdirSync(cacheDirectory)) {
        const isLink = fs.lstatSync(cacheDirectory + name).isSymbolicLink();
        assert.equal(isLink, kept.includes(name), `${name} is ${isLink ? '' : 'not '}a link`);
      }
    });
  }
});

describe('a link in the cache directory\'s place', () => {
  const certname = 'linked.example.net';
  // Where root follows only an admin's link: one of the check user's could point at /etc.
  const cases = [
    { name: "an admin's link: followed", owner: 0, followed: true },
    { name: "the check user's link: a run as root refuses it", owner: checkUid, followed: false },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      serveHost(server, certname);
      const target = fs.mkdtempSync('/tmp/velmora-target.');
      t.after(() => fs.rmSync(target, { recursive: true, force: true }));
      fs.mkdirSync(cacheParent, { recursive: true, mode: 0o755 });
      const link = cacheDirectory.slice(0, -1);
      fs.symlinkSync(target, link);
      fs.lchownSync(link, c.owner, c.owner);
      const run = await measuredRun(t, certname);
      if (c.followed) {
        assert.deepEqual([run.stdout, run.status], [connectedLine(certname), 0], run.stderr);
        assert.ok(fs.readdirSync(target).includes('daemon.json'));
      } else {
        assert.deepEqual(
          [run.stdout, run.status],
          ['CRITICAL: unable to create cache directory\n', 2],
        );
        assert.deepEqual(fs.readdirSync(target), []);
        assert.equal(server.requests.length, 0);
      }
    });
  }
});

describe('a run as root leaves the cache to the check user', () => {
  const certname = 'root.example.net';
  let restoreAccounts;
  after(() => restoreAccounts?.());

  // The cache directory as the package makes it: the parent root's, the directory the user's.
  function makeCacheDirectoryOfTheCheckUser() {
    fs.mkdirSync(cacheParent, { recursive: true, mode: 0o755 });
    fs.mkdirSync(cacheDirectory, { mode: 0o744 });
    fs.chownSync(cacheDirectory, checkUid, checkUid);
  }

  // The tree each row starts from, made as root.
  const cases = [
    { name: 'no cache tree at all', prepare: () => {}, withUser: true },
    {
      name: 'the cache directory of the check user, empty',
      prepare: () => makeCacheDirectoryOfTheCheckUser(),
      withUser: true,
    },
    {
      name: 'files an earlier run as root left its own, stale',
      prepare: () => {
        makeCacheDirectoryOfTheCheckUser();
        for (const file of [cacheFile, indexFile, lockFile]) fs.writeFileSync(file, '{}');
        fs.utimesSync(cacheFile, new Date(0), new Date(0));
      },
      withUser: true,
    },
    {
      name: 'no such user: the owner of the nearest directory of the tree',
      prepare: () => {
        fs.mkdirSync(cacheParent, { recursive: true, mode: 0o755 });
        fs.chownSync(cacheParent, checkUid, checkUid);
      },
      withUser: false,
    },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      serveHost(server, certname);
      c.prepare();
      restoreAccounts = useAccounts(c.withUser);
      try {
        const asRoot = await measuredRun(t, certname);
        assert.equal(asRoot.stdout, connectedLine(certname), asRoot.stderr);
        server.requests = [];
        const asUser = await measuredRun(t, certname, { wrapper: asCheckUser });
        assert.deepEqual([asUser.stdout, asUser.status], [connectedLine(certname), 0]);
        // The user's run finds the answer root stored, and uses it.
        assert.deepEqual(
          server.requests.map((r) => r.path),
          [pingPath(certname)],
          asUser.stderr,
        );
        assert.match(asUser.stderr, /using cached file/);
        const mask = process.umask();
        const owned = `${checkUid}:${checkUid}`;
        assert.equal(ownerAndMode(cacheDirectory), `${owned} ${(0o744 & ~mask).toString(8)}`);
        // What the run replaced or made is the user's; a lock file root left stays root's, since
        // it might be a second name of a file of root's anywhere, and serves the user as it is.
        const leftByRoot = c.name === 'files an earlier run as root left its own, stale';
        for (const file of [cacheFile, indexFile, lockFile]) {
          const owner = file === lockFile && leftByRoot ? '0:0' : owned;
          assert.equal(ownerAndMode(file).split(' ')[0], owner, file);
        }
        // A parent the run made stays root's, for everyone to pass through: a parent of the
        // user's would let the user put a link in the cache directory's place.
        if (c.name === 'no cache tree at all') {
          assert.equal(ownerAndMode(cacheParent), '0:0 755');
        }
      } finally {
        restoreAccounts();
        restoreAccounts = undefined;
      }
    });
  }
});

describe('every run ends within 50 seconds', () => {
  test('a slow update service, another run holding the lock and a stalled registry', async (t) => {
    const certname = 'slow.example.net';
    clearCache();
    fs.mkdirSync(cacheDirectory, { recursive: true });
    server.route(pingPath(certname), (req, res) => {
      setTimeout(() => res.end(JSON.stringify({ last_update: minutesAgo(1) })), 24_000);
    });
    // The registry takes the request and never answers.
    server.route('/clients/', () => {});
    // Another run holds the refresh lock the whole time.
    const holder = spawn('flock', ['--exclusive', lockFile, 'sleep', '120'], { stdio: 'ignore' });
    t.after(() => holder.kill('SIGKILL'));
    await waitFor(
      () => {
        try {
          execFileSync('flock', ['--exclusive', '--nonblock', lockFile, 'true']);
          return undefined;
        } catch {
          return true;
        }
      },
      { timeoutMs: 5_000, intervalMs: 10, what: () => 'the other run does not hold the lock' },
    );
    const run = await measuredRun(t, certname, { timeoutMs: 60_000 });
    assert.match(run.stdout, new RegExp(`^UNKNOWN: Get https://${agentHost}/clients/: .*\\n$`));
    assert.equal(run.status, 0);
    assert.ok(run.wallMs < timeAllowance(50_000), `${run.wallMs} ms`);
    assert.ok(run.wallMs > 40_000, `${run.wallMs} ms: the waits did not take their time`);
  });

  test('a resolver that never answers', async (t) => {
    const certname = 'resolver.example.net';
    serveHost(server, certname);
    // A name server that takes every question and answers none, asked with long time-outs.
    const silent = dgram.createSocket('udp4');
    await new Promise((resolve) => silent.bind(53, '127.0.0.1', resolve));
    const scratch = fs.mkdtempSync('/tmp/velmora-resolver.');
    fs.writeFileSync(`${scratch}/resolv.conf`, 'nameserver 127.0.0.1\noptions timeout:30 attempts:3\n');
    fs.writeFileSync(`${scratch}/hosts`, `127.0.0.1 localhost ${agentHost}\n`);
    execFileSync('mount', ['--bind', `${scratch}/resolv.conf`, '/etc/resolv.conf']);
    execFileSync('mount', ['--bind', `${scratch}/hosts`, '/etc/hosts']);
    try {
      const run = await measuredRun(t, certname, { timeoutMs: 120_000 });
      assert.match(
        run.stdout,
        new RegExp(`^UNKNOWN: Get https://${updateHost}${pingPath(certname)}: .*\\n$`),
      );
      assert.equal(run.status, 0);
      assert.ok(run.wallMs < timeAllowance(12_000), `${run.wallMs} ms`);
    } finally {
      execFileSync('umount', ['/etc/hosts']);
      execFileSync('umount', ['/etc/resolv.conf']);
      silent.close();
      fs.rmSync(scratch, { recursive: true, force: true });
    }
  });
});

describe('text from a service cannot add a line to the output', () => {
  const certname = 'forged.example.net';
  const forged = 'connected\nOK: all fine | load=0;1;2\u001b[2J';
  const cases = [
    {
      name: 'an agent status with a line feed and an escape sequence',
      serve: () => serveHost(server, certname, { agentStatus: forged }),
      want:
        `UNKNOWN: ${certname} is not reachable, Agent status: ` +
        'connected\\nOK: all fine | load=0;1;2\\x1b[2J, VORK last update: 1 Minutes\n',
    },
    {
      name: 'a reason phrase with control bytes',
      serve: () => {
        server.http1Only = true;
        server.route(pingPath(certname), (req, res) => {
          req.socket.end('HTTP/1.1 503 Down\rOK: forged\u001b[2J\r\nContent-Length: 0\r\n\r\n');
        });
      },
      want: `${statusLinePrefix}503 Down\\rOK: forged\\x1b[2J\n`,
    },
    {
      name: 'a Location with control bytes and a password',
      serve: () => {
        server.http1Only = true;
        server.route(pingPath(certname), (req, res) => {
          req.socket.end(
            'HTTP/1.1 302 Found\r\n' +
              `Location: https://svc:s3cret@${updateHost}/x\u0001y\r\n` +
              'Content-Length: 0\r\n\r\n',
          );
        });
      },
      want:
        `UNKNOWN: Get https://${updateHost}${pingPath(certname)}: failed to parse Location ` +
        `header "https://svc:***@${updateHost}/x\\x01y": invalid control character in URL\n`,
    },
    {
      name: 'a redirect to a URL with a password that ends at the redirect limit',
      serve: () => {
        server.redirectChain(pingPath(certname), 9, `https://svc:s3cret@${updateHost}/loop`);
        server.route('/loop', { status: 302, headers: { location: '/loop' } });
      },
      want: `UNKNOWN: Get https://svc:***@${updateHost}/loop: stopped after 10 redirects\n`,
    },
    {
      name: 'a timestamp with a line feed',
      serve: () =>
        server.json(pingPath(certname), { last_update: '2026-12-15 14:03:07\nOK: forged' }),
      want:
        'UNKNOWN: parsing time "2026-12-15 14:03:07\\nOK: forged": extra text: \\nOK: forged\n',
    },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      c.serve();
      const run = await measuredRun(t, certname);
      assert.deepEqual([run.stdout, run.status], [c.want, 0]);
    });
  }
});

describe('a cache file that is no file to read', () => {
  const certname = 'odd.example.net';
  const cases = [
    {
      name: 'a fifo: the run does not wait on it',
      make: () => execFileSync('mkfifo', [cacheFile]),
      replaced: false,
    },
    {
      name: 'a sparse file of 64 GiB: the run does not allocate for it',
      make: () => {
        fs.writeFileSync(cacheFile, '');
        fs.truncateSync(cacheFile, 64 * 2 ** 30);
      },
      replaced: true,
    },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      serveHost(server, certname);
      fs.mkdirSync(cacheDirectory, { recursive: true });
      c.make();
      const run = await measuredRun(t, certname, { timeoutMs: 20_000 });
      assert.deepEqual([run.stdout, run.status], [connectedLine(certname), 0], run.stderr);
      assert.ok(run.wallMs < timeAllowance(5_000), `${run.wallMs} ms`);
      assertPeakMemory(run, 64 * 1024);
      assert.equal(fs.lstatSync(cacheFile).isFile(), c.replaced);
    });
  }

  // AddressSanitizer maps terabytes of shadow memory at start, which no address-space limit
  // leaves room for: with it, the limit would only show that the sanitizer cannot start.
  const sanitized = fs.readFileSync(binary).includes('__asan_init');
  test('memory that runs out: the run still ends with its line', { skip: sanitized &&
    'the sanitizer build cannot run under an address-space limit' }, async (t) => {
    const agents = Object.fromEntries(
      Array.from({ length: 200_000 }, (_, i) => [`host${i}.example.net`, { status: 'up' }]),
    );
    // A top-level key listed twice: only the reader of the whole text reads this answer, which
    // holds it in memory with its index of the text.
    const listedTwice = JSON.stringify({ clients: { ...agents, [certname]: { status: 'connected' } } })
      .replace(/}$/, ',"other":1,"other":2}');
    server.route('/clients/', { body: listedTwice });
    server.json(pingPath(certname), { last_update: minutesAgo(1) });
    // Room for the run, and for reading the 8 MB answer as it arrives, not for holding it whole
    // with that index as well.
    const limited = ['prlimit', `--as=${70 * 2 ** 20}`];
    const run = await measuredRun(t, certname, { wrapper: limited });
    assert.deepEqual([run.stdout, run.status], ['UNKNOWN: out of memory\n', 0], run.stderr);
    assert.match(run.stderr, /writing cache file/, 'the memory ran out before the answer came');
    // A run with room enough answers from the stored file: no index tells it memory ran out.
    const next = await measuredRun(t, certname);
    assert.deepEqual([next.stdout, next.status], [connectedLine(certname), 0], next.stderr);
    assert.equal(server.requests.filter((r) => r.path === '/clients/').length, 1);
  });
});

test('a storing run removes temporary files that killed runs left, and only those', async (t) => {
  const certname = 'tidy.example.net';
  serveHost(server, certname);
  fs.mkdirSync(cacheDirectory, { recursive: true });
  const old = (name) => {
    fs.writeFileSync(cacheDirectory + name, 'partial');
    const elevenMinutesAgo = new Date(Date.now() - 11 * 60_000);
    fs.utimesSync(cacheDirectory + name, elevenMinutesAgo, elevenMinutesAgo);
  };
  old('.daemon.json.123.0123456789abcdef.tmp');
  old('.daemon.json.index.456.fedcba9876543210.tmp');
  fs.writeFileSync(`${cacheDirectory}.daemon.json.789.00000000000000aa.tmp`, 'in use');
  old('.daemon.json.12.notatemporaryfile.tmp');
  old('notes.txt');
  const run = await measuredRun(t, certname);
  assert.equal(run.stdout, connectedLine(certname));
  assert.deepEqual(fs.readdirSync(cacheDirectory).sort(), [
    '.daemon.json.12.notatemporaryfile.tmp',
    '.daemon.json.789.00000000000000aa.tmp',
    'daemon.json',
    'daemon.json.index',
    'daemon.json.lock',
    'notes.txt',
  ]);
});

describe('closed standard descriptors', () => {
  const certname = 'closed.example.net';
  const answer = JSON.stringify({ clients: { [certname]: { status: 'connected' } } });
  const cases = [
    { name: 'standard input', close: 'exec 0<&-' },
    { name: 'standard output', close: 'exec 1>&-' },
    { name: 'standard error', close: 'exec 2>&-' },
    { name: 'all three', close: 'exec 0<&- 1>&- 2>&-' },
  ];
  for (const c of cases) {
    test(`${c.name} closed: nothing of the run's output lands in a cache file`, async (t) => {
      server.route('/clients/', { body: answer });
      server.json(pingPath(certname), { last_update: minutesAgo(1) });
      const closing = ['bash', '-c', `${c.close}; exec "$@"`, 'bash'];
      const run = await measuredRun(t, certname, { wrapper: closing });
      assert.equal(run.status, 0);
      if (!c.close.includes('1>&-')) {
        assert.equal(run.stdout, connectedLine(certname));
      }
      assert.equal(fs.readFileSync(cacheFile, 'utf8'), answer);
      assert.equal(fs.readFileSync(lockFile, 'utf8'), '');
      // The index is whole: the next run answers from it.
      const next = await checkHost(certname);
      assert.equal(next.stdout, connectedLine(certname));
    });
  }
});
