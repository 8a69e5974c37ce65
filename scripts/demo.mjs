// Shows the check at work: a simulation of both services answers for a handful of machines,
// and the real check runs for each, as a scheduler would run it.
import { clearCache, minutesAgo, runCheck, served } from '../tests/e2e/harness.mjs';
import { TestServer } from '../tests/e2e/server.mjs';

const machines = [
  { certname: 'web-01.example.com', updatedMinutesAgo: 2, status: 'connected' },
  { certname: 'web-02.example.com', updatedMinutesAgo: 3, status: 'disconnected' },
  { certname: 'db-01.example.com', updatedMinutesAgo: 45, status: 'connected' },
  { certname: 'db-02.example.com', updatedMinutesAgo: 120, status: 'disconnected' },
  { certname: 'lb-01.example.com', updatedMinutesAgo: 1, status: 'maintenance' },
  { certname: 'new-01.example.com', updatedMinutesAgo: 4, status: null },
];

if (served) {
  console.log('Each run below is served by the resident helper, check_velmora_hostd, as the check');
  console.log('user: the plugin hands it the command line and prints what it answers.\n');
  clearCache(); // the cache directory as the package makes it
}
const server = await TestServer.start();
const clients = {};
for (const m of machines) {
  server.json(`/velmora/${m.certname}/ping`, { last_update: minutesAgo(m.updatedMinutesAgo) });
  if (m.status !== null) clients[m.certname] = { status: m.status, environment: 'production' };
}
server.json('/clients/', { clients, total: Object.keys(clients).length });
server.route('/velmora/gone-01.example.com/ping', { status: 503, reason: 'Service Unavailable' });
server.json('/velmora/odd-01.example.com/ping', { last_update: '2026-12-15T14:03:07Z' });

async function show(args, note) {
  const run = await runCheck(args);
  console.log(`$ check_velmora_host ${args.join(' ')}    # ${note}`);
  for (const line of run.stderr.split('\n').filter(Boolean)) console.log(`  stderr: ${line}`);
  console.log(`  stdout: ${run.stdout.trimEnd()}`);
  console.log(`  exit status: ${run.status}\n`);
  return run;
}

let failed = false;
for (const m of machines) {
  const agent = m.status === null ? 'not in the registry' : `agent ${m.status}`;
  const run = await show(['-hostname', m.certname], `updated ${m.updatedMinutesAgo} min ago, ${agent}`);
  failed ||= run.stdout === '' || typeof run.status !== 'number';
}
await show(['-hostname', 'gone-01.example.com'], 'the update service answers 503');
await show(['-hostname', 'odd-01.example.com'], 'a timestamp the check cannot read');
await show([], 'no certname');
await show(['-hostname'], 'a missing value');

const agentRequests = server.requests.filter((r) => r.path === '/clients/').length;
console.log(`The agent registry was asked ${agentRequests} time(s) for the ${machines.length} checks that needed it:`);
console.log('the other runs read its answer from the cache file.');
await server.close();
process.exit(failed ? 1 : 0);
