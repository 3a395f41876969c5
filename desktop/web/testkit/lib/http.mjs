// Small HTTP helpers shared by the stand-ins.
import http from 'node:http';
import https from 'node:https';

const MAX_BODY = 1 << 20;

// The whole request body as text; a body over 1 MiB is cut off and flagged.
export function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let tooLarge = false;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY) tooLarge = true;
      else chunks.push(chunk);
    });
    req.on('end', () => resolve({ text: Buffer.concat(chunks).toString('utf8'), tooLarge }));
    req.on('error', reject);
  });
}

// JSON as the service writes it: HTML-sensitive characters escaped, one line feed after the value.
export function serviceJSON(value) {
  return (
    JSON.stringify(value)
      .replace(/</g, '\\u003c')
      .replace(/>/g, '\\u003e')
      .replace(/&/g, '\\u0026')
      .replace(/\u2028/g, '\\u2028')
      .replace(/\u2029/g, '\\u2029') + '\n'
  );
}

export function sendJSON(res, status, value, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(serviceJSON(value));
}

export function sendText(res, status, text, headers = {}) {
  res.writeHead(status, {
    'Content-Type': 'text/plain; charset=utf-8',
    'X-Content-Type-Options': 'nosniff',
    ...headers,
  });
  res.end(text + '\n');
}

// Tracks the open sockets of a server so that stop() ends hung requests at once.
export function trackSockets(server) {
  const sockets = new Set();
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  return sockets;
}

export function listen(server, port, host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

export function close(server, sockets) {
  return new Promise((resolve) => {
    if (!server.listening) return resolve();
    server.close(() => resolve());
    for (const socket of sockets) socket.destroy();
  });
}

// A server on 127.0.0.1 that can be stopped (hung requests included) and started again on the same port.
export class LoopbackServer {
  constructor(handler, tls = null) {
    this.scheme = tls ? 'https' : 'http';
    this.server = tls ? https.createServer({ cert: tls.cert, key: tls.key }, handler) : http.createServer(handler);
    this.sockets = trackSockets(this.server);
    this.port = 0;
  }

  get url() {
    return `${this.scheme}://127.0.0.1:${this.port}`;
  }

  // Listens on the given port, or on the port of the last start, or on a free one.
  async start(port = this.port) {
    this.port = await listen(this.server, port);
    return this;
  }

  async stop() {
    await close(this.server, this.sockets);
  }
}
