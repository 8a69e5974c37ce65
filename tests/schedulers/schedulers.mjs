// Debian's Nagios 4 and Icinga 2 as an admin runs them, driven from a test: configured with the
// package's example configuration and a host per certname, started in the foreground, told to
// check every host now, and read back for what each recorded. And the package's resident
// helper, started by hand as on a host without systemd.
import { spawn } from 'node:child_process';
import { copyFileSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { appendFile } from 'node:fs/promises';
import https from 'node:https';
import { dirname } from 'node:path';

import { acceptsConnections, waitFor } from '../e2e/harness.mjs';
import { run } from './system.mjs';

const examples = new URL('../../packaging/examples/', import.meta.url);

// The package's example host, word for word, once per certname: the certname takes the place of
// the example's own name wherever it stands, as an admin copying the example would put it.
function exampleHosts(file, certnames) {
  const example = readFileSync(new URL(file, examples), 'utf8');
  return certnames
    .map((certname) => {
      // Neither scheduler's syntax could quote these in the places the example's name stands.
      if (/["\\;\n]/.test(certname)) throw new Error(`certname unfit for ${file}: ${certname}`);
      return example.replaceAll('web-01.example.com', () => certname);
    })
    .join('');
}
// Where the plugin runs the check itself when no helper serves.
export const standaloneCheck = '/usr/libexec/check_velmora_host/check_velmora_host';

// A command line as [command, args] for spawn and run, after the words that enter another view
// of the system (none: this one).
export function inView(within, ...commandLine) {
  const [command, ...args] = [...within, ...commandLine];
  return [command, args];
}

// A daemon in the foreground, its output kept; stop() ends it and waits for its exit.
export class Daemon {
  #child;
  #exited;
  #output = [];

  constructor(name, command, args) {
    this.name = name;
    this.#child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    for (const stream of [this.#child.stdout, this.#child.stderr]) {
      stream.on('data', (chunk) => this.#output.push(chunk));
    }
    this.#exited = new Promise((resolve) => {
      this.#child.on('close', (status, signal) => {
        this.exit = signal ?? status;
        resolve();
      });
      this.#child.on('error', (error) => {
        this.exit = error.message;
        resolve();
      });
    });
  }

  get pid() {
    return this.#child.pid;
  }

  // Everything the daemon wrote so far, both streams.
  wrote() {
    return Buffer.concat(this.#output).toString();
  }

  // The last lines the daemon wrote, to explain a failure, without Icinga 2's log of the test's
  // own API requests.
  tail(lines = 30) {
    const text = this.wrote().trimEnd();
    const told = text.split('\n').filter((line) => !line.includes('HttpServerConnection: Request'));
    return `${this.name} wrote:\n${told.slice(-lines).join('\n')}`;
  }

  // Throws with what the daemon wrote where it has already ended.
  assertRunning() {
    if (this.exit !== undefined) throw new Error(`${this.name} ended (${this.exit}); ${this.tail()}`);
  }

  async stop() {
    if (this.exit !== undefined) return;
    this.#child.kill('SIGTERM');
    const timer = setTimeout(() => this.#child.kill('SIGKILL'), 30_000);
    await this.#exited;
    clearTimeout(timer);
  }
}

// Nagios 4 from nagios4-core, with Debian's nagios.cfg.
export class Nagios {
  static service = 'Velmora';
  static optionErrorService = 'Velmora option error';
  static config = '/etc/nagios4/nagios.cfg';
  static commandFile = '/var/lib/nagios4/rw/nagios.cmd';
  static statusFile = '/var/lib/nagios4/status.dat';

  // Installs the example configuration and the example host once per certname, on Debian's
  // own templates, and checks the whole with nagios4 -v.
  // Where plainHost is given, one more service for it, Velmora option error, whose command is
  // the example's with an option the check does not take, as an admin adds out of habit.
  static async configure(certnames, { plainHost } = {}) {
    const more = plainHost
      ? `define command {
    command_name    check_velmora_host_timeout
    command_line    /usr/lib/nagios/plugins/check_velmora_host -hostname "$HOSTNAME$" -t 30
}
define service {
    use                     generic-service
    host_name               ${plainHost}
    service_description     ${Nagios.optionErrorService}
    check_command           check_velmora_host_timeout
}
`
      : '';
    copyFileSync(new URL('nagios4.cfg', examples), '/etc/nagios4/conf.d/velmora.cfg');
    writeFileSync(
      '/etc/nagios4/conf.d/velmora-hosts.cfg',
      exampleHosts('nagios4-host.cfg', certnames),
    );
    if (more) writeFileSync('/etc/nagios4/conf.d/velmora-test.cfg', more);
    // Debian's nagios.cfg writes status.dat and reaps results every 10 s; every second keeps
    // the wait short and changes nothing else.
    const config = readFileSync(Nagios.config, 'utf8')
      .replace(/^status_update_interval=.*$/m, 'status_update_interval=1')
      .replace(/^check_result_reaper_frequency=.*$/m, 'check_result_reaper_frequency=1');
    writeFileSync(Nagios.config, config);
    await run('nagios4', ['-v', Nagios.config]);
  }

  static start() {
    const nagios = new Nagios();
    nagios.daemon = new Daemon('nagios4', 'nagios4', [Nagios.config]);
    return nagios;
  }

  // Resolves once Nagios has written the status of every service of its configuration.
  async ready(certnames) {
    await waitFor(
      () => {
        this.daemon.assertRunning();
        const services = Nagios.services();
        return certnames.every((c) => services.has(c)) ? true : undefined;
      },
      {
        timeoutMs: 60_000,
        what: () => `no status of every service in ${Nagios.statusFile}; ${this.daemon.tail()}`,
      },
    );
  }

  // Forces a check of the service on every host, now, through the external command file.
  async checkNow(certnames, service = Nagios.service) {
    const now = Math.floor(Date.now() / 1000);
    const lines = certnames.map(
      (c) => `[${now}] SCHEDULE_FORCED_SVC_CHECK;${c};${service};${now}\n`,
    );
    await appendFile(Nagios.commandFile, lines.join(''));
    return now;
  }

  // The recorded result of the service per certname once every one was checked at or after
  // since (seconds): { state, output } where output is the plugin output with its long part.
  async results(certnames, since, service = Nagios.service) {
    return waitFor(
      () => {
        this.daemon.assertRunning();
        const services = Nagios.services(service);
        const done = certnames.every((c) => Number(services.get(c)?.last_check) >= since);
        if (!done) return undefined;
        return new Map(
          certnames.map((c) => {
            const s = services.get(c);
            const long = s.long_plugin_output ? `\n${s.long_plugin_output}` : '';
            return [c, { state: Number(s.current_state), output: s.plugin_output + long }];
          }),
        );
      },
      {
        timeoutMs: 90_000,
        what: () => `not every service checked in ${Nagios.statusFile}; ${this.daemon.tail()}`,
      },
    );
  }

  // The servicestatus blocks of status.dat for the service, by host name.
  static services(service = Nagios.service) {
    let text;
    try {
      text = readFileSync(Nagios.statusFile, 'utf8');
    } catch {
      return new Map();
    }
    const services = new Map();
    for (const [, body] of text.matchAll(/^servicestatus \{\n([\s\S]*?)\n\t\}/gm)) {
      const fields = Object.fromEntries(
        body.split('\n').map((line) => {
          const at = line.indexOf('=');
          return [line.slice(0, at).trim(), line.slice(at + 1)];
        }),
      );
      if (fields.service_description === service) services.set(fields.host_name, fields);
    }
    return services;
  }

  stop() {
    return this.daemon.stop();
  }
}

// Icinga 2 from the icinga2 package, with Debian's configuration and its REST API.
export class Icinga {
  // Where its API listens: an endpoint's own address where several run on one machine.
  address = '127.0.0.1';

  static service = 'velmora';
  static optionErrorService = 'velmora-option-error';
  static apiUser = 'velmora-test';
  static apiPassword = 'velmora-test';

  // Installs the example configuration and the example host once per certname, on Debian's
  // own templates; beside them an API user for the test and what more is given.
  static configureHosts(certnames, more = '') {
    copyFileSync(new URL('icinga2.conf', examples), '/etc/icinga2/conf.d/velmora.conf');
    writeFileSync(
      '/etc/icinga2/conf.d/velmora-hosts.conf',
      exampleHosts('icinga2-host.conf', certnames),
    );
    writeFileSync(
      '/etc/icinga2/conf.d/velmora-test.conf',
      `object ApiUser "${Icinga.apiUser}" {
  password = "${Icinga.apiPassword}"
  permissions = [ "*" ]
}
${more}`,
    );
  }

  // Installs the example configuration, one host per certname in the host group velmora, an
  // API user for the test and two more services for plainHost: velmora-alone, whose command
  // runs the check without the example's shell around it, and velmora-option-error, whose
  // command is the example's with an option the check does not take.
  static async configure(certnames, { plainHost }) {
    Icinga.configureHosts(
      certnames,
      `object CheckCommand "velmora_host_alone" {
  command = [ PluginDir + "/check_velmora_host" ]
  arguments = { "-hostname" = "$host.name$" }
}
object Service "velmora-alone" {
  host_name = ${JSON.stringify(plainHost)}
  check_command = "velmora_host_alone"
  check_interval = 5m
}
object CheckCommand "velmora_host_timeout" {
  import "velmora_host"
  arguments += { "-t" = { value = "30"; order = 1 } }
}
object Service "${Icinga.optionErrorService}" {
  host_name = ${JSON.stringify(plainHost)}
  check_command = "velmora_host_timeout"
  check_interval = 5m
}
`,
    );
    // api setup copies constants.conf beside itself, which fails across the layers of an
    // overlay (EXDEV); once the file is in the upper layer, the copy stays within it.
    await run('touch', ['/etc/icinga2/constants.conf']);
    await run('icinga2', ['api', 'setup']);
    await run('/usr/lib/icinga2/prepare-dirs', ['/usr/lib/icinga2/icinga2']);
    await run('icinga2', ['daemon', '-C']);
  }

  // Starts the daemon; within is a command that runs it in another view of the system (an
  // endpoint's namespace), and address where that one's API listens.
  static start({ within = [], address, name = 'icinga2' } = {}) {
    const icinga = new Icinga();
    if (address) icinga.address = address;
    icinga.daemon = new Daemon(name, ...inView(within, 'icinga2', 'daemon'));
    return icinga;
  }

  // The options of a request to the REST API as the test's user.
  apiRequest(method, path) {
    return {
      host: this.address,
      port: 5665,
      method,
      path,
      auth: `${Icinga.apiUser}:${Icinga.apiPassword}`,
      headers: { accept: 'application/json', 'content-type': 'application/json' },
      // Icinga 2's own CA signed its certificate; the test talks to its own daemon.
      rejectUnauthorized: false,
    };
  }

  // One request to the REST API; resolves with the status code and the parsed body.
  request(method, path, body) {
    return new Promise((resolve, reject) => {
      const req = https.request(
        this.apiRequest(method, path),
        (res) => {
          const chunks = [];
          res.on('data', (chunk) => chunks.push(chunk));
          res.on('end', () => {
            const text = Buffer.concat(chunks).toString();
            resolve({ status: res.statusCode, body: text ? JSON.parse(text) : null });
          });
        },
      );
      req.on('error', reject);
      req.end(body === undefined ? undefined : JSON.stringify(body));
    });
  }

  // Resolves once the API answers and the configuration is loaded.
  async ready() {
    let last = 'no answer';
    await waitFor(
      async () => {
        this.daemon.assertRunning();
        try {
          const { status } = await this.request('GET', '/v1/status/IcingaApplication');
          last = `status ${status}`;
          return status === 200 ? true : undefined;
        } catch (error) {
          last = error.message;
          return undefined;
        }
      },
      { timeoutMs: 60_000, what: () => `the REST API of Icinga 2: ${last}; ${this.daemon.tail()}` },
    );
  }

  // Forces a check of every service named in names, now.
  async checkNow(names) {
    const now = Date.now() / 1000;
    const filter = names.map((n) => `service.name==${JSON.stringify(n)}`).join(' || ');
    const { status, body } = await this.request('POST', '/v1/actions/reschedule-check', {
      type: 'Service',
      filter,
      force: true,
    });
    if (status !== 200) throw new Error(`reschedule-check: ${status} ${JSON.stringify(body)}`);
    return now;
  }

  // The last check result of the service `name` per host once every host's was made at or
  // after since (seconds): { state, output, exitStatus, source } (source: the endpoint that ran
  // it).
  async results(certnames, since, name = Icinga.service) {
    const path =
      `/v1/objects/services?filter=${encodeURIComponent(`service.name==${JSON.stringify(name)}`)}` +
      '&attrs=last_check_result&attrs=host_name';
    return waitFor(
      async () => {
        this.daemon.assertRunning();
        const { body } = await this.request('GET', path);
        const byHost = new Map(
          (body?.results ?? []).map((r) => [r.attrs.host_name, r.attrs.last_check_result]),
        );
        const done = certnames.every((c) => byHost.get(c)?.schedule_start >= since);
        if (!done) return undefined;
        return new Map(
          certnames.map((c) => {
            const r = byHost.get(c);
            const result = { state: r.state, output: r.output, exitStatus: r.exit_status };
            return [c, { ...result, source: r.check_source, scheduleStart: r.schedule_start }];
          }),
        );
      },
      {
        timeoutMs: 90_000,
        what: () => `not every ${name} service checked by Icinga 2; ${this.daemon.tail()}`,
      },
    );
  }

  stop() {
    return this.daemon.stop();
  }
}

// The package's resident helper as an admin runs it where systemd does not (as in the test's
// view of the system): started by hand as root, listening where its socket unit would have
// systemd listen, in root's directory, serving as the check user until it is stopped.
export class Helper {
  static units = '/lib/systemd/system';

  // The value of key in the package's unit file named unit.
  static setting(unit, key) {
    const text = readFileSync(`${Helper.units}/${unit}`, 'utf8');
    const value = text.match(new RegExp(`^${key}=(.*)$`, 'm'))?.[1];
    if (value === undefined) throw new Error(`no ${key}= in ${unit}`);
    return value;
  }

  // Makes the socket's directory, starts the helper as root and resolves once it accepts
  // connections. within runs it in another view of the system (an endpoint's namespace), where
  // root finds the socket below root, that view's /proc/PID/root.
  static async start({ within = [], root = '', name = 'check_velmora_hostd' } = {}) {
    const socket = Helper.setting('check_velmora_hostd.socket', 'ListenStream');
    const program = Helper.setting('check_velmora_hostd.service', 'ExecStart');
    await run(...inView(within, 'install', '-d', '-m', '0755', dirname(socket)));
    const helper = new Helper();
    helper.socket = socket;
    helper.daemon = new Daemon(name, ...inView(within, program, '--listen', socket));
    await waitFor(
      async () => {
        helper.daemon.assertRunning();
        return (await acceptsConnections(`${root}${socket}`)) ? true : undefined;
      },
      {
        timeoutMs: 10_000,
        intervalMs: 50,
        what: () => `the helper listening at ${socket}; ${helper.daemon.tail()}`,
      },
    );
    return helper;
  }

  // Throws with what the helper wrote where it has ended.
  assertRunning() {
    this.daemon.assertRunning();
  }

  stop() {
    return this.daemon.stop();
  }
}

// Runs work with the check itself moved away, so that a run the helper did not serve would be
// recorded as "UNKNOWN: cannot run ...", not as the machine's line.
export async function withoutTheCheckItself(work) {
  renameSync(standaloneCheck, `${standaloneCheck}.away`);
  try {
    return await work();
  } finally {
    renameSync(`${standaloneCheck}.away`, standaloneCheck);
  }
}
