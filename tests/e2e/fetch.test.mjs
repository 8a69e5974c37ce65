// How the check fetches its two documents: protocols, certificates, the requests it sends,
// redirects, compression and every way a fetch can fail.
import assert from 'node:assert/strict';
import { beforeEach, describe, test } from 'node:test';

import {
  agentHost,
  checkHost,
  connectedLine,
  serverForEachTest,
  pingPath,
  serveHost,
  statusLinePrefix,
  updateHost,
} from './harness.mjs';
import { cutGzip, damagedGzip } from './server.mjs';

const certname = 'web01.example.net';
const ping = pingPath(certname);
const pingUrl = `https://${updateHost}${ping}`;
const healthyLine = connectedLine(certname);

const server = serverForEachTest();

// Runs the check and asserts its whole output and exit status.
async function expectRun(stdout, status = 0) {
  const run = await checkHost(certname);
  assert.deepEqual(run, { stdout, stderr: run.stderr, status });
  return run;
}

// Asserts a failure line of the shape "UNKNOWN: <prefix><rest matching pattern>", exit 0.
async function expectFailure(prefix, pattern = /.*/) {
  const run = await checkHost(certname);
  assert.equal(run.status, 0, run.stdout);
  assert.ok(run.stdout.startsWith(`UNKNOWN: ${prefix}`), run.stdout);
  assert.match(run.stdout.slice(`UNKNOWN: ${prefix}`.length), new RegExp(`^${pattern.source}\n$`));
  return run;
}

function requestsTo(path) {
  return server.requests.filter((r) => r.path === path);
}

function headerNames(request) {
  return request.headers.map(([name]) => name).sort();
}

for (const http1Only of [false, true]) {
  const protocol = http1Only ? 'HTTP/1.1' : 'HTTP/2';
  const version = http1Only ? '1.1' : '2.0';

  describe(`over ${protocol}`, () => {
    beforeEach(() => {
      server.http1Only = http1Only;
    });

    test('fetches both documents', async () => {
      serveHost(server, certname);
      await expectRun(healthyLine);
      assert.deepEqual(
        server.requests.map((r) => [r.method, r.path, r.httpVersion, r.scheme]),
        [
          ['GET', ping, version, 'https'],
          ['GET', '/clients/', version, 'https'],
        ],
      );
    });

    test('sends exactly User-Agent and Accept-Encoding besides the host', async () => {
      serveHost(server, certname);
      await expectRun(healthyLine);
      const [update, agents] = server.requests;
      const expected = http1Only
        ? [
            ['host', updateHost],
            ['user-agent', 'check-velmora-host'],
            ['accept-encoding', 'gzip'],
          ]
        : [
            [':method', 'GET'],
            [':path', ping],
            [':scheme', 'https'],
            [':authority', updateHost],
            ['user-agent', 'check-velmora-host'],
            ['accept-encoding', 'gzip'],
          ];
      assert.deepEqual(update.headers.slice().sort(), expected.slice().sort());
      const agentHostHeader = http1Only ? 'host' : ':authority';
      assert.deepEqual(agents.headers.find(([n]) => n === agentHostHeader)[1], agentHost);
    });

    test('reports 204 No Content', async () => {
      server.route(ping, { status: 204, reason: 'No Content' });
      await expectRun(`${statusLinePrefix}204 No Content\n`);
    });

    test('reports 500 with its reason phrase, whatever its body', async () => {
      server.route(ping, { status: 500, reason: 'Internal Server Error', body: 'x'.repeat(1e6) });
      await expectRun(`${statusLinePrefix}500 Internal Server Error\n`);
    });

    test('reports a body cut short of its length as unexpected EOF', async () => {
      server.route(ping, { rawBody: '{"last_update":"2026-12-15 14:03:07"}', cutAfter: 10 });
      await expectRun('UNKNOWN: unexpected EOF\n');
    });

    test('reports a body of unannounced length broken off as unexpected EOF', async () => {
      server.route(ping, { rawBody: '{"last_update":"2026-12-15 14:03:07"}', cutAfter: 10, chunked: true });
      await expectRun('UNKNOWN: unexpected EOF\n');
    });

    test('refuses a body announced beyond 256 MiB', async () => {
      server.route(ping, {
        headers: { 'content-length': String(256 * 2 ** 20 + 1) },
        rawBody: '{}',
        cutAfter: 2,
      });
      await expectRun('UNKNOWN: response body too large\n');
    });

    test('decodes a gzip body', async () => {
      serveHost(server, certname);
      server.route('/clients/', {
        gzip: true,
        body: JSON.stringify({ clients: { [certname]: { status: 'connected' } }, total: 1 }),
      });
      await expectRun(healthyLine);
    });

    test('refuses a gzip body whose checksum is wrong', async () => {
      server.route(ping, { gzip: true, rawBody: damagedGzip('{"a":"2026-12-15 14:03:07"}') });
      await expectFailure('gzip: ');
    });

    test('refuses a gzip body without its end', async () => {
      server.route(ping, { gzip: true, rawBody: cutGzip('{"a":"2026-12-15 14:03:07"}') });
      await expectRun('UNKNOWN: gzip: unexpected EOF\n');
    });

    test('follows 9 redirects and refuses a 10th', async () => {
      serveHost(server, certname);
      server.redirectChain(ping, 9, `https://${updateHost}/final`);
      server.json('/final', { last_update: '2000-01-01 00:00:00' });
      // The 10th request answers 200: the chain succeeds.
      let run = await checkHost(certname);
      assert.equal(run.status, 0, run.stdout);
      assert.match(run.stdout, /^OK: .*Agent status: connected, VORK last update: \d+ Minutes\n$/);
      assert.equal(server.requests.filter((r) => r.path !== '/clients/').length, 10);

      server.reset();
      server.http1Only = http1Only;
      server.redirectChain(ping, 10, '/eleventh');
      run = await checkHost(certname);
      assert.deepEqual(run.stdout, `UNKNOWN: Get https://${updateHost}/eleventh: stopped after 10 redirects\n`);
      assert.equal(server.requests.length, 10);
    });

    test('sends a Referer on a redirect follow-up', async () => {
      serveHost(server, certname);
      server.route(ping, { status: 301, headers: { location: `https://${agentHost}/moved?x=1` } });
      server.json('/moved?x=1', { last_update: '2000-01-01 00:00:00' });
      await checkHost(certname);
      const [follow] = requestsTo('/moved?x=1');
      const names = headerNames(follow).filter((n) => !n.startsWith(':') && n !== 'host');
      assert.deepEqual(names, ['accept-encoding', 'referer', 'user-agent']);
      assert.deepEqual(Object.fromEntries(follow.headers).referer, pingUrl);
      assert.equal(Object.fromEntries(follow.headers)[http1Only ? 'host' : ':authority'], agentHost);
    });

    test('reports a 307 without Location as its status', async () => {
      server.route(ping, { status: 307, reason: 'Temporary Redirect' });
      await expectRun(`${statusLinePrefix}307 Temporary Redirect\n`);
    });

    test('fails on a 302 without Location', async () => {
      server.route(ping, { status: 302, reason: 'Found' });
      await expectRun(`UNKNOWN: Get ${pingUrl}: 302 response missing Location header\n`);
    });
  });
}

describe('HTTP/1.1 only', () => {
  beforeEach(() => {
    server.http1Only = true;
  });

  test('quotes the reason phrase as the server wrote it', async () => {
    server.route(ping, { status: 503, reason: 'Down  for maintenance ' });
    await expectRun(`${statusLinePrefix}503 Down  for maintenance \n`);
  });
});

describe('certificates', () => {
  test('refuses a certificate that the trust store does not vouch for', async () => {
    serveHost(server, certname);
    server.useCertificate('untrusted');
    await expectFailure(`Get ${pingUrl}: `, /SSL certificate problem: self.signed certificate/);
    assert.equal(server.requests.length, 0);
  });

  test('refuses a certificate for another name', async () => {
    serveHost(server, certname);
    server.useCertificate('wrong-name');
    await expectFailure(`Get ${pingUrl}: `, /.*no alternative certificate subject name.*/);
    assert.equal(server.requests.length, 0);
  });
});

describe('redirects', () => {
  test('sends no Referer from https to plain http', async () => {
    serveHost(server, certname);
    server.route(ping, { status: 302, headers: { location: `http://${updateHost}/plain` } });
    server.json('/plain', { last_update: '2000-01-01 00:00:00' });
    const run = await checkHost(certname);
    assert.match(run.stdout, /^CRITICAL: |^OK: /);
    const [follow] = requestsTo('/plain');
    assert.equal(follow.scheme, 'http');
    assert.deepEqual(headerNames(follow), ['accept-encoding', 'host', 'user-agent']);
  });

  test('resolves a relative Location against the redirected URL', async () => {
    serveHost(server, certname);
    server.route(ping, { status: 303, headers: { location: 'next?y=2' } });
    server.json(`/velmora/${certname}/next?y=2`, {});
    const run = await checkHost(certname);
    assert.equal(run.stdout.split(', ').at(-1), 'VORK last update: 10 Minutes\n');
  });

  test('fails on a Location that is no URL', async () => {
    server.route(ping, { status: 302, headers: { location: '/bad%zz' } });
    await expectRun(
      `UNKNOWN: Get ${pingUrl}: failed to parse Location header "/bad%zz": invalid URL escape "%zz"\n`,
    );
  });

  test('fails on a Location of another scheme', async () => {
    server.route(ping, { status: 308, headers: { location: 'ftp://files.example/x' } });
    await expectFailure(`Get ${pingUrl}: `, /.*unsupported protocol scheme "ftp"/);
  });
});

describe('bodies', () => {
  test('a null update document counts as no update for 10 minutes', async () => {
    serveHost(server, certname, { agentStatus: null });
    server.route(ping, { body: 'null' });
    await expectRun(
      `CRITICAL: ${certname} is DOWN/UNREACHABLE on both platform, Agent status: disconnected, ` +
        'VORK last update: 10 Minutes\n',
      2,
    );
  });

  test('an empty body is no JSON', async () => {
    server.route(ping, { body: '' });
    await expectRun('UNKNOWN: unexpected end of JSON input\n');
  });

  test('an empty body from the agent registry is no JSON either', async () => {
    serveHost(server, certname);
    server.route('/clients/', { body: '' });
    await expectRun('UNKNOWN: unexpected end of JSON input\n');
  });

  test('a body that is not a JSON object is reported', async () => {
    server.route(ping, { body: '[1, 2]' });
    await expectFailure('', /.+/);
  });

  test('a failure of the agent registry names velmora-daemon too', async () => {
    serveHost(server, certname);
    server.route('/clients/', { status: 404, reason: 'Not Found' });
    await expectRun(`${statusLinePrefix}404 Not Found\n`);
  });
});

test('proxy settings in the environment are not used', async () => {
  serveHost(server, certname);
  const proxy = 'http://127.0.0.1:9';
  const run = await checkHost(certname, {
    env: { HTTP_PROXY: proxy, NO_PROXY: '', no_proxy: '' },
  });
  assert.equal(run.stdout, healthyLine);
  assert.equal(server.requests.length, 2);
});
