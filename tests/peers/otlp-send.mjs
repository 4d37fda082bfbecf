// Sends telemetry through the OpenTelemetry JS SDKs and their OTLP/gRPC exporters
// (@opentelemetry/exporter-{trace,metrics,logs}-otlp-grpc), as a plugin written in JavaScript
// would, and reports every export the exporters made with its result, so that a test can compare
// what arrived at the far end with what the sender was told. One JSON line per export:
//
//   {"event":"export","signal":"traces","items":3,"names":["p-span-0",...],
//    "resource":{"plugin_id":"p",...},"code":0,"error":""}
//
// (code 0: the exporter reported success, 1: failure) and one line at the end:
//
//   {"event":"done","exported":{"traces":3,...},"failed":{"traces":0,...}}
//
// The exporters never retry a refusal; the metrics SDK exports its cumulative points again when
// it shuts down, so a metrics run reports two exports.
//
//   node otlp-send.mjs --endpoint 127.0.0.1:PORT [--signal traces|metrics|logs|all] [--count N]
//        [--resource KEY=VALUE]... [--prefix NAME] [--token TOKEN] [--ca FILE] [--gzip]
import fs from 'node:fs';
import grpc from '@grpc/grpc-js';
import { logs as logsApi } from '@opentelemetry/api-logs';
import { OTLPLogExporter } from '@opentelemetry/exporter-logs-otlp-grpc';
import { OTLPMetricExporter } from '@opentelemetry/exporter-metrics-otlp-grpc';
import { OTLPTraceExporter } from '@opentelemetry/exporter-trace-otlp-grpc';
import { resourceFromAttributes } from '@opentelemetry/resources';
import { BatchLogRecordProcessor, LoggerProvider } from '@opentelemetry/sdk-logs';
import { MeterProvider, PeriodicExportingMetricReader } from '@opentelemetry/sdk-metrics';
import { BasicTracerProvider, BatchSpanProcessor } from '@opentelemetry/sdk-trace-base';

function parseArgs(argv) {
  const opts = { endpoint: '', signals: ['traces', 'metrics', 'logs'], count: 3, resource: {},
    prefix: 'otlp-send', token: '', ca: '', gzip: false };
  for (let i = 0; i < argv.length; i++) {
    const [flag, inline] = argv[i].replace(/^--?/, '').split(/=(.*)/s);
    const value = () => (inline !== undefined ? inline : argv[++i]);
    if (flag === 'endpoint') opts.endpoint = value();
    else if (flag === 'signal') {
      const s = value();
      opts.signals = s === 'all' ? ['traces', 'metrics', 'logs'] : [s];
    } else if (flag === 'count') opts.count = Number(value());
    else if (flag === 'resource') {
      const [k, v] = value().split(/=(.*)/s);
      opts.resource[k] = v ?? '';
    } else if (flag === 'prefix') opts.prefix = value();
    else if (flag === 'token') opts.token = value();
    else if (flag === 'ca') opts.ca = value();
    else if (flag === 'gzip') opts.gzip = true;
    else throw new Error(`unknown flag ${argv[i]}`);
  }
  if (!opts.endpoint) throw new Error('--endpoint is required');
  for (const s of opts.signals) {
    if (!['traces', 'metrics', 'logs'].includes(s)) throw new Error(`unknown signal ${s}`);
  }
  if (!Number.isInteger(opts.count) || opts.count < 1) throw new Error('--count must be >= 1');
  return opts;
}

const opts = parseArgs(process.argv.slice(2));
const exported = { traces: 0, metrics: 0, logs: 0 };
const failed = { traces: 0, metrics: 0, logs: 0 };

function report(line) {
  process.stdout.write(JSON.stringify(line) + '\n');
}

function exporterConfig() {
  const metadata = new grpc.Metadata();
  if (opts.token) metadata.set('authorization', `Bearer ${opts.token}`);
  const credentials = opts.ca
    ? grpc.credentials.createSsl(fs.readFileSync(opts.ca))
    : grpc.credentials.createInsecure();
  return {
    url: `${opts.ca ? 'https' : 'http'}://${opts.endpoint}`,
    credentials,
    metadata,
    compression: opts.gzip ? 'gzip' : 'none',
    timeoutMillis: 10_000,
  };
}

// What one export carried: the item count, the items' names and the resource's attributes.
const describe = {
  traces: (spans) => ({
    items: spans.length,
    names: spans.map((s) => s.name),
    resource: spans[0]?.resource.attributes ?? {},
  }),
  metrics: (rm) => {
    let items = 0;
    const names = [];
    for (const sm of rm.scopeMetrics) {
      for (const m of sm.metrics) {
        items += m.dataPoints.length;
        names.push(m.descriptor.name);
      }
    }
    return { items, names, resource: rm.resource.attributes };
  },
  logs: (records) => ({
    items: records.length,
    names: records.map((r) => String(r.body)),
    resource: records[0]?.resource.attributes ?? {},
  }),
};

// The exporter itself, with each export's outcome reported before the SDK learns of it.
function reporting(signal, exporter) {
  const wrapped = Object.create(exporter);
  wrapped.export = (items, done) => {
    const what = describe[signal](items);
    exporter.export(items, (result) => {
      if (result.code === 0) exported[signal] += what.items;
      else failed[signal] += what.items;
      report({ event: 'export', signal, ...what, code: result.code,
        error: result.error ? String(result.error.message ?? result.error) : '' });
      done(result);
    });
  };
  return wrapped;
}

// A failed export rejects the flush; it was reported already.
async function settle(promise) {
  try {
    await promise;
  } catch {
    // reported by the export line
  }
}

const resource = resourceFromAttributes({ 'service.name': opts.prefix, ...opts.resource });

async function sendTraces() {
  const processor = new BatchSpanProcessor(
    reporting('traces', new OTLPTraceExporter(exporterConfig())),
    { maxExportBatchSize: 512, maxQueueSize: 4096, scheduledDelayMillis: 600_000 });
  const provider = new BasicTracerProvider({ resource, spanProcessors: [processor] });
  const tracer = provider.getTracer(opts.prefix);
  for (let i = 0; i < opts.count; i++) {
    const span = tracer.startSpan(`${opts.prefix}-span-${i}`, { attributes: { seq: i } });
    span.end();
  }
  await settle(provider.forceFlush());
  await settle(provider.shutdown());
}

async function sendMetrics() {
  const reader = new PeriodicExportingMetricReader({
    exporter: reporting('metrics', new OTLPMetricExporter(exporterConfig())),
    exportIntervalMillis: 600_000,
    exportTimeoutMillis: 10_000,
  });
  const provider = new MeterProvider({ resource, readers: [reader] });
  const counter = provider.getMeter(opts.prefix).createCounter(`${opts.prefix}.count`);
  // One data point per attribute set.
  for (let i = 0; i < opts.count; i++) counter.add(i + 1, { seq: i });
  await settle(reader.forceFlush());
  await settle(provider.shutdown());
}

async function sendLogs() {
  const processor = new BatchLogRecordProcessor({
    exporter: reporting('logs', new OTLPLogExporter(exporterConfig())),
    maxExportBatchSize: 512, maxQueueSize: 4096, scheduledDelayMillis: 600_000 });
  const provider = new LoggerProvider({ resource, processors: [processor] });
  const logger = provider.getLogger(opts.prefix);
  for (let i = 0; i < opts.count; i++) {
    logger.emit({ body: `${opts.prefix}-log-${i}`, severityText: 'INFO', attributes: { seq: i } });
  }
  await settle(provider.forceFlush());
  await settle(provider.shutdown());
  logsApi.disable();
}

const senders = { traces: sendTraces, metrics: sendMetrics, logs: sendLogs };
try {
  for (const s of opts.signals) await senders[s]();
  report({ event: 'done', exported, failed });
} catch (err) {
  report({ event: 'error', error: String(err?.stack ?? err) });
  process.exitCode = 1;
}
