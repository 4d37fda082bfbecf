// A TUF client over the independent tuf-js Updater, speaking the command line of the
// tuf-conformance client protocol, so repositories we publish can be checked by another client.
//
//   node tuf-client.mjs --metadata-dir D init ROOTFILE
//   node tuf-client.mjs --metadata-dir D --metadata-url U refresh
//   node tuf-client.mjs --metadata-dir D --metadata-url U --target-name T --target-base-url B \
//       --target-dir O download
//
// init copies the trusted root to D/root.json without any request. refresh updates the top-level
// metadata in D (unversioned file names). download refreshes, looks T up (through delegations)
// and stores the verified file as O/encodeURIComponent(T), e.g. "comp%2F1.0.0%2Fmanifest.yaml";
// a file already there with matching hashes is kept without a download, and nothing is written
// when verification fails. Exit code 0 on success, 1 on any failure (the error on stderr), 2 on
// a bad command line.
import fs from 'node:fs';
import path from 'node:path';
import { Updater } from 'tuf-js';

function usage(message) {
  process.stderr.write(
    `tuf-client: ${message}\n` +
      'usage: node tuf-client.mjs --metadata-dir D init ROOTFILE\n' +
      '       node tuf-client.mjs --metadata-dir D --metadata-url U refresh\n' +
      '       node tuf-client.mjs --metadata-dir D --metadata-url U --target-name T ' +
      '--target-base-url B --target-dir O download\n',
  );
  process.exit(2);
}

const FLAGS = {
  '--metadata-dir': 'metadataDir',
  '--metadata-url': 'metadataUrl',
  '--target-name': 'targetName',
  '--target-base-url': 'targetBaseUrl',
  '--target-dir': 'targetDir',
};

function parseArgs(argv) {
  const opts = {};
  const positional = [];
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg.startsWith('--')) {
      const eq = arg.indexOf('=');
      const flag = eq < 0 ? arg : arg.slice(0, eq);
      if (!(flag in FLAGS)) usage(`unknown flag ${flag}`);
      const value = eq < 0 ? argv[++i] : arg.slice(eq + 1);
      if (value === undefined) usage(`${flag} needs a value`);
      opts[FLAGS[flag]] = value;
    } else {
      positional.push(arg);
    }
  }
  const [command, ...rest] = positional;
  const need = (...names) => {
    for (const name of names) {
      if (!opts[name]) {
        const flag = Object.keys(FLAGS).find((f) => FLAGS[f] === name);
        usage(`${command} needs ${flag}`);
      }
    }
  };
  switch (command) {
    case 'init':
      need('metadataDir');
      if (rest.length !== 1) usage('init takes the trusted root file');
      opts.trustedRoot = rest[0];
      break;
    case 'refresh':
      need('metadataDir', 'metadataUrl');
      if (rest.length) usage('refresh takes no arguments');
      break;
    case 'download':
      need('metadataDir', 'metadataUrl', 'targetName', 'targetBaseUrl', 'targetDir');
      if (rest.length) usage('download takes no arguments');
      break;
    default:
      usage(command ? `unknown command ${command}` : 'no command');
  }
  opts.command = command;
  return opts;
}

function updater(opts) {
  return new Updater({
    metadataDir: opts.metadataDir,
    metadataBaseUrl: opts.metadataUrl,
    targetDir: opts.targetDir,
    targetBaseUrl: opts.targetBaseUrl,
    // Loopback test servers: fail at once instead of retrying.
    config: { fetchRetry: 0, fetchTimeout: 10000 },
  });
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  switch (opts.command) {
    case 'init':
      fs.mkdirSync(opts.metadataDir, { recursive: true });
      fs.copyFileSync(opts.trustedRoot, path.join(opts.metadataDir, 'root.json'));
      break;
    case 'refresh':
      await updater(opts).refresh();
      break;
    case 'download': {
      fs.mkdirSync(opts.targetDir, { recursive: true });
      const client = updater(opts);
      await client.refresh();
      const info = await client.getTargetInfo(opts.targetName);
      if (!info) throw new Error(`target ${opts.targetName} not found`);
      const cached = await client.findCachedTarget(info);
      const file = cached ?? (await client.downloadTarget(info));
      process.stdout.write(`${file}\n`);
      break;
    }
  }
}

main().then(
  () => process.exit(0),
  (err) => {
    process.stderr.write(`tuf-client: ${describe(err)}\n`);
    process.exit(1);
  },
);

function describe(err) {
  if (!(err instanceof Error)) return String(err);
  return err.cause ? `${err.name}: ${err.message} (${err.cause})` : `${err.name}: ${err.message}`;
}
