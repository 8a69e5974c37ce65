// The namespace's own view of the system: running its commands, installing the package and the
// schedulers' packages in a chosen order, and looking at users and files.
import { execFile } from 'node:child_process';
import { readdirSync, readFileSync, readlinkSync, statSync } from 'node:fs';

// Debian's packages of both schedulers; the *-common ones add the user nagios.
export const schedulerPackages = readFileSync(new URL('packages', import.meta.url), 'utf8')
  .split('\n')
  .filter((line) => line !== '' && !line.startsWith('#'));

const environment = {
  ...process.env,
  PATH: '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin',
  DEBIAN_FRONTEND: 'noninteractive',
};

// Runs a command to its end; resolves with its output, or rejects with it and the exit status.
export function run(command, args, { allowFailure = false } = {}) {
  return new Promise((resolve, reject) => {
    execFile(command, args, { env: environment, maxBuffer: 64 << 20 }, (error, stdout, stderr) => {
      const result = { stdout, stderr, status: error ? (error.code ?? error.signal) : 0 };
      if (error && !allowFailure) {
        const output = `${stdout}${stderr}`.trimEnd().split('\n').slice(-40).join('\n');
        reject(new Error(`${command} ${args.join(' ')}: ${error.message}\n${output}`));
      } else {
        resolve(result);
      }
    });
  });
}

// Unsandboxed: apt's own user could not read the kept .deb files where the checkout lies in a
// directory only root may enter (a clone in a mktemp -d directory, for one).
const apt = (...args) =>
  run('apt-get', [
    '-q', '-y', '--no-install-recommends', '-o', 'Dpkg::Use-Pty=0',
    '-o', 'APT::Sandbox::User=root', ...args,
  ]);

// The user's passwd entry, or null.
export async function user(name) {
  const { stdout, status } = await run('getent', ['passwd', name], { allowFailure: true });
  if (status !== 0) return null;
  const [, , uid, gid] = stdout.trim().split(':');
  return { name, uid: Number(uid), gid: Number(gid) };
}

// A path's type, mode, owner and group, or null where it does not exist.
export function pathState(path) {
  try {
    const s = statSync(path);
    return { directory: s.isDirectory(), mode: s.mode & 0o7777, uid: s.uid, gid: s.gid };
  } catch {
    return null;
  }
}

// Where a symbolic link points, or null where there is none.
export function linkTarget(path) {
  try {
    return readlinkSync(path);
  } catch {
    return null;
  }
}

// Every entry of a directory with its owner, or [] where it cannot be read.
export function owners(directory) {
  try {
    return readdirSync(directory).map((name) => ({ name, uid: statSync(`${directory}/${name}`).uid }));
  } catch {
    return [];
  }
}

// Removes both schedulers and their user, as on a machine that never had them.
async function removeSchedulers() {
  await apt('purge', ...schedulerPackages);
  await run('userdel', ['nagios']);
  if (await user('nagios')) throw new Error('the user nagios is still there');
}

// The ways to install: each gives the package file and the schedulers' package files to apt or
// dpkg in its order and returns the state of the cache directory along the way.
export const installOrders = {
  // The scheduler is there first, as Debian's packages leave it.
  'scheduler-first': async (packageFile) => {
    await apt('install', packageFile);
    return {};
  },
  // The package first, on a machine without a scheduler; apt installs the schedulers later.
  'package-first': async (packageFile, schedulerFiles, cacheDirectory) => {
    await removeSchedulers();
    await apt('install', packageFile);
    const beforeSchedulers = pathState(cacheDirectory);
    await apt('install', ...schedulerFiles);
    return { beforeSchedulers };
  },
  // In one apt command, in the steps apt takes (dpkg --no-triggers --unpack of them all, then
  // --configure): the package is unpacked after the schedulers and configured before their
  // postinst adds the user, as apt may order it. Its own retry trigger, and the schedulers'
  // conffiles that dpkg puts in place as it configures them, each bring its postinst back.
  together: async (packageFile, schedulerFiles) => {
    await removeSchedulers();
    const steps = [
      ['--no-triggers', '--unpack', ...schedulerFiles, packageFile],
      ['--no-triggers', '--configure', 'check-velmora-host'],
      ['--configure', '--pending'],
    ];
    let output = '';
    for (const step of steps) {
      // Both streams in one, in the order dpkg and the maintainer scripts wrote them.
      const { stdout } = await run('sh', ['-c', 'exec dpkg "$@" 2>&1', 'sh', ...step]);
      output += stdout;
    }
    return { output };
  },
};
