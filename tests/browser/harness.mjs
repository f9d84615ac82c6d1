// What the browser tests share: a demo board made by kvboard in a temporary
// directory, lighttpd serving the default site through kivweb (a FastCGI
// backend, or the CGI program with KIVWEB_BROWSER_CGI=1) on loopback,
// and Debian's Chromium driven headless by playwright-core.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '../..');
export const build = path.resolve(process.env.KIVWEB_BUILD || path.join(repo, 'build'));
export const shots = path.join(build, 'browser-screenshots');

// The test caller every test logs in as, besides the board's own users.
export const caller = { name: 'Test Caller', password: 'pass4test' };

function run(program, args) {
  const r = spawnSync(program, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${program} ${args.join(' ')} failed:\n${r.stdout}${r.stderr}`);
  return r.stdout;
}

function findProgram(names) {
  for (const p of names) if (fs.existsSync(p)) return p;
  throw new Error(`none of ${names.join(', ')} is installed`);
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, child) {
  for (let i = 0; i < 100; ++i) {
    if (child.exitCode !== null) throw new Error('lighttpd stopped at start-up');
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.end(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('lighttpd does not answer');
}

// A board, its web server and a browser. Everything lives in one temporary
// directory that stop() removes.
export class Demo {
  // env: settings the CGI wrapper gives kivweb ({ KIVWEB_SIGNUP: '1' }).
  constructor(env = {}) { this.env = env; }

  async start() {
    // Board paths must fit the board's 60-character directory fields.
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvb-'));
    this.board = path.join(this.dir, 'board');
    const kvboard = path.join(build, 'bin', 'kvboard');
    run(kvboard, ['init', this.board, '--password', 'sysop4test', '--site', path.join(build, 'site')]);
    run(kvboard, ['adduser', this.board, caller.name, caller.password]);
    this.logins = Object.fromEntries(
      fs.readFileSync(path.join(this.board, 'logins.txt'), 'utf8').split('\n')
        .filter((l) => l && !l.startsWith('#')).map((l) => l.split('\t')));

    const www = path.join(this.dir, 'www');
    fs.mkdirSync(www);
    fs.copyFileSync(path.join(build, 'site', 'html', 'index.html'), path.join(www, 'index.html'));
    fs.writeFileSync(path.join(www, 'kivweb.cgi'),
      `#!/bin/sh\nKIVWEB='${this.board}/'\nexport KIVWEB\n` +
      Object.entries(this.env).map(([k, v]) => `${k}='${v}'\nexport ${k}\n`).join('') +
      `exec '${path.join(build, 'bin', 'kivweb')}'\n`,
      { mode: 0o755 });
    this.port = await freePort();
    const conf = path.join(this.dir, 'lighttpd.conf');
    // As ./run-demo serves: kivweb as a FastCGI backend that lighttpd starts
    // (bin-path), or with KIVWEB_BROWSER_CGI=1 as a CGI program.
    const settings = { KIVWEB: `${this.board}/`, ...this.env };
    const served = process.env.KIVWEB_BROWSER_CGI === '1' ? [
      'server.modules = ("mod_cgi")',
      'cgi.assign = (".cgi" => "")',
    ] : [
      'server.modules = ("mod_fastcgi")',
      'fastcgi.server = ("/kivweb.cgi" => ((',
      `  "socket" => "${path.join(this.dir, 'kivweb.sock')}",`,
      `  "bin-path" => "${path.join(build, 'bin', 'kivweb')}",`,
      '  "bin-environment" => (' +
        Object.entries(settings).map(([k, v]) => `"${k}" => "${v}"`).join(', ') + '),',
      '  "max-procs" => 2,',
      '  "check-local" => "disable",',
      ')))',
    ];
    fs.writeFileSync(conf, [
      `server.document-root = "${www}"`,
      'server.bind = "127.0.0.1"',
      `server.port = ${this.port}`,
      ...served,
      `server.errorlog = "${path.join(this.dir, 'lighttpd-error.log')}"`,
      'index-file.names = ("index.html")',
      `include "${path.join(build, 'site', 'webserver', 'lighttpd-kivweb.conf')}"`,
      ''].join('\n'));
    const lighttpd = findProgram(['/usr/sbin/lighttpd', '/usr/bin/lighttpd']);
    this.server = spawn(lighttpd, ['-D', '-f', conf], { stdio: 'ignore' });
    await waitForPort(this.port, this.server);
    this.base = `http://127.0.0.1:${this.port}/`;

    const root = typeof process.getuid === 'function' && process.getuid() === 0;
    this.context = await chromium.launchPersistentContext(path.join(this.dir, 'profile'), {
      executablePath: findProgram(['/usr/bin/chromium', '/usr/bin/chromium-browser']),
      headless: true,
      chromiumSandbox: !root,
      args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
      viewport: { width: 1100, height: 800 },
    });
    // A failing step fails in seconds, not in half a minute.
    this.context.setDefaultTimeout(5000);
    this.page = this.context.pages()[0] || await this.context.newPage();
    fs.mkdirSync(shots, { recursive: true });
    return this;
  }

  async stop() {
    if (this.context) await this.context.close().catch(() => {});
    if (this.server && this.server.exitCode === null) {
      const done = new Promise((r) => this.server.once('exit', r));
      this.server.kill('SIGTERM');
      await done;
    }
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // The CGI program, with a query when given.
  url(query = '') { return this.base + 'kivweb.cgi' + (query ? `?${query}` : ''); }
  pageUrl(script, more = '') { return this.url(`action=3&script=${script}${more}`); }

  async shot(name) {
    await this.page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
  }

  // Logs in through the login form of the start page.
  async login(name, password) {
    await this.page.goto(this.base);
    await this.page.fill('#kiv_username', name);
    await this.page.fill('#kiv_password', password);
    await Promise.all([this.page.waitForURL('**/kivweb.cgi**'), this.page.click('button[type=submit]')]);
  }

  async logout() {
    await this.page.goto(this.pageUrl('menu'));
    await this.page.click('form.logout button');
  }

  async cookies() {
    return this.context.cookies(this.base);
  }

  // A file of the board, as bytes.
  file(name) { return fs.readFileSync(path.join(this.board, name)); }

  // Whether kvboard could write the demo area of a message-base format
  // ('JAM', 'Hudson', 'Squish'): a build may not have every format yet.
  hasFormat(format) {
    const file = { JAM: 'msgbase/jam/general.jhr', Hudson: 'msgbase/msghdr.bbs', Squish: 'msgbase/squish/area.SQD' }[format];
    return fs.existsSync(path.join(this.board, file));
  }
}
