// Reproducible randomness for the soak. Every draw is keyed by the seed and by what it is for
// (the k-th request for a path, run number n), not by the order in which concurrent events
// happen to arrive, so a seed gives the same faults to the same requests and runs again.

// 32-bit FNV-1a of text.
function hash(text) {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h;
}

// mulberry32: a small generator with a 32-bit state, good enough to pick faults.
export class Random {
  #state;

  constructor(seed, ...key) {
    this.#state = hash(`${seed}/${key.join('/')}`);
  }

  // A number in [0, 1).
  next() {
    this.#state = (this.#state + 0x6d2b79f5) >>> 0;
    let t = this.#state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  }

  // An integer in [low, high].
  int(low, high) {
    return low + Math.floor(this.next() * (high - low + 1));
  }

  chance(p) {
    return this.next() < p;
  }

  pick(items) {
    return items[Math.floor(this.next() * items.length)];
  }

  // One name of a table of [name, weight] pairs, by weight.
  weighted(table) {
    const total = table.reduce((sum, [, weight]) => sum + weight, 0);
    let x = this.next() * total;
    for (const [name, weight] of table) {
      x -= weight;
      if (x < 0) return name;
    }
    return table.at(-1)[0];
  }
}
