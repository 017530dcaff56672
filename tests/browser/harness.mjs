// Starts and stops what the browser tests drive: the demo back end (or a
// scripted fake), velmora itself, and headless Chromium.
//
// velmora always listens on 0.0.0.0:8888, so only one can run at a time: the
// test files run one after another (node --test --test-concurrency=1), and
// each file starts its own velmora and stops it in its after() hook.
//
// Settings, all from the environment:
//   VELMORA_BIN               the velmora binary (default: build/velmora)
//   VELMORA_DEMO_BACKEND_BIN  the demo back end (default: build/velmora-demo-backend)
//   VELMORA_CHROMIUM          the browser (default: `chromium` on PATH)

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { accessSync, constants, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startFakeBackend } from './fake-backend.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

export const VELMORA_PORT = 8888;
export const BACKEND_PORT = 24150;
export const BASE_URL = `http://127.0.0.1:${VELMORA_PORT}/`;
export const DEMO_ADDRESS = '127.0.0.77';
export const FAKE_ADDRESS = '127.0.0.78';
export const DEMO_USER = 'demo';
export const DEMO_PASSWORD = 'demo';

// Upper bounds for start-up and shutdown; a healthy system takes milliseconds.
const READY_LIMIT_MS = 20000;
const STOP_LIMIT_MS = 5000;

function executable(file, what) {
  try {
    accessSync(file, constants.X_OK);
  } catch {
    throw new Error(`${what} not found or not executable: ${file} (build it first)`);
  }
  return file;
}

// Where tests leave what a person may want to look at (screenshots):
// build/test-results, made when missing.
export function resultsDir() {
  const dir = path.join(repoRoot, 'build', 'test-results');
  mkdirSync(dir, { recursive: true });
  return dir;
}

export function velmoraBinary() {
  return executable(process.env.VELMORA_BIN || path.join(repoRoot, 'build', 'velmora'), 'velmora');
}

export function demoBackendBinary() {
  return executable(
    process.env.VELMORA_DEMO_BACKEND_BIN || path.join(repoRoot, 'build', 'velmora-demo-backend'),
    'velmora-demo-backend');
}

// The browser: VELMORA_CHROMIUM, else `chromium` on PATH. A missing browser
// fails the tests loudly; `make test` installs it.
export function chromiumBinary() {
  if (process.env.VELMORA_CHROMIUM) {
    return executable(process.env.VELMORA_CHROMIUM, 'VELMORA_CHROMIUM');
  }
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    const candidate = path.join(dir, 'chromium');
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not in this directory
    }
  }
  throw new Error('chromium not found on PATH and VELMORA_CHROMIUM not set '
    + '(scripts/install-deps.sh test installs it)');
}

export async function launchBrowser() {
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ];
  // Chromium refuses to start its sandbox as root.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: chromiumBinary(), headless: true, args });
}

function connectOnce(host, port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port });
    const done = (ok) => {
      socket.destroy();
      resolve(ok);
    };
    socket.once('connect', () => done(true));
    socket.once('error', () => done(false));
    socket.setTimeout(1000, () => done(false));
  });
}

export function portAccepts(host, port) {
  return connectOnce(host, port);
}

// Polls until host:port accepts a connection, the child exits, or the limit
// passes; the last two throw with what the child printed.
async function waitForPort(child, host, port, name) {
  const deadline = Date.now() + READY_LIMIT_MS;
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`${name} exited during start-up (${child.exitCode ?? child.signalCode}):\n${child.output()}`);
    }
    if (await connectOnce(host, port)) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${name} did not accept connections on ${host}:${port}:\n${child.output()}`);
}

// Starts file with the tests' environment plus env; a value of undefined in
// env removes that variable, so a developer's own settings cannot leak in.
function startProcess(name, file, env) {
  const merged = { ...process.env, ...env };
  for (const [key, value] of Object.entries(merged)) {
    if (value === undefined) delete merged[key];
  }
  const child = spawn(file, [], {
    env: merged,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const keep = (chunk) => {
    output += chunk;
    if (output.length > 20000) output = output.slice(-20000);
  };
  child.stdout.setEncoding('utf8').on('data', keep);
  child.stderr.setEncoding('utf8').on('data', keep);
  child.output = () => output;
  child.label = name;
  child.once('error', (err) => keep(`\n[spawn error] ${err.message}\n`));
  return child;
}

// SIGTERM, then SIGKILL if it does not end within the limit. Safe to call twice.
export async function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, 'exit');
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), STOP_LIMIT_MS);
  try {
    await exited;
  } finally {
    clearTimeout(timer);
  }
}

// The demo back end on its own loopback address, with a fresh database in a
// temporary directory. Returns { address, stop() }.
export async function startDemoBackend({ address = DEMO_ADDRESS, env = {} } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'velmora-browser-'));
  const child = startProcess('velmora-demo-backend', demoBackendBinary(), {
    VELMORA_DEMO_ADDRESS: address,
    VELMORA_DEMO_DB: path.join(dir, 'demo.db'),
    VELMORA_DEMO_USER: DEMO_USER,
    VELMORA_DEMO_PASSWORD: DEMO_PASSWORD,
    ...env,
  });
  const stop = async () => {
    await stopProcess(child);
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    await waitForPort(child, address, BACKEND_PORT, 'velmora-demo-backend');
  } catch (err) {
    await stop();
    throw err;
  }
  return { address, process: child, stop };
}

// velmora talking to the back end at backendHost. Refuses to start when
// something already listens on port 8888, since the tests would then drive
// that other server. Returns { url, process, stop() }.
export async function startVelmora({ backendHost, env = {} }) {
  if (await connectOnce('127.0.0.1', VELMORA_PORT)) {
    throw new Error(`port ${VELMORA_PORT} is already in use; stop the velmora running there first`);
  }
  const child = startProcess('velmora', velmoraBinary(), {
    VELMORA_BACKEND_HOST: backendHost,
    VELMORA_STYLESHEET_HOST: undefined,
    VELMORA_SCRAMBLE_KEY: undefined,
    ...env,
  });
  const stop = () => stopProcess(child);
  try {
    await waitForPort(child, '127.0.0.1', VELMORA_PORT, 'velmora');
  } catch (err) {
    await stop();
    throw err;
  }
  return { url: BASE_URL, process: child, stop };
}

// The whole system for a test file: a back end, velmora and a browser. The
// back end is the demo one, or with respond the scripted fake of
// fake-backend.mjs at FAKE_ADDRESS answering with respond(request); env adds
// to velmora's environment. stop() ends all three and is safe to call after a
// failed start.
export async function startSystem({ respond, env = {} } = {}) {
  const parts = {};
  parts.stop = async () => {
    await parts.browser?.close().catch(() => {});
    await parts.velmora?.stop();
    await parts.backend?.stop();
  };
  try {
    parts.backend = respond
      ? await startFakeBackend({ address: FAKE_ADDRESS, respond })
      : await startDemoBackend();
    parts.velmora = await startVelmora({ backendHost: parts.backend.address, env });
    parts.browser = await launchBrowser();
  } catch (err) {
    await parts.stop();
    throw err;
  }
  parts.url = parts.velmora.url;
  return parts;
}

// --- Page helpers ------------------------------------------------------------

// Runs in every page before its own script. It records the text of every
// alert() (Chromium reports a dialog's CR LF as LF, so the exact text is taken
// at the call), and reports the page's lock state whenever the lock or the
// busy overlay changes. The reports go out through a binding because while an
// event post waits for its answer, the browser runs no evaluation from the
// tests in the page it still shows.
function pageProbe() {
  const shown = [];
  Object.defineProperty(window, '__velmoraAlerts', { value: shown });
  const original = window.alert.bind(window);
  window.alert = (message) => {
    shown.push(String(message));
    original(message);
  };

  // locked: no edit or button takes a click (each is disabled, inert, or
  // covered at its centre by something else); busy: the busy overlay shows
  // with its animation running.
  function lockState() {
    const controls = Array.from(document.querySelectorAll('input:not([type=hidden]), button'));
    const locked = controls.length > 0 && controls.every((el) => {
      if (el.disabled || el.closest('[inert]')) return true;
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return hit !== el && !el.contains(hit);
    });
    const overlay = document.getElementById('iw-busy');
    let busy = false;
    if (overlay && !overlay.hidden && overlay.getClientRects().length > 0) {
      const spinner = getComputedStyle(overlay, '::after');
      busy = spinner.content !== 'none' && spinner.animationName !== 'none';
    }
    return { locked, busy };
  }
  Object.defineProperty(window, '__velmoraLockState', { value: lockState });
  const report = () => {
    if (document.body) window.__velmoraReport?.(JSON.stringify(lockState()));
  };
  new MutationObserver(report).observe(document,
    { subtree: true, attributes: true, attributeFilter: ['inert', 'hidden', 'class', 'disabled'] });
  // Also once after every click has been handled, so that a click that locks
  // nothing is reported too.
  window.addEventListener('click', () => setTimeout(report, 0), true);
}

const lockReports = new WeakMap();

function reportsOf(page) {
  let r = lockReports.get(page);
  if (!r) {
    r = { states: [], waiters: [] };
    lockReports.set(page, r);
  }
  return r;
}

// A fresh browser context (its own cookies, so its own session) whose pages
// carry the probe above; options go to the browser's newContext (a
// deviceScaleFactor of 2 lays the page out as a zoom of 200 % does).
export async function newContext(browser, options = {}) {
  const context = await browser.newContext({ viewport: { width: 804, height: 618 }, ...options });
  await context.exposeBinding('__velmoraReport', ({ page }, json) => {
    const r = reportsOf(page);
    const state = JSON.parse(json);
    r.states.push(state);
    r.waiters = r.waiters.filter((w) => {
      if (w.n >= r.states.length) return true;
      w.resolve(r.states[w.n]);
      return false;
    });
  });
  await context.addInitScript(pageProbe);
  return context;
}

// The page's lock state now ({ locked, busy }), for a page that has loaded.
export function lockState(page) {
  return page.evaluate(() => window.__velmoraLockState());
}

// How many lock states the page has reported so far.
export function lockReportCount(page) {
  return reportsOf(page).states.length;
}

// The page's n-th lock report (counted from 0), once it has come.
export function lockReport(page, n) {
  const r = reportsOf(page);
  if (r.states.length > n) return Promise.resolve(r.states[n]);
  return new Promise((resolve) => r.waiters.push({ n, resolve }));
}

// A fresh context on the first page.
export async function openPage(browser, url = BASE_URL, options = {}) {
  const context = await newContext(browser, options);
  const page = await context.newPage();
  await page.goto(url);
  await page.locator('#IWRegion1').waitFor();
  return { context, page };
}

// The next alert on the page, accepted: its type, the text handed to alert()
// and the text the dialog showed.
export function nextAlert(page) {
  return new Promise((resolve, reject) => {
    page.once('dialog', async (dialog) => {
      try {
        const seen = { type: dialog.type(), shown: dialog.message() };
        await dialog.accept();
        seen.text = await page.evaluate(() => window.__velmoraAlerts.at(-1));
        resolve(seen);
      } catch (err) {
        reject(err);
      }
    });
  });
}

// What nextAlert reports for an alert of this text.
export function alertOf(text) {
  return { type: 'alert', text, shown: text.replace(/\r\n/g, '\n') };
}

// The element's box relative to the page's top-left corner.
export function pageBox(page, selector) {
  return page.locator(selector).evaluate((el) => {
    const r = el.getBoundingClientRect();
    return {
      left: Math.round(r.left + window.scrollX),
      top: Math.round(r.top + window.scrollY),
      width: Math.round(r.width),
      height: Math.round(r.height),
    };
  });
}

export async function login(page, user = DEMO_USER, password = DEMO_PASSWORD) {
  await page.locator('#IWEdit1').fill(user);
  await page.locator('#IWEdit2').fill(password);
  await page.locator('#IWButton1').click();
}

// Logs in and waits until the page that answers has loaded, so that its script
// has run (the page is unlocked) before the test looks at it.
export async function loginAccepted(page, user, password) {
  await submit(page, () => login(page, user, password));
  await page.locator('#IWRegion3').waitFor();
}

// Types the patient name and clicks Search. With wait false the click does
// not wait for the answer (for a search the back end holds).
export async function search(page, name, { wait = true } = {}) {
  await page.locator('#IWEdPtName').fill(name);
  await page.locator('#IWButton2').click({ noWaitAfter: !wait });
}

// The grid's cells as texts, row by row; row 0 is the header.
export function gridTexts(page) {
  return page.locator('#IWGrid1').evaluate((grid) => {
    const table = grid.tagName === 'TABLE' ? grid : grid.querySelector('table');
    if (!table) throw new Error('#IWGrid1 holds no table');
    return Array.from(table.rows, (row) => Array.from(row.cells, (cell) => cell.textContent.trim()));
  });
}

// The cell at grid row r, column c (row 0 the header).
export function gridCell(page, row, column) {
  return page.locator('#IWGrid1 tr').nth(row).locator('> td, > th').nth(column);
}

// Runs action (a click that posts an event) and waits until the page that
// answers it has loaded. An event post is a form submission answered with a
// redirect to the page, so its answer is the next document's load event.
export async function submit(page, action) {
  const loaded = page.waitForEvent('load');
  await action();
  await loaded;
}
