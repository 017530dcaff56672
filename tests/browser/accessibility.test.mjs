// The page as a user of a screen reader or a keyboard meets it: axe-core finds
// no fault against WCAG 2.0/2.1 A and AA or its best practice in the page's
// three states, and everything a mouse does can be done from the keyboard
// alone, in the page's tab order.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEMO_PASSWORD, DEMO_USER, alertOf, gridCell, gridTexts, loginAccepted, nextAlert, openPage, search, startSystem,
  submit,
} from './harness.mjs';
import { expectNoViolations } from './axe.mjs';
import { loginReply, patientListReply } from './fake-backend.mjs';

// The search that fills the grid with a page of 20 patients.
const FULL_SEARCH = 'Smith';
const FULL_ROWS = 20;

const focused = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);
// The grid cell that has the focus, by its "row,column".
const focusedCell = (page) => page.evaluate(() => document.activeElement?.getAttribute('data-args'));
// How far the page and the grid's frame are scrolled: a move of the focus
// changes neither.
const shown = (page) => page.evaluate(() => ({
  x: window.scrollX, y: window.scrollY, grid: document.getElementById('IWGrid1')?.scrollTop ?? 0,
}));
const UNMOVED = { x: 0, y: 0, grid: 0 };

// A search the demo's patients never match.
const NOBODY = 'Zzyzx';

// Presses Tab until the element with that id has the focus, and returns the
// ids passed on the way; fails after limit presses.
async function tabTo(page, id, limit = 30) {
  const passed = [];
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    const now = await focused(page);
    passed.push(now);
    if (now === id) return passed;
  }
  assert.fail(`${id} not reached by Tab; passed ${passed.join(', ')}`);
}

describe('accessibility', () => {
  let system;
  before(async () => { system = await startSystem(); });
  after(async () => { await system?.stop(); });

  test('axe-core finds nothing on the login page, the search panel or the results', async () => {
    const { context, page } = await openPage(system.browser);
    try {
      await expectNoViolations(page, 'login page');
      await loginAccepted(page, DEMO_USER, DEMO_PASSWORD);
      await expectNoViolations(page, 'search panel');
      await search(page, FULL_SEARCH);
      await page.locator('#IWRSearchGrid').waitFor();
      assert.equal((await gridTexts(page)).length, FULL_ROWS + 1, 'header and a full page of patients');
      await expectNoViolations(page, 'results');
    } finally {
      await context.close();
    }
  });

  test('names each edit by the label beside it, and the page by its heading', async () => {
    const { context, page } = await openPage(system.browser);
    try {
      assert.equal(await page.title(), 'Pathology Results Enquiry');
      assert.equal(await page.locator('html').getAttribute('lang'), 'en');
      assert.equal((await page.getByRole('heading', { level: 1 }).innerText()).trim(), 'Pathology Results Enquiry');
      await page.getByRole('main').waitFor();
      await page.getByRole('banner').waitFor();
      const names = { 'User Name': 'IWEdit1', Password: 'IWEdit2' };
      for (const [name, id] of Object.entries(names)) {
        assert.equal(await page.getByLabel(name, { exact: true }).getAttribute('id'), id, name);
      }
      await loginAccepted(page, DEMO_USER, DEMO_PASSWORD);
      const search = {
        'UR Number:': 'IWEdURNumber', 'Laboratory No:': 'IWEdLabNumber', 'Patient Name:': 'IWEdPtName',
        'Doctor:': 'IWEdDoctor', 'Date of Birth:': 'IWEdDOB', 'Ward:': 'IWEdWard',
      };
      for (const [name, id] of Object.entries(search)) {
        assert.equal(await page.getByLabel(name, { exact: true }).getAttribute('id'), id, name);
      }
      await page.locator('#IWEdPtName').fill(FULL_SEARCH);
      await submit(page, () => page.locator('#IWButton2').click());
      const headers = await page.getByRole('columnheader').allInnerTexts();
      assert.deepEqual(headers.map((h) => h.trim()), ['UR No', 'Name', 'Sex', 'DOB', 'Address']);
    } finally {
      await context.close();
    }
  });

  test('logs in, searches and opens a cell with the keyboard alone, the focus going where the work does', async () => {
    const { context, page } = await openPage(system.browser);
    try {
      assert.deepEqual(await tabTo(page, 'IWEdit1'), ['IWEdit1'], 'the first Tab reaches the user name');
      await page.keyboard.type(DEMO_USER);
      assert.deepEqual(await tabTo(page, 'IWButton1'), ['IWEdit2', 'IWButton1']);
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.type(DEMO_PASSWORD);
      await page.keyboard.press('Tab');
      await submit(page, () => page.keyboard.press('Enter'));
      await page.locator('#IWRegion3').waitFor();

      // After the login: the search panel's first edit.
      assert.equal(await focused(page), 'IWEdURNumber', 'the focus after the login');
      assert.deepEqual(await shown(page), UNMOVED);
      assert.deepEqual(await tabTo(page, 'IWEdPtName'), ['IWEdLabNumber', 'IWButton2', 'IWEdPtName']);

      // A search that finds nobody: back in the name to search for.
      await page.keyboard.type(NOBODY);
      await page.keyboard.press('Shift+Tab');
      assert.equal(await focused(page), 'IWButton2');
      await submit(page, () => page.keyboard.press('Enter'));
      await page.locator('#IWRSearchGrid').waitFor();
      assert.equal((await gridTexts(page)).length, 1, 'the header alone');
      assert.equal(await focused(page), 'IWEdPtName', 'the focus after a search without results');
      assert.deepEqual(await shown(page), UNMOVED);

      // A search with results: the first patient's first cell.
      await page.keyboard.press('ControlOrMeta+A');
      await page.keyboard.type(FULL_SEARCH);
      await page.keyboard.press('Shift+Tab');
      await submit(page, () => page.keyboard.press('Space'));
      await page.locator('#IWRSearchGrid').waitFor();
      assert.equal(await focusedCell(page), '1,0', 'the focus after a search with results');
      assert.deepEqual(await shown(page), UNMOVED);

      // Before the cells come the grid's buttons and the search fields, in
      // the tab order.
      const back = [];
      for (let i = 0; i < 9; i++) {
        await page.keyboard.press('Shift+Tab');
        back.push(await focused(page));
      }
      assert.deepEqual(back.reverse(), ['IWEdURNumber', 'IWEdLabNumber', 'IWButton2', 'IWEdPtName', 'IWEdDoctor',
        'IWEdDOB', 'IWEdWard', 'iWBtnPrev', 'IWBtnNext']);
      assert.deepEqual(await tabTo(page, 'IWBtnNext', 10), ['IWEdLabNumber', 'IWButton2', 'IWEdPtName', 'IWEdDoctor',
        'IWEdDOB', 'IWEdWard', 'iWBtnPrev', 'IWBtnNext']);
      await page.keyboard.press('Tab');
      assert.equal(await focusedCell(page), '1,0', 'the first cell after the buttons');

      // Enter on a cell does what a click does; the page after the alert
      // keeps the focus on that cell.
      const rows = await gridTexts(page);
      const [ur, name] = rows[1];
      let alert = nextAlert(page);
      await page.keyboard.press('Enter');
      assert.deepEqual(await alert, alertOf(`Ok, you just clicked on the cell containing \r\n"${ur}" for Patient ${name}`));
      await page.locator('#IWGrid1').waitFor();
      await page.waitForFunction(() => document.activeElement?.getAttribute('data-args') === '1,0');
      assert.deepEqual(await shown(page), UNMOVED);

      // Tab on to the name cell, and Space.
      await page.keyboard.press('Tab');
      assert.equal(await focusedCell(page), '1,1');
      alert = nextAlert(page);
      await page.keyboard.press('Space');
      assert.deepEqual(await alert, alertOf(`Ok, you just clicked on the cell containing \r\n"${name}"`));
      await page.waitForFunction(() => document.activeElement?.getAttribute('data-args') === '1,1');
    } finally {
      await context.close();
    }
  });
});

// Rows with empty fields, which the demo back end never gives: a clickable cell
// that shows no text is still a named button.
describe('accessibility of results with empty fields', () => {
  let system;
  before(async () => {
    system = await startSystem({
      respond: (request) => (request.keyword === 'USERIDQ' ? loginReply() : patientListReply([
        ['1000001', 'Blank,Bea', 'F 01/02/1960', ''],
        ['', 'Nobody,Ned', '', '2 Side St'],
        ['1000003', 'Gap,Gus', 'M 03/03/1953', ' '],
      ])),
    });
  });
  after(async () => { await system?.stop(); });

  test('axe-core finds nothing, and each empty cell is named by its column and row', async () => {
    const { context, page } = await openPage(system.browser);
    try {
      await loginAccepted(page, 'nurse', 'pw');
      await submit(page, () => search(page, 'any'));
      await page.locator('#IWRSearchGrid').waitFor();
      assert.deepEqual((await gridTexts(page)).slice(1), [
        ['1000001', 'BEA Blank', 'F', '01/02/1960', ''],
        ['', 'NED Nobody', '', '', '2 Side St'],
        ['1000003', 'GUS Gap', 'M', '03/03/1953', ''],
      ]);
      await expectNoViolations(page, 'results with empty fields');
      const named = {
        'Address, row 1: empty': '1,4', 'UR No, row 2: empty': '2,0', 'Sex, row 2: empty': '2,2',
        'DOB, row 2: empty': '2,3', 'Address, row 3: empty': '3,4',
      };
      for (const [name, args] of Object.entries(named)) {
        const cell = page.getByRole('button', { name, exact: true });
        assert.equal(await cell.getAttribute('data-args'), args, name);
      }
      assert.equal(await gridCell(page, 1, 0).getAttribute('aria-label'), null, 'a cell with text is named by it');

      const alert = nextAlert(page);
      await page.getByRole('button', { name: 'Address, row 1: empty', exact: true }).press('Enter');
      assert.deepEqual(await alert, alertOf('Ok, you just clicked on the cell containing \r\n"" for Patient BEA Blank'));
    } finally {
      await context.close();
    }
  });
});
