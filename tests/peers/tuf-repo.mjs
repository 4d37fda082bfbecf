// Writes a complete, signed TUF repository for a folder of files, with the independent
// @tufjs/models implementation, so our client can be tested against metadata it did not write.
//
//   node tuf-repo.mjs --in DIR --out REPO [--key-type ed25519|rsa|ecdsa]
//       [--consistent-snapshot true|false] [--delegate NAME:PATTERN]... [--expires-days N]
//       [--rotate-root N]
//
// REPO receives the metadata (1.root.json ... N.root.json, root.json, timestamp.json,
// snapshot.json, targets.json, one NAME.json per delegated role, and VERSION.ROLE.json copies of
// snapshot and targets roles when snapshots are consistent) and targets/ with every file of DIR
// under its path relative to DIR ("comp/1.0.0/manifest.yaml"); with consistent snapshots the file
// name is prefixed with the SHA-256 of its content ("comp/1.0.0/HASH.manifest.yaml").
//
// A file goes to the first delegated role whose PATTERN matches its path (TUF path patterns: "*"
// within one path segment) and to the top-level targets role otherwise. Every role has its own
// fresh key, threshold 1. --rotate-root N adds root versions 2..N+1, each with a fresh root key
// and signed by the previous and the new root key; root.json is the newest, 1.root.json is the
// root a client starts from. Prints the path of root.json.
import { canonicalize } from '@tufjs/canonical-json';
import {
  Key,
  Metadata,
  MetaFile,
  Root,
  Signature,
  Snapshot,
  TargetFile,
  Targets,
  Timestamp,
} from '@tufjs/models';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

function usage(message) {
  process.stderr.write(
    `tuf-repo: ${message}\n` +
      'usage: node tuf-repo.mjs --in DIR --out REPO [--key-type ed25519|rsa|ecdsa] ' +
      '[--consistent-snapshot true|false] [--delegate NAME:PATTERN]... [--expires-days N] ' +
      '[--rotate-root N]\n',
  );
  process.exit(2);
}

function parseArgs(argv) {
  const opts = {
    keyType: 'ed25519',
    consistent: true,
    delegations: [],
    expiresDays: 365,
    rotations: 0,
  };
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    const value = argv[i + 1];
    if (value === undefined) usage(`${flag} needs a value`);
    i++;
    switch (flag) {
      case '--in': opts.in = value; break;
      case '--out': opts.out = value; break;
      case '--key-type':
        if (!['ed25519', 'rsa', 'ecdsa'].includes(value)) usage(`unknown key type ${value}`);
        opts.keyType = value;
        break;
      case '--consistent-snapshot':
        if (value !== 'true' && value !== 'false') usage('--consistent-snapshot is true or false');
        opts.consistent = value === 'true';
        break;
      case '--delegate': {
        const colon = value.indexOf(':');
        if (colon <= 0 || colon === value.length - 1) {
          usage(`--delegate wants NAME:PATTERN, got ${value}`);
        }
        opts.delegations.push({ name: value.slice(0, colon), pattern: value.slice(colon + 1) });
        break;
      }
      case '--expires-days': opts.expiresDays = Number(value); break;
      case '--rotate-root': opts.rotations = Number(value); break;
      default: usage(`unknown flag ${flag}`);
    }
  }
  if (!opts.in || !opts.out) usage('--in and --out are required');
  if (!Number.isInteger(opts.expiresDays)) usage('--expires-days is a whole number');
  if (!Number.isInteger(opts.rotations) || opts.rotations < 0) usage('--rotate-root is a count');
  return opts;
}

// A fresh key pair as TUF metadata describes it, with a signer for Metadata.sign.
function newKey(keyType) {
  let tufKeyType;
  let scheme;
  let publicValue;
  let sign;
  if (keyType === 'ed25519') {
    const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
    tufKeyType = 'ed25519';
    scheme = 'ed25519';
    // TUF carries ed25519 keys as the hex of the raw 32 bytes.
    publicValue = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url').toString('hex');
    sign = (data) => crypto.sign(null, data, privateKey);
  } else if (keyType === 'rsa') {
    const { publicKey, privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
    tufKeyType = 'rsa';
    scheme = 'rsassa-pss-sha256';
    publicValue = publicKey.export({ format: 'pem', type: 'spki' });
    sign = (data) =>
      crypto.sign('sha256', data, {
        key: privateKey,
        padding: crypto.constants.RSA_PKCS1_PSS_PADDING,
        saltLength: crypto.constants.RSA_PSS_SALTLEN_DIGEST,
      });
  } else {
    const { publicKey, privateKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
    tufKeyType = 'ecdsa';
    scheme = 'ecdsa-sha2-nistp256';
    publicValue = publicKey.export({ format: 'pem', type: 'spki' });
    // DER-encoded (r, s), the form TUF verifiers expect.
    sign = (data) => crypto.sign('sha256', data, { key: privateKey, dsaEncoding: 'der' });
  }
  const body = { keytype: tufKeyType, scheme, keyval: { public: publicValue } };
  const keyID = crypto.createHash('sha256').update(canonicalize(body)).digest('hex');
  const key = new Key({ keyID, keyType: tufKeyType, scheme, keyVal: { public: publicValue } });
  const signer = (data) => new Signature({ keyID, sig: sign(data).toString('hex') });
  return { key, keyID, signer };
}

// Every regular file under dir, as "/"-separated paths relative to it, sorted.
function listFiles(dir, prefix = '') {
  const names = [];
  for (const entry of fs.readdirSync(path.join(dir, prefix), { withFileTypes: true })) {
    const rel = prefix ? `${prefix}/${entry.name}` : entry.name;
    if (entry.isDirectory()) names.push(...listFiles(dir, rel));
    else if (entry.isFile()) names.push(rel);
  }
  return names.sort();
}

function writeFile(file, data) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, data);
}

function serialize(metadata) {
  return Buffer.from(JSON.stringify(metadata.toJSON(), null, 2) + '\n');
}

function sha256(data) {
  return crypto.createHash('sha256').update(data).digest('hex');
}

function main() {
  const opts = parseArgs(process.argv.slice(2));
  const expires = new Date(Date.now() + opts.expiresDays * 86400 * 1000)
    .toISOString()
    .replace(/\.\d{3}Z$/, 'Z');
  const signedBase = { version: 1, specVersion: '1.0.31', expires };
  const out = opts.out;
  fs.mkdirSync(out, { recursive: true });

  const keys = {
    timestamp: newKey(opts.keyType),
    snapshot: newKey(opts.keyType),
    targets: newKey(opts.keyType),
  };

  // Delegations first: they decide which role lists which file.
  const delegated = opts.delegations.map((d) => ({ ...d, key: newKey(opts.keyType), targets: {} }));
  const topTargets = {};
  const delegationsJSON =
    delegated.length === 0
      ? undefined
      : {
          keys: Object.fromEntries(delegated.map((d) => [d.key.keyID, d.key.key.toJSON()])),
          roles: delegated.map((d) => ({
            name: d.name,
            keyids: [d.key.keyID],
            threshold: 1,
            terminating: false,
            paths: [d.pattern],
          })),
        };
  // Parsed once with the library so files are matched exactly as clients match them.
  const probe = Targets.fromJSON({
    _type: 'targets',
    spec_version: signedBase.specVersion,
    version: 1,
    expires,
    targets: {},
    ...(delegationsJSON ? { delegations: delegationsJSON } : {}),
  });

  for (const name of listFiles(opts.in)) {
    const data = fs.readFileSync(path.join(opts.in, name));
    const hash = sha256(data);
    const info = { length: data.length, hashes: { sha256: hash } };
    const owner = probe.delegations?.rolesForTarget(name).next().value;
    if (owner) delegated.find((d) => d.name === owner.role).targets[name] = info;
    else topTargets[name] = info;

    const dir = path.posix.dirname(name);
    const base = path.posix.basename(name);
    const stored = opts.consistent ? `${hash}.${base}` : base;
    writeFile(path.join(out, 'targets', dir === '.' ? stored : `${dir}/${stored}`), data);
  }

  const targetFiles = (entries) =>
    Object.fromEntries(
      Object.entries(entries).map(([name, info]) => [
        name,
        new TargetFile({ path: name, ...info }),
      ]),
    );
  // Version 1 of every role; length and hash let clients check the bytes they fetch.
  const metaFile = (bytes) =>
    new MetaFile({ version: 1, length: bytes.length, hashes: { sha256: sha256(bytes) } });

  // Targets roles.
  const snapshotMeta = {};
  const writeRole = (roleName, metadata) => {
    const bytes = serialize(metadata);
    writeFile(path.join(out, `${roleName}.json`), bytes);
    if (opts.consistent) {
      writeFile(path.join(out, `${metadata.signed.version}.${roleName}.json`), bytes);
    }
    return bytes;
  };
  for (const d of delegated) {
    const md = new Metadata(new Targets({ ...signedBase, targets: targetFiles(d.targets) }));
    md.sign(d.key.signer);
    const bytes = writeRole(d.name, md);
    snapshotMeta[`${d.name}.json`] = metaFile(bytes);
  }
  const targetsMd = new Metadata(Targets.fromJSON({ ...probe.toJSON(), targets: topTargets }));
  targetsMd.sign(keys.targets.signer);
  const targetsBytes = writeRole('targets', targetsMd);
  snapshotMeta['targets.json'] = metaFile(targetsBytes);

  const snapshotMd = new Metadata(new Snapshot({ ...signedBase, meta: snapshotMeta }));
  snapshotMd.sign(keys.snapshot.signer);
  const snapshotBytes = writeRole('snapshot', snapshotMd);

  const timestampMd = new Metadata(
    new Timestamp({ ...signedBase, snapshotMeta: metaFile(snapshotBytes) }),
  );
  timestampMd.sign(keys.timestamp.signer);
  writeFile(path.join(out, 'timestamp.json'), serialize(timestampMd));

  // Root versions: 1, then one per rotation with a fresh root key, signed by old and new keys.
  let previousRootKey;
  let rootBytes;
  for (let version = 1; version <= opts.rotations + 1; version++) {
    const rootKey = newKey(opts.keyType);
    const root = new Root({ ...signedBase, version, consistentSnapshot: opts.consistent });
    root.addKey(rootKey.key, 'root');
    for (const role of ['timestamp', 'snapshot', 'targets']) root.addKey(keys[role].key, role);
    const md = new Metadata(root);
    if (previousRootKey) md.sign(previousRootKey.signer);
    md.sign(rootKey.signer);
    rootBytes = serialize(md);
    writeFile(path.join(out, `${version}.root.json`), rootBytes);
    previousRootKey = rootKey;
  }
  writeFile(path.join(out, 'root.json'), rootBytes);
  process.stdout.write(path.resolve(out, 'root.json') + '\n');
}

try {
  main();
} catch (err) {
  process.stderr.write(`tuf-repo: ${err.stack || err}\n`);
  process.exit(1);
}
