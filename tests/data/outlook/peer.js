// A stand-in for an Outlook-side peer of the endpoint. Usage:
//   node peer.js URL ORIGIN CA_FILE APP OUT_FILE [STEPS_FILE]
// Connects, authorizes as APP ("int_outlook_sync", "int_outlook_presence", "int_outlook_addin")
// and appends every event as one JSON line to OUT_FILE: open, message (with the text), close,
// unexpected-response, error. As the sync program it answers the worker's requests with fixed
// records: "get_all_appointments", "search_contacts" and "get_local_contact". STEPS_FILE holds a
// list of steps run one at a time once the authorization is answered: {"send": "text"},
// {"sleep": ms}, {"waitFile": path} (until the file exists), {"holdAnswers": path} (the sync
// program's answers from then on wait until the file exists, then go in the order of their
// requests). It runs until it is killed or the
// connection closes. A connection that fails before it opened is tried again a second later, up to
// ten times, as the Outlook-side programs do: on a loaded machine the endpoint may drop a handshake
// that took too long.
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const [url, origin, caFile, app, outFile, stepsFile] = process.argv.slice(2);
const steps = stepsFile ? JSON.parse(fs.readFileSync(stepsFile, 'utf8')) : [];
let stepsStarted = false;
let holdUntil = null;
const held = [];
const print = (o) => fs.appendFileSync(outFile, JSON.stringify(o) + '\n');
const ca = fs.readFileSync(caFile);
let ws;
let opened = false;
let attempts = 0;

const answers = {
    get_all_appointments: (m) => ({ type: 'all_appointments',
        appointments: [{ subject: 'Planning', start: m.msgdata.start, limit: m.msgdata.limit }] }),
    search_contacts: (m) => ({ type: 'search_contacts',
        contacts: [{ name: 'Ann ' + m.msgdata.substring }] }),
    get_local_contact: (m) => ({ type: 'get_local_contact',
        contact: { number: m.msgdata.number } }),
};

async function runSteps() {
    for (const step of steps) {
        if (step.send !== undefined) ws.send(step.send);
        if (step.sleep !== undefined) await new Promise((r) => setTimeout(r, step.sleep));
        while (step.waitFile !== undefined && !fs.existsSync(step.waitFile))
            await new Promise((r) => setTimeout(r, 10));
        if (step.holdAnswers !== undefined) {
            holdUntil = step.holdAnswers;
            const release = setInterval(() => {
                if (!fs.existsSync(holdUntil)) return;
                clearInterval(release);
                holdUntil = null;
                while (held.length > 0) ws.send(held.shift());
            }, 10);
        }
    }
}

function connect() {
    ws = new WebSocket(url, { origin, rejectUnauthorized: true, ca });
    ws.on('unexpected-response', (req, res) => {
        print({ event: 'unexpected-response', status: res.statusCode });
        process.exit(0);
    });
    ws.on('error', (e) => print({ event: 'error', message: String(e.message) }));
    ws.on('close', (code) => {
        print({ event: 'close', code });
        if (!opened && ++attempts < 10) {
            setTimeout(connect, 1000);
            return;
        }
        process.exit(0);
    });
    ws.on('open', () => {
        opened = true;
        print({ event: 'open' });
        ws.send(JSON.stringify({ id: 'auth', message: 'M_KORVEL',
            msgdata: { command: 'authorize', msgdata: { app, version: '1.0' } } }));
    });
    ws.on('message', (data) => {
        const text = data.toString();
        print({ event: 'message', data: text });
        let message;
        try { message = JSON.parse(text); } catch (e) { return; }
        if (message.id === 'auth' && !stepsStarted) {
            stepsStarted = true;
            runSteps();
        }
        const command = message.msgdata && message.msgdata.command;
        if (app === 'int_outlook_sync' && message.message === 'M_OUTLOOK' && answers[command]) {
            const answer = JSON.stringify({ id: message.id, message: 'R_OUTLOOK',
                msgdata: answers[command](message) });
            if (holdUntil !== null) held.push(answer);
            else ws.send(answer);
        }
    });
}
connect();
