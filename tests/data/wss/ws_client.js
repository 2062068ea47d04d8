// A web client for the secure WebSocket tests. Usage:
//   node ws_client.js URL ORIGIN CA_FILE STEPS_JSON
// CA_FILE "-" gives the client no certificate authority of its own (it then trusts only Node's
// built-in roots). STEPS_JSON is a list of steps run after the connection opened, one at a time
// (or "@" and the path of a file that holds the list, for steps too long for a command line):
//   {"send": "text"} (with "times": n, the text n times; with "number": "mark" too, every
//   occurrence of the mark in the n-th text replaced by n, counted from 0), {"binary": "text"},
//   {"fragments": ["a", "b"]}, {"waitMessages": n} (with "type": t, n messages whose "message"
//   is t; with "within": ms, the wait gives up after that long, a bound against hangs that lets
//   the close line report what did come), {"sleep": ms}, {"close": code}, {"quiet": true} (messages are counted, not printed),
//   {"pauseReading": ms} (the socket is not read for that long, then read again),
//   {"pauseUntil": path} (the socket is not read until that file exists), {"waitFile": path}
//   (waits until the file exists: the test's signal that it has done its part),
//   {"joinChunks": folder} (from then on "C_KORVEL" pieces are joined, as a viewer joins them,
//   instead of printed: the text of each message is written to "<folder>/<id>.joined" once its
//   last piece came, and a "joined" line gives its id, the number of pieces, its bytes and
//   whether the pieces came numbered 1, 2, ... with one "chunksTotal"), and with the
//   bytes given in hex, unchecked, as one text message {"rawText": "hex"} or as the frames of one
//   {"rawFragments": ["hex", "hex"]}
// The environment's WS_LOCAL_ADDRESS and WS_LOCAL_PORT choose the local end of the connection.
// Every event is printed as one JSON line: open (with the local port), message, close,
// unexpected-response, error; a message line carries the time it came ("at", ms of the wall
// clock), the close line the number of messages received and, by their "message" field, how many
// of each type, and for the types whose messages carry a number in "msgdata"."seq" the first and
// the last number and whether each one came after the one before ("sequences").
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const [url, origin, caFile, stepsJson] = process.argv.slice(2);
const steps = JSON.parse((stepsJson && stepsJson.startsWith('@'))
    ? fs.readFileSync(stepsJson.slice(1), 'utf8') : (stepsJson || '[]'));
const options = { origin, rejectUnauthorized: true };
if (caFile !== '-') options.ca = fs.readFileSync(caFile);
// The local end to connect from, for tests that play a peer on another loopback address.
if (process.env.WS_LOCAL_ADDRESS) options.localAddress = process.env.WS_LOCAL_ADDRESS;
if (process.env.WS_LOCAL_PORT) options.localPort = Number(process.env.WS_LOCAL_PORT);
const ws = new WebSocket(url, options);
let received = 0;
const types = {};
const sequences = {};
let quiet = false;
let joinFolder = null;
const joining = {};

// The number after a member's name in a piece's text, read from its end: the piece's text is
// escaped inside "chunk", so the member's own name is its only unescaped occurrence. A viewer
// that joins many megabytes keeps up with them this way: it parses the pieces once all came.
function memberAfter(text, name) {
    const at = text.lastIndexOf('"' + name + '":');
    return at < 0 ? undefined : JSON.parse(text.slice(at + name.length + 3).match(/^("[^"]*"|[0-9]+)/)[0]);
}

// A "C_KORVEL" piece's text, while pieces are joined.
function joinChunk(text) {
    const id = String(memberAfter(text, 'id'));
    const number = memberAfter(text, 'chunkNum');
    const total = memberAfter(text, 'chunksTotal');
    const got = joining[id] || (joining[id] = { texts: [], inOrder: true, total });
    got.inOrder = got.inOrder && number === got.texts.length + 1 && total === got.total;
    got.texts.push(text);
    if (number !== total) return;
    let inOrder = got.inOrder;
    const pieces = got.texts.map((t, k) => {
        const piece = JSON.parse(t);
        inOrder = inOrder && piece.message === 'C_KORVEL' && piece.chunkNum === k + 1
            && piece.chunksTotal === total && String(piece.id) === id;
        return String(piece.chunk);
    });
    const joined = pieces.join('');
    fs.writeFileSync(joinFolder + '/' + id + '.joined', joined);
    print({ event: 'joined', id, chunks: pieces.length, bytes: Buffer.byteLength(joined),
        inOrder, at: Date.now() });
    delete joining[id];
}

const print = (o) => process.stdout.write(JSON.stringify(o) + '\n');

// The tests' deadlines stretch by KORVEL_TEST_TIME_SCALE, as theirs do.
const timeScale = Number(process.env.KORVEL_TEST_TIME_SCALE) > 0 ? Number(process.env.KORVEL_TEST_TIME_SCALE) : 1;

function waitUntil(cond, within) {
    const until = within === undefined ? Infinity : Date.now() + within * timeScale;
    return new Promise((resolve) => {
        const t = setInterval(() => {
            if (cond() || Date.now() >= until) { clearInterval(t); resolve(); }
        }, 5);
    });
}

ws.on('unexpected-response', (req, res) => {
    print({ event: 'unexpected-response', status: res.statusCode, statusMessage: res.statusMessage });
    process.exit(0);
});
ws.on('error', (e) => { print({ event: 'error', message: String(e.message) }); });
ws.on('message', (data, isBinary) => {
    received++;
    const text = data.toString();
    if (joinFolder !== null && memberAfter(text, 'message') === 'C_KORVEL') {
        types.C_KORVEL = (types.C_KORVEL || 0) + 1;
        joinChunk(text);
        return;
    }
    let type = '';
    let seq;
    try {
        const message = JSON.parse(text);
        type = String(message.message);
        if (message.msgdata && typeof message.msgdata.seq === 'number') seq = message.msgdata.seq;
    } catch (e) { type = '<not json>'; }
    types[type] = (types[type] || 0) + 1;
    if (seq !== undefined) {
        const s = sequences[type];
        if (s === undefined) sequences[type] = { first: seq, last: seq, inOrder: true };
        else { s.inOrder = s.inOrder && seq === s.last + 1; s.last = seq; }
    }
    if (!quiet) print({ event: 'message', data: text, binary: isBinary, at: Date.now() });
});
ws.on('close', (code, reason) => {
    print({ event: 'close', code, reason: reason.toString(), received, types, sequences });
    process.exit(0);
});
ws.on('open', async () => {
    // The fingerprint of the certificate the server presented.
    const socket = ws._socket;
    const peer = socket && socket.getPeerCertificate ? socket.getPeerCertificate() : {};
    print({ event: 'open', certificate: peer.fingerprint256 || '', localPort: socket ? socket.localPort : 0 });
    for (const step of steps) {
        if (step.send !== undefined) {
            // Between the sends the client reads what came, as a browser's network stack goes on
            // reading whatever the page's script does.
            for (let i = 0; i < (step.times || 1); i++) {
                if (i > 0) await new Promise((r) => setImmediate(r));
                ws.send(step.number === undefined ? step.send
                    : step.send.split(step.number).join(String(i)));
            }
        }
        if (step.binary !== undefined) ws.send(Buffer.from(step.binary), { binary: true });
        if (step.fragments !== undefined) {
            step.fragments.forEach((f, i) =>
                ws.send(f, { fin: i === step.fragments.length - 1 }));
        }
        if (step.rawText !== undefined) ws.send(Buffer.from(step.rawText, 'hex'), { binary: false });
        if (step.rawFragments !== undefined) {
            step.rawFragments.forEach((f, i) => ws.send(Buffer.from(f, 'hex'),
                { binary: false, fin: i === step.rawFragments.length - 1 }));
        }
        if (step.waitMessages !== undefined) {
            await waitUntil(() => (step.type === undefined ? received
                : (types[step.type] || 0)) >= step.waitMessages, step.within);
        }
        if (step.sleep !== undefined) await new Promise((r) => setTimeout(r, step.sleep));
        if (step.waitFile !== undefined) await waitUntil(() => fs.existsSync(step.waitFile));
        if (step.quiet !== undefined) quiet = step.quiet;
        if (step.joinChunks !== undefined) joinFolder = step.joinChunks;
        if (step.pauseReading !== undefined) {
            ws._socket.pause();
            await new Promise((r) => setTimeout(r, step.pauseReading));
            ws._socket.resume();
        }
        if (step.pauseUntil !== undefined) {
            ws._socket.pause();
            await waitUntil(() => fs.existsSync(step.pauseUntil));
            ws._socket.resume();
        }
        if (step.close !== undefined) ws.close(step.close);
    }
    print({ event: 'steps-done' });
});
