// The soak's update service and agent registry, on the end-to-end tests' server: every request
// gets a normal answer or a fault drawn from the seed, the registry's answer changes every few
// seconds, and every request is recorded with what was sent, for the oracle to judge the runs.
import http2 from 'node:http2';
import { setTimeout as sleep } from 'node:timers/promises';
import zlib from 'node:zlib';

import { cutGzip, damagedGzip } from '../e2e/server.mjs';
import { copenhagenTime, pingPath } from '../e2e/update_service.mjs';
import { Random } from './random.mjs';

// Beyond a fetch's 25 s: the check gives up waiting for the headers.
export const beyondLimitMs = 30_000;

// Faults per request, [name, weight]. The update service's hold in every phase; the registry's
// only in storms (in calm phases it answers, at most a little late, so that its request rate
// can be checked there).
const updateFaults = [
  ['normal', 780],
  ['latency', 80],
  ['beyond-limit', 1],
  ['status', 20],
  ['reset', 15],
  ['cut-gzip', 10],
  ['damaged-gzip', 10],
  ['drip', 15],
  ['redirect', 15],
  ['undecodable', 20],
  ['bad-timestamp', 20],
  ['no-entries', 10],
];
const stormRegistryFaults = [
  ['normal', 450],
  ['latency', 100],
  ['beyond-limit', 8],
  ['status', 80],
  ['reset', 60],
  ['cut-gzip', 50],
  ['damaged-gzip', 50],
  ['drip', 60],
  ['redirect', 50],
  ['undecodable', 40],
];
const calmRegistryFaults = [
  ['normal', 80],
  ['latency', 20],
];

const statusFaults = [
  [500, 'Internal Server Error'],
  [502, 'Bad Gateway'],
  [503, 'Service Unavailable'],
  [404, 'Not Found'],
  [429, 'Too Many Requests'],
];

// Bodies that are no JSON object, or no JSON at all; the oracle knows what each reads as.
export const undecodableBodies = ['', '<html>busy</html>', '[]', '{"a": "2026', '"text"', '{"a":1,}'];
// Timestamps that do not read.
export const badTimestamps = ['2026-13-01 10:00:00', 'yesterday', '2026-12-15T14:03:07Z', '2026-12-15 25:00:00'];

// Agent statuses: mostly the two the verdict table names, some other texts.
const statusTexts = [
  ['connected', 60],
  ['disconnected', 25],
  ['maintenance', 4],
  ['pending', 3],
  ['Connected', 3],
  ['', 2],
  ['up|down', 3],
];
const groups = ['clients', 'staging', 'lab'];

export class SoakServices {
  // Every request, in the order they arrived: { id, service, certname, path, t0, t1, fault,
  // detail, status, gzip, complete, instantMs (update answers), noEntries, content (registry
  // answers with status 200: a key of contents) }.
  log = [];
  // Registry answers with status 200 by key: { text, version (number, or null for an
  // undecodable body), statuses (certname -> status, listed ones only) }.
  contents = new Map();
  // Key of each body text served with status 200, to tell a whole served body from anything else.
  keyOfText = new Map();
  version = 0;
  // Called as a registry answer with status 200 goes out whole.
  onRegistryAnswer = () => {};

  #seed;
  #certnames;
  #phase;
  #agents = new Map();  // certname -> { group, status }
  #perPath = new Map();  // path -> requests so far
  #changer;

  constructor({ server, seed, certnames, phase }) {
    this.#seed = seed;
    this.#certnames = certnames;
    this.#phase = phase;
    const random = new Random(seed, 'agents');
    for (const certname of certnames) {
      if (random.chance(0.85)) {
        this.#agents.set(certname, { group: random.pick(groups), status: random.weighted(statusTexts) });
      }
    }
    this.#newVersion();
    const handler = (req, res) => this.#handle(req, res);
    for (const certname of certnames) {
      server.route(pingPath(certname), handler);
      server.route(`${pingPath(certname)}?redirected`, handler);
    }
    server.route('/clients/', handler);
    server.route('/clients/?redirected', handler);
    for (const [index, text] of undecodableBodies.entries()) {
      this.#addContent(`undecodable-${index}`, text, null, null);
    }
  }

  // Changes the registry's answer every 2 to 6 seconds: agents' statuses flip, agents come
  // and go.
  startChanging() {
    const next = () => {
      const random = new Random(this.#seed, 'change', this.version);
      this.#changer = setTimeout(() => {
        for (const certname of this.#certnames) {
          const agent = this.#agents.get(certname);
          if (random.chance(0.01)) {
            if (agent) this.#agents.delete(certname);
            else this.#agents.set(certname, { group: random.pick(groups), status: random.weighted(statusTexts) });
          } else if (agent && random.chance(0.04)) {
            agent.status = random.weighted(statusTexts);
          }
        }
        this.#newVersion();
        next();
      }, random.int(2000, 6000));
    };
    next();
  }

  stopChanging() {
    clearTimeout(this.#changer);
  }

  // The key of the answer in the cache file's text; undefined for a text never served whole.
  keyOf(text) {
    return this.keyOfText.get(text);
  }

  #addContent(key, text, version, statuses) {
    this.contents.set(key, { text, version, statuses });
    this.keyOfText.set(text, key);
  }

  #newVersion() {
    this.version += 1;
    const document = { [`soak-version-${this.version}`]: null };
    const statuses = new Map();
    for (const group of groups) document[group] = {};
    for (const [certname, { group, status }] of this.#agents) {
      document[group][certname] = { status, environment: 'production' };
      statuses.set(certname, status);
    }
    document.total = this.#agents.size;
    this.#addContent(`v${this.version}`, JSON.stringify(document), this.version, statuses);
  }

  #draw(path) {
    const k = (this.#perPath.get(path) ?? 0) + 1;
    this.#perPath.set(path, k);
    return new Random(this.#seed, path, k);
  }

  async #handle(req, res) {
    const [path, query] = req.url.split('?');
    const registry = path === '/clients/';
    const redirected = query === 'redirected';
    const random = this.#draw(req.url);
    const phase = this.#phase();
    let fault = 'normal';
    if (!redirected && phase !== 'quiet') {
      const table = registry ? (phase === 'storm' ? stormRegistryFaults : calmRegistryFaults) : updateFaults;
      fault = random.weighted(table);
    }
    const entry = {
      id: this.log.length,
      service: registry ? 'registry' : 'update',
      certname: registry ? null : path.split('/')[2],
      path: req.url,
      t0: Date.now(),
      t1: null,
      fault,
      detail: null,
      status: 200,
      gzip: false,
      complete: false,
    };
    this.log.push(entry);
    res.on('error', () => {});
    req.stream?.on('error', () => {});
    res.on('finish', () => {
      entry.t1 = Date.now();
      entry.complete = true;
    });
    res.on('close', () => {
      entry.t1 ??= Date.now();
    });

    // The normal answer's text: the current registry version, or a fresh update timestamp.
    let text;
    if (registry) {
      entry.content = `v${this.version}`;
      text = this.contents.get(entry.content).text;
    } else if (fault === 'no-entries') {
      entry.noEntries = true;
      text = random.pick(['{}', 'null']);
    } else {
      const ageSeconds = this.#ageSeconds(random);
      entry.instantMs = Math.floor(Date.now() / 1000) * 1000 - ageSeconds * 1000;
      text = JSON.stringify({ last_update: copenhagenTime(entry.instantMs) });
    }
    const acceptsGzip = /\bgzip\b/.test(req.headers['accept-encoding'] ?? '');
    const gzip = acceptsGzip && random.chance(0.5);

    switch (fault) {
      case 'latency': {
        const ms = random.chance(0.9) ? random.int(10, 600) : random.int(600, 2500);
        entry.detail = ms;
        await sleep(ms);
        return this.#send(res, entry, text, gzip);
      }
      case 'beyond-limit':
        entry.detail = beyondLimitMs;
        await sleep(beyondLimitMs);
        return this.#send(res, entry, text, gzip);
      case 'status': {
        const [status, reason] = random.pick(statusFaults);
        entry.status = status;
        entry.detail = reason;
        delete entry.content;
        return this.#send(res, entry, `${status} ${reason}\n`, false, { reason });
      }
      case 'reset': {
        delete entry.content;
        const body = Buffer.from(text);
        const cut = random.int(1, Math.max(1, body.length - 1));
        entry.detail = cut;
        res.writeHead(200, { 'content-length': body.length, 'content-type': 'application/json' });
        res.write(body.subarray(0, cut), () => {
          if (res.stream) res.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
          else res.socket.destroy();
        });
        return;
      }
      case 'cut-gzip':
      case 'damaged-gzip': {
        delete entry.content;
        const body = fault === 'cut-gzip' ? cutGzip(text) : damagedGzip(text);
        entry.gzip = true;
        res.writeHead(200, { 'content-encoding': 'gzip', 'content-length': body.length });
        res.end(body);
        return;
      }
      case 'drip': {
        const body = gzip ? zlib.gzipSync(text) : Buffer.from(text);
        entry.gzip = gzip;
        const pieces = random.int(3, 8);
        const pauseMs = random.int(100, 500);
        entry.detail = `${pieces}x${pauseMs}ms`;
        const headers = { 'content-length': body.length, 'content-type': 'application/json' };
        if (gzip) headers['content-encoding'] = 'gzip';
        res.writeHead(200, headers);
        // The last piece ends the answer: the client may go as soon as it has every byte.
        const size = Math.ceil(body.length / pieces);
        for (let offset = 0; offset + size < body.length; offset += size) {
          if (res.destroyed) return;
          res.write(body.subarray(offset, offset + size));
          await sleep(pauseMs);
        }
        if (!res.destroyed) res.end(body.subarray(Math.floor((body.length - 1) / size) * size));
        return;
      }
      case 'redirect':
        delete entry.content;
        entry.status = 302;
        res.writeHead(302, { location: `${req.url}?redirected`, 'content-length': 0 });
        res.end();
        return;
      case 'undecodable': {
        const index = random.int(0, undecodableBodies.length - 1);
        entry.detail = index;
        if (registry) entry.content = `undecodable-${index}`;
        return this.#send(res, entry, undecodableBodies[index], gzip);
      }
      case 'bad-timestamp': {
        const timestamp = random.pick(badTimestamps);
        entry.detail = timestamp;
        delete entry.instantMs;
        return this.#send(res, entry, JSON.stringify({ last_update: timestamp }), gzip);
      }
      default:
        return this.#send(res, entry, text, gzip);
    }
  }

  // The update age the timestamp stands for, in seconds: mostly recent or late, some on the
  // edge of stale, some far off, some in the future.
  #ageSeconds(random) {
    switch (random.weighted([['recent', 50], ['stale', 30], ['edge', 10], ['far', 5], ['future', 5]])) {
      case 'recent':
        return random.int(0, 6 * 60 + 59);
      case 'stale':
        return random.int(7 * 60, 30 * 60);
      case 'edge':
        return random.int(6 * 60 + 30, 7 * 60 + 30);
      case 'far':
        return random.int(86_400, 400 * 86_400);
      default:
        return -random.int(1, 600);
    }
  }

  #send(res, entry, text, gzip, { reason } = {}) {
    if (res.destroyed) return;
    const body = gzip ? zlib.gzipSync(text) : Buffer.from(text);
    entry.gzip = gzip;
    const headers = { 'content-length': body.length, 'content-type': 'application/json' };
    if (gzip) headers['content-encoding'] = 'gzip';
    if (reason !== undefined && !res.stream) res.writeHead(entry.status, reason, headers);
    else res.writeHead(entry.status, headers);
    res.end(body);
    if (entry.content) res.on('finish', () => this.onRegistryAnswer(entry));
  }
}
