// A stand-in for Korvel's endpoint, as the sync program's link sees it. Usage:
//   node korvel_stand_in.js CONFIG_FILE
// CONFIG_FILE: {"port", "cert", "key", "record", "responses": [...]}. Listens with TLS on
// 127.0.0.1:port and appends every event as one JSON line to "record", each with its time "t" in
// ms: listening, tls-error, open (origin, user agent, host), message (the text), close (code).
// The first message of the n-th connection is answered by responses[n-1] (the last one repeats):
// {"reply": text or absent for no answer, "then": [{"send": text} | {"sendBytes": n} |
// {"sleep": ms} | {"close": code}]}. With "outbox" (a file path) every line that the test appends to
// that file is sent on the newest connection whose first message has been answered.
'use strict';
const fs = require('fs');
const https = require('https');
const WebSocket = require('ws');

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const record = (o) => fs.appendFileSync(config.record, JSON.stringify({ t: Date.now(), ...o }) + '\n');
const server = https.createServer({ cert: fs.readFileSync(config.cert),
                                    key: fs.readFileSync(config.key) });
server.on('tlsClientError', (e) => record({ event: 'tls-error', message: String(e.message) }));
const wss = new WebSocket.Server({ server, maxPayload: 64 * 1024 * 1024 });
let connections = 0;
let answered = null;

async function run(ws, steps) {
    for (const step of steps) {
        if (step.send !== undefined) ws.send(step.send);
        if (step.sendBytes !== undefined) ws.send('x'.repeat(step.sendBytes));
        if (step.sleep !== undefined) await new Promise((r) => setTimeout(r, step.sleep));
        if (step.close !== undefined) ws.close(step.close);
    }
}

wss.on('connection', (ws, req) => {
    const id = ++connections;
    const response = config.responses[Math.min(id, config.responses.length) - 1] || {};
    record({ event: 'open', id, origin: req.headers.origin, userAgent: req.headers['user-agent'],
             host: req.headers.host });
    let first = true;
    ws.on('message', (data) => {
        record({ event: 'message', id, data: data.toString() });
        if (!first) return;
        first = false;
        if (response.reply !== undefined) ws.send(response.reply);
        answered = ws;
        run(ws, response.then || []);
    });
    ws.on('close', (code) => {
        if (answered === ws) answered = null;
        record({ event: 'close', id, code });
    });
});
if (config.outbox) {
    let sent = 0;
    setInterval(() => {
        if (!answered || !fs.existsSync(config.outbox)) return;
        const text = fs.readFileSync(config.outbox);
        const end = text.lastIndexOf(10) + 1;
        if (end <= sent) return;
        for (const line of text.subarray(sent, end).toString('utf8').split('\n'))
            if (line) answered.send(line);
        sent = end;
    }, 20);
}
server.listen(config.port, '127.0.0.1', () => record({ event: 'listening' }));
