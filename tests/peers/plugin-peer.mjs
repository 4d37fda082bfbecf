// A plugin built on independent gRPC and TLS code (@grpc/grpc-js, @grpc/proto-loader, node's
// TLS), for the interop tests of the agent's plugin contract: certificates as one JSON line on
// standard input, mutual TLS to 127.0.0.1, GetZoltParams and SyncConfiguration once, the
// GetMessages stream kept open (re-opened with back-off), health answers, and exit 0 on a
// shutdown request, SIGTERM or the end of standard input. One stdout line per event, in the
// form the sample plugin uses: the event's name, then key=value fields.
//
//   node plugin-peer.mjs --port PORT [--health-status OK|BROKEN|...|NUMBER] [--proto-dir DIR]
import { X509Certificate } from 'node:crypto';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import grpc from '@grpc/grpc-js';
import protoLoader from '@grpc/proto-loader';

const HANDOVER_TIMEOUT_MS = 57_000;
const CALL_TIMEOUT_MS = 10_000;
const STATUS_CODES = {
  UNSPECIFIED: 0, OK: 1, BROKEN: 2, STOPPED: 3, RESTARTING: 4, START_FAILED: 5,
  NOT_RESPONDING: 6, HEALTHCHECK_FAILED: 7, CONFIGURATION_ISSUE: 8, FAILED: 9, STARTING: 10,
  UPDATING: 11, STOPPING: 12, UPDATE_FAILED: 13, JWT_EXPIRED: 14, CRITICAL: 253, WARNING: 254,
  INVALID: 255,
};

function event(name, fields = {}) {
  let line = name;
  for (const [k, v] of Object.entries(fields)) {
    const text = String(v);
    line += ` ${k}=${text !== '' && !/[\s"=\\]/.test(text) ? text : JSON.stringify(text)}`;
  }
  process.stdout.write(line + '\n');
}

function parseArgs(argv) {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const opts = {
    port: Number(process.env.PLUGIN_SVC_PORT || 0),
    healthStatus: 'OK',
    protoDir: path.join(here, '..', '..', 'proto'),
  };
  for (let i = 0; i < argv.length; i++) {
    const [flag, inline] = argv[i].replace(/^--?/, '').split(/=(.*)/s);
    const value = () => (inline !== undefined ? inline : argv[++i]);
    if (flag === 'port') opts.port = Number(value());
    else if (flag === 'health-status') opts.healthStatus = value();
    else if (flag === 'proto-dir') opts.protoDir = value();
    else throw new Error(`unknown flag ${argv[i]}`);
  }
  return opts;
}

function statusCode(text) {
  const name = text.replace(/^STATUS_CODE_/, '');
  if (name in STATUS_CODES) return STATUS_CODES[name];
  if (/^\d+$/.test(text)) return Number(text);
  throw new Error(`invalid --health-status ${text}`);
}

// Resolves with the first line of standard input; stdin stays open afterwards.
function readHandOver() {
  return new Promise((resolve, reject) => {
    let buffered = '';
    const timer = setTimeout(() => {
      cleanup();
      reject(new Error('timeout waiting for certificates on standard input'));
    }, HANDOVER_TIMEOUT_MS);
    const onData = (chunk) => {
      buffered += chunk;
      const eol = buffered.indexOf('\n');
      if (eol < 0) return;
      cleanup();
      resolve(buffered.slice(0, eol));
    };
    const onEnd = () => {
      cleanup();
      reject(new Error('standard input closed before the certificates arrived'));
    };
    const cleanup = () => {
      clearTimeout(timer);
      process.stdin.off('data', onData);
      process.stdin.off('end', onEnd);
      process.stdin.pause();
    };
    process.stdin.setEncoding('utf8');
    process.stdin.on('data', onData);
    process.stdin.on('end', onEnd);
  });
}

// The certificates of the text that parse, as PEM; unparsable blocks are dropped.
function parsableRoots(text) {
  const blocks = text.match(/-----BEGIN CERTIFICATE-----[\s\S]*?-----END CERTIFICATE-----/g) || [];
  return blocks.filter((pem) => {
    try {
      new X509Certificate(pem);
      return true;
    } catch {
      return false;
    }
  });
}

function varint(n) {
  const out = [];
  let v = BigInt(n);
  do {
    let byte = Number(v & 0x7fn);
    v >>= 7n;
    if (v > 0n) byte |= 0x80;
    out.push(byte);
  } while (v > 0n);
  return out;
}

// HealthCheckResponse{status_message = 2, status_code = 3, update_time_unix = 4} in the protocol
// buffer wire form; fields at their default value are left out, as proto3 does.
function encodeHealthCheckResponse(code, message) {
  const bytes = [];
  const msg = Buffer.from(message, 'utf8');
  if (msg.length > 0) bytes.push(0x12, ...varint(msg.length), ...msg);
  if (code !== 0) bytes.push(0x18, ...varint(code));
  bytes.push(0x20, ...varint(Math.floor(Date.now() / 1000)));
  return Buffer.from(bytes);
}

function defaultHeaders(contentType) {
  const one = (v) => ({ values: [v] });
  return {
    'qv-vellum-version': one('0.1'),
    'qv-vellum-message-version': one('0.1'),
    'qv-vellum-content-type': one(contentType),
    'qv-vellum-content-version': one('0.1'),
  };
}

function deadline() {
  return { deadline: Date.now() + CALL_TIMEOUT_MS };
}

async function main() {
  let opts;
  let health;
  try {
    opts = parseArgs(process.argv.slice(2));
    health = statusCode(opts.healthStatus);
  } catch (err) {
    event('bad-flags', { error: err.message });
    process.exit(2);
  }
  event('started', { pid: process.pid });

  let client;
  let stream;
  let exiting = false;
  const exit = (reason) => {
    if (exiting) return;
    exiting = true;
    if (stream) stream.cancel();
    if (client) client.close();
    event('exiting', { code: 0, reason });
    process.exit(0);
  };
  process.on('SIGTERM', () => {
    event('sigterm');
    exit('sigterm');
  });

  let certs;
  try {
    certs = JSON.parse(await readHandOver());
  } catch (err) {
    event('certificates-failed', { error: err.message });
    process.exit(1);
  }
  const leaf = new X509Certificate(certs.ClientPublic);
  const subject = Object.fromEntries(leaf.subject.split('\n').map((l) => l.split(/=(.*)/s)));
  event('certificates', { plugin_id: subject.CN || '', instance_id: subject.serialNumber || '' });
  process.stdin.on('end', () => {
    event('stdin-eof');
    exit('stdin-eof');
  });
  process.stdin.resume();

  const roots = parsableRoots(certs.CaPublic || '');
  if (roots.length === 0) {
    event('credentials-failed', { error: 'no root certificate could be parsed from CaPublic' });
    process.exit(1);
  }
  const credentials = grpc.credentials.createSsl(
    Buffer.from(roots.join('\n')),
    Buffer.from(certs.ClientPrivate),
    Buffer.from(certs.ClientPublic),
  );
  const definition = protoLoader.loadSync('orvix-client/grpc/plugins_service.proto', {
    includeDirs: [opts.protoDir],
    keepCase: true,
    longs: String,
    defaults: true,
  });
  const { PluginsService } = grpc.loadPackageDefinition(definition).quorvane.orvixclient.plugins;
  client = new PluginsService(`127.0.0.1:${opts.port}`, credentials, {
    'grpc.initial_reconnect_backoff_ms': 200,
    'grpc.max_reconnect_backoff_ms': 2000,
  });

  await new Promise((resolve) => {
    client.GetZoltParams({}, { ...deadline(), waitForReady: true }, (err, resp) => {
      if (err) event('zolt-params-failed', { error: err.details || err.message });
      else event('zolt-params', { client_id: resp.orvix_client_id, entity_id: resp.entity_id,
                                  base_url: resp.zolt_base_url });
      resolve();
    });
  });

  await new Promise((resolve) => {
    const call = client.SyncConfiguration({ revision: 0 }, { ...deadline(), waitForReady: true });
    let records = 0;
    let metadata = new grpc.Metadata();
    call.on('metadata', (md) => { metadata = md; });
    call.on('data', () => { records++; });
    call.on('error', (err) => {
      event('configuration-failed', { error: err.details || err.message });
      resolve();
    });
    call.on('end', () => {
      const get = (k) => String(metadata.get(k)[0] ?? '');
      event('configuration', { records, revision: get('qv-orvixclient-plugin-config-revision'),
                               full: get('qv-orvixclient-plugin-config-full') });
      resolve();
    });
  });

  const answerHealthCheck = () => {
    const message = {
      headers: defaultHeaders('health-check-response'),
      payload: encodeHealthCheckResponse(health, ''),
    };
    client.SendMessage({ message }, deadline(), (err) => {
      if (err) event('health-answer-failed', { error: err.details || err.message });
      else {
        const name = Object.keys(STATUS_CODES).find((k) => STATUS_CODES[k] === health);
        event('health-answered', { status: name ? `STATUS_CODE_${name}` : health });
      }
    });
  };

  let delay = 100;
  const openStream = () => {
    if (exiting) return;
    const opened = Date.now();
    let received = false;
    let closed = false;
    stream = client.GetMessages({}, { waitForReady: true });
    event('stream-open');
    stream.on('data', (resp) => {
      received = true;
      const headers = resp.message?.headers || {};
      const type = headers['qv-vellum-content-type']?.values?.[0] || '';
      event('message', { content_type: type, bytes: resp.message?.payload?.length || 0 });
      if (type === 'health-check-request') answerHealthCheck();
      else if (type === 'plugin-shutdown-request') {
        event('shutdown-request');
        exit('shutdown-request');
      }
    });
    const reopen = (err) => {
      if (closed || exiting) return;
      closed = true;
      if (received || Date.now() - opened > 10_000) delay = 100;
      event('stream-closed', { error: err ? err.details || err.message : '' });
      event('stream-retry', { delay: `${delay}ms` });
      setTimeout(openStream, delay);
      delay = Math.min(delay * 2, 5000);
    };
    stream.on('error', reopen);
    stream.on('end', () => reopen(null));
  };
  openStream();
}

main().catch((err) => {
  event('failed', { error: err.message });
  process.exit(1);
});
