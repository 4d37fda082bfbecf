// Independent JWE peer for the keyring interop tests.
//
//   node jwe.mjs encrypt <password>   plaintext on stdin, compact JWE on stdout
//   node jwe.mjs decrypt <password>   compact JWE on stdin, plaintext on stdout
//
// Key management PBES2-HS256+A128KW, content encryption A256GCM, with a "created" protected
// header, the same format the agent's file keyring writes.
import { webcrypto } from 'node:crypto';

// Node before 19 keeps Web Crypto off the global object, where the library looks for it.
if (!globalThis.crypto) globalThis.crypto = webcrypto;
const { CompactEncrypt, compactDecrypt } = await import('jose');

async function readStdin() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return Buffer.concat(chunks);
}

async function main() {
  const [mode, password] = process.argv.slice(2);
  if (!mode || password === undefined) {
    throw new Error('usage: node jwe.mjs encrypt|decrypt <password>');
  }
  const key = new TextEncoder().encode(password);
  const input = await readStdin();
  if (mode === 'encrypt') {
    const jwe = await new CompactEncrypt(input)
      .setProtectedHeader({
        alg: 'PBES2-HS256+A128KW',
        enc: 'A256GCM',
        created: new Date().toISOString(),
      })
      .setKeyManagementParameters({ p2c: 4096 })
      .encrypt(key);
    process.stdout.write(jwe + '\n');
  } else if (mode === 'decrypt') {
    const { plaintext } = await compactDecrypt(input.toString('utf8').trim(), key, {
      keyManagementAlgorithms: ['PBES2-HS256+A128KW'],
      contentEncryptionAlgorithms: ['A256GCM'],
    });
    process.stdout.write(Buffer.from(plaintext));
  } else {
    throw new Error(`unknown mode ${mode}`);
  }
}

main().catch((err) => {
  process.stderr.write(`jwe.mjs: ${err.message}\n`);
  process.exit(1);
});
