// Peer benchmark: diamond-types (plain text only, so only the editing trace).
//   node diamond-types.mjs trace FILE [--limit N]
// Doc.ins/del positions are Unicode code points (the library's wCharsToChars
// converts from UTF-16). The library has no commits or transactions: every
// ins/del call is its own operation.

import { Doc } from 'diamond-types-node';
import { now, settle, emit, run, parseArgs, loadTrace, checkText, BenchError } from './common.mjs';

const AGENT = 'bench';

function trace(opts) {
  const { startContent, txns, expected } = loadTrace(opts.file, opts.limit);

  let doc = new Doc(AGENT);
  if (startContent) doc.ins(0, startContent);
  settle();
  let t0 = now();
  for (const patches of txns) {
    for (const [pos, del, ins] of patches) {
      if (del > 0) doc.del(pos, del);
      if (ins.length > 0) doc.ins(pos, ins);
    }
  }
  const applyMs = now() - t0;
  checkText(doc.get(), expected, 'trace.apply');

  const bytes = doc.toBytes();
  doc.free();
  doc = null;

  settle();
  t0 = now();
  const doc2 = Doc.fromBytes(bytes, AGENT);
  const len = doc2.len();
  const loadMs = now() - t0;
  if (len !== [...expected].length) throw new Error(`trace.load: text length ${len}, expected ${[...expected].length}`);
  checkText(doc2.get(), expected, 'trace.load');
  doc2.free();

  emit('trace.apply', applyMs, 'ms');
  emit('trace.save', bytes.length, 'bytes');
  emit('trace.load', loadMs, 'ms');
}

await run(() => {
  const opts = parseArgs(process.argv.slice(2), 'diamond-types', { chat: false });
  if (opts.mode === 'trace') trace(opts);
  else if (opts.mode === 'chat') {
    // Text only: no maps or lists, so the chat workload does not apply.
    process.stderr.write('diamond-types: plain text only; chat workload skipped\n');
  } else throw new BenchError('usage: node diamond-types.mjs trace FILE [--limit N]');
});
