// Both services for the whole-process benchmark: the update document of one certname and a
// generated registry document, served from memory. Usage: bench_server.mjs REGISTRY CERTNAME
// Prints "ready" once it accepts connections; /bench/counts tells how often each was asked.
import { readFileSync } from 'node:fs';

import { minutesAgo, pingPath } from '../tests/e2e/harness.mjs';
import { TestServer } from '../tests/e2e/server.mjs';

const [registryPath, certname] = process.argv.slice(2);
const registry = readFileSync(registryPath);
const update = Buffer.from(JSON.stringify({ last_update: minutesAgo(1) }));
const counts = { update: 0, registry: 0 };

// Sends body as it stands: the scripted answers would copy it on every request.
function serve(body, counter) {
  return (req, res) => {
    counts[counter] += 1;
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': body.length });
    res.end(body);
  };
}

const server = await TestServer.start();
server.route(pingPath(certname), serve(update, 'update'));
server.route('/clients/', serve(registry, 'registry'));
server.route('/bench/counts', (req, res) => res.end(JSON.stringify(counts)));
// A long benchmark must not keep a record of every request.
setInterval(() => server.requests.splice(0), 1000).unref();
process.on('SIGTERM', async () => {
  await server.close();
  process.exit(0);
});
console.log('ready');
