// A scriptable stand-in for the update service and the agent registry: HTTPS on port 443
// (HTTP/2 or HTTP/1.1 as the client offers, or HTTP/1.1 only) and plain HTTP on port 80.
// Each test scripts the answer per path and reads back every request that arrived.
import { readFileSync } from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import https from 'node:https';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';
import zlib from 'node:zlib';

const certsDir = process.env.VELMORA_CERTS;

function certificate(name) {
  return {
    key: readFileSync(`${certsDir}/${name}.key`),
    cert: readFileSync(`${certsDir}/${name}.pem`),
  };
}

function listen(server, port, address) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, address, () => {
      server.off('error', reject);
      resolve();
    });
  });
}

function closeServer(server) {
  return new Promise((resolve) => server.close(() => resolve()));
}

// The gzip encoding of text with its CRC broken, so the stream ends but does not check out.
export function damagedGzip(text) {
  const encoded = Buffer.from(zlib.gzipSync(Buffer.from(text)));
  encoded[encoded.length - 8] ^= 0xff;
  return encoded;
}

// The gzip encoding of text with its 8-byte trailer missing.
export function cutGzip(text) {
  const encoded = zlib.gzipSync(Buffer.from(text));
  return encoded.subarray(0, encoded.length - 8);
}

export class TestServer {
  // Starts all listeners and resolves once every one accepts connections.
  static async start() {
    const server = new TestServer();
    await server.listen();
    return server;
  }

  #routes = new Map();
  #sockets = new Set();
  requests = [];
  // TLS and plain connections accepted since the last reset.
  connections = 0;
  http1Only = false;
  // Server names (SNI) whose TLS handshakes stop after the client's hello and never go on.
  stalledNames = new Set();

  constructor() {
    const handler = (req, res) => this.#handle(req, res);
    const SNICallback = (name, done) => {
      if (!this.stalledNames.has(name)) done(null, null);  // null: the server's own certificate
    };
    const tlsOptions = { ...certificate('server'), SNICallback };
    // Header blocks beyond the default of 64 KB may be sent, to test the client's limits.
    const h2Options = { ...tlsOptions, allowHTTP1: true, maxSendHeaderBlockLength: 2 ** 30 };
    this.h2 = http2.createSecureServer(h2Options, handler);
    this.h1 = https.createServer(tlsOptions, handler);
    this.plain = http.createServer(handler);
    // One port, two TLS servers: every new connection goes to the one the test asks for.
    this.front = net.createServer((socket) => {
      this.#track(socket);
      this.connections += 1;
      (this.http1Only ? this.h1 : this.h2).emit('connection', socket);
    });
    this.plain.on('connection', (socket) => this.#track(socket));
    for (const s of [this.h2, this.h1]) s.on('tlsClientError', () => {});
    this.h2.on('sessionError', () => {});
  }

  // Opens the listeners on address (0.0.0.0: every address of the test world, for clients that
  // each reach the services at one of their own); resolves once every one accepts connections.
  async listen(address = '127.0.0.1') {
    await listen(this.front, 443, address);
    await listen(this.plain, 80, address);
  }

  #track(socket) {
    this.#sockets.add(socket);
    socket.on('close', () => this.#sockets.delete(socket));
  }

  // Forgets routes and requests and goes back to the trusted certificate and HTTP/2.
  reset() {
    this.#routes.clear();
    this.requests = [];
    this.connections = 0;
    this.http1Only = false;
    this.stalledNames.clear();
    this.useCertificate('server');
    for (const socket of this.#sockets) socket.destroy();
  }

  // Serves the certificate `name` (server, wrong-name, untrusted) on new connections.
  useCertificate(name) {
    const options = certificate(name);
    this.h2.setSecureContext(options);
    this.h1.setSecureContext(options);
  }

  // Scripts the answer for path. answer is a function (req, res) or an object:
  // { status = 200, reason, headers = {}, body = '', gzip, rawBody, cutAfter, delayMs }
  // rawBody is sent as it stands (with gzip: as the gzip-encoded body); cutAfter sends only
  // that many bytes of it and then breaks the connection or stream.
  route(path, answer) {
    this.#routes.set(path, answer);
  }

  // Answers path with a 200 JSON document.
  json(path, value) {
    this.route(path, { body: JSON.stringify(value) });
  }

  // Makes `count` redirects from `path` that end at `target`: path -> path/1 -> ... -> target.
  redirectChain(path, count, target, status = 302) {
    let from = path;
    for (let i = 1; i <= count; i++) {
      const to = i === count ? target : `${path}/${i}`;
      this.route(from, { status, headers: { location: to } });
      from = to;
    }
  }

  async close() {
    for (const socket of this.#sockets) socket.destroy();
    await Promise.all([closeServer(this.front), closeServer(this.plain)]);
  }

  async #handle(req, res) {
    this.requests.push({
      method: req.method,
      path: req.url,
      httpVersion: req.httpVersion,
      scheme: req.socket.encrypted ? 'https' : 'http',
      headers: rawHeaderPairs(req.rawHeaders),
    });
    const answer = this.#routes.get(req.url) ?? { status: 404, reason: 'Not Found' };
    if (typeof answer === 'function') return answer(req, res);
    if (answer.delayMs) await sleep(answer.delayMs);

    let body = Buffer.from(answer.rawBody ?? answer.body ?? '');
    const headers = { ...answer.headers };
    if (answer.gzip) {
      if (answer.rawBody === undefined) body = zlib.gzipSync(body);
      headers['content-encoding'] = 'gzip';
    }
    if (!('content-length' in headers) && answer.chunked !== true) {
      headers['content-length'] = body.length;
    }
    const status = answer.status ?? 200;
    if (req.httpVersion.startsWith('1.') && answer.reason !== undefined) {
      res.writeHead(status, answer.reason, headers);
    } else {
      res.writeHead(status, headers);
    }
    if (answer.cutAfter === undefined) {
      res.end(body);
      return;
    }
    res.write(body.subarray(0, answer.cutAfter), () => {
      if (res.stream) {
        res.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
      } else {
        res.socket.destroy();
      }
    });
  }
}

// Request headers as [lower-case name, value] pairs in the order they arrived.
function rawHeaderPairs(raw) {
  const pairs = [];
  for (let i = 0; i < raw.length; i += 2) pairs.push([raw[i].toLowerCase(), raw[i + 1]]);
  return pairs;
}
