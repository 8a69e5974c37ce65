// Judges a finished run by what the services sent during it: its line must be one that some
// answer the run could have used implies, with the exit status the README's tables give it.
import { beyondLimitMs, undecodableBodies } from './services.mjs';

// How long a stored answer serves, and how much later than its last byte it may have been
// stored (the storing run's decode and write, on a loaded machine).
const cacheMaxAgeMs = 60_000;
const storeDelayMs = 6_000;
// A file stored just before the run's end may be seen only at the next reading.
const samplingSlackMs = 1_000;

// The README's verdict table: the line and exit status for an update age and an agent status.
export function verdict(certname, age, status) {
  const tail = `Agent status: ${status}, VORK last update: ${age} Minutes`;
  const stale = age >= 7;
  if (status === 'disconnected') {
    return stale
      ? { line: `CRITICAL: ${certname} is DOWN/UNREACHABLE on both platform, ${tail}`, exit: 2 }
      : { line: `OK: ${certname} is not reachable to Velmora Daemon, ${tail}`, exit: 0 };
  }
  if (status === 'connected') {
    return stale
      ? { line: `OK: ${certname} is not reachable to VORK service, ${tail}`, exit: 0 }
      : { line: `OK: ${certname} is OK/REACHABLE reachable on both platform, ${tail}`, exit: 0 };
  }
  return { line: `UNKNOWN: ${certname} is not reachable, ${tail}`, exit: 'unknown' };
}

// Whole minutes from instant to now, cut toward zero, as the update age is counted.
export function ageMinutes(instantMs, nowMs) {
  return Math.trunc((nowMs - instantMs) / 60_000);
}

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');

// What the JSON reader says of each undecodable body, by index in undecodableBodies, for the
// update service's answer and for the registry's.
const decodeMessages = [
  'unexpected end of JSON input',
  'The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.',
  'cannot decode an array into a status document',
  'unexpected end of JSON input',
  'cannot decode a string into a status document',
  'The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.',
];
if (decodeMessages.length !== undecodableBodies.length) throw new Error('a body without its message');

// The failure lines (patterns of the whole line, without its line feed) that a request with
// fault may cause, url being what the check asked for.
export function failurePatterns(entry, url) {
  const get = `UNKNOWN: Get ${escape(url)}(\\?redirected)?: `;
  switch (entry.fault) {
    case 'status':
      return [
        new RegExp(
          `^UNKNOWN: check_velmora_host is unable to fetch json from velmora-daemon, Status: ` +
            `${entry.status} ${escape(entry.detail)}$`,
        ),
      ];
    case 'beyond-limit':
      return [
        new RegExp(`^${get}Operation timed out after \\d+ milliseconds with 0 bytes received$`),
        new RegExp(`^${get}no time left within the run's time limit$`),
      ];
    case 'reset':
      return [
        /^UNKNOWN: unexpected EOF$/,
        /^UNKNOWN: HTTP\/2 stream \d+ was not closed cleanly: INTERNAL_ERROR \(err 2\)$/,
      ];
    case 'cut-gzip':
      return [/^UNKNOWN: gzip: unexpected EOF$/];
    case 'damaged-gzip':
      return [/^UNKNOWN: gzip: incorrect data check$/];
    case 'undecodable':
      return [new RegExp(`^UNKNOWN: ${escape(decodeMessages[entry.detail])}$`)];
    case 'bad-timestamp':
      return [new RegExp(`^UNKNOWN: parsing time "${escape(entry.detail)}"[: ].*$`)];
    default:
      return [];
  }
}

// Entries sorted by t0, searched by time.
class Timeline {
  constructor(entries) {
    this.entries = entries;
  }

  // Entries with t0 in [from, to].
  between(from, to) {
    let low = 0;
    let high = this.entries.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (this.entries[mid].t0 < from) low = mid + 1;
      else high = mid;
    }
    const found = [];
    for (let i = low; i < this.entries.length && this.entries[i].t0 <= to; i++) {
      found.push(this.entries[i]);
    }
    return found;
  }
}

export class Oracle {
  #services;
  #updateHost;
  #agentHost;
  #unknownExit;
  #pings = new Map();  // certname -> Timeline
  #registry;
  // What the cache file held when, as the soak read it: { from, to, mtimeMs, content }.
  #cacheSegments;
  // Contents the soak never found in the cache file.
  #unseen;

  constructor({ services, updateHost, agentHost, unknownExit, cacheSegments }) {
    this.#services = services;
    this.#updateHost = updateHost;
    this.#agentHost = agentHost;
    this.#unknownExit = unknownExit;
    this.#cacheSegments = cacheSegments;
    const seen = new Set(cacheSegments.map((segment) => segment.content));
    this.#unseen = new Set([...services.contents.keys()].filter((key) => !seen.has(key)));
    const byCertname = new Map();
    const registry = [];
    for (const entry of services.log) {
      if (entry.service === 'registry') registry.push(entry);
      else {
        if (!byCertname.has(entry.certname)) byCertname.set(entry.certname, []);
        byCertname.get(entry.certname).push(entry);
      }
    }
    for (const [certname, entries] of byCertname) this.#pings.set(certname, new Timeline(entries));
    this.#registry = new Timeline(registry);
    // Answers with status 200, by when their last byte went out, for the cache's window.
    this.#registryDone = new Timeline(
      registry
        .filter((e) => e.complete && e.content !== undefined)
        .map((e) => ({ ...e, t0: e.t1 }))
        .sort((a, b) => a.t0 - b.t0),
    );
  }

  #registryDone;

  // The lines (line feed excluded) with their exit statuses that run may print:
  // { line -> exit }.
  admissible(run) {
    const { certname, start, end } = run;
    const lines = new Map();
    const add = (line, exit) => lines.set(line, exit === 'unknown' ? this.#unknownExit : exit);
    const failures = [];
    const pingUrl = `https://${this.#updateHost}/velmora/${certname}/ping`;
    const registryUrl = `https://${this.#agentHost}/clients/`;
    const ages = new Set();
    const pings = this.#pings.get(certname)?.between(start, end) ?? [];
    for (const ping of pings) {
      failures.push(...failurePatterns(ping, pingUrl));
      if (!ping.complete || ping.status !== 200) continue;
      if (ping.noEntries) ages.add(10);
      else if (ping.instantMs !== undefined) {
        const earliest = ageMinutes(ping.instantMs, ping.t0);
        const latest = ageMinutes(ping.instantMs, end);
        for (let age = earliest; age <= latest; age++) ages.add(age);
      }
    }
    const requests = this.#registry.between(start, end);
    for (const request of requests) failures.push(...failurePatterns(request, registryUrl));
    // Any run may run out of time where a request of its window hung beyond the limit.
    if (requests.some((r) => r.fault === 'beyond-limit') || pings.some((p) => p.fault === 'beyond-limit')) {
      for (const url of [pingUrl, registryUrl]) {
        failures.push(new RegExp(`^UNKNOWN: Get ${escape(url)}(\\?redirected)?: no time left within the run's time limit$`));
      }
    }

    // The answers in the cache file during the run that were fresh then (a modification time
    // in the future is fresh): each lasted from before it was first seen until the next was.
    const contents = new Set();
    const segments = this.#cacheSegments;
    for (let i = 0; i < segments.length && segments[i].from <= end + samplingSlackMs; i++) {
      const segment = segments[i];
      const next = segments[i + 1];
      if (segment.content === null || (next && next.from < start)) continue;
      if (segment.mtimeMs > start - cacheMaxAgeMs) contents.add(segment.content);
    }
    // The answers fetched during the run, and those that came and went between two readings
    // of the cache file, for which the cache's time is all there is to go by.
    for (const answer of this.#registryDone.between(start - cacheMaxAgeMs - storeDelayMs, end)) {
      if (answer.t0 >= start || this.#unseen.has(answer.content)) contents.add(answer.content);
    }
    const statuses = new Set();
    for (const key of contents) {
      const content = this.#services.contents.get(key);
      if (content.version === null) {
        const index = Number(key.split('-')[1]);
        failures.push(failurePatterns({ fault: 'undecodable', detail: index }, registryUrl)[0]);
      } else {
        statuses.add(content.statuses.get(certname) ?? 'disconnected');
      }
    }
    for (const age of ages) {
      for (const status of statuses) {
        const { line, exit } = verdict(certname, age, status);
        add(line, exit);
      }
    }
    return { lines, failures };
  }

  // null where run's output is admissible, else what was expected.
  judge(run) {
    const { lines, failures } = this.admissible(run);
    const expected = () => [...lines.keys(), ...failures.map(String)].slice(0, 12);
    if (!run.stdout.endsWith('\n') || run.stdout.indexOf('\n') !== run.stdout.length - 1) {
      return { why: 'not one line', expected: expected() };
    }
    const line = run.stdout.slice(0, -1);
    if (lines.has(line)) {
      return lines.get(line) === run.status ? null : { why: `exit ${run.status}, not ${lines.get(line)}`, expected: expected() };
    }
    if (failures.some((pattern) => pattern.test(line))) {
      return run.status === this.#unknownExit ? null : { why: `exit ${run.status} for a failure`, expected: expected() };
    }
    return { why: 'no admissible answer implies this line', expected: expected() };
  }
}
