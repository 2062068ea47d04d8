// The web clients of bench_dispatcher_open: Node `ws` clients that open connections and print
// what they measured as one JSON line.
//   node open_clients.js burst URL CA_FILE ORIGIN N
//       N connections opened at once; prints {"event":"burst","opened","failed","ms"} once every
//       one is open or refused (ms from the first start to the last open), then closes them all.
//   node open_clients.js serial URL CA_FILE ORIGIN N
//       N connections, each opened once the one before it is closed; prints
//       {"event":"serial","failed","latencies":[ms, ...]} (start to open of each).
//   node open_clients.js load URL CA_FILE PLAN_FILE
//       The plan {"origin", "clients", "requests", "authorize", "request", "budgetMs"}: that many
//       clients at once, each opening, authorizing and then asking the request that many times
//       one after the other; a client completes when its opening and every reply each came
//       within budgetMs. Prints {"event":"load","complete","late","failed","ms"}.
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const [mode, url, caFile, ...rest] = process.argv.slice(2);
const ca = fs.readFileSync(caFile);
const print = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const now = () => Number(process.hrtime.bigint()) / 1e6;

// Resolves with {ws, ms} once open, or {error} when refused or failed.
function open(origin) {
    return new Promise((resolve) => {
        const started = now();
        const ws = new WebSocket(url, { origin, ca, perMessageDeflate: false });
        ws.on('open', () => resolve({ ws, ms: now() - started }));
        ws.on('unexpected-response', (req, res) => resolve({ error: res.statusCode }));
        ws.on('error', (e) => resolve({ error: e.message }));
    });
}

function closeAll(sockets) {
    return Promise.all(sockets.map((ws) => new Promise((resolve) => {
        if (ws.readyState === WebSocket.CLOSED) return resolve();
        ws.on('close', resolve);
        ws.close(1000);
    })));
}

async function burst(origin, n) {
    const started = now();
    let last = started;
    const results = await Promise.all(Array.from({ length: n }, () => open(origin).then((r) => {
        if (r.ws) last = now();
        return r;
    })));
    const sockets = results.filter((r) => r.ws).map((r) => r.ws);
    print({ event: 'burst', opened: sockets.length, failed: n - sockets.length, ms: last - started });
    await closeAll(sockets);
}

async function serial(origin, n) {
    const latencies = [];
    let failed = 0;
    for (let i = 0; i < n; i++) {
        const r = await open(origin);
        if (!r.ws) { failed++; continue; }
        latencies.push(r.ms);
        await closeAll([r.ws]);
    }
    print({ event: 'serial', failed, latencies });
}

// The reply to the text (by its id), or null when none comes within the budget.
function ask(ws, text, id, budgetMs) {
    return new Promise((resolve) => {
        const timer = setTimeout(() => { ws.off('message', onMessage); resolve(null); }, budgetMs);
        const onMessage = (data) => {
            const message = JSON.parse(data.toString());
            if (message.id !== id) return;
            clearTimeout(timer);
            ws.off('message', onMessage);
            resolve(message);
        };
        ws.on('message', onMessage);
        ws.send(text);
    });
}

async function load(plan) {
    const authorizeId = JSON.parse(plan.authorize).id;
    const requestId = JSON.parse(plan.request).id;
    const sockets = [];
    let late = 0;
    const client = async () => {
        const r = await open(plan.origin);
        if (!r.ws) return false;
        sockets.push(r.ws);
        if (r.ms > plan.budgetMs) { late++; return false; }
        const authorized = await ask(r.ws, plan.authorize, authorizeId, plan.budgetMs);
        if (!authorized || !authorized.msgdata || authorized.msgdata.status !== 'authorized') {
            if (!authorized) late++;
            return false;
        }
        for (let i = 0; i < plan.requests; i++) {
            if (!(await ask(r.ws, plan.request, requestId, plan.budgetMs))) { late++; return false; }
        }
        return true;
    };
    const started = now();
    const results = await Promise.all(Array.from({ length: plan.clients }, client));
    const complete = results.filter((r) => r).length;
    print({ event: 'load', complete, late, failed: plan.clients - complete - late, ms: now() - started });
    await closeAll(sockets);
}

(async () => {
    if (mode === 'burst') await burst(rest[0], Number(rest[1]));
    else if (mode === 'serial') await serial(rest[0], Number(rest[1]));
    else if (mode === 'load') await load(JSON.parse(fs.readFileSync(rest[0], 'utf8')));
    else { print({ event: 'usage' }); process.exitCode = 2; }
})();
