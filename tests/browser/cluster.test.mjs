// The cluster as `make cluster` starts it (scripts/cluster.sh: the demo back
// end, three instances, HAProxy with a certificate made on first run), driven by
// Chromium over TLS: log in and search, with a session cookie that is Secure.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEMO_PASSWORD, DEMO_USER, gridTexts, launchBrowser, loginAccepted, portAccepts, search, velmoraBinary,
} from './harness.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const CLUSTER_URL = 'https://127.0.0.1:8443/';
const READY_LIMIT_MS = 30000;
const STOP_LIMIT_MS = 10000;

// scripts/cluster.sh with a state directory of its own; resolves once it
// prints the address to open.
async function startCluster() {
  const state = mkdtempSync(path.join(tmpdir(), 'velmora-cluster-browser-'));
  const child = spawn(path.join(repoRoot, 'scripts', 'cluster.sh'),
    [path.dirname(velmoraBinary()), state],
    { cwd: repoRoot, stdio: ['ignore', 'pipe', 'pipe'], detached: false });
  let output = '';
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`cluster did not start:\n${output}`)), READY_LIMIT_MS);
    const keep = (chunk) => {
      output += chunk;
      if (output.includes(`open ${CLUSTER_URL}`)) {
        clearTimeout(timer);
        resolve();
      }
    };
    child.stdout.setEncoding('utf8').on('data', keep);
    child.stderr.setEncoding('utf8').on('data', keep);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`cluster.sh ended (${code}):\n${output}`));
    });
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = once(child, 'exit');
      child.kill('SIGINT');  // as Ctrl+C
      const timer = setTimeout(() => child.kill('SIGKILL'), STOP_LIMIT_MS);
      await exited;
      clearTimeout(timer);
    }
    rmSync(state, { recursive: true, force: true });
  };
  try {
    await ready;
  } catch (err) {
    await stop();
    throw err;
  }
  return { stop, output: () => output };
}

describe('three instances behind HAProxy over TLS', () => {
  let cluster;
  let browser;
  before(async () => {
    cluster = await startCluster();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close().catch(() => {});
    await cluster?.stop();
  });

  test('log in and search through HAProxy; the session cookie is Secure', async () => {
    // The certificate is the self-signed one the script made.
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    try {
      const page = await context.newPage();
      await page.goto(CLUSTER_URL);
      await page.locator('#IWRegion1').waitFor();
      await loginAccepted(page, DEMO_USER, DEMO_PASSWORD);
      assert.equal((await page.locator('#IWLLoggedInUser').innerText()).trim(), DEMO_USER);
      await search(page, 'Smith');
      await page.locator('#IWRSearchGrid').waitFor();
      const rows = await gridTexts(page);
      assert.ok(rows.length >= 2, 'no patient rows for Smith');
      for (const row of rows.slice(1)) assert.match(row[1], /Smith/, JSON.stringify(row));

      const cookies = await context.cookies(CLUSTER_URL);
      const sid = cookies.find((c) => c.name === 'sid');
      assert.ok(sid, `no session cookie among ${JSON.stringify(cookies)}`);
      assert.equal(sid.secure, true, 'the session cookie is not Secure');
      assert.equal(sid.httpOnly, true);
      assert.equal(sid.sameSite, 'Strict');
    } finally {
      await context.close();
    }
  });

  test('Ctrl+C stops everything the script started', async () => {
    await cluster.stop();
    for (const address of ['127.0.0.11', '127.0.0.12', '127.0.0.13', '127.0.0.1']) {
      const port = address === '127.0.0.1' ? 8443 : 8888;
      assert.equal(await portAccepts(address, port), false, `${address}:${port} still listens`);
    }
    assert.equal(await portAccepts('127.0.0.1', 24150), false, 'the demo back end still listens');
  });
});
