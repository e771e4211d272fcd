// Shared plumbing for the peer CRDT benchmarks: argument parsing, trace loading
// and checking, deterministic chat data, timing, result lines and the fresh
// process used for the chat load phase.
//
// Every figure printed is measured at run time; nothing here prints a constant.

import { readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';

export const now = () => performance.now();

// Collect garbage before a timed phase when node runs with --expose-gc, so that
// garbage left by an earlier phase is less likely to be collected inside it.
export function settle() {
  if (typeof globalThis.gc === 'function') globalThis.gc();
}

// One result line on stdout: `name value unit`. Nothing else goes to stdout.
export function emit(name, value, unit) {
  const text = unit === 'bytes' ? String(Math.round(value)) : value.toFixed(1);
  process.stdout.write(`${name} ${text} ${unit}\n`);
}

// Peak resident set size of this process in MiB (maxRSS is in KiB).
export function peakRssMiB() {
  return process.resourceUsage().maxRSS / 1024;
}

export class BenchError extends Error {}

function usage(peer, chat) {
  const lines = [`usage: node ${peer}.mjs trace FILE [--limit N]`];
  if (chat) lines.push(`       node ${peer}.mjs chat [--messages N]`);
  return lines.join('\n');
}

function positiveInt(flag, raw) {
  if (raw === undefined || !/^[0-9]+$/.test(raw) || Number(raw) <= 0) {
    throw new BenchError(`${flag} needs a positive integer, got ${raw === undefined ? 'nothing' : JSON.stringify(raw)}`);
  }
  return Number(raw);
}

// Parses argv into { mode, file, limit, messages }.
//   trace FILE [--limit N]
//   chat [--messages N]
//   chat-load FILE --messages N     (internal: the fresh loading process)
export function parseArgs(argv, peer, { chat = true } = {}) {
  const [mode, ...rest] = argv;
  const out = { mode, file: undefined, limit: Infinity, messages: 100000 };
  const positional = [];
  for (let i = 0; i < rest.length; i++) {
    const a = rest[i];
    if (a === '--limit') out.limit = positiveInt(a, rest[++i]);
    else if (a === '--messages') out.messages = positiveInt(a, rest[++i]);
    else if (a.startsWith('--')) throw new BenchError(`unknown option ${a}\n${usage(peer, chat)}`);
    else positional.push(a);
  }
  if (mode === 'trace' || mode === 'chat-load') {
    if (positional.length !== 1) throw new BenchError(usage(peer, chat));
    out.file = positional[0];
  } else if (mode === 'chat') {
    if (positional.length !== 0) throw new BenchError(usage(peer, chat));
  } else {
    throw new BenchError(usage(peer, chat));
  }
  return out;
}

// Runs main() and turns any failure into one line on stderr and exit code 1.
export async function run(main) {
  try {
    await main();
  } catch (err) {
    const msg = err instanceof Error ? err.message : String(err);
    if (process.env.PEER_BENCH_DEBUG && err instanceof Error) process.stderr.write(`${err.stack}\n`);
    process.stderr.write(`${msg.replace(/\s*\n\s*/g, ' ')}\n`);
    process.exitCode = 1;
  }
}

// ---------------------------------------------------------------------------
// Editing trace

// Loads the gzip'd JSON trace, keeping the first `limit` txns.
// Returns { startContent, txns, expected, full, count } where txns is an
// array of txns, each an array of [pos, del, ins] patches applied in order
// (this trace has exactly one patch per txn), and expected is the text after
// those txns: endContent for the whole trace, otherwise computed here.
export function loadTrace(file, limit = Infinity) {
  const json = JSON.parse(gunzipSync(readFileSync(file)).toString('utf8'));
  if (!Array.isArray(json.txns) || typeof json.endContent !== 'string') {
    throw new BenchError(`${file}: not an editing trace (needs txns and endContent)`);
  }
  const startContent = json.startContent ?? '';
  const count = Math.min(limit, json.txns.length);
  const txns = json.txns.slice(0, count).map((t) => t.patches);
  // Every library here except one counts text positions in UTF-16 code units,
  // while the trace counts code points. They agree only on text without
  // astral characters, so refuse anything else rather than apply it wrongly.
  const astral = /[\u{10000}-\u{10FFFF}]/u;
  if (astral.test(startContent) || astral.test(json.endContent) ||
      txns.some((ps) => ps.some((p) => astral.test(p[2])))) {
    throw new BenchError('trace holds characters outside the Basic Multilingual Plane; positions would need converting');
  }
  let expected;
  const full = count === json.txns.length;
  if (full) {
    expected = json.endContent;
  } else {
    // Reference result for a prefix of the trace, from plain string splicing.
    let doc = startContent;
    for (const ps of txns) {
      for (const [pos, del, ins] of ps) doc = doc.slice(0, pos) + ins + doc.slice(pos + del);
    }
    expected = doc;
  }
  return { startContent, txns, expected, full, count };
}

export function checkText(actual, expected, what) {
  if (actual === expected) return;
  let i = 0;
  while (i < actual.length && i < expected.length && actual[i] === expected[i]) i++;
  throw new BenchError(`${what}: final text differs from the expected text at offset ${i} ` +
    `(got length ${actual.length}, expected ${expected.length})`);
}

// ---------------------------------------------------------------------------
// Chat workload data

export const CHANNELS = 50;
export const BATCH = 100;
export const READ_CHANNEL = 'c_07';

export function channelId(i) {
  return `c_${String(i).padStart(2, '0')}`;
}

export const CHANNEL_IDS = Array.from({ length: CHANNELS }, (_, i) => channelId(i));

// mulberry32: small deterministic PRNG, so every peer (and the loading
// process) sees exactly the same messages.
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WORDS = (
  'the a to and of in is it you that for on with this be are have was not at ' +
  'we can just so but do if what about will all my your get me up out like ' +
  'know think one time good now there more when some then here see going ' +
  'yes no ok sure thanks please maybe today tomorrow later morning tonight ' +
  'meeting call build release branch review merge test tests server client ' +
  'update fixed broken issue bug patch deploy staging version notes draft ' +
  'design screen button window message channel thread reply team project ' +
  'lunch coffee weekend holiday week month plan idea question answer docs ' +
  'looks great nice works again still already soon quick small big new old ' +
  'check send share push pull try start finish ready done wait sorry agree ' +
  'happy late early first last next back home office remote network cache ' +
  'memory speed crash log error file folder image photo video link note'
).split(' ');

function makeText(r) {
  const target = 70 + Math.floor(r() * 21); // 70..90 characters, ~80 on average
  let s = WORDS[Math.floor(r() * WORDS.length)];
  s = s[0].toUpperCase() + s.slice(1);
  for (;;) {
    const w = WORDS[Math.floor(r() * WORDS.length)];
    if (s.length + 1 + w.length > target) break;
    s += ' ' + w;
  }
  return s + (r() < 0.2 ? '?' : '.');
}

function hex32(r) {
  let s = '';
  for (let k = 0; k < 4; k++) s += Math.floor(r() * 4294967296).toString(16).padStart(8, '0');
  return s;
}

// Returns `count` messages in insertion order. Message i goes to channel
// i % 50. Fields: channel, id, author, ts, parent, edited, text, reactions.
export function makeMessages(count) {
  const r = rng(0x5eed1234);
  const authors = [];
  while (authors.length < 20) {
    const a = `u_${1000 + Math.floor(r() * 9000)}`;
    if (!authors.includes(a)) authors.push(a);
  }
  let ts = 1700000000;
  const out = new Array(count);
  for (let i = 0; i < count; i++) {
    ts += 1 + Math.floor(r() * 30);
    out[i] = {
      channel: CHANNEL_IDS[i % CHANNELS],
      id: `m_${hex32(r)}`,
      author: authors[Math.floor(r() * authors.length)],
      ts,
      parent: null,
      edited: false,
      text: makeText(r),
      reactions: [],
    };
  }
  return out;
}

// Batches of 100 consecutive messages (one change/transaction each).
export function batches(messages) {
  const out = [];
  for (let i = 0; i < messages.length; i += BATCH) out.push(messages.slice(i, i + BATCH));
  return out;
}

// Checks what the loading process read from READ_CHANNEL against the data
// the generator produces. `read` is an array of plain objects with fields
// id, author, ts, parent, edited, text, reactions (a length).
export function checkChannel(read, count) {
  const want = makeMessages(count).filter((m) => m.channel === READ_CHANNEL);
  if (read.length !== want.length) {
    throw new BenchError(`${READ_CHANNEL}: read ${read.length} messages, expected ${want.length}`);
  }
  for (let i = 0; i < want.length; i++) {
    const g = read[i];
    const w = want[i];
    for (const k of ['id', 'author', 'ts', 'parent', 'edited', 'text']) {
      if (g[k] !== w[k]) {
        throw new BenchError(`${READ_CHANNEL}[${i}].${k}: read ${JSON.stringify(g[k])}, expected ${JSON.stringify(w[k])}`);
      }
    }
    if (g.reactions !== 0) throw new BenchError(`${READ_CHANNEL}[${i}].reactions: expected an empty list`);
  }
}

// Writes the saved document to a temp dir, runs this same script again in a
// fresh node process in `chat-load` mode on it, and copies that process's
// result lines to stdout.
// In LOAD_RUNS fresh processes (three unless told), each figure their median: the speed of
// a machine shared with others changes from one run to the next.
export function loadInFreshProcess(scriptUrl, bytes, messages) {
  const runs = Math.max(1, Number.parseInt(process.env.LOAD_RUNS ?? '3', 10) || 1);
  const dir = mkdtempSync(join(tmpdir(), 'crdt-peer-bench-'));
  const figures = new Map();  // name -> { unit, values }, in the order they first came
  try {
    const file = join(dir, 'chat.bin');
    writeFileSync(file, bytes);
    for (let run = 0; run < runs; run++) {
      const res = spawnSync(process.execPath,
        [...process.execArgv, fileURLToPath(scriptUrl), 'chat-load', file, '--messages', String(messages)],
        { stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8', maxBuffer: 1 << 20 });
      if (res.error) throw res.error;
      if (res.status !== 0) {
        const last = res.stderr.trim().split('\n').pop() || `exit status ${res.status ?? res.signal}`;
        throw new BenchError(`loading process failed: ${last}`);
      }
      if (res.stderr) process.stderr.write(res.stderr);
      for (const line of res.stdout.split('\n')) {
        const [name, value, unit] = line.trim().split(/\s+/);
        if (!unit || Number.isNaN(Number(value))) continue;
        if (!figures.has(name)) figures.set(name, { unit, values: [] });
        figures.get(name).values.push(Number(value));
      }
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  for (const [name, { unit, values }] of figures) {
    values.sort((a, b) => a - b);
    emit(name, values[Math.floor(values.length / 2)], unit);
  }
}

// Reports a finished chat build and measures loading in a fresh process.
export function reportChatBuild(scriptUrl, buildMs, bytes, messages) {
  const buildRss = peakRssMiB();
  emit('chat.build', buildMs, 'ms');
  emit('chat.save', bytes.length, 'bytes');
  emit('chat.build_peak_rss', buildRss, 'MiB');
  loadInFreshProcess(scriptUrl, bytes, messages);
}

// The loading process: `load(bytes)` builds the document; `readChannel(doc)` returns the
// READ_CHANNEL messages as plain records (id, author, ts, parent, edited, text, reactions).
export function chatLoadWith(opts, load, readChannel) {
  const bytes = new Uint8Array(readFileSync(opts.file));
  settle();
  let t0 = now();
  const doc = load(bytes);
  const loadMs = now() - t0;

  t0 = now();
  const read = readChannel(doc);
  const readMs = now() - t0;
  const rss = peakRssMiB();

  checkChannel(read, opts.messages);
  emit('chat.load', loadMs, 'ms');
  emit('chat.read_channel', readMs, 'ms');
  emit('chat.peak_rss', rss, 'MiB');
}

// Yjs and Loro share this shape of access: maps with get, lists with toArray.
export function readChannelByGet(doc) {
  const list = doc.getMap('messages').get(READ_CHANNEL);
  const read = [];
  for (const m of list.toArray()) {
    read.push({
      id: m.get('id'),
      author: m.get('author'),
      ts: m.get('ts'),
      parent: m.get('parent'),
      edited: m.get('edited'),
      text: m.get('text').toString(),
      reactions: m.get('reactions').length,
    });
  }
  return read;
}
