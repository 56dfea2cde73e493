#!/usr/bin/env node
// A TLS front for a TCP server, as a SIP service offloads TLS: each TLS
// connection it accepts is relayed, byte for byte, over a TCP connection of
// its own to the server behind it. Node's TLS server with its default
// settings; the client's certificate is not asked for.
//
//   node server.js --cert leaf.pem --key leaf.key (--to <tcp port> | --to-file <path>) [--port 0]
//
// With --to-file the port is read from the file at each connection, so the
// server behind may start after the front (and be told the front's port).
// Prints "listening <port>" once it accepts connections, and "handshake
// failed <reason>" for a client that gives up on its certificate.
const fs = require('fs');
const net = require('net');
const tls = require('tls');

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf('--' + name);
  return i >= 0 ? args[i + 1] : dflt;
};

const server = tls.createServer({cert: fs.readFileSync(opt('cert')), key: fs.readFileSync(opt('key'))}, (client) => {
  const to = opt('to-file') ? fs.readFileSync(opt('to-file'), 'utf8').trim() : opt('to');
  const back = net.connect(Number(to), '127.0.0.1');
  client.pipe(back);
  back.pipe(client);
  const end = () => {
    client.destroy();
    back.destroy();
  };
  client.on('error', end);
  back.on('error', end);
  client.on('close', end);
  back.on('close', end);
});
server.on('tlsClientError', (err) => console.log('handshake failed ' + (err.code || err.message)));
server.listen(Number(opt('port', '0')), '127.0.0.1', () => console.log('listening ' + server.address().port));
