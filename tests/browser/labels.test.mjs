// Every label as the browser lays it out, in Debian's default fonts: its text
// lies inside its box's width (wrapping, and running on below the box where it
// takes more lines), shows whole, is covered by nothing, and overlaps no other
// control's box or text; its box stays where the layout puts it. Measured from
// the text's own rectangles (Range.getClientRects), in the page's three
// states, at 100 % and at 200 % zoom.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { loginAccepted, openPage, resultsDir, search, startSystem, submit } from './harness.mjs';
import { loginReply, patientListReply } from './fake-backend.mjs';

// Boxes as the layout gives them: left, top, width, height within the parent.
const BOXES = {
  IWLUsername: [21, 32, 97, 19], IWLPassword: [33, 57, 85, 19], IWLLoggedInUser: [24, 8, 106, 13],
  IWLUserDisplayName: [570, 8, 75, 13], IWLEnquiryLabel: [241, 3, 253, 24], IWLUrNumber: [17, 20, 72, 13],
  IWLabel2: [17, 54, 91, 13], IWLabel1: [241, 20, 86, 13], IWLabel3: [241, 54, 45, 13],
  IWLabel4: [472, 20, 81, 13], IWLabel5: [472, 54, 36, 13], IWLTOP: [16, 16, 105, 16],
};

const LONG_NAME = 'Dr Alexandra Konstantinopoulou Papadimitriou';

// A type-4 reply: one patient's details, which become the caption above the grid.
function detailReply() {
  const fields = new Array(14).fill('');
  fields[1] = '4';
  fields[4] = 'Konstantinopoulou';
  fields[5] = 'Alexandra Maria';
  fields[12] = 'F';
  fields[13] = '01/02/1960';
  return fields;
}

// Twenty patients, as a full page of the demo's results would be.
const PATIENTS = Array.from({ length: 20 }, (_, i) => [
  String(1000001 + i), `Smith,Patient${i}`, `${i % 2 ? 'M' : 'F'} 0${1 + (i % 9)}/02/19${50 + i}`, `${i + 1} High St, Geelong`,
]);

// What is wrong with each label's text on the page as it is now. mayRunOver:
// by label id, the controls its lines may lie over (never under).
function labelProblems(page, mayRunOver = {}) {
  return page.evaluate((allowed) => {
    const controls = Array.from(document.querySelectorAll('.iw-region, .iw-edit, .iw-button, .iw-label, .iw-grid, .iw-image'));
    const lines = (el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return Array.from(range.getClientRects()).filter((r) => r.width > 0);
    };
    const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    const where = (r) => `${r.left.toFixed(1)},${r.top.toFixed(1)}-${r.right.toFixed(1)},${r.bottom.toFixed(1)}`;
    return Array.from(document.querySelectorAll('.iw-label'), (el) => {
      const box = el.getBoundingClientRect();
      const problems = [];
      const text = lines(el);
      if (text.length === 0 && el.textContent.trim() !== '') problems.push('its text is not laid out');
      // A label that does not wrap may run on to the right, over nothing.
      const wraps = getComputedStyle(el).whiteSpace !== 'nowrap' || el.style.letterSpacing !== '';
      for (const t of text) {
        if (t.left < box.left - 0.01 || (wraps && t.right > box.right + 0.01)) {
          problems.push(`a line ${where(t)} runs out of its box's width ${where(box)}`);
        }
        for (const other of controls) {
          if (other === el || other.contains(el) || (allowed[el.id] || []).includes(other.id)) continue;
          const theirs = [other.getBoundingClientRect()];
          if (other.classList.contains('iw-label')) theirs.push(...lines(other));
          if (theirs.some((o) => overlap(t, o))) problems.push(`a line ${where(t)} overlaps ${other.id}`);
        }
        for (let a = el.parentElement; a; a = a.parentElement) {
          const r = a.getBoundingClientRect();
          const clips = getComputedStyle(a).overflowX !== 'visible' || getComputedStyle(a).overflowY !== 'visible';
          if (clips && !(t.left >= r.left && t.right <= r.right && t.top >= r.top && t.bottom <= r.bottom)) {
            problems.push(`a line ${where(t)} is cut off by ${a.id || a.tagName}`);
          }
        }
        // What is drawn on top, along the line's middle.
        for (const f of [0.1, 0.5, 0.9]) {
          const x = t.left + (t.right - t.left) * f;
          const y = (t.top + t.bottom) / 2;
          const hit = document.elementFromPoint(x, y);
          if (hit !== el && !el.contains(hit)) problems.push(`covered by ${hit?.id || hit?.tagName} at ${x.toFixed(1)},${y.toFixed(1)}`);
        }
      }
      return {
        id: el.id,
        text: el.textContent,
        lines: text.length,
        box: [el.offsetLeft, el.offsetTop, el.offsetWidth, el.offsetHeight],
        problems,
      };
    });
  }, mayRunOver);
}

async function expectWholeAndClear(page, state, mayRunOver = {}) {
  const labels = await labelProblems(page, mayRunOver);
  assert.ok(labels.length > 0, `no labels in the ${state}`);
  for (const l of labels) {
    assert.deepEqual(l.problems, [], `${state}: ${l.id} "${l.text}"`);
    if (BOXES[l.id] && !(mayRunOver[l.id])) assert.deepEqual(l.box, BOXES[l.id], `${state}: ${l.id}'s box moved`);
  }
  return Object.fromEntries(labels.map((l) => [l.id, l]));
}

describe('labels', () => {
  let system;
  before(async () => {
    system = await startSystem({
      respond: (request) => {
        if (request.keyword === 'USERIDQ') return loginReply();
        if (request.fields[3] === 'detail') return detailReply();
        return patientListReply(PATIENTS);
      },
    });
  });
  after(async () => { await system?.stop(); });

  for (const zoom of [1, 2]) {
    test(`every label whole, in its box's width and clear of the others, at ${zoom * 100} %`, async () => {
      const { context, page } = await openPage(system.browser, undefined, { deviceScaleFactor: zoom });
      try {
        await expectWholeAndClear(page, 'login page');
        await loginAccepted(page, 'demo', 'pw');
        await expectWholeAndClear(page, 'search panel');
        await submit(page, () => search(page, 'Smith'));
        await page.locator('#IWRSearchGrid').waitFor();
        const labels = await expectWholeAndClear(page, 'results');
        // The layout's texts need at most two lines in this font.
        for (const l of Object.values(labels)) assert.ok(l.lines <= 2, `${l.id} takes ${l.lines} lines`);
        await page.screenshot({ path: path.join(resultsDir(), `labels-results-${zoom * 100}.png`) });
      } finally {
        await context.close();
      }
    });
  }

  test('a long user name wraps inside its box, runs on below it, and nothing covers it', async () => {
    const { context, page } = await openPage(system.browser);
    try {
      await loginAccepted(page, LONG_NAME, 'pw');
      // Below the header bar it runs over the search panel's border, drawn
      // over it.
      const mayRunOver = { IWLLoggedInUser: ['IWRegion3'] };
      let labels = await expectWholeAndClear(page, 'search panel', mayRunOver);
      assert.equal(labels.IWLLoggedInUser.text, LONG_NAME);
      assert.ok(labels.IWLLoggedInUser.lines >= 3, `${labels.IWLLoggedInUser.lines} lines`);
      assert.deepEqual(labels.IWLLoggedInUser.box.slice(0, 3), BOXES.IWLLoggedInUser.slice(0, 3), 'its place and width');
      await page.screenshot({ path: path.join(resultsDir(), 'labels-long-user-name.png') });
      await submit(page, () => search(page, 'Smith'));
      await page.locator('#IWRSearchGrid').waitFor();
      labels = await expectWholeAndClear(page, 'results', mayRunOver);
      assert.ok(labels.IWLLoggedInUser.lines >= 3);

      // A patient's details above the grid stay on one line: wrapped, they
      // would run down over the grid's header row.
      await submit(page, () => search(page, 'detail'));
      await submit(page, () => search(page, 'Smith'));
      await page.locator('#IWRSearchGrid').waitFor();
      labels = await expectWholeAndClear(page, 'results with a caption', mayRunOver);
      assert.equal(labels.IWLTOP.text, 'Konstantinopoulou, Alexandra Maria(F) 01/02/1960');
      assert.equal(labels.IWLTOP.lines, 1);

      // The same label set not to wrap keeps to one line.
      await page.locator('#IWLLoggedInUser').evaluate((el) => el.classList.add('iw-nowrap'));
      const nowrap = await labelProblems(page);
      assert.equal(nowrap.find((l) => l.id === 'IWLLoggedInUser').lines, 1);
    } finally {
      await context.close();
    }
  });
});
