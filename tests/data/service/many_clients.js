// Many web clients in one Node process, for the load test of dispatcher and instance. Usage:
//   node many_clients.js URL CA_FILE PLAN_JSON_FILE
// The plan: {"origin": o, "clients": n, "requests": k, "authorize": text, "request": text,
//            "extraOrigin": o2, "fillTo": m}
// Phase 1: n clients of origin o connect at once; each sends the authorize text, waits for its
// reply, then sends the request text k times, one after the other, waiting for each reply.
// Prints {"event":"loaded","complete":c,"failed":f} (c clients got all k replies).
// Phase 2 (once the file "limit" exists in the plan's "controlDir"): opens more clients of origin o until m are
// open, then one more, and one of origin o2; prints {"event":"limit","opened":..,"lastStatus":
// HTTP status or "open","extraStatus":...}.
// The file "close" there closes every client and prints {"event":"closed"} once all are closed.
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const [url, caFile, planFile] = process.argv.slice(2);
const plan = JSON.parse(fs.readFileSync(planFile, 'utf8'));
const ca = fs.readFileSync(caFile);
const all = [];
const print = (o) => process.stdout.write(JSON.stringify(o) + '\n');

// Opens one client; resolves with it once open, or with the HTTP status that refused it.
function connect(origin) {
    return new Promise((resolve) => {
        const ws = new WebSocket(url, { origin, ca });
        ws.on('open', () => { all.push(ws); resolve({ ws, status: 'open' }); });
        ws.on('unexpected-response', (req, res) => resolve({ status: res.statusCode }));
        ws.on('error', (e) => resolve({ status: 'error ' + e.message }));
    });
}

// Sends the text and resolves with the reply of that id; other messages (events such as
// "connectionstatus") are passed over.
function askFor(ws, text, id) {
    return new Promise((resolve) => {
        const onMessage = (data) => {
            const message = JSON.parse(data.toString());
            if (message.id !== id) return;
            ws.off('message', onMessage);
            resolve(message);
        };
        ws.on('message', onMessage);
        ws.send(text);
    });
}

async function runClient() {
    const c = await connect(plan.origin);
    if (!c.ws) return false;
    const auth = JSON.parse(plan.authorize);
    const authReply = await askFor(c.ws, plan.authorize, auth.id);
    if (!authReply.msgdata || authReply.msgdata.status !== 'authorized') return false;
    const request = JSON.parse(plan.request);
    let replies = 0;
    for (let i = 0; i < plan.requests; i++) {
        const reply = await askFor(c.ws, plan.request, request.id);
        if (reply.message === 'R_KORVEL') replies++;
    }
    return replies === plan.requests;
}

async function limit() {
    let lastStatus = 'open';
    while (all.length < plan.fillTo) {
        const c = await connect(plan.origin);
        if (!c.ws) { lastStatus = c.status; break; }
    }
    const opened = all.length;
    if (lastStatus === 'open') lastStatus = (await connect(plan.origin)).status;
    const extraStatus = (await connect(plan.extraOrigin)).status;
    print({ event: 'limit', opened, lastStatus, extraStatus });
}

function closeAll() {
    let open = all.filter((ws) => ws.readyState !== WebSocket.CLOSED).length;
    if (open === 0) { print({ event: 'closed' }); return; }
    for (const ws of all) {
        ws.on('close', () => { if (--open === 0) print({ event: 'closed' }); });
        ws.close(1000);
    }
}

(async () => {
    const results = await Promise.all(Array.from({ length: plan.clients }, runClient));
    const complete = results.filter((r) => r).length;
    print({ event: 'loaded', complete, failed: plan.clients - complete });
    const done = new Set();
    const poll = setInterval(async () => {
        for (const [name, action] of [['limit', limit], ['close', closeAll]]) {
            if (!done.has(name) && fs.existsSync(plan.controlDir + '/' + name)) {
                done.add(name);
                await action();
            }
        }
        if (done.size === 2) clearInterval(poll);
    }, 50);
})();
