// A user's road through the page against the demo back end: a refused and an
// accepted login, the search panel's masking and tab order, a search, the
// grid, the cell-click alert, and two browsers with sessions of their own.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEMO_PASSWORD, DEMO_USER, alertOf, gridCell, gridTexts, loginAccepted, nextAlert, openPage, pageBox, search, startSystem,
  submit,
} from './harness.mjs';

const HEADER = ['UR No', 'Name', 'Sex', 'DOB', 'Address'];

async function text(page, selector) {
  return (await page.locator(selector).innerText()).trim();
}

async function expectLoggedOut(page) {
  assert.equal(await text(page, '#IWLLoggedInUser'), 'No User Logged In..');
  assert.equal(await text(page, '#IWLUserDisplayName'), 'Unknown User');
  assert.equal(await page.locator('#IWRegion1').count(), 1, 'login panel gone');
  assert.equal(await page.locator('#IWImage1').count(), 1, 'picture gone');
  assert.equal(await page.locator('#IWRegion3').count(), 0, 'search panel shown');
}

describe('against the demo back end', () => {
  let system;
  before(async () => { system = await startSystem(); });
  after(async () => { await system?.stop(); });

  test('a wrong password leaves the page logged out, shows nothing, and never echoes the password', async () => {
    const { context, page } = await openPage(system.browser);
    try {
      const dialogs = [];
      page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
      const bodies = [];
      page.on('response', (r) => { bodies.push(r.text().catch(() => '')); });
      const wrong = 'Wr0ng-pa55word';
      await page.locator('#IWEdit1').fill(DEMO_USER);
      await page.locator('#IWEdit2').fill(wrong);
      await submit(page, () => page.locator('#IWButton1').click());
      await expectLoggedOut(page);
      assert.deepEqual(dialogs, []);
      assert.equal(await page.locator('#IWEdit1').inputValue(), DEMO_USER, 'user name kept');
      assert.equal(await page.locator('#IWEdit2').inputValue(), '', 'password sent back');
      for (const body of await Promise.all(bodies)) {
        assert.ok(!body.includes(wrong), 'the typed password came back to the browser');
      }
      // The user can try again and get in.
      await loginAccepted(page, DEMO_USER, DEMO_PASSWORD);
    } finally {
      await context.close();
    }
  });

  test('login, search panel, search, grid and cell-click alerts', async () => {
    const { context, page } = await openPage(system.browser);
    try {
      await loginAccepted(page, DEMO_USER, DEMO_PASSWORD);
      assert.equal(await text(page, '#IWLLoggedInUser'), DEMO_USER);
      assert.equal(await text(page, '#IWLUserDisplayName'), 'ok Logged ON');
      assert.equal(await page.locator('#IWRegion1').count(), 0, 'login panel still shown');
      assert.equal(await page.locator('#IWImage1').count(), 0, 'picture still shown');
      assert.equal(await page.locator('#IWRSearchGrid').count(), 0, 'results shown before a search');

      // Masking: the second row of the search panel is masked, the first is not.
      const masked = {
        IWEdURNumber: 'text', IWEdPtName: 'text', IWEdDOB: 'text',
        IWEdLabNumber: 'password', IWEdDoctor: 'password', IWEdWard: 'password',
      };
      for (const [id, type] of Object.entries(masked)) {
        assert.equal(await page.locator(`#${id}`).evaluate((el) => el.type), type, id);
      }

      // Tab order through the search panel: Search comes before Patient Name.
      await page.locator('#IWEdURNumber').focus();
      const order = [await page.evaluate(() => document.activeElement.id)];
      for (let i = 0; i < 6; i++) {
        await page.keyboard.press('Tab');
        order.push(await page.evaluate(() => document.activeElement.id));
      }
      assert.deepEqual(order, ['IWEdURNumber', 'IWEdLabNumber', 'IWButton2', 'IWEdPtName',
        'IWEdDoctor', 'IWEdDOB', 'IWEdWard']);

      await search(page, 'Smith');
      await page.locator('#IWRSearchGrid').waitFor();
      assert.equal(await text(page, '#IWLTOP'), 'SEARCH RESULT');
      const rows = await gridTexts(page);
      assert.deepEqual(rows[0], HEADER);
      assert.ok(rows.length >= 2, 'no patient rows for Smith');
      for (const row of rows.slice(1)) {
        assert.equal(row.length, 5, JSON.stringify(row));
        assert.match(row[0], /^\d+$/, 'UR No');
        assert.match(row[1], /^[A-Z' -]+ Smith/, 'Name: given name in capitals, then the surname');
        assert.match(row[2], /^[MF]$/, 'Sex');
        assert.match(row[3], /^\d\d\/\d\d\/\d{4}$/, 'DOB');
        assert.notEqual(row[4], '', 'Address');
      }
      const headerShade = await gridCell(page, 0, 0).evaluate((el) => getComputedStyle(el).backgroundColor);
      assert.equal(headerShade, 'rgb(169, 169, 169)');

      // A header click does nothing: the first alert to come is the patient cell's.
      const [ur, name] = rows[1];
      let alert = nextAlert(page);
      await gridCell(page, 0, 2).click();
      await gridCell(page, 1, 0).click();
      assert.deepEqual(await alert, alertOf(`Ok, you just clicked on the cell containing \r\n"${ur}" for Patient ${name}`));
      await page.locator('#IWGrid1').waitFor();
      alert = nextAlert(page);
      await gridCell(page, 1, 1).click();
      assert.deepEqual(await alert, alertOf(`Ok, you just clicked on the cell containing \r\n"${name}"`));
    } finally {
      await context.close();
    }
  });

  test('places the search panel and the results where the layout says', async () => {
    const { context, page } = await openPage(system.browser);
    try {
      await loginAccepted(page, DEMO_USER, DEMO_PASSWORD);
      await search(page, 'Smith');
      await page.locator('#IWRSearchGrid').waitFor();
      // The search panel takes the picture's place, the results the login panel's.
      assert.deepEqual({
        IWRegion3: await pageBox(page, '#IWRegion3'),
        IWRSearchGrid: await pageBox(page, '#IWRSearchGrid'),
      }, {
        IWRegion3: { left: 3, top: 47, width: 782, height: 91 },
        IWRSearchGrid: { left: 3, top: 144, width: 782, height: 471 },
      });
    } finally {
      await context.close();
    }
  });

  test('two browsers have sessions of their own', async () => {
    const a = await openPage(system.browser);
    const b = await openPage(system.browser);
    try {
      await loginAccepted(a.page, DEMO_USER, DEMO_PASSWORD);
      // B is untouched by A's login, and B's refused login leaves A logged in.
      await b.page.reload();
      await b.page.locator('#IWRegion1').waitFor();
      await expectLoggedOut(b.page);
      await b.page.locator('#IWEdit1').fill(DEMO_USER);
      await b.page.locator('#IWEdit2').fill('not-the-password');
      await submit(b.page, () => b.page.locator('#IWButton1').click());
      await expectLoggedOut(b.page);

      await search(a.page, 'Smith');
      await a.page.locator('#IWRSearchGrid').waitFor();
      assert.equal(await text(a.page, '#IWLLoggedInUser'), DEMO_USER);

      const cookies = async (ctx) => (await ctx.cookies()).map((c) => `${c.name}=${c.value}`).sort();
      const [ca, cb] = [await cookies(a.context), await cookies(b.context)];
      assert.ok(ca.length > 0 && cb.length > 0, 'no session cookie');
      assert.ok(!ca.some((c) => cb.includes(c)), 'the two browsers share a cookie');
    } finally {
      await a.context.close();
      await b.context.close();
    }
  });
});
