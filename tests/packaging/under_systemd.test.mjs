// The Debian package under a real systemd, booted in a container (under_systemd.sh) that shares
// the test world's network, where this process serves both services: what systemd makes of the
// package's units, from the install to the removal. Every command about the package runs in
// the container.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';

import { connectedLine, serveHost, waitFor } from '../e2e/harness.mjs';
import { TestServer } from '../e2e/server.mjs';
import { run } from '../schedulers/system.mjs';

const leader = process.env.VELMORA_CONTAINER;
const packageFile = process.env.VELMORA_CONTAINER_PACKAGE;
const checkUser = process.env.VELMORA_CHECK_USER;
const socketUnit = 'check_velmora_hostd.socket';
const serviceUnit = 'check_velmora_hostd.service';
const plugin = '/usr/lib/nagios/plugins/check_velmora_host';
const standalone = '/usr/libexec/check_velmora_host/check_velmora_host';
const helperProgram = '/usr/sbin/check_velmora_hostd';
const asCheckUser = ['setpriv', `--reuid=${checkUser}`, `--regid=${checkUser}`, '--init-groups'];
const enter = [`--target=${leader}`, '--mount', '--uts', '--ipc', '--net', '--pid', '--cgroup'];
const apt = ['apt-get', '-q', '-y', '-o', 'Dpkg::Use-Pty=0', '-o', 'APT::Sandbox::User=root'];

// Runs a command in the container, as its root; rejects where it fails, unless allowFailure.
function inside(command, args = [], options = {}) {
  return run('nsenter', [...enter, '--', command, ...args], options);
}
async function insideOutput(command, ...args) {
  return (await inside(command, args)).stdout.trim();
}
const shell = (script) => inside('sh', ['-c', script]);
// The properties of a unit that systemctl show names.
async function properties(unit, ...names) {
  const text = await insideOutput('systemctl', 'show', ...names.map((n) => `--property=${n}`), unit);
  return Object.fromEntries(text.split('\n').map((line) => line.split(/=(.*)/s).slice(0, 2)));
}
// One run of the plugin as the check user in a clean environment, as a scheduler starts it.
function runPlugin(certname) {
  const command = ['-i', 'PATH=/usr/bin:/bin', ...asCheckUser, plugin, '-hostname', certname];
  return inside('env', command, { allowFailure: true });
}
// Runs work; where it fails, shows the helper's journal first.
async function showingJournal(work) {
  try {
    await work();
  } catch (failure) {
    const journal = ['--no-pager', '-n', '40', '-u', serviceUnit, '-u', socketUnit];
    const { stdout } = await inside('journalctl', journal, { allowFailure: true });
    console.log(`the helper's journal:\n${stdout}`);
    throw failure;
  }
}

// The socket and the cache directory, as the installed units name them.
let socketPath;
let cacheDirectory;
// Whether the helper tells systemd when it serves (sd_notify), as the service's Type=notify
// expects: the helper that does has --status too.
const notifies = execFileSync(process.env.VELMORA_HELPER, ['--help']).toString().includes('--status');

const server = new TestServer();
before(() => server.listen());
after(() => server.close());

test('the package installs with systemd running: its socket listens, root:nagios 0660 in a directory of root', async () => {
  if (!notifies) {
    // Until it does, systemd would wait for a readiness that never comes.
    console.log('the helper does not tell systemd when it serves yet: its service runs as Type=simple');
    const dropIn = `/etc/systemd/system/${serviceUnit}.d`;
    await shell(`mkdir -p ${dropIn} && printf '[Service]\\nType=simple\\n' >${dropIn}/until-notify.conf`);
  }
  const install = await inside(apt[0], [...apt.slice(1), 'install', packageFile]);
  assert.doesNotMatch(install.stderr, /check-velmora-host: /, 'postinst had something to say');
  socketPath = (await properties(socketUnit, 'Listen')).Listen.replace(/ \(Stream\)$/, '');
  const service = await insideOutput('cat', `/lib/systemd/system/${serviceUnit}`);
  cacheDirectory = service.match(/^ReadWritePaths=-(.*)$/m)[1];

  assert.equal(await insideOutput('systemctl', 'is-enabled', socketUnit), 'enabled');
  assert.deepEqual(await properties(socketUnit, 'ActiveState', 'SubState'), {
    ActiveState: 'active',
    SubState: 'listening',
  });
  const directory = socketPath.replace(/\/[^/]*$/, '');
  assert.equal(
    await insideOutput('stat', '-c', '%F %a %U:%G %n', socketPath, directory),
    `socket 660 root:${checkUser} ${socketPath}\ndirectory 755 root:root ${directory}`,
  );
  // Nothing serves before the first connection, and the init script leaves the helper to
  // the units.
  assert.equal((await properties(serviceUnit, 'ActiveState')).ActiveState, 'inactive');
  await shell('test ! -e /run/check_velmora_hostd.pid');
});

test('systemd rates the service as exposed 2.0 or less', async () => {
  const { stdout } = await inside('systemd-analyze', ['security', '--no-pager', serviceUnit]);
  const exposure = Number(stdout.match(/Overall exposure level for \S+: ([0-9.]+)/)[1]);
  console.log(`exposure ${exposure}`);
  assert.ok(exposure <= 2.0, stdout);
});

test('a connection starts the helper as the check user in its sandbox, and it serves the plugin', () => showingJournal(async () => {
  const certname = 'web-01.example.com';
  // Machines for runs at once later, from the registry's answer that the first run stores.
  const certnames = Array.from({ length: 8 }, (_, i) => `web-${String(i + 10)}.example.com`);
  for (const name of certnames) serveHost(server, name, { updatedMinutesAgo: 3 });
  serveHost(server, certname, { updatedMinutesAgo: 2 });
  const clients = Object.fromEntries(
    [certname, ...certnames].map((name) => [name, { status: 'connected' }]),
  );
  server.json('/clients/', { clients, total: certnames.length + 1 });
  // A cache file too old to serve, so that the run fetches the registry's answer and stores
  // it in place of the file: the store's calls run in the sandbox too.
  await shell(
    `printf '{"clients": {}}' >${cacheDirectory}/daemon.json && ` +
      `chown ${checkUser}:${checkUser} ${cacheDirectory}/daemon.json && ` +
      `touch -d '-5 min' ${cacheDirectory}/daemon.json`,
  );
  // Without the check itself, a run the helper did not serve could give no verdict.
  await inside('mv', [standalone, `${standalone}.away`]);
  try {
    const served = await runPlugin(certname);
    assert.deepEqual(
      { stdout: served.stdout, status: served.status },
      { stdout: connectedLine(certname, 2), status: 0 },
    );
    assert.ok(server.requests.some((r) => r.path === '/clients/'), 'the registry was not asked');
    assert.equal(
      await insideOutput('stat', '-c', '%U:%G', `${cacheDirectory}/daemon.json`),
      `${checkUser}:${checkUser}`,
    );
    assert.match(await insideOutput('cat', `${cacheDirectory}/daemon.json`), new RegExp(certname));

    const service = await properties(serviceUnit, 'MainPID', 'ActiveState', 'SubState',
      'NRestarts', 'MemoryMax', 'TasksMax');
    const pid = service.MainPID;
    assert.notEqual(pid, '0', 'no helper runs');
    assert.equal(await insideOutput('stat', '-c', '%U', `/proc/${pid}`), checkUser);
    assert.equal(await insideOutput('readlink', `/proc/${pid}/exe`), helperProgram);
    assert.equal(service.NRestarts, '0');
    // Its limits and sandbox, as the kernel holds them for its process.
    assert.equal(service.MemoryMax, String(1536 * 1024 * 1024));
    assert.equal(service.TasksMax, '256');
    const limits = await insideOutput('cat', `/proc/${pid}/limits`);
    assert.match(limits, /^Max open files\s+4096\s+4096\s/m);
    const status = await insideOutput('cat', `/proc/${pid}/status`);
    for (const field of [/^Seccomp:\s+2$/m, /^NoNewPrivs:\s+1$/m, /^CapEff:\s+0+$/m]) {
      assert.match(status, field);
    }
    if (notifies) {
      assert.equal(service.ActiveState, 'active');
      assert.equal(service.SubState, 'running');
      // Its status line comes within a second of its start, and then every few seconds.
      await waitFor(
        async () => ((await properties(serviceUnit, 'StatusText')).StatusText || undefined),
        { timeoutMs: 10_000, intervalMs: 200, what: () => 'the helper reports no status line' },
      );
      const shown = await inside('systemctl', ['status', '--no-pager', serviceUnit],
        { allowFailure: true });
      assert.match(shown.stdout, /Status: "/);
      // The helper asked how it fares, as the check user, through the package's socket.
      const asked = await inside('env', ['-i', 'PATH=/usr/bin:/bin', ...asCheckUser,
        helperProgram, '--status'], { allowFailure: true });
      assert.equal(asked.status, 0, `${asked.stdout}${asked.stderr}`);
      assert.match(asked.stdout, /^[^\n]*\|[^\n]*\n$/, 'not one status line with performance data');
    }

    // Runs at once, from the cache now: each is served, and the helper stays as it was.
    const runs = await Promise.all(certnames.map((name) => runPlugin(name)));
    assert.deepEqual(
      runs.map((r) => `${r.status} ${r.stdout}`),
      certnames.map((name) => `0 ${connectedLine(name, 3)}`),
    );
    const later = await properties(serviceUnit, 'MainPID', 'NRestarts');
    assert.deepEqual(later, { MainPID: pid, NRestarts: '0' });
  } finally {
    await inside('mv', [`${standalone}.away`, standalone]);
  }
}));

test('stopped, the helper ends cleanly, and the next connection starts it again', () => showingJournal(async () => {
  const before = (await properties(serviceUnit, 'MainPID')).MainPID;
  await inside('systemctl', ['stop', serviceUnit]);
  assert.deepEqual(await properties(serviceUnit, 'ActiveState', 'Result'), {
    ActiveState: 'inactive',
    Result: 'success',
  });
  const certname = 'web-01.example.com';
  serveHost(server, certname, { updatedMinutesAgo: 2 });
  const served = await runPlugin(certname);
  assert.equal(served.stdout, connectedLine(certname, 2));
  const after = (await properties(serviceUnit, 'MainPID')).MainPID;
  assert.ok(after !== '0' && after !== before, `helper ${before}, then ${after}`);
}));

test('an upgrade restarts the helper, and names one started by hand that runs the old program', () => showingJournal(async () => {
  // A helper that the check user started by hand, on a socket of its own.
  const byHand = await insideOutput('sh', '-c',
    `install -d -o ${checkUser} -g ${checkUser} /run/velmora-by-hand && ` +
      `${asCheckUser.join(' ')} ${helperProgram} --listen /run/velmora-by-hand/helper.socket ` +
      '</dev/null >/dev/null 2>&1 & echo $!');
  const listening = async () => {
    const probe = await inside('test', ['-S', '/run/velmora-by-hand/helper.socket'],
      { allowFailure: true });
    return probe.status === 0 ? true : undefined;
  };
  await waitFor(listening, {
    timeoutMs: 10_000,
    intervalMs: 100,
    what: () => 'the helper started by hand made no socket',
  });
  const before = (await properties(serviceUnit, 'MainPID')).MainPID;

  // dpkg replaces the helper's program as an upgrade does.
  const upgrade = await inside('dpkg', ['--install', packageFile]);
  assert.match(
    upgrade.stderr,
    new RegExp(`check-velmora-host: the helper started by hand as process ${byHand} still runs ` +
      `the program that this upgrade replaced; stop it \\(kill ${byHand}\\): systemd starts ` +
      'the new one at the next check'),
  );
  const notes = upgrade.stderr.match(/started by hand as process/g) ?? [];
  assert.equal(notes.length, 1, upgrade.stderr);
  // The units' helper runs the new program, or none runs until the next connection.
  const after = (await properties(serviceUnit, 'MainPID')).MainPID;
  assert.notEqual(after, before);
  if (after !== '0') {
    assert.equal(await insideOutput('readlink', `/proc/${after}/exe`), helperProgram);
  }
  await inside('kill', [byHand]);
}));

test('removing the package stops the socket and the helper', async () => {
  await inside('dpkg', ['--remove', 'check-velmora-host']);
  assert.equal((await properties(socketUnit, 'ActiveState')).ActiveState, 'inactive');
  assert.equal((await properties(serviceUnit, 'ActiveState')).ActiveState, 'inactive');
  await shell(`test ! -e ${socketPath}`);
  await inside('dpkg', ['--purge', 'check-velmora-host']);
});
