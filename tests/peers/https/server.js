#!/usr/bin/env node
// HTTPS (or plain HTTP) server the URL-session tests and benchmark talk to.
//
//   node server.js --cert leaf.pem --key leaf.key [--port 0] [--plain] [--log]
//                  [--door-redirect <url>] [--door-as <path>] [--host 127.0.0.1]
//                  [--proxy-auth <value>]
//
// Listens on --host, a loopback address (127.0.0.2 makes a second origin
// beside one on 127.0.0.1). Prints "listening <port>" once it accepts
// connections; with --log also "request <json>" (method, url, headers) for
// every request.
//
// It is also a proxy, as far as the tests need one: a request in absolute
// form (GET http://host:port/path) is answered from the endpoints below
// whatever host it names, and CONNECT host:port (a loopback host only)
// opens a tunnel there. With --proxy-auth, both must carry
// Proxy-Authorization equal to <value>, else they are answered 407 with
// Proxy-Authenticate. With --log, each CONNECT prints "connect <json>"
// (authority and headers). Endpoints:
//   /small                 "hello" (text/plain; charset=utf-8)
//   /bytes/<n>             n bytes of a repeating pattern, streamed, with Content-Length
//   /echo[?holdMs=<ms>]    JSON: method, url, headers, body length and its SHA-256 (hex); with
//                          holdMs, nothing of the body is read for that long first
//   /redirect/<code>?to=<url>   status <code> with Location <url>
//   /loop/<n>              302 to /loop/<n+1>, for ever
//   /stall                 accepts the request and never answers
//   /stall-body            sends the head and part of the body, then nothing
//   /close-mid-body        promises 100000 bytes, sends 1000, closes the socket
//   /drip?n=<n>&ms=<ms>    n bytes, one every ms milliseconds
//   /status/<n>            status n with body "status <n>"
//   /headers               JSON of the request headers
//   /pellix_api/...        a door unit's answer: JSON {"code":0}; with --door-redirect a 302 to
//                          that URL; with --door-as, the answer of that path of this server
//   /cookie[?set=<v>]      the request's Cookie field as the body; with set, also Set-Cookie px=<v>
//   /gzip/<n>              n zero bytes, sent gzip-compressed (Content-Encoding: gzip) with the
//                          compressed length as Content-Length
//   /header-flood/<n>[?names=<k>&width=<w>]
//                          status 200 with 3 + n header fields, field i being x-flood-<i % k>: <i>
//                          (padded with '-' to w characters; k defaults to n), then "flooded"
//   /long-location/<n>     302 whose Location is /small?pad=... of n bytes in all
//   /nul-header            200 "ok" whose head has a field with a NUL byte in its value
const fs = require('fs');
const http = require('http');
const https = require('https');
const net = require('net');
const crypto = require('crypto');
const zlib = require('zlib');

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf('--' + name);
  return i >= 0 ? args[i + 1] : dflt;
};
const plain = args.includes('--plain');
const port = Number(opt('port', '0'));
const log = args.includes('--log');
const doorRedirect = opt('door-redirect', null);
const doorAs = opt('door-as', null);
const host = opt('host', '127.0.0.1');
const proxyAuth = opt('proxy-auth', null);
const loopback = (h) => /^127\.\d+\.\d+\.\d+$/.test(h) || h === '::1' || h === '[::1]' || h === 'localhost';
// Only ever a loopback address: the tests' peers are reachable from nowhere else.
if (!/^127\.\d+\.\d+\.\d+$/.test(host) && host !== '::1') {
  process.stderr.write('--host must be a loopback address\n');
  process.exit(2);
}

// Byte i of every /bytes body is i % 251; the buffer is a whole number of periods.
const pattern = Buffer.alloc(251 * 1024);
for (let i = 0; i < pattern.length; i++) pattern[i] = i % 251;

function sendBytes(res, n) {
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(n) });
  let left = n;
  const pump = () => {
    while (left > 0) {
      const take = Math.min(left, pattern.length);
      left -= take;
      if (!res.write(take === pattern.length ? pattern : pattern.subarray(0, take))) return res.once('drain', pump);
    }
    res.end();
  };
  pump();
}

// n zero bytes as one gzip member, put together from raw deflate pieces of
// 1 MiB each ended by a full flush (each stands alone, so one piece serves
// again and again): a 48 MiB body takes about 48 KiB on the wire, which is
// the shape of an answer that inflates far past its size. It is streamed,
// the CRC worked out as the pieces go, so a client that stops reading early
// costs the server no more than it read: 1 GiB would take seconds to sum.
const GZIP_PIECE = 1 << 20;
const gzipFlush = { level: 9, finishFlush: zlib.constants.Z_FULL_FLUSH };
const gzipZeroPiece = Buffer.alloc(GZIP_PIECE);
const gzipWholePiece = zlib.deflateRawSync(gzipZeroPiece, gzipFlush);

function sendGzipZeros(res, n) {
  const header = Buffer.from([0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff]);
  const tail = n % GZIP_PIECE;
  const tailPiece = tail ? zlib.deflateRawSync(Buffer.alloc(tail), gzipFlush) : Buffer.alloc(0);
  const whole = Math.floor(n / GZIP_PIECE);
  const length = header.length + whole * gzipWholePiece.length + tailPiece.length + 2 + 8;
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Encoding': 'gzip',
                       'Content-Length': String(length) });
  res.write(header);
  let crc = 0;
  let sent = 0;
  const pump = () => {
    while (sent < whole) {
      if (res.destroyed) return;
      crc = zlib.crc32(gzipZeroPiece, crc);
      sent++;
      if (!res.write(gzipWholePiece)) return res.once('drain', pump);
    }
    if (tail) crc = zlib.crc32(Buffer.alloc(tail), crc);
    const trailer = Buffer.alloc(8);
    trailer.writeUInt32LE(crc >>> 0, 0);
    trailer.writeUInt32LE(n % 2 ** 32, 4);
    res.end(Buffer.concat([tailPiece, Buffer.from([0x03, 0x00]), trailer]));  // an empty final block, then the trailer
  };
  res.on('error', () => {});
  pump();
}

// A head of n more header fields, written on the socket as it is: a flood
// that Node's own head writer is not needed for. Field i is named
// x-flood-<i % names> and its value is i, padded with '-' to `width`
// characters. The connection closes after it.
function sendHeaderFlood(req, n, names, width) {
  const lines = ['HTTP/1.1 200 OK', 'Content-Type: text/plain', 'Content-Length: 7', 'Connection: close'];
  for (let i = 0; i < n; i++) lines.push(`x-flood-${i % names}: ${String(i).padEnd(width, '-')}`);
  req.socket.end(lines.join('\r\n') + '\r\n\r\nflooded');
}

// A head written on the socket as it is, for the heads Node's own writer
// refuses to make; the connection closes after it.
function sendRaw(req, head, body) {
  req.socket.end(head.join('\r\n') + '\r\n\r\n' + body);
}

function refuseProxyAuth(headers) {
  return proxyAuth !== null && headers['proxy-authorization'] !== proxyAuth;
}

function handler(req, res) {
  if (log) {
    process.stdout.write('request ' + JSON.stringify({ method: req.method, url: req.url, headers: req.headers }) + '\n');
  }
  if (/^https?:\/\//.test(req.url) && refuseProxyAuth(req.headers)) {
    res.writeHead(407, { 'Proxy-Authenticate': 'Basic realm="stand-in"', 'Content-Length': '14' });
    return res.end('proxy: refused');
  }
  const door = doorAs && req.url.startsWith('/pellix_api/');
  const url = new URL(door ? doorAs : req.url, 'http://x');
  const parts = url.pathname.split('/').filter(Boolean);
  const hash = crypto.createHash('sha256');
  let length = 0;
  req.on('data', (c) => { hash.update(c); length += c.length; });
  const hold = Number(url.searchParams.get('holdMs') || 0);
  if (hold > 0) {
    req.pause();
    setTimeout(() => req.resume(), hold);
  }
  req.on('error', () => {});
  req.on('end', () => {
    switch (parts[0]) {
      case 'small':
        res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': '5' });
        return res.end('hello');
      case 'bytes':
        return sendBytes(res, Number(parts[1] || 0));
      case 'gzip':
        return sendGzipZeros(res, Number(parts[1] || 0));
      case 'header-flood':
        return sendHeaderFlood(req, Number(parts[1] || 0), Number(url.searchParams.get('names') || parts[1] || 1),
                               Number(url.searchParams.get('width') || 0));
      case 'long-location': {
        const n = Number(parts[1] || 0);
        const location = '/small?pad=';
        return sendRaw(req, ['HTTP/1.1 302 Found', 'Location: ' + location + 'a'.repeat(Math.max(0, n - location.length)),
                             'Content-Length: 0', 'Connection: close'], '');
      }
      case 'nul-header':
        return sendRaw(req, ['HTTP/1.1 200 OK', 'Content-Length: 2', 'X-Odd: a\0b', 'Connection: close'], 'ok');
      case 'echo': {
        const body = JSON.stringify({ method: req.method, url: req.url, headers: req.headers, length,
                                      sha256: hash.digest('hex') });
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end(body);
      }
      case 'cookie': {
        // The Cookie field received as the body; ?set=<v> also sets px=<v>.
        const headers = { 'Content-Type': 'text/plain; charset=utf-8' };
        if (url.searchParams.has('set')) headers['Set-Cookie'] = `px=${url.searchParams.get('set')}; Path=/`;
        res.writeHead(200, headers);
        return res.end(req.headers.cookie || '');
      }
      case 'headers':
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end(JSON.stringify(req.headers));
      case 'redirect':
        res.writeHead(Number(parts[1]), { Location: url.searchParams.get('to') || '/small', 'Content-Length': '8' });
        return res.end('redirect');
      case 'loop':
        res.writeHead(302, { Location: '/loop/' + (Number(parts[1] || 0) + 1), 'Content-Length': '0' });
        return res.end();
      case 'stall':
        return;
      case 'stall-body':
        res.writeHead(200, { 'Content-Length': '100000' });
        res.write(Buffer.alloc(1000, 97));
        return;
      case 'close-mid-body':
        res.writeHead(200, { 'Content-Length': '100000' });
        res.write(Buffer.alloc(1000, 97), () => setTimeout(() => req.socket.destroy(), 50));
        return;
      case 'drip': {
        const n = Number(url.searchParams.get('n') || 10);
        const ms = Number(url.searchParams.get('ms') || 100);
        res.writeHead(200, { 'Content-Length': String(n) });
        let sent = 0;
        const timer = setInterval(() => {
          if (res.destroyed) return clearInterval(timer);
          res.write('x');
          if (++sent === n) { clearInterval(timer); res.end(); }
        }, ms);
        return;
      }
      case 'status': {
        const code = Number(parts[1]);
        const text = 'status ' + code;
        res.writeHead(code, { 'Content-Type': 'text/plain', 'Content-Length': String(text.length) });
        return res.end(text);
      }
      case 'pellix_api':
        if (doorRedirect) {
          res.writeHead(302, { Location: doorRedirect, 'Content-Length': '0' });
          return res.end();
        }
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': '10' });
        return res.end('{"code":0}');
      default:
        res.writeHead(404, { 'Content-Length': '9' });
        return res.end('not found');
    }
  });
}

const server = plain
  ? http.createServer(handler)
  : https.createServer({ cert: fs.readFileSync(opt('cert')), key: fs.readFileSync(opt('key')) }, handler);
server.on('connect', (req, socket, head) => {
  if (log) process.stdout.write('connect ' + JSON.stringify({ authority: req.url, headers: req.headers }) + '\n');
  const at = req.url.lastIndexOf(':');
  const target = req.url.slice(0, at);
  const targetPort = Number(req.url.slice(at + 1));
  if (refuseProxyAuth(req.headers)) {
    return socket.end('HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="stand-in"\r\n' +
                      'Content-Length: 0\r\n\r\n');
  }
  if (!loopback(target) || !(targetPort > 0)) return socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n');
  const upstream = net.connect(targetPort, target.replace(/^\[|\]$/g, ''), () => {
    socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head && head.length) upstream.write(head);
    upstream.pipe(socket);
    socket.pipe(upstream);
  });
  upstream.on('error', () => socket.destroy());
  socket.on('error', () => upstream.destroy());
});
server.keepAliveTimeout = 60000;
server.headersTimeout = 0;
server.requestTimeout = 0;
server.listen(port, host, () => {
  process.stdout.write('listening ' + server.address().port + '\n');
});
process.on('SIGTERM', () => process.exit(0));
