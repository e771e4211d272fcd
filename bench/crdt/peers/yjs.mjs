// Peer benchmark: Yjs.
//   node yjs.mjs trace FILE [--limit N]
//   node yjs.mjs chat [--messages N]
// Text positions in Y.Text are UTF-16 code units.

import * as Y from 'yjs';
import {
  now, settle, emit, run, parseArgs, loadTrace, checkText, makeMessages, batches, CHANNEL_IDS,
  reportChatBuild, chatLoadWith, readChannelByGet,
} from './common.mjs';

function newTextDoc(startContent) {
  const doc = new Y.Doc();
  const text = doc.getText('text');
  if (startContent) text.insert(0, startContent);
  return { doc, text };
}

function trace(opts) {
  const { startContent, txns, expected } = loadTrace(opts.file, opts.limit);

  // One transaction per edit.
  let { doc, text } = newTextDoc(startContent);
  settle();
  let t0 = now();
  for (const patches of txns) {
    doc.transact(() => {
      for (const [pos, del, ins] of patches) {
        if (del > 0) text.delete(pos, del);
        if (ins.length > 0) text.insert(pos, ins);
      }
    });
  }
  const applyMs = now() - t0;
  checkText(text.toString(), expected, 'trace.apply');

  const bytes = Y.encodeStateAsUpdate(doc);
  doc.destroy();
  doc = text = null;

  settle();
  t0 = now();
  const doc2 = new Y.Doc();
  Y.applyUpdate(doc2, bytes);
  const len = doc2.getText('text').length;
  const loadMs = now() - t0;
  if (len !== expected.length) throw new Error(`trace.load: text length ${len}, expected ${expected.length}`);
  checkText(doc2.getText('text').toString(), expected, 'trace.load');
  doc2.destroy();

  // All edits in a single transaction.
  const b = newTextDoc(startContent);
  settle();
  t0 = now();
  b.doc.transact(() => {
    for (const patches of txns) {
      for (const [pos, del, ins] of patches) {
        if (del > 0) b.text.delete(pos, del);
        if (ins.length > 0) b.text.insert(pos, ins);
      }
    }
  });
  const batchedMs = now() - t0;
  checkText(b.text.toString(), expected, 'trace.apply_batched');
  b.doc.destroy();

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
  const doc = new Y.Doc();
  const root = doc.getMap('messages');
  const lists = new Map();
  doc.transact(() => {
    for (const c of CHANNEL_IDS) lists.set(c, root.set(c, new Y.Array()));
  });
  for (const group of groups) {
    doc.transact(() => {
      for (const m of group) {
        const ym = new Y.Map();
        ym.set('id', m.id);
        ym.set('author', m.author);
        ym.set('ts', m.ts);
        ym.set('parent', m.parent);
        ym.set('edited', m.edited);
        ym.set('text', new Y.Text(m.text));
        ym.set('reactions', new Y.Array());
        const list = lists.get(m.channel);
        list.insert(list.length, [ym]);
      }
    });
  }
  const buildMs = now() - t0;
  reportChatBuild(import.meta.url, buildMs, Y.encodeStateAsUpdate(doc), opts.messages);
}

function chatLoad(opts) {
  chatLoadWith(
    opts,
    (bytes) => {
      const doc = new Y.Doc();
      Y.applyUpdate(doc, bytes);
      return doc;
    },
    readChannelByGet,
  );
}

await run(() => {
  const opts = parseArgs(process.argv.slice(2), 'yjs');
  if (opts.mode === 'trace') trace(opts);
  else if (opts.mode === 'chat') chat(opts);
  else chatLoad(opts);
});
