// scripts/setup.sh on a monitoring host where Nagios 4 is installed, enabled and running and
// Icinga 2 is not: it must say what it will install before it does, install Icinga 2 without
// starting it, leave it disabled, and leave Nagios 4 running and enabled as it was. run.sh starts
// this in a private view of the system; apt there reads only a repository of the schedulers'
// kept .deb files, since the test world has no network. systemd does not run there: the view
// looks as if it did to setup.sh and the maintainer scripts, and a stand-in for systemctl
// records what they ask of it.
import assert from 'node:assert/strict';
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  renameSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import { basename } from 'node:path';
import { after, before, test } from 'node:test';

import { waitFor } from '../e2e/harness.mjs';
import { Daemon, Nagios } from './schedulers.mjs';
import { run } from './system.mjs';

const setupScript = new URL('../../scripts/setup.sh', import.meta.url).pathname;
const schedulerFiles = process.env.VELMORA_SCHEDULER_PACKAGES.split(' ');
const policy = '/usr/sbin/policy-rc.d';
const wants = '/etc/systemd/system/multi-user.target.wants';
const systemctlCalls = '/run/velmora-systemctl.calls';
const seen = {};
let nagios;

// Points apt at a flat repository of the kept .deb files alone, copied where apt's own user
// may read them.
async function localRepository() {
  const repository = mkdtempSync('/var/tmp/velmora-setup-repository.');
  chmodSync(repository, 0o755);
  for (const file of schedulerFiles) copyFileSync(file, `${repository}/${basename(file)}`);
  const { stdout } = await run('sh', ['-c', 'cd "$1" && dpkg-scanpackages -m .', 'sh', repository]);
  writeFileSync(`${repository}/Packages`, stdout);
  rmSync('/etc/apt/sources.list.d', { recursive: true, force: true });
  writeFileSync('/etc/apt/sources.list', `deb [trusted=yes] file:${repository} ./\n`);
}

// Makes the view look booted with systemd and puts a systemctl first on the PATH that records
// each call, carries out without a manager what needs none (enable, disable, is-enabled) and
// answers the rest (start, stop, --now, daemon-reload) as done.
function recordSystemctl() {
  mkdirSync('/run/systemd/system', { recursive: true });
  writeFileSync(
    '/usr/local/sbin/systemctl',
    `#!/bin/sh
echo "$*" >>${systemctlCalls}
case " $* " in
  *" enable "*|*" disable "*|*" is-enabled "*|*" preset "*|*" mask "*|*" unmask "*)
    case " $* " in *" --now "*) exit 0 ;; esac
    SYSTEMD_OFFLINE=1 exec /bin/systemctl "$@" ;;
esac
exit 0
`,
    { mode: 0o755 },
  );
}

// The processes of this view of the system (a PID namespace of its own) running program.
async function processes(program) {
  const { stdout } = await run('pgrep', ['-x', program], { allowFailure: true });
  return stdout.split('\n').filter(Boolean).map(Number);
}

before(async () => {
  await localRepository();
  await run('apt-get', ['-q', '-y', 'purge', 'icinga2', 'icinga2-bin', 'icinga2-common']);
  // An admin's Nagios 4: enabled as a service and running.
  await run('systemctl', ['enable', '--quiet', 'nagios4.service']);
  seen.nagiosEnabledBefore = existsSync(`${wants}/nagios4.service`);
  const startedAt = Date.now();
  nagios = new Nagios();
  nagios.daemon = new Daemon('nagios4', 'nagios4', [Nagios.config]);
  // Nagios writes its status file once it has started.
  await waitFor(
    () => {
      nagios.daemon.assertRunning();
      return existsSync(Nagios.statusFile) && statSync(Nagios.statusFile).mtimeMs >= startedAt
        ? true
        : undefined;
    },
    { timeoutMs: 60_000, what: () => `Nagios 4 writing ${Nagios.statusFile}` },
  );
  seen.nagiosPid = nagios.daemon.pid;

  // The view's own policy-rc.d (which lets no service start) steps aside: setup.sh's is tested.
  renameSync(policy, `${policy}.view`);
  recordSystemctl();
  try {
    seen.setup = await run('bash', [setupScript], { allowFailure: true });
  } finally {
    seen.policyLeft = existsSync(policy) ? readFileSync(policy, 'utf8') : null;
    rmSync(policy, { force: true });
    renameSync(`${policy}.view`, policy);
    rmSync('/usr/local/sbin/systemctl');
  }
  seen.systemctl = existsSync(systemctlCalls)
    ? readFileSync(systemctlCalls, 'utf8').split('\n').filter(Boolean)
    : [];
  seen.icinga2 = await run('dpkg-query', ['-W', '--showformat=${db:Status-Abbrev}', 'icinga2'], {
    allowFailure: true,
  });
  seen.icingaProcesses = await processes('icinga2');
  seen.nagiosProcesses = await processes('nagios4');
});

after(() => nagios?.stop());

test('setup.sh ends well and names what it installs before installing it', () => {
  const { status, stdout, stderr } = seen.setup;
  assert.equal(status, 0, `${stdout}${stderr}`);
  const announced = stdout.indexOf('will install: icinga2\n');
  assert.ok(announced >= 0, stdout);
  const unpacked = stdout.indexOf('Unpacking icinga2');
  assert.ok(unpacked < 0 || unpacked > announced, stdout);
  assert.equal(seen.icinga2.stdout, 'ii ', 'icinga2 installed');
});

test('the Nagios 4 that ran before runs on, still enabled', () => {
  assert.deepEqual(seen.systemctl.filter((call) => call.includes('nagios4')), []);
  nagios.daemon.assertRunning();
  assert.ok(seen.nagiosProcesses.includes(seen.nagiosPid), `${seen.nagiosProcesses}`);
  assert.ok(seen.nagiosEnabledBefore);
  assert.ok(existsSync(`${wants}/nagios4.service`), 'nagios4.service no longer enabled');
});

test('the Icinga 2 it installed was never started and is left disabled', () => {
  const starts = /(^|\s)(start|restart|try-restart|reload-or-restart|--now)\s.*icinga2/;
  const started = seen.systemctl.filter((call) => starts.test(call));
  assert.deepEqual(started, []);
  assert.deepEqual(seen.icingaProcesses, []);
  assert.ok(!existsSync(`${wants}/icinga2.service`), 'icinga2.service enabled');
  assert.match(seen.setup.stdout, /^disabling icinga2, installed just now/m);
});

test('setup.sh leaves no policy-rc.d of its own behind', () => {
  assert.equal(seen.policyLeft, null);
});
