// What the page does with replies the demo back end never gives: hostile text
// from the back end is shown as text and runs nothing, and while a slow search
// is under way the page's inputs are locked and the busy animation shows.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  alertOf, gridCell, gridTexts, lockReport, lockReportCount, lockState, loginAccepted, nextAlert, openPage, search,
  startSystem, submit,
} from './harness.mjs';
import { gate, loginReply, patientListReply } from './fake-backend.mjs';

// Upper-cases ASCII a-z only, as the page does for the given name.
const asciiUpper = (s) => s.replace(/[a-z]/g, (c) => c.toUpperCase());

describe('against a scripted back end', () => {
  let system;
  // The reply to a patient search, by its search text (request field 3).
  let searches = new Map();

  before(async () => {
    system = await startSystem({
      respond: (request) => {
        if (request.keyword === 'USERIDQ') return loginReply();
        const reply = searches.get(request.fields[3]);
        return reply ? reply() : patientListReply([]);
      },
    });
  });
  after(async () => { await system?.stop(); });
  beforeEach(() => { searches = new Map(); });

  test('back-end and user text is shown as text and runs no script', async () => {
    // Each payload, if it ever ran, would call the binding pwned() below.
    const user = `<img src=x onerror="pwned('user')">`;
    const surname = `<script>pwned('name')</script>`;
    const given = `<img src=x onerror="pwned('given')">`;
    const address = `"'><svg onload="pwned('addr')"> &amp; caf\u00e9 \\"); pwned('js'); ("`;
    const ur = '<b>42</b>';
    searches.set('detail', () => {
      // A type-4 reply: its fields go into the caption above the grid.
      const fields = new Array(14).fill('');
      fields[1] = '4';
      fields[3] = ur;
      fields[4] = `</span><script>pwned('top')</script>`;
      fields[5] = given;
      fields[12] = 'M';
      fields[13] = '<i>1/1/1950</i>';
      return fields;
    });
    searches.set('list', () => patientListReply([[ur, `${surname},${given}`, 'M 12/03/1950', address]]));

    const { context, page } = await openPage(system.browser);
    const ran = [];
    await context.exposeBinding('pwned', (_source, what) => { ran.push(what); });
    // No element made from text, in any of the documents the page goes through.
    const noMarkupFromText = async (where) => {
      assert.equal(await page.locator('#IWRSearchGrid script, #IWRSearchGrid img, #IWRSearchGrid svg, '
        + '#IWRSearchGrid b, #IWRSearchGrid i, #IWRegion2 img, #IWRegion2 script').count(), 0,
      `markup from text ${where}`);
    };
    try {
      await loginAccepted(page, user, 'pw');
      assert.equal((await page.locator('#IWLLoggedInUser').innerText()).trim(), user);
      await noMarkupFromText('after login');

      // The type-4 reply only sets the caption; the region stays hidden.
      await submit(page, () => search(page, 'detail'));
      assert.equal(await page.locator('#IWRSearchGrid').count(), 0, 'results shown after a type-4 reply');
      await search(page, 'list');
      await page.locator('#IWRSearchGrid').waitFor();
      const name = `${asciiUpper(given)} ${surname}`;
      assert.deepEqual(await gridTexts(page), [
        ['UR No', 'Name', 'Sex', 'DOB', 'Address'],
        [ur, name, 'M', '12/03/1950', address.trim()],
      ]);
      assert.equal((await page.locator('#IWLTOP').innerText()).trim(),
        `</span><script>pwned('top')</script>, ${given}(M) <i>1/1/1950</i>`);
      await noMarkupFromText('with the grid');

      const alert = nextAlert(page);
      await gridCell(page, 1, 4).click();
      assert.deepEqual(await alert,
        alertOf(`Ok, you just clicked on the cell containing \r\n"${address}" for Patient ${name}`));
      await page.locator('#IWGrid1').waitFor();
      await noMarkupFromText('after the alert');
      assert.deepEqual(ran, [], 'a payload ran');
    } finally {
      await context.close();
    }
  });

  test('a patient count that is not a number shows the error as an alert and no results', async () => {
    searches.set('bad count', () => ['', '5', '12x', '', '', '1', 'A,B', 'M 01/01/1950', 'x']);
    const { context, page } = await openPage(system.browser);
    try {
      await loginAccepted(page, 'user', 'pw');
      const alert = nextAlert(page);
      await search(page, 'bad count');
      assert.deepEqual(await alert, alertOf("'12x' is not a valid integer value"));
      assert.equal(await page.locator('#IWRSearchGrid').count(), 0, 'results shown');
      assert.equal(await page.locator('#IWRegion3').count(), 1, 'search panel gone');
    } finally {
      await context.close();
    }
  });

  test('a slow search locks the inputs and shows the busy animation until its reply', { timeout: 60000 }, async () => {
    const reply = gate();
    searches.set('slow', async () => {
      await reply.opened;
      return patientListReply([['1000001', 'Slow,Sam', 'M 01/02/1960', '1 Long Rd, Waiting']]);
    });
    const { context, page } = await openPage(system.browser);
    try {
      await loginAccepted(page, 'user', 'pw');
      assert.deepEqual(await lockState(page), { locked: false, busy: false }, 'before the search');
      const before = lockReportCount(page);
      await search(page, 'slow', { wait: false });
      // The back end holds the search request now, so the page is still
      // waiting for its answer: what it reported after the click is its state.
      await system.backend.waitForRequest((r) => r.keyword === 'PATQ' && r.fields[3] === 'slow');
      assert.deepEqual(await lockReport(page, before), { locked: true, busy: true }, 'while the search runs');
      // The answer is the next document; once it has loaded its script has run.
      await submit(page, () => reply.open());
      await page.locator('#IWRSearchGrid').waitFor();
      assert.equal((await gridTexts(page))[1][1], 'SAM Slow');
      assert.deepEqual(await lockState(page), { locked: false, busy: false }, 'after the reply');
    } finally {
      reply.open();
      await context.close();
    }
  });
});
