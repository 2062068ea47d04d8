// A flood of origins that nobody admitted, beside an admitted page. Usage:
//   node foreign_flood.js URL CA_FILE ORIGIN CONNECTIONS TEXT_BYTES EVERY_MS LIFETIME_MS [BURST]
// Keeps CONNECTIONS connections of ORIGIN open (a "*" in it is the connection's number: so many
// origins); each sends BURST texts of TEXT_BYTES at once when it opens, then one every EVERY_MS.
// With LIFETIME_MS above 0 each closes after that long (dropped 200 ms later if the close has not
// ended by then) and is opened anew (a flood that churns);
// one that the server closes is opened anew at once. Prints {"event":"flooding"} once all are open,
// then every second {"event":"counts","opened":n,"sent":n,"received":n,"closes":{"code":n,...}}
// (received: the messages that came back, one for each text that reached the instance).
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const [url, caFile, origin, connections, textBytes, everyMs, lifetimeMs, burst] =
    process.argv.slice(2);
const ca = fs.readFileSync(caFile);
const head = '{"id":"f","message":"M_KORVEL","msgdata":{"command":"getversion","pad":"';
const text = head + 'f'.repeat(Math.max(0, Number(textBytes) - head.length - 3)) + '"}}';
const counts = { event: 'counts', opened: 0, sent: 0, received: 0, closes: {} };
let open = 0;
let announced = false;
const print = (o) => process.stdout.write(JSON.stringify(o) + '\n');

function connect(n) {
    const ws = new WebSocket(url, { origin: origin.replace('*', String(n)), ca });
    let sender = null;
    let ender = null;
    ws.on('open', () => {
        counts.opened++;
        if (++open === Number(connections) && !announced) {
            announced = true;
            print({ event: 'flooding' });
        }
        for (let i = 0; i < Number(burst || 0); i++) {
            ws.send(text);
            counts.sent++;
        }
        sender = setInterval(() => {
            if (ws.readyState === WebSocket.OPEN) {
                ws.send(text);
                counts.sent++;
            }
        }, Number(everyMs));
        // The server does not read a connection whose texts wait, and so not its close frame
        // either: one that does not end within a moment is dropped, as a page that goes away is.
        if (Number(lifetimeMs) > 0) {
            ender = setTimeout(() => {
                ws.close(1000);
                ender = setTimeout(() => ws.terminate(), 200);
            }, Number(lifetimeMs));
        }
    });
    ws.on('message', () => { counts.received++; });
    ws.on('error', () => {});
    ws.on('close', (code) => {
        counts.closes[code] = (counts.closes[code] || 0) + 1;
        if (sender) { clearInterval(sender); open--; }
        if (ender) clearTimeout(ender);
        setTimeout(() => connect(n), 10);
    });
}

for (let n = 0; n < Number(connections); n++) connect(n);
setInterval(() => print(counts), 1000);
