// The page a new browser session sees: its texts, where the regions and the
// picture sit, what is left out of the document, the masked password and how
// much an edit takes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { lockState, newContext, openPage, pageBox, startSystem } from './harness.mjs';
import { gate } from './fake-backend.mjs';

describe('first page', () => {
  let system;
  before(async () => { system = await startSystem(); });
  after(async () => { await system?.stop(); });

  test('shows the logged-out header and the login panel', async () => {
    const { context, page } = await openPage(system.browser);
    try {
      const texts = {
        '#IWLLoggedInUser': 'No User Logged In..',
        '#IWLEnquiryLabel': 'Pathology Results Enquiry',
        '#IWLUserDisplayName': 'Unknown User',
        '#IWLUsername': 'User Name',
        '#IWLPassword': 'Password',
      };
      for (const [selector, text] of Object.entries(texts)) {
        assert.equal((await page.locator(selector).innerText()).trim(), text, selector);
      }
      const button = page.locator('#IWButton1');
      const caption = await button.evaluate((el) => (el.value || el.textContent).trim());
      assert.equal(caption, 'Login...');
      assert.equal(await page.locator('#IWEdit1').inputValue(), '');
      assert.equal(await page.locator('#IWEdit2').inputValue(), '');
    } finally {
      await context.close();
    }
  });

  test('leaves the search panel and the results out of the document', async () => {
    const { context, page } = await openPage(system.browser);
    try {
      for (const id of ['IWRegion3', 'IWEdURNumber', 'IWEdPtName', 'IWButton2',
        'IWRSearchGrid', 'IWGrid1', 'IWLTOP', 'iWBtnPrev', 'IWBtnNext']) {
        assert.equal(await page.locator(`#${id}`).count(), 0, `${id} is in the document`);
      }
    } finally {
      await context.close();
    }
  });

  test('masks the password and only the password', async () => {
    const { context, page } = await openPage(system.browser);
    try {
      assert.equal(await page.locator('#IWEdit1').evaluate((el) => el.type), 'text');
      assert.equal(await page.locator('#IWEdit2').evaluate((el) => el.type), 'password');
    } finally {
      await context.close();
    }
  });

  test('takes no more text in an edit than the server keeps of it', async () => {
    const { context, page } = await openPage(system.browser);
    try {
      for (const id of ['IWEdit1', 'IWEdit2']) {
        await page.locator(`#${id}`).focus();
        await page.keyboard.insertText('x'.repeat(1100));
        assert.equal((await page.locator(`#${id}`).inputValue()).length, 1024, id);
      }
    } finally {
      await context.close();
    }
  });

  // Positions and sizes come from the markup, so the page must lay out the
  // same whether or not its style sheet arrives.
  for (const sheet of ['with', 'without']) {
    test(`places the regions and the picture where the layout says, ${sheet} the style sheet`, async () => {
      const context = await newContext(system.browser);
      try {
        if (sheet === 'without') {
          await context.route(/\/velmora\/css\/velmora\.css/, (route) => route.abort());
        }
        const page = await context.newPage();
        await page.goto(system.url);
        await page.locator('#IWImage1').evaluate((img) => img.decode());
        const cases = [
          { id: 'IWRegion1', left: 152, top: 181, width: 433, height: 138 },
          { id: 'IWRegion2', left: 3, top: 8, width: 782, height: 33 },
          { id: 'IWImage1', left: 3, top: 75, width: 150, height: 100 },
        ];
        const expected = {};
        const actual = {};
        for (const { id, ...box } of cases) {
          expected[id] = box;
          actual[id] = await pageBox(page, `#${id}`);
        }
        assert.deepEqual(actual, expected);
        // The header bar keeps its menu-bar shade without the sheet too.
        const shade = await page.locator('#IWRegion2').evaluate((el) => getComputedStyle(el).backgroundColor);
        assert.notEqual(shade, 'rgba(0, 0, 0, 0)', 'header bar has no colour');
      } finally {
        await context.close();
      }
    });
  }

  test('keeps its inputs locked until the page script has loaded', async () => {
    const context = await newContext(system.browser);
    try {
      const script = gate();
      await context.route(/\/velmora\.js$/, async (route) => {
        await script.opened;
        await route.continue();
      });
      const page = await context.newPage();
      await page.goto(system.url, { waitUntil: 'commit' });
      await page.locator('#IWButton1').waitFor({ state: 'attached' });
      assert.equal((await lockState(page)).locked, true, 'inputs open before the script ran');
      script.open();
      await page.waitForLoadState('load');
      assert.equal((await lockState(page)).locked, false, 'inputs still locked after load');
    } finally {
      await context.close();
    }
  });

  test('links the style sheet at /velmora/css/velmora.css', async () => {
    const { context, page } = await openPage(system.browser);
    try {
      const hrefs = await page.locator('link[rel=stylesheet]').evaluateAll((links) => links.map((l) => l.href));
      const href = hrefs.find((h) => new URL(h).pathname === '/velmora/css/velmora.css');
      assert.ok(href, `no link to the style sheet among ${JSON.stringify(hrefs)}`);
      const sheetLoaded = await page.evaluate((h) =>
        Array.from(document.styleSheets).some((s) => s.href === h && s.cssRules.length > 0), href);
      assert.ok(sheetLoaded, 'the style sheet did not load');
    } finally {
      await context.close();
    }
  });

  test('shows the picture as a 150 x 100 GIF', async () => {
    const { context, page } = await openPage(system.browser);
    try {
      const img = page.locator('#IWImage1');
      await img.evaluate((el) => el.decode());
      const size = await img.evaluate((el) => [el.naturalWidth, el.naturalHeight]);
      assert.deepEqual(size, [150, 100]);
      const src = await img.evaluate((el) => el.src);
      const response = await context.request.get(src);
      assert.equal(response.status(), 200);
      const body = await response.body();
      assert.equal(body.subarray(0, 6).toString('latin1'), 'GIF89a');
      assert.deepEqual([body.readUInt16LE(6), body.readUInt16LE(8)], [150, 100]);
    } finally {
      await context.close();
    }
  });
});
