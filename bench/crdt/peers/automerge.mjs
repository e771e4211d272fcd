// Peer benchmark: Automerge.
//   node automerge.mjs trace FILE [--limit N]
//   node automerge.mjs chat [--messages N]
// Strings assigned in a change are collaborative text; splice() positions are
// UTF-16 code units. Plain (non-text) strings are stored as ImmutableString.

import * as A from '@automerge/automerge';
import {
  now, settle, emit, run, parseArgs, loadTrace, checkText, makeMessages, batches, CHANNEL_IDS,
  READ_CHANNEL, reportChatBuild, chatLoadWith,
} from './common.mjs';

const TEXT_PATH = ['text'];

function trace(opts) {
  const { startContent, txns, expected } = loadTrace(opts.file, opts.limit);

  // One change per edit.
  let doc = A.from({ text: startContent });
  settle();
  let t0 = now();
  for (const patches of txns) {
    doc = A.change(doc, (d) => {
      for (const [pos, del, ins] of patches) A.splice(d, TEXT_PATH, pos, del, ins);
    });
  }
  const applyMs = now() - t0;
  checkText(doc.text, expected, 'trace.apply');

  const bytes = A.save(doc);
  doc = null;

  settle();
  t0 = now();
  const doc2 = A.load(bytes);
  const len = doc2.text.length;
  const loadMs = now() - t0;
  if (len !== expected.length) throw new Error(`trace.load: text length ${len}, expected ${expected.length}`);
  checkText(doc2.text, expected, 'trace.load');

  // All edits in a single change.
  let b = A.from({ text: startContent });
  settle();
  t0 = now();
  b = A.change(b, (d) => {
    for (const patches of txns) {
      for (const [pos, del, ins] of patches) A.splice(d, TEXT_PATH, pos, del, ins);
    }
  });
  const batchedMs = now() - t0;
  checkText(b.text, expected, 'trace.apply_batched');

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
  let doc = A.change(A.init(), (d) => {
    d.messages = {};
    for (const c of CHANNEL_IDS) d.messages[c] = [];
  });
  for (const group of groups) {
    doc = A.change(doc, (d) => {
      const chans = d.messages;
      for (const m of group) {
        chans[m.channel].push({
          id: new A.ImmutableString(m.id),
          author: new A.ImmutableString(m.author),
          ts: m.ts,
          parent: m.parent,
          edited: m.edited,
          text: m.text, // a JS string becomes collaborative text
          reactions: [],
        });
      }
    });
  }
  const buildMs = now() - t0;
  reportChatBuild(import.meta.url, buildMs, A.save(doc), opts.messages);
}

function chatLoad(opts) {
  chatLoadWith(
    opts,
    (bytes) => A.load(bytes),
    (doc) =>
      doc.messages[READ_CHANNEL].map((m) => ({
        id: m.id.val,
        author: m.author.val,
        ts: m.ts,
        parent: m.parent,
        edited: m.edited,
        text: m.text,
        reactions: m.reactions.length,
      })),
  );
}

await run(() => {
  const opts = parseArgs(process.argv.slice(2), 'automerge');
  if (opts.mode === 'trace') trace(opts);
  else if (opts.mode === 'chat') chat(opts);
  else chatLoad(opts);
});
