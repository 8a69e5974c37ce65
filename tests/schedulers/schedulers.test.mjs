// The installed package under Debian's own Nagios 4 and Icinga 2, both running at once against
// the simulated services: for machines on each verdict, a failure report and an unreadable
// timestamp, what each scheduler records, run as its user, sharing one cache; first with the
// plugin running the check itself, then with the resident helper serving every run. run.sh
// starts this in a private view of the system, once per install order (VELMORA_INSTALL_ORDER).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { cacheDirectory, cacheParent, minutesAgo, pingPath } from '../e2e/harness.mjs';
import { TestServer } from '../e2e/server.mjs';
import { Helper, Icinga, Nagios, withoutTheCheckItself } from './schedulers.mjs';
import { installOrders, linkTarget, owners, pathState, run, user } from './system.mjs';
import { verdicts } from './verdicts.mjs';

const order = process.env.VELMORA_INSTALL_ORDER;
const packageFile = process.env.VELMORA_PACKAGE;
const schedulerFiles = process.env.VELMORA_SCHEDULER_PACKAGES.split(' ');
const plugin = '/usr/lib/nagios/plugins/check_velmora_host';
const cacheDir = cacheDirectory.replace(/\/+$/, '');

// One machine per row: what the services say of it and the line the check gives.
const machines = [
  { certname: 'web-01.example.com', ...verdicts[0] },
  { certname: 'web-02.example.com', ...verdicts[1] },
  { certname: 'db-01.example.com', ...verdicts[2] },
  { certname: 'db-02.example.com', ...verdicts[3] },
  { certname: 'lb-01.example.com', ...verdicts[4] },
  // A blank and a shell's comment sign: split or cut, the check would ask for "kiosk", which
  // the update service does not know, and give an UNKNOWN line instead of CRITICAL.
  { certname: 'kiosk #7.example.com', ...verdicts[3] },
  {
    certname: 'gone-01.example.com',
    answer: { status: 503, reason: 'Service Unavailable' },
    agent: null,
    line: () =>
      'UNKNOWN: check_velmora_host is unable to fetch json from velmora-daemon, Status: 503 Service Unavailable',
  },
  {
    certname: 'odd-01.example.com',
    timestamp: '2026-12-15T14:03:07Z',
    agent: null,
    line: /^UNKNOWN: parsing time "2026-12-15T14:03:07Z"/,
  },
];
const certnames = machines.map((m) => m.certname);
// The host whose extra Icinga 2 service runs the check without the example's shell.
const plainHost = certnames[0];

const server = new TestServer();
let nagios;
let icinga;
const seen = {};

// The path the check asks for a certname by: percent-encoded as one path segment.
const requestPath = (certname) => pingPath(encodeURIComponent(certname));

function serveMachines() {
  const clients = {};
  for (const m of machines) {
    if (m.answer) {
      server.route(requestPath(m.certname), m.answer);
    } else {
      // The timestamp is made when the request comes, so the age does not depend on how long
      // the schedulers take to start.
      server.route(requestPath(m.certname), (req, res) => {
        const body = JSON.stringify({ last_update: m.timestamp ?? minutesAgo(m.update) });
        res.writeHead(200, { 'content-type': 'application/json' }).end(body);
      });
    }
    if (m.agent !== null) clients[m.certname] = { status: m.agent };
  }
  server.json('/clients/', { clients, total: Object.keys(clients).length });
}

const registryRequests = () => server.requests.filter((r) => r.path === '/clients/').length;

// Every check of both schedulers at once, Icinga 2's velmora-alone too: what each recorded.
async function checkAll() {
  const [nagiosSince, icingaSince] = await Promise.all([
    nagios.checkNow(certnames),
    icinga.checkNow([Icinga.service, 'velmora-alone', Icinga.optionErrorService]),
  ]);
  await nagios.checkNow([plainHost], Nagios.optionErrorService);
  const [byNagios, byIcinga, byIcingaAlone, nagiosOptionError, icingaOptionError] =
    await Promise.all([
      nagios.results(certnames, nagiosSince),
      icinga.results(certnames, icingaSince),
      icinga.results([plainHost], icingaSince, 'velmora-alone'),
      nagios.results([plainHost], nagiosSince, Nagios.optionErrorService),
      icinga.results([plainHost], icingaSince, Icinga.optionErrorService),
    ]);
  return {
    nagios: byNagios,
    icinga: byIcinga,
    icingaAlone: byIcingaAlone,
    optionError: {
      nagios: nagiosOptionError.get(plainHost),
      icinga: icingaOptionError.get(plainHost),
    },
  };
}

// The check of every machine run by hand as the schedulers' user: its output and exit status.
async function checkByHand() {
  const results = new Map();
  for (const certname of certnames) {
    const { stdout, status } = await run(
      'runuser',
      ['-u', 'nagios', '--', plugin, '-hostname', certname],
      { allowFailure: true },
    );
    results.set(certname, { stdout, status });
  }
  return results;
}

before(async () => {
  assert.ok(installOrders[order], `unknown install order ${order}`);
  await server.listen();
  serveMachines();

  seen.duringInstall = await installOrders[order](packageFile, schedulerFiles, cacheDir);
  seen.nagiosUser = await user('nagios');
  seen.cacheDirectory = pathState(cacheDir);
  seen.cacheParent = pathState(cacheParent);
  seen.socketLink = linkTarget(
    '/etc/systemd/system/sockets.target.wants/check_velmora_hostd.socket',
  );

  await Nagios.configure(certnames, { plainHost });
  await Icinga.configure(certnames, { plainHost });
  nagios = Nagios.start();
  icinga = Icinga.start();
  await Promise.all([nagios.ready(certnames), icinga.ready()]);

  // No helper runs: each plugin runs the check itself. The checks share one cache, so one of
  // them asks the registry and the others wait for its answer or read it.
  Object.assign(seen, await checkAll());
  seen.registryRequests = registryRequests();
  seen.cacheOwners = owners(cacheDir);

  // The same check run by hand as the schedulers' user, while the cache is fresh.
  seen.byHand = await checkByHand();
});

after(async () => {
  await Promise.all([nagios?.stop(), icinga?.stop()]);
  await server.close();
});

function assertLine(line, m) {
  if (m.line instanceof RegExp) {
    assert.match(line, m.line);
  } else {
    assert.equal(line, m.line(m.certname));
  }
}

// Icinga 2 records standard error ahead of standard output.
function assertLogLineFirst(output) {
  const lines = output.split('\n');
  assert.ok(lines.length >= 2, output);
  assert.match(lines[0], /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} \S/);
  assert.equal(lines.at(-1), seen.byHand.get(plainHost).stdout.trimEnd());
}

// An option error's line and the usage text go to standard error, with nothing on standard
// output, and exit status 2: Nagios 4 records the line behind its own words as the output and
// the usage text as the long output; Icinga 2, whose example command discards standard error,
// records no output. Both record CRITICAL.
function assertOptionError({ nagios: byNagios, icinga: byIcinga }) {
  const [output, ...long] = byNagios.output.split('\n');
  assert.deepEqual(
    { output, long: long.join('\n').split('\\n')[0], state: byNagios.state },
    {
      output: '(No output on stdout) stderr: flag provided but not defined: -t',
      long: `Usage of ${plugin}:`,
      state: 2,
    },
  );
  assert.deepEqual({ output: byIcinga.output, state: byIcinga.state }, { output: '', state: 2 });
}

describe(`installed ${order}`, () => {
  test('the cache directory is ready for the first check, made for nagios', () => {
    assert.ok(seen.nagiosUser, 'no user nagios after installing the schedulers');
    assert.deepEqual(seen.cacheParent, { directory: true, mode: 0o755, uid: 0, gid: 0 });
    assert.deepEqual(seen.cacheDirectory, {
      directory: true,
      mode: 0o744,
      uid: seen.nagiosUser.uid,
      gid: seen.nagiosUser.gid,
    });
    if (order === 'package-first') {
      // Made by the schedulers' packages waking the package's trigger, not by the package.
      assert.equal(seen.duringInstall.beforeSchedulers, null);
    }
    if (order === 'together') {
      // dpkg configured the package before the user existed; its own trigger made the directory.
      const { output } = seen.duringInstall;
      const noUser = output.indexOf('check-velmora-host: there is no user nagios yet');
      assert.ok(noUser >= 0, output);
      assert.ok(output.indexOf('Processing triggers for check-velmora-host', noUser) > noUser, output);
    }
  });

  test("the helper's socket is enabled, for the boot that starts systemd", () => {
    // deb-systemd-helper enables it where systemd does not run, as here.
    assert.equal(seen.socketLink, '/lib/systemd/system/check_velmora_hostd.socket');
  });

  test('the check by hand as nagios gives each machine its line', () => {
    for (const m of machines) {
      const { stdout, status } = seen.byHand.get(m.certname);
      assert.ok(stdout.endsWith('\n') && !stdout.slice(0, -1).includes('\n'), stdout);
      assertLine(stdout.trimEnd(), m);
      if (stdout.startsWith('OK:')) assert.equal(status, 0, m.certname);
      if (stdout.startsWith('CRITICAL:')) assert.equal(status, 2, m.certname);
    }
  });

  for (const [name, results] of [
    ['Nagios 4', () => seen.nagios],
    ['Icinga 2', () => seen.icinga],
  ]) {
    describe(name, () => {
      for (const m of machines) {
        test(`${m.certname}: records the check's line alone and its exit status`, () => {
          const recorded = results().get(m.certname);
          const byHand = seen.byHand.get(m.certname);
          assertLine(recorded.output, m);
          assert.deepEqual(
            { output: recorded.output, state: recorded.state },
            { output: byHand.stdout.trimEnd(), state: byHand.status },
          );
        });
      }
    });
  }

  test("Icinga 2 without the example's shell records a log line first", () => {
    // Why the example discards standard error: Icinga 2 puts it ahead of the verdict.
    assertLogLineFirst(seen.icingaAlone.get(plainHost).output);
  });

  test('an option the check does not take: what each scheduler records, as the README says', () => {
    assertOptionError(seen.optionError);
  });

  test('both schedulers ran the check as nagios and shared one cache', () => {
    assert.equal(seen.registryRequests, 1, 'requests to the registry');
    const files = seen.cacheOwners;
    assert.ok(files.some((f) => f.name === 'daemon.json'), JSON.stringify(files));
    for (const f of files) assert.equal(f.uid, seen.nagiosUser.uid, `owner of ${f.name}`);
  });
});

// The same checks once more, served: the helper started by hand as on a host without systemd,
// and the check itself moved away, so that a run the helper did not serve would be recorded as
// "UNKNOWN: cannot run ...", not as the machine's line.
describe(`served by the resident helper, installed ${order}`, () => {
  const served = {};
  let helper;

  before(async () => {
    helper = await Helper.start();
    await withoutTheCheckItself(async () => {
      // Nagios records the second a check ran in: from the next one on, no check of the first
      // round passes for one of this round.
      await sleep(1000 - (Date.now() % 1000));
      Object.assign(served, await checkAll());
      served.byHand = await checkByHand();
    });
    served.cacheOwners = owners(cacheDir);
  });

  after(() => helper?.stop());

  for (const [name, scheduler] of [
    ['Nagios 4', 'nagios'],
    ['Icinga 2', 'icinga'],
  ]) {
    test(`${name} records for every machine what it recorded from the check itself`, () => {
      for (const m of machines) {
        const recorded = served[scheduler].get(m.certname);
        assertLine(recorded.output, m);
        const alone = seen[scheduler].get(m.certname);
        assert.deepEqual(
          { certname: m.certname, output: recorded.output, state: recorded.state },
          { certname: m.certname, output: alone.output, state: alone.state },
        );
      }
    });
  }

  test('by hand as nagios, each machine gets the line and status of the check itself', () => {
    for (const m of machines) {
      assert.deepEqual(
        { certname: m.certname, ...served.byHand.get(m.certname) },
        { certname: m.certname, ...seen.byHand.get(m.certname) },
      );
    }
  });

  test('an option the check does not take: each scheduler records what it did standalone', () => {
    assertOptionError(served.optionError);
  });

  test("Icinga 2 without the example's shell still records the helper's log line first", () => {
    assertLogLineFirst(served.icingaAlone.get(plainHost).output);
  });

  test('the helper still runs, and the cache stays the files of nagios', () => {
    helper.assertRunning();
    const files = served.cacheOwners;
    assert.ok(files.some((f) => f.name === 'daemon.json'), JSON.stringify(files));
    for (const f of files) assert.equal(f.uid, seen.nagiosUser.uid, `owner of ${f.name}`);
  });
});
