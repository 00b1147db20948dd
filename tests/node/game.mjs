// A short game of Stockfish against Stockfish through corvane, driven by node-uci (a UCI
// client library written elsewhere) and checked move by move with chess.js.
//
// The bridge serves two profile entries, "white" and "black", on two free ports, both
// started from a profile line that says `<none>` (no arguments), and wants a token. node-uci starts a local
// program (a path, no arguments) and talks to its standard streams, so each side runs
// corvane-connect, set up the two ways a chess GUI would: white through a one-line shim,
// `exec corvane-connect 127.0.0.1:PORT`, with the token in CORVANE_TOKEN; black as a link
// named "black" with black.conf beside it, naming the server and a token file. Each program
// must exit with status 0 after "quit", and the bridge must keep both engines.
//
// With "tls" after the arguments the same game runs over TLS: the bridge gets a certificate
// from an authority made here with the openssl command line, white pins it (`-tls
// -tls-pin sha256:...`) and black's settings file says `tls = yes` and `tls-ca = ca.pem`.
//
// Usage: node game.mjs CORVANE_BINARY REPO_DIR CORVANE_CONNECT_BINARY [tls]
// Environment: GAME_PLIES (default 40), GAME_DEPTH (default 3).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { Chess } from 'chess.js';
import nodeUci from 'node-uci';

const { Engine } = nodeUci;

const [corvaneBin, repoDir, connectBin, mode] = process.argv.slice(2);
const tls = mode === 'tls';
if (!corvaneBin || !repoDir || !connectBin) {
  console.error('usage: node game.mjs CORVANE_BINARY REPO_DIR CORVANE_CONNECT_BINARY');
  process.exit(2);
}
const maxPlies = Number(process.env.GAME_PLIES || 40);
const depth = Number(process.env.GAME_DEPTH || 3);

function fail(message) {
  throw new Error(message);
}

// A port that was free a moment ago (the kernel picks it; the listener is closed at once).
function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Runs the bridge and collects its log; `waitFor` resolves once a log line matches.
function startBridge(args, env) {
  const child = spawn(corvaneBin, args, { stdio: ['ignore', 'inherit', 'pipe'], env });
  const bridge = { child, log: '', exited: null };
  const waiters = [];
  const check = () => {
    for (const w of [...waiters]) {
      if (w.re.test(bridge.log)) {
        waiters.splice(waiters.indexOf(w), 1);
        clearTimeout(w.timer);
        w.resolve();
      } else if (bridge.exited) {
        waiters.splice(waiters.indexOf(w), 1);
        clearTimeout(w.timer);
        w.reject(new Error(`bridge exited (${bridge.exited}) before log matched ${w.re}`));
      }
    }
  };
  child.stderr.setEncoding('utf8');
  let echoed = 0;
  child.stderr.on('data', (chunk) => {
    bridge.log += chunk;
    const end = bridge.log.lastIndexOf('\n') + 1;
    for (const line of bridge.log.slice(echoed, end).split('\n').slice(0, -1)) {
      process.stderr.write(`  bridge| ${line}\n`);
    }
    echoed = Math.max(echoed, end);
    check();
  });
  child.on('exit', (code, signal) => {
    bridge.exited = signal ? `signal ${signal}` : `status ${code}`;
    check();
  });
  bridge.waitFor = (re, ms = 15000) =>
    new Promise((resolve, reject) => {
      const w = { re, resolve, reject };
      w.timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(w), 1);
        reject(new Error(`timed out waiting for bridge log ${re}`));
      }, ms);
      waiters.push(w);
      check();
    });
  return bridge;
}

// Rejects if `promise` has not settled after `ms`.
function within(ms, what, promise) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// An authority and a certificate for 127.0.0.1 signed by it, in `dir`; the certificate's pin.
function makeCertificates(dir) {
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'pipe', 'ignore'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  fs.writeFileSync(path.join(dir, 'server.ext'), 'subjectAltName=IP:127.0.0.1\n');
  openssl('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '30', '-subj', '/CN=node-test-ca');
  openssl('req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1');
  openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-days', '30', '-extfile', 'server.ext', '-out', 'server.pem');
  const der = openssl('x509', '-in', 'server.pem', '-outform', 'DER');
  const hex = execFileSync('openssl', ['dgst', '-sha256', '-r'], { input: der }).toString().split(' ')[0];
  return `sha256:${hex}`;
}

async function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-node-'));
  const pin = tls ? makeCertificates(tmp) : '';
  const [whitePort, blackPort] = [await freePort(), await freePort()];
  const stockfish = '/usr/games/stockfish';
  const profiles = path.join(tmp, 'game.profiles');
  fs.writeFileSync(
    profiles,
    `white ${whitePort} ${stockfish} <none>\n` + `black ${blackPort} ${stockfish} <none>\n`,
  );
  // White: a shim with the address; the token comes from the environment node-uci passes on.
  const token = `node-${process.pid}-t0k`;
  process.env.CORVANE_TOKEN = token;
  const whiteProgram = path.join(tmp, 'white');
  const whiteTls = tls ? `-tls -tls-pin ${pin} ` : '';
  fs.writeFileSync(whiteProgram, `#!/bin/sh\nexec '${connectBin}' ${whiteTls}127.0.0.1:${whitePort}\n`, {
    mode: 0o755,
  });
  // Black: the program itself under another name, with its settings file and token file.
  const blackProgram = path.join(tmp, 'black');
  fs.symlinkSync(path.resolve(connectBin), blackProgram);
  fs.writeFileSync(path.join(tmp, 'black.token'), `${token}\n`, { mode: 0o600 });
  fs.writeFileSync(
    path.join(tmp, 'black.conf'),
    `# the black side\nserver = 127.0.0.1:${blackPort}\ntoken-file = black.token\n` +
      (tls ? 'tls = yes\ntls-ca = ca.pem\n' : ''),
    { mode: 0o600 },
  );

  const tlsArgs = tls
    ? ['-tls-cert', path.join(tmp, 'server.pem'), '-tls-key', path.join(tmp, 'server.key')]
    : [];
  const bridge = startBridge(['-profiles', profiles, '-mgmt-listen=', ...tlsArgs], {
    ...process.env,
    UCI_AUTH_TOKEN: token,
  });
  let white;
  let black;
  try {
    await bridge.waitFor(new RegExp(`uci listener active engine=white addr=127\\.0\\.0\\.1:${whitePort}`));
    await bridge.waitFor(new RegExp(`uci listener active engine=black addr=127\\.0\\.0\\.1:${blackPort}`));

    white = new Engine(whiteProgram);
    black = new Engine(blackProgram);
    for (const [side, engine] of [['white', white], ['black', black]]) {
      await within(15000, `${side} uci`, engine.init());
      if (!/^Stockfish/.test(engine.id.name || '')) fail(`${side}: id name is ${engine.id.name}`);
      if (!engine.options.has('Hash')) fail(`${side}: no Hash option in the uci reply`);
      await within(10000, `${side} setoption`, engine.setoption('Hash', 16));
      await within(10000, `${side} ucinewgame`, engine.ucinewgame());
      await within(10000, `${side} isready`, engine.isready());
    }
    await bridge.waitFor(/engine started engine=white /);
    await bridge.waitFor(/engine started engine=black /);

    const chess = new Chess();
    const moves = [];
    while (moves.length < maxPlies && !chess.isGameOver()) {
      const side = chess.turn() === 'w' ? 'white' : 'black';
      const engine = side === 'white' ? white : black;
      await within(10000, `${side} position`, engine.position('startpos', moves));
      const result = await within(20000, `${side} go depth ${depth}`, engine.go({ depth }));
      const uci = result.bestmove;
      if (!/^[a-h][1-8][a-h][1-8][qrbn]?$/.test(uci || '')) {
        fail(`${side} answered bestmove ${uci} in ${chess.fen()}`);
      }
      if (!result.info.some((i) => i.depth === depth)) {
        fail(`${side} sent no info line for depth ${depth} before bestmove ${uci}`);
      }
      let played;
      try {
        played = chess.move({ from: uci.slice(0, 2), to: uci.slice(2, 4), promotion: uci[4] });
      } catch (err) {
        fail(`${side} played the illegal move ${uci} in ${chess.fen()}: ${err.message}`);
      }
      moves.push(uci);
      process.stdout.write(`${moves.length % 2 ? `${(moves.length + 1) / 2}. ` : ''}${played.san} `);
    }
    process.stdout.write('\n');
    if (moves.length < Math.min(maxPlies, 10)) fail(`only ${moves.length} plies were played`);

    // quit is held back by the bridge, which closes the connection: corvane-connect ends
    // with status 0, and node-uci sees its engine "process" exit. The engine processes
    // themselves stay up.
    for (const [side, engine] of [['white', white], ['black', black]]) {
      const status = new Promise((resolve) => engine.proc.once('exit', (code) => resolve(code)));
      await within(10000, `${side} quit`, engine.quit());
      const code = await status;
      if (code !== 0) fail(`${side}: corvane-connect exited with status ${code} after quit`);
    }
    await bridge.waitFor(/connection end engine=white /);
    await bridge.waitFor(/connection end engine=black /);
    const authorised = (bridge.log.match(/auth success /g) || []).length;
    if (authorised !== 2) fail(`the bridge let ${authorised} clients in, not 2`);
    if (bridge.log.includes(token)) fail('the token reached the bridge log');
    if (/engine exited/.test(bridge.log)) fail('an engine process exited during the game');
    if (/err=/.test(bridge.log)) fail('the bridge logged an error');

    const outcome = chess.isCheckmate()
      ? `checkmate, ${chess.turn() === 'w' ? 'black' : 'white'} wins`
      : chess.isDraw()
        ? 'draw'
        : `stopped after ${moves.length} plies`;
    console.log(`game over: ${outcome}; final position ${chess.fen()}`);
    console.log('1 passed, 0 failed');
  } finally {
    bridge.child.kill('SIGTERM');
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().then(
  () => process.exit(0),
  (err) => {
    console.error(`FAIL: ${err.message}`);
    console.log('0 passed, 1 failed');
    process.exit(1);
  },
);
