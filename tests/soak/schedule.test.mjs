// The soak's phases by run count, and the registry's request rule over the calm there was: a
// short soak must meet a storm, and a check that asks the registry more than once a minute
// must fail however short the calm, while one that keeps to it must pass however short.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { judgeCalmRequests, phaseOfRun, phasesOf } from './schedule.mjs';

const minute = 60_000;

test('every soak has a storm between calm phases, and runs make the phases, not seconds', () => {
  const cases = [
    { runs: 1, storms: 1 },
    { runs: 100, storms: 1 },
    { runs: 1000, storms: 1 },
    { runs: 4499, storms: 1 },
    { runs: 4500, storms: 2 },
    { runs: 10_000, storms: 3 },
  ];
  for (const { runs, storms } of cases) {
    const phases = phasesOf(runs);
    const name = `${runs} runs: ${JSON.stringify(phases)}`;
    assert.equal(phases.filter((p) => p.phase === 'storm').length, storms, name);
    assert.equal(phases[0].phase, 'calm', name);
    assert.equal(phases.at(-1).phase, 'calm', name);
    assert.equal(phases[0].first, 0, name);
    for (let i = 1; i < phases.length; i++) {
      assert.notEqual(phases[i].phase, phases[i - 1].phase, name);
      assert.ok(phases[i].first >= phases[i - 1].first, name);
    }
    assert.ok(phases.at(-1).first <= runs, name);
  }
  assert.deepEqual(phasesOf(1000), [
    { phase: 'calm', first: 0 },
    { phase: 'storm', first: 500 },
    { phase: 'calm', first: 750 },
  ]);
  const phases = phasesOf(1000);
  assert.equal(phaseOfRun(phases, 0), 'calm');
  assert.equal(phaseOfRun(phases, 499), 'calm');
  assert.equal(phaseOfRun(phases, 500), 'storm');
  assert.equal(phaseOfRun(phases, 749), 'storm');
  assert.equal(phaseOfRun(phases, 750), 'calm');
  assert.equal(phaseOfRun(phases, 999), 'calm');
});

// A registry request at t whose answer v was stored at once, and the cache file's segment.
const stored = (t, v) => ({ request: { t0: t, content: v }, segment: { content: v, mtimeMs: t + 20 } });

test('calm of any length: one registry request per 60 s and one more, each stored answer counted', () => {
  const cases = [
    {
      name: 'a short calm, one request',
      spans: [{ from: 0, to: 20_000 }],
      answers: [stored(100, 'v1')],
      want: { count: 1, allowed: 1, broken: 0 },
    },
    {
      name: 'a short calm, a second request while the answer is fresh',
      spans: [{ from: 0, to: 20_000 }],
      answers: [stored(100, 'v1'), stored(5_000, 'v2')],
      want: { count: 2, allowed: 1, broken: 1 },
    },
    {
      name: 'a second request after the first answer never reached the cache file',
      spans: [{ from: 0, to: 20_000 }],
      answers: [{ request: { t0: 100, content: undefined } }, stored(3_000, 'v2')],
      want: { count: 2, allowed: 2, broken: 0 },
    },
    {
      name: 'an answer of a version stored before the request does not count as its store',
      spans: [{ from: 0, to: 20_000 }],
      answers: [
        { request: { t0: 100, content: 'v1' }, segment: { content: 'v1', mtimeMs: 50 } },
        stored(3_000, 'v1'),
      ],
      want: { count: 2, allowed: 2, broken: 0 },
    },
    {
      name: 'three requests a minute apart in two minutes and a half',
      spans: [{ from: 0, to: 2.5 * minute }],
      answers: [stored(10, 'v1'), stored(minute + 50, 'v2'), stored(2 * minute + 90, 'v3')],
      want: { count: 3, allowed: 3, broken: 0 },
    },
    {
      name: 'three requests in a minute and a half',
      spans: [{ from: 0, to: 1.5 * minute }],
      answers: [stored(10, 'v1'), stored(30_000, 'v2'), stored(minute + 50, 'v3')],
      want: { count: 3, allowed: 2, broken: 1 },
    },
    {
      name: 'requests outside the spans do not count; spans are judged one by one',
      spans: [
        { from: 0, to: 10_000 },
        { from: 5 * minute, to: 5 * minute + 10_000 },
      ],
      answers: [stored(100, 'v1'), stored(20_000, 'v2'), stored(30_000, 'v3'), stored(5 * minute + 5, 'v4')],
      want: { count: 2, allowed: 2, broken: 0 },
    },
    {
      name: 'an empty span judges nothing',
      spans: [{ from: 1000, to: 1000 }],
      answers: [stored(1000, 'v1')],
      want: { count: 0, allowed: 0, broken: 0 },
    },
  ];
  for (const c of cases) {
    const judged = judgeCalmRequests({
      spans: c.spans,
      requests: c.answers.map((a) => a.request),
      segments: c.answers.filter((a) => a.segment).map((a) => a.segment),
    });
    assert.deepEqual(
      { count: judged.count, allowed: judged.allowed, broken: judged.broken.length },
      c.want,
      c.name,
    );
  }
});
