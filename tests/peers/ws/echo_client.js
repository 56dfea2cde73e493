// Echo load from Node's own `ws` client, the yardstick of bench/bwsocket_echo.
//   node echo_client.js URL COUNT SIZE binary|text WINDOW [WARMUP]
// First sends WARMUP messages (default none) the same way, unmeasured, so
// that the JIT has compiled the client's paths before the measured span, as
// the client under test has its code compiled ahead. Then sends COUNT
// messages of SIZE bytes, at most WINDOW unanswered, waits for every echo and
// prints "seconds <s>", then "cpu <s>" (the process's CPU time, user and
// system) and "switches <n>" (its voluntary context switches, i.e. how often
// one of its threads went to sleep), both over the same span. "start" is
// printed as the measured span begins, so that whoever reads the output can
// mark it too.
'use strict';
const WebSocket = require('ws');
const [url, count, size, kind, window, warmup] = process.argv.slice(2);
const payload = kind === 'text' ? 'x'.repeat(Number(size)) : Buffer.alloc(Number(size), 7);
const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 512 * 1024 * 1024 });
let total = Number(warmup || 0), measuring = false;
let sent = 0, received = 0, start, cpuStart, switchesStart;
function fill() {
  while (sent < total && sent - received < Number(window)) {
    ws.send(payload, { binary: kind !== 'text' });
    sent++;
  }
}
function measure() {
  measuring = true;
  process.stdout.write('start\n');
  total = Number(count);
  sent = 0;
  received = 0;
  start = process.hrtime.bigint();
  cpuStart = process.cpuUsage();
  switchesStart = process.resourceUsage().voluntaryContextSwitches;
  fill();
}
ws.on('open', () => {
  if (total > 0) fill();
  else measure();
});
ws.on('message', () => {
  received++;
  if (received < total) return fill();
  if (!measuring) return measure();
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const cpu = process.cpuUsage(cpuStart);
  const switches = process.resourceUsage().voluntaryContextSwitches - switchesStart;
  process.stdout.write('seconds ' + seconds + '\ncpu ' + (cpu.user + cpu.system) / 1e6 + '\nswitches ' + switches + '\n');
  ws.close();
});
ws.on('error', (e) => { process.stderr.write(String(e) + '\n'); process.exit(1); });
