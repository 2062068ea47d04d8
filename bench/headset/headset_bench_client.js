// The page of the headset benchmark. Usage: node headset_bench_client.js URL ORIGIN CA_FILE
// Authorizes as Palvane and takes the call, then reads commands from stdin, one a line:
//   "rt": one getversion round trip; prints {"rt": milliseconds}
//   "call": ends the call and rings again; prints {"ringing": true} once the status came back
// and prints {"answer": wall-clock milliseconds} when an "E_HEADSET" answer arrives.
'use strict';
const fs = require('fs');
const readline = require('readline');
const WebSocket = require('ws');
const { performance } = require('perf_hooks');

const [url, origin, caFile] = process.argv.slice(2);
const ws = new WebSocket(url, { origin, ca: fs.readFileSync(caFile), rejectUnauthorized: true });
const print = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const wallMs = () => performance.timeOrigin + performance.now();
let waiting = null;
let counter = 0;
let inCall = false;

function request(message, msgdata) {
    const id = 'b' + (++counter);
    ws.send(JSON.stringify({ id, message, msgdata }));
    return id;
}

ws.on('message', (data) => {
    const m = JSON.parse(data.toString());
    if (m.message === 'E_HEADSET' && m.msgdata && m.msgdata.key === 'answer') {
        print({ answer: wallMs() });
        return;
    }
    if (waiting && waiting.match(m)) {
        const w = waiting;
        waiting = null;
        w.done(m);
    }
});
ws.on('error', (e) => { print({ error: String(e.message) }); process.exit(1); });
ws.on('close', () => process.exit(0));

function expect(match) {
    return new Promise((done) => { waiting = { match, done }; });
}

ws.on('open', async () => {
    let id = request('M_KORVEL', {
        command: 'authorize',
        msgdata: { app: 'palvane', version: '7.1',
                   pbx: { hostname: 'pbx.example', port: 443, secure: true },
                   user: { extension: '201' } } });
    await expect((m) => m.id === id);
    id = request('M_HEADSET', { command: 'getstatus' });
    await expect((m) => m.id === id);
    print({ ready: true });
    const lines = readline.createInterface({ input: process.stdin });
    for await (const line of lines) {
        if (line === 'rt') {
            const start = performance.now();
            id = request('M_KORVEL', { command: 'getversion' });
            await expect((m) => m.id === id);
            print({ rt: performance.now() - start });
        } else if (line === 'call') {
            if (inCall) {
                request('M_HEADSET', { command: 'terminate' });
                await expect((m) => m.message === 'E_HEADSET' && m.msgdata.status === 'terminate');
            }
            request('M_HEADSET', { command: 'ringing' });
            await expect((m) => m.message === 'E_HEADSET' && m.msgdata.status === 'ringing');
            inCall = true;
            print({ ringing: true });
        } else if (line === 'quit') {
            ws.close(1000);
        }
    }
});
