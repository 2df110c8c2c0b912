// SPDX-License-Identifier: Apache-2.0
// Checks each page that run.sh made, in headless chromium:
//   node pages_test.mjs NODE_MODULES PAGES_DIR SCREENSHOT_DIR
// For every kind: it loads with no console error and no request beyond
// itself; its data- attributes hold the figures --json gives; the forest
// plots' interval ends stand where their numbers say on the scale; axe-core
// finds no serious or critical violation, in the light and the dark theme;
// on paper the folded rows show. A 1280x800 screenshot of each is kept.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const [modules, dir, shots] = process.argv.slice(2);
const require = createRequire(path.resolve(modules, "index.js"));
const puppeteer = require('puppeteer-core');
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const failures = [];
function check(kind, ok, what) {
  if (!ok) failures.push(`${kind}: ${what}`);
}
// A figure on the page against --json's: numbers by value (RapidJSON
// writes 1.0 where JSON.parse reads 1), anything else as text.
function same(kind, what, page, json) {
  const equal = typeof json === 'number' ? page !== undefined && page !== '' && Number(page) === json
    : String(page) === String(json);
  check(kind, equal, `${what}: page ${page}, --json ${json}`);
}
const verdicts = ['healthy', 'note', 'warning', 'problem', 'inconclusive'];
const jsonLines = (kind) =>
  fs.readFileSync(path.join(dir, `${kind}.json`), 'utf8').split('\n').filter((l) => l !== '')
    .map((l) => JSON.parse(l));

// What every summary page shows: the fleet by verdict, root causes, cohorts,
// digests and lines that were not reports, against the summary's --json.
async function checkSummary(kind, page, json) {
  const got = await page.evaluate(() => {
    const data = (e) => ({ ...e.dataset });
    const all = (sel) => [...document.querySelectorAll(sel)].map(data);
    return {
      fleet: data(document.querySelector('.fleet')),
      verdicts: all('tr[data-verdict]'),
      roots: all('tr[data-code]'),
      cohorts: all('tr[data-v]'),
      cohortNames: [...document.querySelectorAll('tr[data-v] th')].map((e) => e.textContent),
      other: all('tr[data-other]'),
      digests: all('p[data-member]'),
      values: [...document.querySelectorAll('p[data-member]')].map((p) =>
        [...p.nextElementSibling?.tagName === 'TABLE' ? p.nextElementSibling.querySelectorAll('tr[data-sha256]') : []].map(data)),
      malformed: all('tr[data-kind][data-count]'),
    };
  });
  same(kind, 'reports', got.fleet.reports, json.reports);
  same(kind, 'malformed', got.fleet.malformed, json.malformed);
  if (json.merged !== undefined) {
    same(kind, 'merged', got.fleet.merged, json.merged);
    same(kind, 'refused', got.fleet.refused, json.refused);
  }
  same(kind, 'verdict rows', got.verdicts.length, verdicts.length);
  for (const row of got.verdicts) {
    same(kind, `${row.verdict} reports`, row.reports, json.verdicts[row.verdict]);
    same(kind, `${row.verdict} devices`, row.devices, json.devices[row.verdict].count);
    same(kind, `${row.verdict} devices exact`, row.devicesExact, json.devices[row.verdict].exact);
  }
  same(kind, 'devices', got.fleet.devices, json.devices.all.count);
  const roots = Object.entries(json.findings).filter(([, f]) => f.root > 0);
  same(kind, 'root causes', got.roots.map((r) => r.code).sort().join(), roots.map(([c]) => c).sort().join());
  check(kind, got.roots.every((r, i) => i === 0 || Number(got.roots[i - 1].root) >= Number(r.root)),
    'root causes not most frequent first');
  for (const row of got.roots) {
    same(kind, `${row.code} root`, row.root, json.findings[row.code].root);
    same(kind, `${row.code} count`, row.count, json.findings[row.code].count);
    same(kind, `${row.code} root devices`, row.rootDevices, json.findings[row.code].root_devices.count);
  }
  const group = (g) => [[g.reports, ...verdicts.map((v) => g.verdicts[v])].join(' '),
    [g.devices.all.count, ...verdicts.map((v) => g.devices[v].count)].join(' ')];
  if (json.cohorts) {
    same(kind, 'cohort rows', got.cohorts.length, json.cohorts.rows.length);
    json.cohorts.rows.forEach((row, i) => {
      const shown = got.cohorts[i] ?? {};
      same(kind, `cohort ${i} value`, shown.v, row.value);
      const [r, d] = group(row);
      same(kind, `cohort ${row.value} reports`, shown.r, r);
      same(kind, `cohort ${row.value} devices`, shown.d, d);
      // A row counts lines: its reports and the unreadable lines its tags named.
      const lines = row.reports + (row.unreadable ?? 0);
      if (row.at_most !== lines) same(kind, `cohort ${row.value} at most`, shown.m, row.at_most);
      if (row.unreadable) same(kind, `cohort ${row.value} unreadable`, shown.u, row.unreadable);
    });
    // Markup in a value is text on the page, never an element.
    check(kind, got.cohortNames.includes('<img src=x onerror=alert(1)>'), 'markup value not shown as text');
    check(kind, got.cohortNames.some((n) => n.includes('\\xe2\\x80\\xae')), 'bidi override not escaped');
    if (json.cohorts.other.reports > 0) same(kind, 'other', got.other[0]?.r, group(json.cohorts.other)[0]);
  } else {
    same(kind, 'cohort rows', got.cohorts.length, 0);
  }
  got.digests.forEach((d, i) => {
    const member = json[d.member];
    same(kind, `${d.member} with digest`, d.withDigest, member.with_digest);
    same(kind, `${d.member} without digest`, d.withoutDigest, member.without_digest);
    same(kind, `${d.member} distinct`, d.distinct, member.distinct.exact ? member.distinct.count : member.distinct.more_than);
    for (const v of got.values[i]) {
      const e = v.kind === 'expected' ? member.expected.find((x) => x.sha256 === v.sha256)
        : member.values.find((x) => x.sha256 === v.sha256);
      check(kind, e !== undefined, `${d.member} ${v.sha256} not in --json`);
      if (!e) continue;
      same(kind, `${v.sha256} at least`, v.atLeast, e.at_least ?? e.count);
      same(kind, `${v.sha256} at most`, v.atMost, e.at_most ?? e.count);
    }
  });
  same(kind, 'digest members', got.digests.length, 2);
  const kinds = Object.entries(json.malformed_kinds).filter(([, k]) => k.count > 0);
  same(kind, 'unreadable kinds', got.malformed.length, kinds.length);
  for (const m of got.malformed) {
    same(kind, `unreadable ${m.kind}`, m.count, json.malformed_kinds[m.kind].count);
    same(kind, `unreadable ${m.kind} line`, m.firstLine, json.malformed_kinds[m.kind].first_line);
  }
}

// Comparisons: one per --json line, in order; each row's figures, the
// worse rows first and the rows of no clear difference folded; the plot's
// ends where the scale puts their numbers.
async function checkComparisons(kind, page, lines) {
  const got = await page.evaluate(() => [...document.querySelectorAll('.comparison')].map((c) => ({
    ...c.dataset,
    rows: [...c.querySelectorAll('g.row')].map((g) => ({ ...g.dataset, folded: g.closest('details') !== null })),
  })));
  same(kind, 'comparisons', got.length, lines.length);
  lines.forEach((json, i) => {
    const c = got[i] ?? { rows: [] };
    same(kind, `${i} verdict`, c.verdict, json.verdict);
    same(kind, `${i} compared`, c.compared, json.compared);
    same(kind, `${i} detectable`, c.detectablePoints, json.detectable_points);
    if (json.by) {
      same(kind, `${i} candidate value`, c.candidateValue, json.candidate_value);
      same(kind, `${i} baseline value`, c.baselineValue, json.baseline_value);
    }
    // The page's order is --json's: worse (most significant first), better,
    // then the rest.
    same(kind, `${i} row order`, c.rows.map((r) => `${r.unit}/${r.name}`).join(),
      json.rows.map((r) => `${r.unit}/${r.name}`).join());
    json.rows.forEach((r, j) => {
      const shown = c.rows[j] ?? {};
      const name = `${i} ${r.unit}/${r.name}`;
      same(kind, `${name} word`, shown.word, r.word);
      same(kind, `${name} points`, shown.points, r.points);
      same(kind, `${name} low`, shown.low, r.interval_points[0]);
      same(kind, `${name} high`, shown.high, r.interval_points[1]);
      for (const side of ['baseline', 'candidate']) {
        same(kind, `${name} ${side} count`, shown[`${side}Count`], r[side].count);
        same(kind, `${name} ${side} of`, shown[`${side}Of`], r[side].of);
        same(kind, `${name} ${side} percent`, shown[`${side}Percent`], r[side].percent);
      }
      same(kind, `${name} p_holm`, shown.pHolm, r.p_holm);
      same(kind, `${name} folded`, shown.folded, r.word === 'no clear difference');
    });
  });
  await checkForests(kind, page);
}

// Where each end stands: the ticks give the scale (their x by their
// value), and every row's line and dot must sit on it.
async function checkForests(kind, page) {
  const misplaced = await page.evaluate(() => {
    const bad = [];
    for (const svg of document.querySelectorAll('svg.forest')) {
      const ticks = [...svg.querySelectorAll('g.tick')].map((t) => ({
        value: Number(t.dataset.value), x: Number(t.querySelector('line').getAttribute('x1')),
      }));
      if (ticks.length < 3) { bad.push('fewer than 3 ticks'); continue; }
      const [a, b] = [ticks[0], ticks[ticks.length - 1]];
      const x = (v) => a.x + ((v - a.value) * (b.x - a.x)) / (b.value - a.value);
      for (const t of ticks) if (Math.abs(x(t.value) - t.x) > 0.02) bad.push(`tick ${t.value} off its scale`);
      if (!ticks.some((t) => t.value === 0)) bad.push('no line at 0');
      const width = svg.viewBox.baseVal.width;
      for (const g of svg.querySelectorAll('g.row')) {
        const line = g.querySelector('line');
        const dot = g.querySelector('circle');
        const ends = [[Number(line.getAttribute('x1')), g.dataset.low], [Number(line.getAttribute('x2')), g.dataset.high],
          [Number(dot.getAttribute('cx')), g.dataset.points]];
        for (const [at, value] of ends) {
          if (!(Math.abs(at - x(Number(value))) <= 0.02) || at < 0 || at > width) {
            bad.push(`${g.dataset.unit}/${g.dataset.name}: ${value} drawn at ${at}, scale says ${x(Number(value))}`);
          }
        }
        const r = line.getBoundingClientRect();
        if (g.closest('details[open]') || !g.closest('details')) {
          if (!(r.width > 0 || Number(g.dataset.low) === Number(g.dataset.high))) bad.push(`${g.dataset.name}: interval not drawn`);
        }
      }
    }
    return bad;
  });
  for (const m of misplaced) check(kind, false, m);
  const plots = await page.evaluate(() => document.querySelectorAll('svg.forest').length);
  check(kind, plots > 0, 'no forest plot');
}


// A trend: per group (--json's groups in order) each row's figures, in
// --json's order, those of no clear change folded; the summaries in order;
// every chart's points where the scale beside it puts their shares, at even
// steps; the forest plots as the comparisons'.
async function checkTrend(kind, page, json) {
  const got = await page.evaluate(() => ({
    groups: [...document.querySelectorAll('.trend-group')].map((g) => ({
      ...g.dataset,
      rows: [...g.querySelectorAll('tr.trend-row')].map((r) => ({
        ...r.dataset, folded: r.closest('details') !== null,
        points: [...r.querySelectorAll('svg.chart g.points circle')].map((c) => ({
          ...c.dataset, title: c.querySelector('title')?.textContent ?? '' })),
      })),
      forest: [...g.querySelectorAll('g.row')].map((r) => ({ ...r.dataset })),
    })),
    summaries: [...document.querySelectorAll('tr.summary')].map((r) => ({ ...r.dataset })),
    unjudged: [...document.querySelectorAll('#unjudged li')].map((l) => l.dataset.value),
  }));
  same(kind, 'summaries', got.summaries.length, json.summaries.length);
  json.summaries.forEach((sum, i) => {
    same(kind, `summary ${i} label`, got.summaries[i]?.label, sum.label);
    same(kind, `summary ${i} reports`, got.summaries[i]?.reports, sum.reports);
  });
  same(kind, 'unjudged', got.unjudged.join(), json.unjudged.join());
  same(kind, 'groups', got.groups.length, json.groups.length);
  json.groups.forEach((group, i) => {
    const g = got.groups[i] ?? { rows: [] };
    if (json.by !== undefined) same(kind, `group ${i} value`, g.value, group.value);
    same(kind, `group ${i} row order`, g.rows.map((r) => `${r.unit}/${r.name}`).join(),
      group.rows.map((r) => `${r.unit}/${r.name}`).join());
    group.rows.forEach((r, j) => {
      const shown = g.rows[j] ?? { points: [] };
      const name = `${group.value ?? 'fleet'} ${r.unit}/${r.name}`;
      same(kind, `${name} kind`, shown.kind, r.kind);
      same(kind, `${name} word`, shown.word, r.word);
      same(kind, `${name} difference`, shown.difference, r.difference);
      same(kind, `${name} low`, shown.low, r.interval[0]);
      same(kind, `${name} high`, shown.high, r.interval[1]);
      same(kind, `${name} p_holm`, shown.pHolm, r.p_holm);
      for (const series of ['counts', 'totals', 'shares']) {
        same(kind, `${name} ${series}`, JSON.stringify(JSON.parse(shown[series] ?? 'null')),
          JSON.stringify(r[series]));
      }
      same(kind, `${name} points`, shown.points.length, r.shares.filter((x) => x !== null).length);
      for (const p of shown.points) {
        same(kind, `${name} point ${p.index}`, p.share, r.shares[Number(p.index)]);
        // Labelled by its summary's label, as the text shows labels.
        check(kind, p.title.startsWith(`${json.summaries[Number(p.index)].label}: `),
          `${name} point ${p.index} title "${p.title}" without its label`);
      }
      same(kind, `${name} folded`, shown.folded, r.word !== 'worse' && r.word !== 'better');
      // Its forest row: the change in points, to the fourth decimal.
      const f = g.forest.filter((x) => x.unit === r.unit && x.name === r.name);
      same(kind, `${name} forest rows`, f.length, 1);
      for (const [key, share] of [['points', r.difference], ['low', r.interval[0]], ['high', r.interval[1]]]) {
        check(kind, f.length === 1 && Math.abs(Number(f[0][key]) - 100 * share) <= 0.00005 + 1e-9,
          `${name} forest ${key}: ${f[0]?.[key]} against ${100 * share} points`);
      }
    });
  });
  const misplaced = await page.evaluate(() => {
    const bad = [];
    for (const svg of document.querySelectorAll('svg.chart')) {
      const ticks = [...svg.querySelectorAll('g.tick')].map((t) => ({
        value: Number(t.dataset.value), y: Number(t.querySelector('line').getAttribute('y1')),
      }));
      if (ticks.length !== 2 || ticks[0].value === ticks[1].value) { bad.push('a chart without its two ends'); continue; }
      const [a, b] = ticks;
      const y = (v) => a.y + ((v - a.value) * (b.y - a.y)) / (b.value - a.value);
      const points = [...svg.querySelectorAll('g.points circle')].map((c) => ({
        index: Number(c.dataset.index), share: Number(c.dataset.share),
        x: Number(c.getAttribute('cx')), y: Number(c.getAttribute('cy')),
      }));
      const width = svg.viewBox.baseVal.width;
      const height = svg.viewBox.baseVal.height;
      for (const p of points) {
        if (!(Math.abs(p.y - y(p.share)) <= 0.02) || p.y < 0 || p.y > height) {
          bad.push(`share ${p.share} drawn at y ${p.y}, its scale says ${y(p.share)}`);
        }
        if (p.share < Math.min(a.value, b.value) || p.share > Math.max(a.value, b.value)) {
          bad.push(`share ${p.share} beyond the chart's ends`);
        }
        if (p.x < 0 || p.x > width) bad.push(`point ${p.index} outside the chart`);
      }
      // Even steps: each point's x a whole number of steps from the first's.
      if (points.length >= 2) {
        const [p, q] = points;
        const step = (q.x - p.x) / (q.index - p.index);
        if (!(step > 0)) bad.push('points not left to right');
        for (const r of points) {
          if (Math.abs(r.x - (p.x + (r.index - p.index) * step)) > 0.02) bad.push(`point ${r.index} off its step`);
        }
      }
    }
    return bad;
  });
  for (const m of misplaced) check(kind, false, m);
  await checkForests(kind, page);
}

async function axe(kind, page, scheme) {
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join('; ')}`);
  });
  for (const v of violations) check(kind, false, `axe, ${scheme} theme: ${v}`);
}

// Chromium runs as root in CI, where its sandbox cannot start:
// --no-sandbox is needed there.
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--font-render-hinting=none'],
});
try {
  for (const kind of ['summary', 'cohorts', 'merge', 'compare', 'baseline', 'trend', 'trend-cohorts']) {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 800 });
    const url = 'file://' + path.join(dir, `${kind}.html`);
    const errors = [];
    const requests = [];
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('dialog', (d) => { errors.push(`dialog: ${d.message()}`); d.dismiss(); });
    await page.setRequestInterception(true);
    page.on('request', (r) => {
      if (r.url() === url || r.url().startsWith('data:')) return r.continue();
      requests.push(r.url());
      return r.abort();
    });
    await page.goto(url, { waitUntil: 'load' });
    const facts = await page.evaluate(() => ({
      policy: document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content ?? '',
      scripts: document.scripts.length,
      banner: document.querySelector('#verdict')?.textContent ?? '',
      kind: document.body.dataset.page,
    }));
    check(kind, /default-src 'none'/.test(facts.policy), `no Content-Security-Policy forbidding requests: "${facts.policy}"`);
    same(kind, 'scripts', facts.scripts, 0);
    same(kind, 'page kind', facts.kind, kind.replace(/-cohorts$/, ''));
    same(kind, 'banner', facts.banner, fs.readFileSync(path.join(dir, `${kind}.txt`), 'utf8').trim());
    const lines = jsonLines(kind);
    if (kind === 'compare' || kind === 'baseline') {
      await checkComparisons(kind, page, lines);
    } else if (kind.startsWith('trend')) {
      same(kind, '--json lines', lines.length, 1);
      await checkTrend(kind, page, lines[0]);
    } else {
      same(kind, '--json lines', lines.length, 1);
      await checkSummary(kind, page, lines[0]);
    }
    if (kind === 'cohorts' || kind === 'trend') {
      const gates = await page.evaluate(() => [...document.querySelectorAll('tr.gate')].map((g) => ({ ...g.dataset })));
      // Each as its line on standard error tells it, one line per gate.
      const told = fs.readFileSync(path.join(dir, `${kind}.err`), 'utf8');
      same(kind, 'gates', gates.length, told.split('\n').filter((l) => l.startsWith('ota_backup_explain: gate ')).length);
      for (const g of gates) {
        check(kind, told.includes(`ota_backup_explain: gate ${g.name}: ${g.figure}; limit ${g.limit}: ${g.outcome}\n`) &&
          ['pass', 'fail', 'too few'].includes(g.outcome),
          `gate ${g.name} ${g.figure} ${g.outcome} is not as standard error tells it: ${told}`);
      }
    }
    await page.screenshot({ path: path.join(shots, `${kind}.png`) });
    await page.evaluate(axeSource);
    await axe(kind, page, 'light');
    await axe(kind, page, 'dark');
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
    // On paper the folded rows of no clear difference are shown too.
    await page.emulateMediaType('print');
    // What shows changes with the next frames, not at once.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    // (A closed details' content is laid out but not shown: ask whether
    // it is visible, not where it is.)
    const hidden = await page.evaluate(() => [...document.querySelectorAll('details g.row')]
      .filter((g) => !g.checkVisibility({ contentVisibilityAuto: true, visibilityProperty: true })).length);
    same(kind, 'folded rows hidden in print', hidden, 0);
    for (const e of errors) check(kind, false, `console: ${e}`);
    for (const r of requests) check(kind, false, `request: ${r}`);
    await page.close();
  }
} finally {
  await browser.close();
}
if (failures.length > 0) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log(`pages checked; screenshots in ${shots}`);
