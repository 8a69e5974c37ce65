// An Icinga 2 zone of two endpoints on one machine, each a monitoring host of its own: its own
// mount namespace (endpoint.sh) with its own /etc/icinga2, /var/lib/icinga2, /var/cache, /run
// and /etc/hosts, its API listener on an address of its own, and the certificates of one CA
// made with Icinga 2's pki commands. The zone's configuration is the package's example.
import { chownSync, copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';

import { waitFor } from '../e2e/harness.mjs';
import { Daemon, Helper, Icinga, inView } from './schedulers.mjs';
import { owners, run, user } from './system.mjs';

const examples = new URL('../../packaging/examples/', import.meta.url);
export const zoneExample = new URL('icinga2-zones.conf', examples);
const endpointScript = new URL('endpoint.sh', import.meta.url).pathname;

// The endpoints the example names, in its order, each given an address of its own.
export const endpointNames = [
  ...readFileSync(zoneExample, 'utf8').matchAll(/^object Endpoint "([^"]+)"/gm),
].map((match) => match[1]);
const addressOf = (name) => `127.0.0.${2 + endpointNames.indexOf(name)}`;

// The configuration both endpoints share, written to the shared view before either namespace
// copies it: the example configuration of the check and of the zone, the hosts, an API user
// for the test and the api feature; then a CA and a certificate per endpoint in work.
export async function configureZone(certnames, work) {
  Icinga.configureHosts(certnames);
  copyFileSync(zoneExample, '/etc/icinga2/zones.conf');
  // Debian's example host is named after the endpoint, so each would have another one.
  rmSync('/etc/icinga2/conf.d/hosts.conf');
  await run('icinga2', ['feature', 'enable', 'api']);

  // The pki commands write as the user Icinga 2 runs as.
  const certificates = `${work}/certificates`;
  const nagios = await user('nagios');
  mkdirSync(certificates);
  chownSync(certificates, nagios.uid, nagios.gid);
  await run('icinga2', ['pki', 'new-ca']);
  copyFileSync('/var/lib/icinga2/ca/ca.crt', `${certificates}/ca.crt`);
  for (const name of endpointNames) {
    const file = `${certificates}/${name}`;
    const [key, request] = [`${file}.key`, `${file}.csr`];
    await run('icinga2', ['pki', 'new-cert', '--cn', name, '--key', key, '--csr', request]);
    await run('icinga2', ['pki', 'sign-csr', '--csr', request, '--cert', `${file}.crt`]);
  }
  return certificates;
}

// One endpoint: its namespace, and in it Icinga 2 and, when asked, the resident helper.
export class Endpoint {
  streams = [];

  constructor(name) {
    this.name = name;
    this.address = addressOf(name);
  }

  // Opens the endpoint's namespace, where both services are at the endpoint's own address, so
  // that they tell the endpoints' requests apart.
  async open({ certificates, work, serviceHosts }) {
    const own = `${work}/${this.name}`;
    mkdirSync(own);
    const hostsFile = `${own}.hosts`;
    writeFileSync(
      hostsFile,
      [
        '127.0.0.1 localhost',
        `${this.address} ${serviceHosts.join(' ')}`,
        ...endpointNames.map((name) => `${addressOf(name)} ${name}`),
        '::1 localhost',
        '',
      ].join('\n'),
    );
    this.namespace = new Daemon(`namespace of ${this.name}`, 'unshare', [
      '--mount', '--', endpointScript, this.name, this.address, certificates, hostsFile, own,
    ]);
    await waitFor(
      () => {
        this.namespace.assertRunning();
        return this.namespace.wrote().includes('ready\n') ? true : undefined;
      },
      { timeoutMs: 30_000, intervalMs: 50, what: () => this.namespace.tail() },
    );
    await run(...inView(this.#within, 'icinga2', 'daemon', '-C'));
  }

  // The words that run a command in the endpoint's namespace.
  get #within() {
    return ['nsenter', `--target=${this.namespace.pid}`, '--mount', '--'];
  }

  // The endpoint's view of the system, as root sees it from outside.
  get root() {
    return `/proc/${this.namespace.pid}/root`;
  }

  // Starts Icinga 2 and, once its API answers, keeps every check result it records.
  async startIcinga() {
    this.icinga = Icinga.start({
      within: this.#within,
      address: this.address,
      name: `icinga2 on ${this.name}`,
    });
    await this.icinga.ready();
    const stream = new CheckResultStream(this, 'velmora-test');
    await stream.open();
    this.streams.push(stream);
  }

  // Every check result the endpoint recorded while its streams were open.
  get recorded() {
    return this.streams.flatMap((s) => s.results);
  }

  async stopIcinga() {
    await this.icinga.stop();
  }

  async startHelper() {
    this.helper = await Helper.start({
      within: this.#within,
      root: this.root,
      name: `check_velmora_hostd on ${this.name}`,
    });
  }

  // Every file of the endpoint's cache directory with its owner.
  cacheOwners(cacheDirectory) {
    return owners(`${this.root}${cacheDirectory}`);
  }

  async close() {
    for (const stream of this.streams) stream.close();
    await Promise.all([this.helper?.stop(), this.icinga?.stop()]);
    await this.namespace?.stop();
  }
}

// A GET of the endpoint's REST API: the body's results.
async function apiResults(endpoint, path) {
  const { status, body } = await endpoint.icinga.request('GET', path);
  if (status !== 200) throw new Error(`GET ${path} on ${endpoint.name}: ${status}`);
  return body.results;
}

// Whether the endpoint sees every other endpoint of the zone connected.
export async function connectedToTheOthers(endpoint) {
  const results = await apiResults(endpoint, '/v1/objects/endpoints?attrs=connected');
  return results.every((r) => r.name === endpoint.name || r.attrs.connected);
}

// The hosts whose service the endpoint has the authority to check (its share of the zone):
// Icinga 2 pauses the services of the other endpoints' shares.
export async function shareOf(endpoint, service) {
  const filter = encodeURIComponent(`service.name==${JSON.stringify(service)}`);
  const results = await apiResults(
    endpoint,
    `/v1/objects/services?filter=${filter}&attrs=paused&attrs=host_name`,
  );
  return new Set(results.filter((r) => !r.attrs.paused).map((r) => r.attrs.host_name));
}

// Every check result an endpoint records from the moment this opens (its own and those the zone
// sends it), from the REST API's event stream: { host, service, output, state, source,
// scheduleStart }.
export class CheckResultStream {
  results = [];
  #request;

  constructor(endpoint, queue) {
    this.endpoint = endpoint;
    this.queue = queue;
  }

  // Resolves once the stream is open.
  open() {
    return new Promise((resolve, reject) => {
      let rest = '';
      this.#request = https.request(
        this.endpoint.icinga.apiRequest('POST', '/v1/events'),
        (res) => {
          if (res.statusCode !== 200) {
            reject(new Error(`event stream on ${this.endpoint.name}: ${res.statusCode}`));
            return;
          }
          res.setEncoding('utf8');
          res.on('data', (chunk) => {
            const lines = (rest + chunk).split('\n');
            rest = lines.pop();
            for (const line of lines.filter(Boolean)) this.#record(JSON.parse(line));
          });
          // The stream ends with its endpoint; what it recorded stays.
          res.on('error', () => {});
          resolve();
        },
      );
      this.#request.on('error', reject);
      this.#request.end(JSON.stringify({ types: ['CheckResult'], queue: this.queue }));
    });
  }

  #record(event) {
    const r = event.check_result;
    this.results.push({
      host: event.host,
      service: event.service,
      output: r.output,
      state: r.state,
      source: r.check_source,
      scheduleStart: r.schedule_start,
    });
  }

  close() {
    this.#request?.destroy();
  }
}
