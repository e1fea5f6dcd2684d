// The real lumra-server binary on a loopback port with its own temporary
// data and recordings directories, as the end-to-end tests start it: -port 0,
// the listening line awaited and its port taken, SIGTERM at the end. Its
// output is kept and written into the artifacts folder when it stops.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const LISTENING = /LUMRA NAS server listening on 127\.0\.0\.1:(\d+)\n/;

// The launch settings a test must not inherit from the environment.
const LAUNCH_VARIABLES = ['BIND_ADDR', 'PORT', 'RECORDINGS_DIR', 'DATA_DIR', 'TOKEN', 'ENABLE_UI',
  'FFMPEG_PATH', 'PUBLIC_HOST', 'GA4_MEASUREMENT_ID', 'GA4_API_SECRET', 'INSTALLATION_ID_PATH',
  'BUILD_VERSION'];

export function serverBinary() {
  const bin = process.env.LUMRA_SERVER_BINARY;
  if (!bin) throw new Error('LUMRA_SERVER_BINARY must name the built lumra-server');
  return bin;
}

export function artifactsDir() {
  const dir = process.env.LUMRA_ARTIFACTS_DIR || path.join(os.tmpdir(), 'lumra-browser-artifacts');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Relay forwards every connection made to its port to the server, each from
// the next loopback address (127.0.0.2 to 127.0.0.254 in turn). The server
// admits at most 30 connections per address in 10 s, and every request of a
// browser is a connection of its own: a test that loads the page a few
// times would be refused from a single address.
class Relay {
  static async start(targetPort) {
    const r = new Relay();
    r.next = 0;
    r.sockets = new Set();
    r.server = net.createServer({ allowHalfOpen: true }, (client) => r.forward(client, targetPort));
    await new Promise((resolve, reject) => {
      r.server.once('error', reject);
      r.server.listen(0, '127.0.0.1', resolve);
    });
    r.port = r.server.address().port;
    return r;
  }

  nextAddress() {
    this.next = (this.next % 253) + 1;
    return `127.0.0.${this.next + 1}`;
  }

  forward(client, targetPort) {
    const up = net.connect({ port: targetPort, host: '127.0.0.1', localAddress: this.nextAddress(),
      allowHalfOpen: true });
    for (const s of [client, up]) {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
      s.on('error', () => { client.destroy(); up.destroy(); });
    }
    client.pipe(up);
    up.pipe(client);
  }

  async stop() {
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

export class Server {
  // start runs the binary with Debian's ffmpeg (found by the server itself)
  // and resolves once it listens. env holds extra variables, args extra
  // flags.
  static async start({ name, env = {}, args = [] } = {}) {
    const s = new Server();
    s.name = name || 'server';
    s.dir = tempDir('lumra-browser-');
    s.dataDir = path.join(s.dir, 'data');
    s.recordingsDir = path.join(s.dir, 'recordings');
    fs.mkdirSync(s.recordingsDir, { recursive: true });
    const childEnv = { ...process.env };
    for (const v of LAUNCH_VARIABLES) delete childEnv[v];
    // Nothing a test starts may reach outside this machine.
    childEnv.PUBLIC_IP_URL = 'http://127.0.0.1:1/';
    Object.assign(childEnv, env);
    s.output = '';
    s.child = spawn(serverBinary(), ['-bind', '127.0.0.1', '-port', '0', '-data', s.dataDir,
      '-recordings', s.recordingsDir, ...args], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    s.exited = new Promise((resolve) => s.child.once('exit', (code, signal) => resolve({ code, signal })));
    const onData = (b) => { s.output += b.toString('utf8'); };
    s.child.stdout.on('data', onData);
    s.child.stderr.on('data', onData);
    s.port = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => done(new Error(`${s.name} did not listen within 20 s:\n${s.output}`)), 20000);
      const check = () => {
        const m = LISTENING.exec(s.output);
        if (m) done(null, Number(m[1]));
      };
      function done(err, port) {
        clearTimeout(timer);
        s.child.stdout.off('data', check);
        s.child.off('exit', early);
        if (err) reject(err); else resolve(port);
      }
      function early() { done(new Error(`${s.name} ended before listening:\n${s.output}`)); }
      s.child.stdout.on('data', check);
      s.child.once('exit', early);
      check();
    }).catch(async (err) => { await s.stop(); throw err; });
    // Browsers and the requests of the tests reach the server through the
    // relay: origin (and pagePort) are the relay's.
    s.relay = await Relay.start(s.port);
    s.pagePort = s.relay.port;
    s.origin = `http://127.0.0.1:${s.pagePort}`;
    return s;
  }

  get pid() { return this.child.pid; }

  // stop sends SIGTERM, waits (at most 70 s: the server finalizes a running
  // recording first) and removes the temporary directories.
  async stop() {
    if (!this.child) return;
    await this.relay?.stop();
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 70000);
      await this.exited;
      clearTimeout(timer);
    }
    fs.writeFileSync(path.join(artifactsDir(), `${this.name}.log`), this.output);
    fs.rmSync(this.dir, { recursive: true, force: true });
    this.child = null;
  }

  // api sends one request from node (a local peer: no token needed unless
  // the settings ask for it) and resolves to { status, text, json }.
  async api(pathname, { method = 'GET', body, token } = {}) {
    const headers = {};
    if (token) headers.Authorization = `Bearer ${token}`;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const res = await fetch(this.origin + pathname, {
      method, headers, body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(10000),
    });
    const text = await res.text();
    let json;
    try { json = JSON.parse(text); } catch { json = undefined; }
    return { status: res.status, text, json };
  }

  // command sends one line of the command protocol, through the relay, and
  // resolves to the reply.
  command(line) {
    return new Promise((resolve, reject) => {
      const sock = net.connect(this.pagePort, '127.0.0.1');
      let reply = '';
      sock.setTimeout(10000, () => { sock.destroy(); reject(new Error(`no reply to ${line}`)); });
      sock.on('connect', () => sock.write(line + '\n'));
      sock.on('data', (b) => { reply += b.toString('utf8'); });
      sock.on('end', () => resolve(reply));
      sock.on('error', reject);
    });
  }
}

// waitFor calls check (which may be async) every 100 ms until it returns a
// truthy value, and resolves to it; rejects after timeoutMs with what.
export async function waitFor(what, check, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
