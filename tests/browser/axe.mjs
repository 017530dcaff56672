// axe-core in a page: its findings against WCAG 2.0/2.1 A and AA and its best
// practice, for the tests that check a page's accessibility.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'];

// axe-core's violations on the page as it is now. The script goes in through
// the test's own channel, since the page's policy admits no script of ours.
export async function axeViolations(page) {
  await page.evaluate(axeSource);
  return page.evaluate((tags) => window.axe.run(document, { runOnly: { type: 'tag', values: tags } })
    .then((r) => r.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n) => ({ target: n.target.join(' '), summary: n.failureSummary })),
    }))), AXE_TAGS);
}

function describeViolations(violations) {
  return violations.map((v) => `${v.id} (${v.impact}): ${v.help}\n`
    + v.nodes.map((n) => `    ${n.target}: ${n.summary.replace(/\n/g, ' / ')}`).join('\n')).join('\n');
}

export async function expectNoViolations(page, state) {
  const violations = await axeViolations(page);
  assert.equal(violations.length, 0, `axe-core violations in the ${state}:\n${describeViolations(violations)}`);
}
