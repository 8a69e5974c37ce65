// The chaos soak, inside the test world (scripts/soak.sh): RUNS runs of the real check, standalone
// and served by the resident helper, against services that fail in every way the seed picks,
// while runs and the helper are killed, the cache's file system fills up and its files are dated
// back and forward; then every finished run is judged and the figures are printed, the last
// line holding them all. Phases and the chaos in storms go by runs started, not by seconds, so
// a soak of so many runs meets as many storms on a fast machine as on a slow one.
// Usage: node soak.mjs RUNS SEED OUTPUT_DIRECTORY
import { spawn } from 'node:child_process';
import fs from 'node:fs';

import { TestServer } from '../e2e/server.mjs';
import { Oracle } from './oracle.mjs';
import { Random } from './random.mjs';
import { judgeCalmRequests, phaseOfRun, phasesOf } from './schedule.mjs';
import { SoakServices } from './services.mjs';

const [runsArgument, seedArgument, output] = process.argv.slice(2);
const runs = Number(runsArgument);
const seed = seedArgument;
const inFlight = 20;
const cacheDirectory = process.env.VELMORA_CACHE_DIRECTORY;
const cacheFile = `${cacheDirectory}daemon.json`;
// The small file system the cache directory lives on, and the file that fills it.
const filler = process.env.SOAK_FILLER;
const checkUser = process.env.VELMORA_CHECK_USER;
const unknownExit = Number(process.env.VELMORA_UNKNOWN_EXIT_STATUS ?? '0');
const asCheckUser = ['setpriv', `--reuid=${checkUser}`, `--regid=${checkUser}`, '--init-groups'];
const served = Boolean(process.env.VELMORA_HELPER_SOCKET);
const standaloneCheck = served ? process.env.VELMORA_STANDALONE_CHECK : process.env.VELMORA_BINARY;
const plugin = process.env.VELMORA_BINARY;
// Phases: calm first (the registry answers, nothing is touched), then a storm, and again.
const phases = phasesOf(runs);
// A chaos step in storms for every so many runs started.
const runsPerChaosStep = 20;
// A soak this long must have killed runs and the helper, filled the disk and dated files.
const chaosRequiredFrom = 1000;
// How long after a storm a run it started may still be going: the run time limit.
const runLimitMs = 50_000;
const temporaryName = /^\.daemon\.json(\.index)?\.\d+\.[0-9a-f]{16}\.tmp$/;

const certnames = [];
for (let i = 0; i < 300; i++) {
  certnames.push(`${['web', 'db', 'lb', 'cache', 'mail'][i % 5]}-${String(i).padStart(3, '0')}.soak.example`);
}

const started = Date.now();
let quiet = false;
// When each phase began: { phase, t }; the last is that of the run started last, or the quiet.
const phaseLog = [{ phase: 'calm', t: started }];
const phase = () => phaseLog.at(-1).phase;
function phaseAt(t) {
  return phaseLog.findLast((p) => p.t <= t)?.phase ?? 'calm';
}

const server = await TestServer.start();
const services = new SoakServices({ server, seed, certnames, phase });
services.startChanging();
const { uid: checkUid } = fs.statSync(cacheDirectory);

// What the soak did to the cache and the helper, with when.
const events = [];
const note = (kind, detail = {}) => events.push({ t: Date.now(), kind, ...detail });
const planted = [];

// --- The cache file, read every 100 ms and after everything the soak does to it: each read
// must be one whole served body (no torn file), and what it held when, with its modification
// time, tells the oracle which answers a run could have found there.
let cacheReads = 0;
const tornReads = [];
const plantedTexts = new Set();
// { from, to (first and last seen), ino, mtimeMs, content (a key of services.contents) };
// null fields while there was no file to read.
const cacheSegments = [];
function sampleCacheFile() {
  const t = Date.now();
  let state = { ino: null, mtimeMs: null, content: null };
  let fd;
  try {
    fd = fs.openSync(cacheFile, 'r');
  } catch {
    fd = null;
  }
  if (fd !== null) {
    try {
      const { ino, mtimeMs } = fs.fstatSync(fd);
      const text = fs.readFileSync(fd, 'utf8');
      cacheReads += 1;
      const content = services.keyOf(text) ?? null;
      if (content === null && !plantedTexts.has(text)) {
        tornReads.push({ t, bytes: text.length, head: text.slice(0, 80) });
      }
      state = { ino, mtimeMs, content };
    } finally {
      fs.closeSync(fd);
    }
  }
  const last = cacheSegments.at(-1);
  if (last && last.ino === state.ino && last.mtimeMs === state.mtimeMs && last.content === state.content) {
    last.to = t;
  } else {
    cacheSegments.push({ from: t, to: t, ...state });
  }
}
const reader = setInterval(sampleCacheFile, 100);

// --- The helper: killed and started again now and then in storms; its peak memory read from /proc.
let helperPid = served ? Number(process.env.VELMORA_HELPER_PID) : null;
let helperPeakKiB = 0;
let helperKills = 0;
const helperCrashes = [];
function readHelperPeak() {
  if (!helperPid) return;
  try {
    const status = fs.readFileSync(`/proc/${helperPid}/status`, 'utf8');
    const match = /VmHWM:\s+(\d+) kB/.exec(status);
    if (match) helperPeakKiB = Math.max(helperPeakKiB, Number(match[1]));
    if (/State:\s+Z/.test(status)) {
      helperCrashes.push({ t: Date.now(), pid: helperPid, how: 'ended by itself' });
      helperPid = null;
    }
  } catch {
    helperCrashes.push({ t: Date.now(), pid: helperPid, how: 'gone' });
    helperPid = null;
  }
}
function killHelper() {
  if (!helperPid) return;
  readHelperPeak();
  if (!helperPid) return;
  const pid = helperPid;
  helperPid = null;
  process.kill(pid, 'SIGKILL');
  helperKills += 1;
  note('helper killed', { pid });
}
function startHelper() {
  if (!served || helperPid) return;
  // As root, as an admin starts it: it serves as the check user.
  const helper = spawn(process.env.VELMORA_HELPER, ['--listen', process.env.VELMORA_HELPER_SOCKET], {
    stdio: 'ignore',
  });
  const pid = helper.pid;
  helperPid = pid;
  helper.on('exit', (status, signal) => {
    if (helperPid === pid) {
      helperCrashes.push({ t: Date.now(), pid, how: signal ? `signal ${signal}` : `exit ${status}` });
      helperPid = null;
    }
  });
  note('helper started', { pid });
}
const helperWatch = setInterval(readHelperPeak, 500);

// --- The cache directory's files: filled up, dated, left behind.
let fillerFd = null;
function fillDisk() {
  if (fillerFd !== null || phase() !== 'storm') return;
  fillerFd = fs.openSync(filler, 'w');
  for (const size of [1 << 16, 1 << 12, 1 << 9]) {
    const chunk = Buffer.alloc(size);
    try {
      for (;;) fs.writeSync(fillerFd, chunk);
    } catch {
      // ENOSPC: on to smaller pieces
    }
  }
  note('disk full');
}
function freeDisk() {
  if (fillerFd === null) return;
  fs.closeSync(fillerFd);
  fs.rmSync(filler, { force: true });
  fillerFd = null;
  note('disk freed');
}

function dateCacheFile(offsetMs) {
  const when = new Date(Date.now() + offsetMs);
  try {
    fs.utimesSync(cacheFile, when, when);
  } catch {
    return;
  }
  note('cache file dated', { offsetMs });
  sampleCacheFile();
}
function dateEveryFile(offsetMs) {
  const when = new Date(Date.now() + offsetMs);
  for (const name of fs.readdirSync(cacheDirectory)) {
    if (name === 'daemon.json') continue;
    try {
      fs.utimesSync(`${cacheDirectory}${name}`, when, when);
    } catch {
      // gone meanwhile
    }
  }
  dateCacheFile(offsetMs);
  note('every file dated', { offsetMs });
}

// Leftovers of an older version: root's files, temporaries of runs long dead, an index of
// another format.
function plantLeftovers(random) {
  const plant = (name, text, { mode = 0o644, ageMs = 0, owner = 0 } = {}) => {
    const path = `${cacheDirectory}${name}`;
    const staging = `${cacheDirectory}planting.${process.pid}`;
    try {
      fs.writeFileSync(staging, text, { mode });
      fs.chownSync(staging, owner, owner);
      const when = new Date(Date.now() - ageMs);
      fs.utimesSync(staging, when, when);
      fs.renameSync(staging, path);
      plantedTexts.add(text);
      const { ino, mtimeMs } = fs.statSync(path);
      planted.push({ name, ino, mtimeMs, owner, young: ageMs < 10 * 60_000, t: Date.now() });
      note('planted', { name });
      if (name === 'daemon.json') sampleCacheFile();
    } catch (error) {
      fs.rmSync(staging, { force: true });
      note('planting failed', { name, error: error.code });
    }
  };
  const hex = () => random.int(0, 0xffffffff).toString(16).padStart(8, '0');
  const pid = random.int(100, 99999);
  const elevenMinutes = 11 * 60_000;
  plant(`.daemon.json.${pid}.${hex()}${hex()}.tmp`, '{"clients": {', { ageMs: elevenMinutes + random.int(0, 3_600_000) });
  plant(`.daemon.json.index.${pid + 1}.${hex()}${hex()}.tmp`, 'cdb?', { ageMs: elevenMinutes });
  plant(`.daemon.json.${pid + 2}.${hex()}${hex()}.tmp`, '{"young": 1}', { owner: checkUid, ageMs: 60_000 });
  plant('daemon.json.index', random.pick(['VELMORA-INDEX 0\n\u0000\u0001garbage', '', 'not a cdb file at all']));
  plant('daemon.json.bak', '{"old": "format"}');
  if (random.chance(0.5)) plant('daemon.json.lock', '', { mode: 0o644 });
  if (random.chance(0.3)) plant('daemon.json', '{"clients": {"old-format": true}}', { mode: 0o600 });
}

// Actions due when a run of a given index is about to start: [{ index, action }]. The chaos
// counts in runs, not seconds, so that it does as much to a soak on a fast machine as on a slow one.
let pending = [];
function afterRuns(index, count, action) {
  pending.push({ index: index + count, action });
}

// One step of a storm's chaos, every runsPerChaosStep runs: what happens is drawn from the seed.
function chaosStep(index) {
  const random = new Random(seed, 'chaos', index);
  if (served && helperPid && random.chance(0.1)) {
    killHelper();
    afterRuns(index, random.int(0, 60), startHelper);
  }
  if (fillerFd === null && random.chance(0.04)) {
    fillDisk();
    afterRuns(index, random.int(60, 240), freeDisk);
  }
  switch (random.weighted([['none', 55], ['back', 22], ['forward', 8], ['all', 5], ['remove', 10]])) {
    case 'back':
      dateCacheFile(-random.int(61_000, 1_800_000));
      break;
    case 'forward':
      dateCacheFile(random.int(60_000, 600_000));
      break;
    case 'all':
      dateEveryFile(random.chance(0.5) ? -11 * 60_000 : random.int(60_000, 600_000));
      break;
    case 'remove':
      fs.rmSync(cacheFile, { force: true });
      note('cache file removed');
      sampleCacheFile();
      break;
    default:
  }
}

// A storm of runs first to last: leftovers appear at once, and once in every storm, besides the
// chances of each step, the disk fills up for a while, the helper is killed and every file is
// dated, each at a run drawn from the seed.
function stormBegins(first, last) {
  const random = new Random(seed, 'storm', first);
  const length = last - first + 1;
  plantLeftovers(random);
  const fillAt = random.int(0, Math.floor(length / 2));
  const freeAt = fillAt + random.int(80, 240);
  afterRuns(first, fillAt, fillDisk);
  afterRuns(first, freeAt, freeDisk);
  if (served) {
    const killAt = random.int(0, length - 1);
    const restartAfter = random.int(0, 60);
    afterRuns(first, killAt, () => {
      killHelper();
      afterRuns(first + killAt, restartAfter, startHelper);
    });
  }
  const offsetMs = random.chance(0.5) ? -11 * 60_000 : random.int(60_000, 600_000);
  afterRuns(first, random.int(0, length - 1), () => dateEveryFile(offsetMs));
}

// Calm again: what the storm left pending is dropped; the disk is freed, the cache file left
// as a run would have left it, stale, and a helper serves.
function calmAgain() {
  pending = [];
  freeDisk();
  dateCacheFile(-61_000);
  startHelper();
}

// Before run index starts: its phase begins where it is a new one, then what is due happens.
function beforeRun(index) {
  const now = phaseOfRun(phases, index);
  if (now !== phase()) {
    phaseLog.push({ phase: now, t: Date.now() });
    note(`${now} begins`, { run: index });
    if (now === 'storm') {
      const next = phases.find((p) => p.first > index);
      stormBegins(index, (next ? next.first : runs) - 1);
    } else {
      calmAgain();
    }
  }
  const due = pending.filter((p) => p.index <= index);
  pending = pending.filter((p) => p.index > index);
  for (const { action } of due) action();
  if (now === 'storm' && index % runsPerChaosStep === 0) chaosStep(index);
}

// --- The runs.
const timing = fs.mkdtempSync('/tmp/velmora-soak.');
fs.chmodSync(timing, 0o777);
// The plugin runs as the check user, who may not reach into the build (a checkout in a private
// directory): a copy where /usr/bin/time, as that user, can run it.
const servedPlugin = `${timing}/check_velmora_host`;
if (served) {
  fs.copyFileSync(plugin, servedPlugin);
  fs.chmodSync(servedPlugin, 0o755);
}
const results = [];
// Runs going on: index -> { start, standalone, kill }.
const running = new Map();
// A run that fetched the registry's answer stores it, indexes it and sweeps right after its last
// byte: in storms, now and then, every standalone run that was going on when it was asked for
// dies a few milliseconds later, so that some store dies between the cache file's rename and
// the index's.
let storeKills = 0;
services.onRegistryAnswer = (entry) => {
  const random = new Random(seed, 'store kill', entry.id);
  if (phaseAt(entry.t0) !== 'storm' || !random.chance(0.3)) return;
  const victims = [...running.values()].filter((r) => r.standalone && r.start <= entry.t0);
  setTimeout(() => {
    for (const victim of victims) victim.kill();
    storeKills += victims.length;
  }, random.int(0, 30));
};
function runOnce(index, { certname, standalone, killAfterMs }) {
  return new Promise((resolve) => {
    const program = standalone ? standaloneCheck : servedPlugin;
    const peakFile = `${timing}/${index}`;
    // time under setpriv, so that the peak is the program's own (a peak outlives exec).
    const command = [...asCheckUser, '/usr/bin/time', '-f', '%M', '-o', peakFile, program, '-hostname', certname];
    const start = Date.now();
    const child = spawn(command[0], command.slice(1), {
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,  // a group of its own: a kill reaches the program under time
    });
    const stdout = [];
    const stderr = [];
    child.stdout.on('data', (chunk) => stdout.push(chunk));
    child.stderr.on('data', (chunk) => stderr.push(chunk));
    let killed = false;
    let exited = false;
    const kill = () => {
      if (exited) return;
      killed = true;
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // ended already
      }
    };
    running.set(index, { start, standalone, kill });
    const killer = killAfterMs === null ? undefined : setTimeout(kill, killAfterMs);
    let end;
    child.on('exit', () => {
      end = Date.now();
      exited = true;
      running.delete(index);
    });
    child.on('close', (status, signal) => {
      clearTimeout(killer);
      let timeOutput = '';
      try {
        timeOutput = fs.readFileSync(peakFile, 'utf8');
        fs.rmSync(peakFile);
      } catch {
        // killed before time wrote it
      }
      const lines = timeOutput.trim().split('\n');
      const peak = Number(lines.at(-1));
      const terminated = /Command terminated by signal (\d+)/.exec(timeOutput);
      resolve({
        index,
        certname,
        mode: standalone ? 'standalone' : 'served',
        start,
        end: end ?? Date.now(),
        stdout: Buffer.concat(stdout).toString(),
        stderr: Buffer.concat(stderr).toString(),
        status: terminated ? `signal ${terminated[1]}` : signal ? `signal ${signal}` : status,
        killed,
        peakKiB: Number.isInteger(peak) ? peak : null,
      });
    });
  });
}

function planOf(index) {
  const random = new Random(seed, 'run', index);
  const certname = random.pick(certnames);
  const standalone = !served || random.chance(0.5);
  const killAfterMs = random.chance(0.06) ? random.int(0, standalone ? 150 : 40) : null;
  return { certname, standalone, killAfterMs };
}

let nextRun = 0;
let lastProgress = Date.now();
async function worker() {
  while (nextRun < runs) {
    const index = nextRun++;
    beforeRun(index);
    const plan = planOf(index);
    // Runs are killed only in storms, so calm phases show the registry's request rate.
    if (phaseOfRun(phases, index) !== 'storm') plan.killAfterMs = null;
    results.push(await runOnce(index, plan));
    if (Date.now() - lastProgress > 30_000) {
      lastProgress = Date.now();
      console.log(`soak: ${results.length}/${runs} runs, ${Math.round((Date.now() - started) / 1000)} s, ${phase()}`);
    }
  }
}
await Promise.all(Array.from({ length: inFlight }, worker));
const runsEnded = Date.now();

// --- The final quiet: as after 11 minutes without runs, one more run finds the cache stale,
// stores and removes what killed runs abandoned.
quiet = true;
phaseLog.push({ phase: 'quiet', t: Date.now() });
pending = [];
freeDisk();
startHelper();
readHelperPeak();
// A temporary younger than 10 minutes may be a running store's: no run may remove it, unless
// the soak dated it back since.
const youngSwept = [];
for (const plant of planted.filter((p) => p.young && temporaryName.test(p.name))) {
  const datedBack = events.some((e) => e.kind === 'every file dated' && e.offsetMs < 0 && e.t > plant.t);
  let there = false;
  try {
    there = fs.lstatSync(`${cacheDirectory}${plant.name}`).ino === plant.ino;
  } catch {
    // gone
  }
  if (!there && !datedBack) youngSwept.push(plant.name);
}
const temporariesBefore = fs.readdirSync(cacheDirectory).filter((name) => temporaryName.test(name)).length;
dateEveryFile(-11 * 60_000);
const last = await runOnce(runs, { certname: certnames[0], standalone: true, killAfterMs: null });
results.push(last);
clearInterval(reader);
clearInterval(helperWatch);
services.stopChanging();

// --- Figures.
const oracle = new Oracle({
  services,
  updateHost: process.env.VELMORA_UPDATE_HOST,
  agentHost: process.env.VELMORA_AGENT_HOST,
  unknownExit,
  cacheSegments,
});
const wrong = [];
const crashes = [];
let over50s = 0;
let killed = 0;
let peakKiB = 0;
let judged = 0;
const tallies = { standalone: 0, served: 0, failures: 0 };
for (const run of results) {
  if (run.killed) {
    killed += 1;
    continue;
  }
  tallies[run.mode] += 1;
  if (run.end - run.start > runLimitMs) over50s += 1;
  if (typeof run.status !== 'number' || ![0, 2, unknownExit].includes(run.status)) {
    crashes.push(run);
    continue;
  }
  if (run.peakKiB !== null) peakKiB = Math.max(peakKiB, run.peakKiB);
  judged += 1;
  if (run.stdout.startsWith('UNKNOWN: ') && !run.stdout.includes(' is not reachable, Agent status: ')) tallies.failures += 1;
  const verdict = oracle.judge(run);
  if (verdict) wrong.push({ ...run, ...verdict });
}

// The registry's requests, counted only where nothing but the runs' own need could bring them:
// in calm phases (the registry answers, at most a little late; no kills, no full disk, no
// dating), from 50 s after a storm on, when every run the storm started has ended. There one
// run fetches for all once the answer is stale: one request per 60 s of calm, and one more for
// each answer that never reached the cache file (judgeCalmRequests); and, as a window slides,
// no 60 s hold more than 2 requests.
const calmSpans = [];
phaseLog.forEach(({ phase: name, t }, i) => {
  if (name !== 'calm') return;
  const from = i === 0 ? t : t + runLimitMs;
  const to = Math.min(phaseLog[i + 1]?.t ?? runsEnded, runsEnded);
  if (to > from) calmSpans.push({ from, to });
});
const registryRequests = services.log
  .filter((e) => e.service === 'registry')
  .map((e) => ({ t0: e.t0, content: e.complete ? e.content : undefined }));
const calm = judgeCalmRequests({ spans: calmSpans, requests: registryRequests, segments: cacheSegments });
let registryMax = 0;
for (const { from, to } of calmSpans) {
  const inSpan = registryRequests.map((r) => r.t0).filter((t) => t >= from && t < to);
  for (const t of inSpan) {
    registryMax = Math.max(registryMax, inSpan.filter((u) => u >= t && u < t + 60_000).length);
  }
}

// docs/performance.md: a cold run peaks below 1.9 times the registry's answer above the
// process's 14 MB.
const largestAnswerKiB = Math.max(
  ...[...services.contents.values()].map((c) => Buffer.byteLength(c.text) / 1024),
);
// Those are medians of a benchmark; a single run's peak varies by some hundred KiB (its TLS
// session, the path its failure takes): 1 MiB of margin.
const marginKiB = 1024;
const peakBoundKiB = Math.ceil(14 * 1024 + 1.9 * largestAnswerKiB + marginKiB);
// The helper, as docs/helper.md bounds it: 30 MB (15 at rest, and the threads, connections and
// buffers of the runs it carries out), and the answer's share for each run at once.
const helperBoundKiB = Math.ceil(30 * 1024 + 1.9 * largestAnswerKiB * inFlight);
// A sanitizer's shadow memory and quarantine say nothing of the check's own: not judged there.
const memoryJudged = !fs.readFileSync(standaloneCheck).includes('__asan_init');

const left = fs.readdirSync(cacheDirectory);
const temporariesLeft = left.filter((name) => temporaryName.test(name));
const foreign = [];
const untouchedPlants = [];
for (const name of left) {
  const info = fs.lstatSync(`${cacheDirectory}${name}`);
  if (info.uid === checkUid) continue;
  // A planted file still on its own inode was never replaced by a run (the final quiet's
  // dating aside, nothing of the soak changes it).
  const plant = planted.findLast((p) => p.name === name);
  if (plant && plant.ino === info.ino) untouchedPlants.push(name);
  else foreign.push(`${name} (uid ${info.uid})`);
}

fs.writeFileSync(`${output}/requests.jsonl`, services.log.map((e) => JSON.stringify(e)).join('\n') + '\n');
fs.writeFileSync(`${output}/runs.jsonl`, results.map((r) => JSON.stringify(r)).join('\n') + '\n');
fs.writeFileSync(`${output}/cache-file.jsonl`, cacheSegments.map((e) => JSON.stringify(e)).join('\n') + '\n');
fs.writeFileSync(`${output}/events.jsonl`, events.map((e) => JSON.stringify(e)).join('\n') + '\n');
fs.writeFileSync(`${output}/wrong.jsonl`, wrong.map((r) => JSON.stringify(r)).join('\n') + (wrong.length ? '\n' : ''));
fs.rmSync(timing, { recursive: true, force: true });

const durations = (mode) => results.filter((r) => r.mode === mode && !r.killed).map((r) => r.end - r.start).sort((a, b) => a - b);
for (const mode of ['standalone', 'served']) {
  const d = durations(mode);
  const peaks = results.filter((r) => r.mode === mode && r.peakKiB !== null).map((r) => r.peakKiB).sort((a, b) => a - b);
  if (d.length) {
    console.log(
      `soak: ${mode} runs: median ${d[d.length >> 1]} ms, 99th percentile ${d[Math.floor(d.length * 0.99)]} ms, ` +
        `longest ${d.at(-1)} ms; peak RSS median ${peaks[peaks.length >> 1]} KiB, largest ${peaks.at(-1)} KiB`,
    );
  }
}
const faults = {};
for (const e of services.log) faults[`${e.service}:${e.fault}`] = (faults[`${e.service}:${e.fault}`] ?? 0) + 1;
const seconds = Math.round((runsEnded - started) / 1000);
const diskFills = events.filter((e) => e.kind === 'disk full').length;
const datings = events.filter((e) => e.kind.includes('dated')).length;
const storms = phases.filter((p) => p.phase === 'storm').length;
console.log(`soak: ${runs} runs in ${seconds} s, ${served ? 'half standalone (the check itself), half served (the plugin, the helper serving)' : 'all standalone'}: ${tallies.standalone} standalone and ${tallies.served} served runs judged, ${killed} killed by the soak`);
console.log(`soak: requests by fault: ${JSON.stringify(faults)}`);
console.log(`soak: ${phases.map((p) => `${p.phase} from run ${p.first}`).join(', ')}`);
console.log(`soak: ${services.version} registry versions; ${diskFills} times the disk filled, ${datings} datings, ${helperKills} helper kills, ${storeKills} runs killed as the registry's answer arrived, ${planted.length} leftovers planted; ${tallies.failures} runs reported a failure`);
console.log(`soak: cache file read ${cacheReads} times, ${tornReads.length} not a whole served body`);
console.log(`soak: peak RSS ${peakKiB} KiB (bound ${peakBoundKiB}), helper VmHWM ${helperPeakKiB} KiB (bound ${helperBoundKiB})${memoryJudged ? '' : ', not judged: a sanitizer build'}`);
console.log(
  `soak: registry requests in ${Math.round(calm.calmMs / 1000)} s of calm: ${calm.count} (at most ${calm.allowed}), ` +
    `at most ${registryMax} per 60 s`,
);
for (const span of calm.broken) console.log(`soak: TOO MANY REGISTRY REQUESTS ${JSON.stringify(span)}`);
// A soak long enough must have met the chaos it is for.
const chaosMissed = [];
if (runs >= chaosRequiredFrom) {
  if (killed === 0) chaosMissed.push('no run killed');
  if (served && helperKills === 0) chaosMissed.push('no helper killed');
  if (diskFills === 0) chaosMissed.push('the disk never filled');
  if (datings === 0) chaosMissed.push('no file dated');
}
if (chaosMissed.length) console.log(`soak: CHAOS MISSED: ${chaosMissed.join(', ')}`);
console.log(`soak: ${temporariesBefore} temporaries before the final quiet; young ones removed too early: ${youngSwept.join(' ') || 'none'}`);
console.log(`soak: left in the cache directory: ${left.join(' ') || '(nothing)'}; root's leftovers untouched: ${untouchedPlants.join(' ') || 'none'}`);
for (const run of wrong.slice(0, 20)) {
  console.log(`soak: WRONG run ${run.index} (${run.mode}, ${run.certname}, ${run.start}-${run.end}): ${JSON.stringify(run.stdout)} exit ${run.status}: ${run.why}; admissible: ${JSON.stringify(run.expected)}`);
}
for (const run of crashes.slice(0, 20)) {
  console.log(`soak: CRASH run ${run.index} (${run.mode}, ${run.certname}): ${run.status} ${JSON.stringify(run.stdout)}`);
}
for (const crash of helperCrashes) console.log(`soak: HELPER CRASH ${JSON.stringify(crash)}`);
for (const torn of tornReads.slice(0, 10)) console.log(`soak: TORN ${JSON.stringify(torn)}`);
if (temporariesLeft.length) console.log(`soak: TEMPORARIES LEFT ${temporariesLeft.join(' ')}`);
if (foreign.length) console.log(`soak: FOREIGN ${foreign.join(' ')}`);

const figures = {
  runs,
  seed,
  wrong: wrong.length,
  over50s,
  crashes: crashes.length + helperCrashes.length,
  peak_rss_kib: peakKiB,
  helper_hwm_kib: helperPeakKiB,
  registry_per_minute_max: registryMax,
  calm_seconds: Math.round(calm.calmMs / 1000),
  registry_calm_requests: calm.count,
  registry_calm_allowed: calm.allowed,
  temporaries_left: temporariesLeft.length,
  torn: tornReads.length,
  foreign_owned: foreign.length,
  young_swept: youngSwept.length,
  judged,
  killed,
  helper_kills: helperKills,
  disk_fills: diskFills,
  datings,
  storms,
  seconds,
};
const pass =
  figures.wrong === 0 &&
  over50s === 0 &&
  figures.crashes === 0 &&
  (!memoryJudged || (peakKiB <= peakBoundKiB && helperPeakKiB <= helperBoundKiB)) &&
  registryMax <= 2 &&
  calm.broken.length === 0 &&
  chaosMissed.length === 0 &&
  temporariesLeft.length === 0 &&
  tornReads.length === 0 &&
  foreign.length === 0 &&
  youngSwept.length === 0;
console.log(`soak: ${Object.entries(figures).map(([k, v]) => `${k}=${v}`).join(' ')} result=${pass ? 'pass' : 'fail'}`);
await server.close();
process.exit(pass ? 0 : 1);
