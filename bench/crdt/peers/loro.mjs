// Peer benchmark: Loro.
//   node loro.mjs trace FILE [--limit N]
//   node loro.mjs chat [--messages N]
// LoroText positions are UTF-16 code units (inserting inside a surrogate pair
// throws).

import { LoroDoc, LoroList, LoroMap, LoroText } from 'loro-crdt';
import {
  now, settle, emit, run, parseArgs, loadTrace, checkText, makeMessages, batches, CHANNEL_IDS,
  reportChatBuild, chatLoadWith, readChannelByGet,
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
  reportChatBuild(import.meta.url, buildMs, doc.export({ mode: 'snapshot' }), opts.messages);
}

function chatLoad(opts) {
  chatLoadWith(
    opts,
    (bytes) => {
      const doc = new LoroDoc();
      doc.import(bytes);
      return doc;
    },
    readChannelByGet,
  );
}

await run(() => {
  const opts = parseArgs(process.argv.slice(2), 'loro');
  if (opts.mode === 'trace') trace(opts);
  else if (opts.mode === 'chat') chat(opts);
  else chatLoad(opts);
});
