// The soak's phases, counted in runs rather than seconds, so that a soak meets the same storms
// on a fast machine as on a slow one; and the registry's request rule for its calm phases,
// judged over however much calm time there was.

// Runs per calm phase, storm and calm again: a storm for every 3,000 runs asked for, each after
// a calm twice its length, and a calm as long as a storm after the last, where the soak sees
// how the check recovers. 1,000 runs: calm 500, storm 250, calm 250.
export function phasesOf(runs) {
  const storms = Math.max(1, Math.round(runs / 3000));
  const unit = runs / (3 * storms + 1);
  const phases = [];
  for (let storm = 0; storm < storms; storm++) {
    phases.push({ phase: 'calm', first: Math.round(3 * storm * unit) });
    phases.push({ phase: 'storm', first: Math.round((3 * storm + 2) * unit) });
  }
  phases.push({ phase: 'calm', first: Math.round(3 * storms * unit) });
  return phases;
}

// The phase of run index in phases.
export function phaseOfRun(phases, index) {
  return phases.findLast((p) => p.first <= index).phase;
}

// How long the answer the check stores serves.
export const cacheMaxAgeMs = 60_000;

// Judges the registry's requests in calm spans ({ from, to }: times where only the runs' own
// need brings a request). A stored answer serves for 60 s and the next request comes only when
// it is stale, so requests whose answers were stored lie more than 60 s apart: a span of T ms
// holds at most floor(T / 60 s) + 1 of them, and besides those one for each answer that never
// reached the cache file. requests are the registry's
// ({ t0, content }, content only where the answer came whole with status 200); segments what
// the cache file held when ({ content, mtimeMs }). Returns the totals and the spans that
// broke the rule.
export function judgeCalmRequests({ spans, requests, segments }) {
  // An answer reached the cache file where the file held it, modified after the request went
  // out and before the next one did (which may have brought the same version).
  const sorted = [...requests].sort((a, b) => a.t0 - b.t0);
  const stored = (request) => {
    const next = sorted.find((r) => r.t0 > request.t0)?.t0 ?? Infinity;
    return (
      request.content !== undefined &&
      segments.some((s) => s.content === request.content && s.mtimeMs >= request.t0 && s.mtimeMs < next)
    );
  };
  let calmMs = 0;
  let count = 0;
  let allowed = 0;
  const broken = [];
  for (const { from, to } of spans) {
    if (to <= from) continue;
    const inSpan = requests.filter((r) => r.t0 >= from && r.t0 < to);
    const unstored = inSpan.filter((r) => !stored(r)).length;
    const ms = to - from;
    const limit = Math.floor(ms / cacheMaxAgeMs) + 1 + unstored;
    calmMs += ms;
    count += inSpan.length;
    allowed += limit;
    if (inSpan.length > limit) broken.push({ from, to, requests: inSpan.length, allowed: limit });
  }
  return { calmMs, count, allowed, broken };
}
