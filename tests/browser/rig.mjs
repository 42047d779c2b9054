// A router with its web service against the board simulator, all on loopback, with a process image
// and an installation root of its own; and a headless Chromium to look at its page.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { createRequire } from 'node:module';

export const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';

// Polls `cond` until it gives a true value; never a fixed sleep.
export async function waitFor(what, cond, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A TCP port that nothing listens on right now, on every address (the service listens on all).
export function freeTcpPort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '::', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

class Child {
  constructor(name, argv, opts, logDir) {
    this.name = name;
    this.out = path.join(logDir, name + '.out');
    this.err = path.join(logDir, name + '.err');
    const out = fs.openSync(this.out, 'w');
    const err = fs.openSync(this.err, 'w');
    this.proc = spawn(argv[0], argv.slice(1), { ...opts, stdio: ['ignore', out, err] });
    fs.closeSync(out);
    fs.closeSync(err);
    this.exitCode = undefined;
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => {
        this.exitCode = code === null ? 'signal ' + signal : code;
        resolve(this.exitCode);
      });
      this.proc.on('error', (e) => {
        this.exitCode = 'not started: ' + e.message;
        resolve(this.exitCode);
      });
    });
  }
  running() {
    return this.exitCode === undefined;
  }
  stdout() {
    return fs.readFileSync(this.out, 'utf8');
  }
  stderr() {
    return fs.readFileSync(this.err, 'utf8');
  }
  async stop(signal = 'SIGTERM', timeoutMs = 10000) {
    if (!this.running()) return this.exitCode;
    this.proc.kill(signal);
    const t = setTimeout(() => this.proc.kill('SIGKILL'), timeoutMs);
    const code = await this.exited;
    clearTimeout(t);
    return code;
  }
}

export class Rig {
  // buildDir: the CMake build folder (programs in bin/, the process image stand-in in lib/).
  constructor(buildDir, { device = 'nif', name = 'page' } = {}) {
    buildDir = path.resolve(buildDir);
    this.bin = path.join(buildDir, 'bin');
    this.device = device;
    // Its installation root, working folder and output files, under the build folder.
    const roots = path.join(buildDir, 'testroot');
    fs.mkdirSync(roots, { recursive: true });
    this.dir = fs.mkdtempSync(path.join(roots, 'browser_' + name + '_'));
    this.work = path.join(this.dir, 'work');
    fs.mkdirSync(this.work);
    this.env = {
      ...process.env,
      LD_LIBRARY_PATH: path.join(buildDir, 'lib'),
      VAZUD_SHM: '/vazud_' + name + '_' + process.pid,
      KEL500_ROOT: path.join(this.dir, 'kel500') + '/',
    };
    this.routerRuns = 0;
  }

  get logFile() {
    return path.join(this.dir, 'kel500', 'log', 'router.log');
  }
  log() {
    try {
      return fs.readFileSync(this.logFile, 'utf8');
    } catch {
      return '';
    }
  }
  get url() {
    return 'http://127.0.0.1:' + this.webPort + '/';
  }

  async startBoard() {
    this.board = new Child('boardsim', [path.join(this.bin, 'boardsim'), '--device', this.device, '--listen', '127.0.0.1:0'],
      { env: this.env }, this.dir);
    const m = await waitFor('the board simulator to listen', () => {
      if (!this.board.running()) throw new Error('boardsim ended: ' + this.board.stderr());
      return / port (\d+)/.exec(this.board.stdout());
    });
    this.boardPort = Number(m[1]);
  }

  // Starts the router (again, on the same web port after the first time) and waits for its page.
  async startRouter() {
    if (!this.webPort) this.webPort = await freeTcpPort();
    this.routerRuns++;
    this.router = new Child('router' + this.routerRuns,
      [path.join(this.bin, 'router'), '--device', this.device, '--address', '127.0.0.1:' + this.boardPort],
      { env: { ...this.env, ROUTER_WEB_PORT: String(this.webPort) }, cwd: this.work }, this.dir);
    await waitFor('the router\'s page at ' + this.url, async () => {
      if (!this.router.running()) throw new Error('router ended with ' + this.router.exitCode + ':\n' + this.router.stderr());
      try {
        const r = await fetch(this.url, { signal: AbortSignal.timeout(2000) });
        await r.arrayBuffer();
        return r.status === 200;
      } catch {
        return false;
      }
    }, 20000);
  }

  async start() {
    await this.startBoard();
    await this.startRouter();
    return this;
  }

  async stop() {
    if (this.router) await this.router.stop();
    if (this.board) await this.board.stop();
    spawnSync(path.join(this.bin, 'vazud-ctl'), ['remove'], { env: this.env, stdio: 'ignore' });
  }

  cleanUp() {
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Debian's chromium, headless, with a fresh profile that nothing else uses.
export async function launchBrowser(modulesDir, userDataDir) {
  const require = createRequire(path.join(path.resolve(modulesDir), 'noop.js'));
  const { chromium } = require('playwright-core');
  return chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1400, height: 1000 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}
