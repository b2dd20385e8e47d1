#!/usr/bin/env node
// quorvia-render-haproxy-config: the edge's HAProxy configuration from the
// command line's options (renderUsage lists them).
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import { RenderError, parseRenderArgs, renderNotes, renderUsage, writeConfig } from './haproxy_config.mjs';

const name = 'quorvia-render-haproxy-config';

// Renders as `argv` asks; resolves to the exit status (see renderUsage).
export function main(argv, { stdout = process.stdout, stderr = process.stderr } = {}) {
  try {
    const parsed = parseRenderArgs(argv);
    if (parsed.help) {
      stdout.write(`${renderUsage}\n`);
      return 0;
    }
    const text = writeConfig(parsed.options, parsed.out);
    for (const note of renderNotes(parsed.options)) stderr.write(`${name}: note: ${note}\n`);
    if (!parsed.out) stdout.write(text);
    return 0;
  } catch (e) {
    if (!(e instanceof RenderError)) throw e;
    stderr.write(`${name}: ${e.message}\n`);
    return e.status;
  }
}

if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = main(process.argv.slice(2));
}
