// The server's own pages as a user meets them: a session that has ended and a
// server too busy for an event look like the enquiry page (its style sheets,
// its heading bar, its panel), say what happened and what to do, link back to
// the start, carry the page's security headers, and axe-core finds nothing in
// them; the page's icon is served.
// Each page is also saved as a screenshot under build/test-results/.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  BASE_URL, loginAccepted, newContext, openPage, resultsDir, search, startSystem, submit,
} from './harness.mjs';
import { expectNoViolations } from './axe.mjs';
import { gate, loginReply, patientListReply } from './fake-backend.mjs';

const SECURITY_HEADERS = ['cache-control', 'x-content-type-options', 'referrer-policy', 'content-security-policy'];

// What a page looks like, read from its computed styles: the heading bar's
// shade, the heading's colour and size, the body's font and shade.
function lookOf(page, { bar, heading }) {
  return page.evaluate(([barSel, headingSel]) => {
    const style = (sel) => getComputedStyle(document.querySelector(sel));
    return {
      barColor: style(barSel).backgroundColor,
      headingColor: style(headingSel).color,
      headingSize: style(headingSel).fontSize,
      bodyFont: style('body').fontFamily,
      bodyColor: style('body').backgroundColor,
      sheets: Array.from(document.styleSheets, (s) => new URL(s.href).pathname),
    };
  }, [bar, heading]);
}

// The notice showing in the page now: its status, heading, text and link.
async function notice(page, response) {
  return {
    status: response.status(),
    app: (await page.locator('.iw-notice-heading').innerText()).trim(),
    title: (await page.locator('.iw-notice h1').innerText()).trim(),
    text: (await page.locator('#iw-notice').innerText()).trim(),
    link: await page.locator('#iw-restart').getAttribute('href'),
  };
}

function headersOf(response) {
  const h = response.headers();
  return Object.fromEntries(SECURITY_HEADERS.map((name) => [name, h[name]]));
}

describe('the server\'s own pages', () => {
  let system;
  const held = gate();
  before(async () => {
    // One event at a time, so that a search the back end holds makes any
    // other event find the server busy.
    system = await startSystem({
      env: { VELMORA_MAX_EVENTS: '1' },
      respond: async (request) => {
        if (request.keyword === 'USERIDQ') return loginReply();
        if (request.fields[3] === 'slow') await held.opened;
        return patientListReply([['1000001', 'Smith,Jo', 'F 01/02/1960', '1 High St']]);
      },
    });
  });
  after(async () => {
    held.open();
    await system?.stop();
  });

  test('a session that has ended and a busy server: the page\'s look, plain words, a way back', async () => {
    const { context, page } = await openPage(system.browser);
    const missing = [];
    page.on('response', (r) => { if (r.status() === 404) missing.push(new URL(r.url()).pathname); });
    try {
      const pageResponse = await page.reload();
      const expectedHeaders = headersOf(pageResponse);
      const pageLook = await lookOf(page, { bar: '#IWRegion2', heading: '#IWLEnquiryLabel' });

      // The session ends under the page (its cookie is gone): the next post
      // meets the session-ended page.
      await context.clearCookies();
      const endedAnswer = page.waitForResponse((r) => r.request().method() === 'POST');
      await submit(page, () => page.locator('#IWButton1').click());
      const ended = await endedAnswer;
      assert.deepEqual(await notice(page, ended), {
        status: 410,
        app: 'Pathology Results Enquiry',
        title: 'Session ended',
        text: 'Your session has ended. A session ends after a time without use, or when the server '
          + 'restarts. Start again to log in once more.',
        link: '/',
      });
      assert.deepEqual(headersOf(ended), expectedHeaders, 'the session-ended page\'s headers');
      const endedLook = await lookOf(page, { bar: '.iw-notice-banner', heading: '.iw-notice-heading' });
      assert.deepEqual(endedLook, pageLook, 'the session-ended page looks like the page');
      await expectNoViolations(page, 'session-ended page');
      await page.screenshot({ path: path.join(resultsDir(), 'notice-session-ended.png') });

      // Its link starts again: a new session, logged out.
      await page.locator('#iw-restart').click();
      await page.locator('#IWRegion1').waitFor();

      // A search the back end holds takes the one event place; another
      // session's login then finds the server busy.
      const { context: other, page: searching } = await openPage(system.browser);
      try {
        await loginAccepted(searching, 'user', 'pw');
        await search(searching, 'slow', { wait: false });
        await system.backend.waitForRequest((r) => r.keyword === 'PATQ' && r.fields[3] === 'slow');

        await page.locator('#IWEdit1').fill('nurse');
        await page.locator('#IWEdit2').fill('pw');
        const busyAnswer = page.waitForResponse((r) => r.request().method() === 'POST');
        await submit(page, () => page.locator('#IWButton1').click());
        const busy = await busyAnswer;
        assert.deepEqual(await notice(page, busy), {
          status: 503,
          app: 'Pathology Results Enquiry',
          title: 'Server busy',
          text: 'The server is busy. Please try again in a moment.',
          link: '/',
        });
        assert.equal(busy.headers()['retry-after'], '10');
        assert.deepEqual(headersOf(busy), expectedHeaders, 'the busy page\'s headers');
        assert.deepEqual(await lookOf(page, { bar: '.iw-notice-banner', heading: '.iw-notice-heading' }), pageLook,
          'the busy page looks like the page');
        await expectNoViolations(page, 'busy page');
        await page.screenshot({ path: path.join(resultsDir(), 'notice-busy.png') });

        await submit(searching, () => held.open());
        await searching.locator('#IWRSearchGrid').waitFor();
      } finally {
        held.open();
        await other.close();
      }
      // Back to the page: the session is still there, and the login goes
      // through now that the server has room.
      await page.locator('#iw-restart').click();
      await loginAccepted(page, 'nurse', 'pw');
      assert.deepEqual(missing, [], 'asked for and not found');
    } finally {
      await context.close();
    }
  });

  test('the page\'s icon is served, built in, with the page\'s headers', async () => {
    const context = await newContext(system.browser);
    try {
      const icon = await context.request.get(`${BASE_URL}favicon.ico`);
      assert.equal(icon.status(), 200);
      assert.equal(icon.headers()['content-type'], 'image/x-icon');
      assert.equal(icon.headers()['x-content-type-options'], 'nosniff');
      const bytes = await icon.body();
      // An ICO directory: reserved 0, type 1 (icon), at least one image.
      assert.deepEqual([bytes.readUInt16LE(0), bytes.readUInt16LE(2)], [0, 1]);
      assert.ok(bytes.readUInt16LE(4) >= 1, 'images in the icon');
    } finally {
      await context.close();
    }
  });
});
