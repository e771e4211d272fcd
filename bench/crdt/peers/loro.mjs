// Peer benchmark: Loro.
//   node loro.mjs trace FILE [--limit N]
//   node loro.mjs chat [--messages N]
// LoroText positions are UTF-16 code units (inserting inside a surrogate pair
// throws).

import { readFileSync } from 'node:fs';
import { LoroDoc, LoroList, LoroMap, LoroText } from 'loro-crdt';
import {
  now, settle, emit, peakRssMiB, run, parseArgs, loadTrace, checkText,
  makeMessages, batches, CHANNEL_IDS, READ_CHANNEL, checkChannel, loadInFreshProcess,
} from './common.mjs';

function newTextDoc(startContent) {
  const doc = new LoroDoc();
  const text = doc.getText('text');
  if (startContent) {
    text.insert(0, startContent);
    doc.commit();
  }
  return { doc, text };
}

function trace(opts) {
  const { startContent, txns, expected } = loadTrace(opts.file, opts.limit);

  // One commit per edit.
  let { doc, text } = newTextDoc(startContent);
  settle();
  let t0 = now();
  for (const patches of txns) {
    for (const [pos, del, ins] of patches) {
      if (del > 0) text.delete(pos, del);
      if (ins.length > 0) text.insert(pos, ins);
    }
    doc.commit();
  }
  const applyMs = now() - t0;
  checkText(text.toString(), expected, 'trace.apply');

  const bytes = doc.export({ mode: 'snapshot' });
  doc.free();
  doc = text = null;

  settle();
  t0 = now();
  const doc2 = new LoroDoc();
  doc2.import(bytes);
  const len = doc2.getText('text').length;
  const loadMs = now() - t0;
  if (len !== expected.length) throw new Error(`trace.load: text length ${len}, expected ${expected.length}`);
  checkText(doc2.getText('text').toString(), expected, 'trace.load');
  doc2.free();

  // All edits in a single commit.
  const b = newTextDoc(startContent);
  settle();
  t0 = now();
  for (const patches of txns) {
    for (const [pos, del, ins] of patches) {
      if (del > 0) b.text.delete(pos, del);
      if (ins.length > 0) b.text.insert(pos, ins);
    }
  }
  b.doc.commit();
  const batchedMs = now() - t0;
  checkText(b.text.toString(), expected, 'trace.apply_batched');
  b.doc.free();

  emit('trace.apply', applyMs, 'ms');
  emit('trace.save', bytes.length, 'bytes');
  emit('trace.load', loadMs, 'ms');
  emit('trace.apply_batched', batchedMs, 'ms');
}

function chat(opts) {
  const messages = makeMessages(opts.messages);
  const groups = batches(messages);

  settle();
  const t0 = now();
  const doc = new LoroDoc();
  const root = doc.getMap('messages');
  const lists = new Map();
  for (const c of CHANNEL_IDS) lists.set(c, root.setContainer(c, new LoroList()));
  doc.commit();
  for (const group of groups) {
    for (const m of group) {
      const list = lists.get(m.channel);
      const lm = list.insertContainer(list.length, new LoroMap());
      lm.set('id', m.id);
      lm.set('author', m.author);
      lm.set('ts', m.ts);
      lm.set('parent', m.parent);
      lm.set('edited', m.edited);
      lm.setContainer('text', new LoroText()).insert(0, m.text);
      lm.setContainer('reactions', new LoroList());
    }
    doc.commit();
  }
  const buildMs = now() - t0;
  const bytes = doc.export({ mode: 'snapshot' });
  const buildRss = peakRssMiB();

  emit('chat.build', buildMs, 'ms');
  emit('chat.save', bytes.length, 'bytes');
  emit('chat.build_peak_rss', buildRss, 'MiB');
  loadInFreshProcess(import.meta.url, bytes, opts.messages);
}

function chatLoad(opts) {
  const bytes = new Uint8Array(readFileSync(opts.file));
  settle();
  let t0 = now();
  const doc = new LoroDoc();
  doc.import(bytes);
  const loadMs = now() - t0;

  t0 = now();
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
  const readMs = now() - t0;
  const rss = peakRssMiB();

  checkChannel(read, opts.messages);
  emit('chat.load', loadMs, 'ms');
  emit('chat.read_channel', readMs, 'ms');
  emit('chat.peak_rss', rss, 'MiB');
}

await run(() => {
  const opts = parseArgs(process.argv.slice(2), 'loro');
  if (opts.mode === 'trace') trace(opts);
  else if (opts.mode === 'chat') chat(opts);
  else chatLoad(opts);
});
