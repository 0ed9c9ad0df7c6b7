import { startService } from "./host/service.js";
import { DEFAULT_NODE, defaultOptions, nodeNameForm, readSettingsFile, type ServiceOptions } from "./host/settings.js";

const usage = `usage: kestrel-service [options]
  --db FILE            SQLite file (default: ${defaultOptions().db})
  --memory             keep everything in memory
  --node NAME=PORT     start a node (repeatable; default ${DEFAULT_NODE.name}=${DEFAULT_NODE.port})
  --linked             nodes share one state (accounts, presence, chat)
  --config FILE        settings file (server key, token secret, config, nodes, relays)
  --host HOST          address to listen on (default 127.0.0.1)
  --help               show this text
kestrel-service maps --help: the operator's map commands on a running service`;

function parseArgs(argv: string[]): ServiceOptions {
  const options = defaultOptions();
  const nodes: { name: string; port: number }[] = [];
  const value = (i: number, flag: string): string => {
    const v = argv[i + 1];
    if (v === undefined) throw new Error(`${flag} needs a value`);
    return v;
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    switch (arg) {
      case "--db":
        options.db = value(i++, arg);
        break;
      case "--memory":
        options.db = null;
        break;
      case "--linked":
        options.linked = true;
        break;
      case "--host":
        options.host = value(i++, arg);
        break;
      case "--config":
        readSettingsFile(value(i++, arg), options);
        break;
      case "--node": {
        const match = /^([^=]+)=(\d{1,5})$/.exec(value(i++, arg));
        const port = match ? Number(match[2]) : -1;
        if (!match || !nodeNameForm.test(match[1]) || port < 0 || port > 65535) {
          throw new Error("--node wants NAME=PORT with a lower-case name");
        }
        nodes.push({ name: match[1], port });
        break;
      }
      case "--help":
      case "-h":
        console.log(usage);
        process.exit(0);
        break;
      default:
        throw new Error(`unknown option ${arg}`);
    }
  }
  if (nodes.length > 0) options.nodes = nodes;
  return options;
}

async function main(): Promise<void> {
  if (process.argv[2] === "maps") {
    const { mapsCommand } = await import("./cli/maps.js");
    process.exitCode = await mapsCommand(process.argv.slice(3));
    return;
  }
  let options: ServiceOptions;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (err) {
    console.error(`kestrel-service: ${err instanceof Error ? err.message : String(err)}\n${usage}`);
    process.exit(2);
  }
  // Signals are handled from the start, so a stop during start-up is clean as well.
  const starting = startService(options);
  let stopping = false;
  const stop = (signal: string) => {
    if (stopping) return;
    stopping = true;
    console.log(`kestrel-service: ${signal}, stopping`);
    starting
      .then((service) => service.close())
      .then(
        () => process.exit(0),
        (err) => {
          console.error(err);
          process.exit(1);
        },
      );
  };
  process.on("SIGINT", () => stop("SIGINT"));
  process.on("SIGTERM", () => stop("SIGTERM"));

  const service = await starting;
  console.log(`kestrel-service: data ${options.db ?? "in memory"}${options.linked ? ", nodes linked" : ""}`);
  for (const n of service.nodes) console.log(`kestrel-service: node ${n.name} listening on ${n.url}`);
}

main().catch((err) => {
  console.error(`kestrel-service: ${err instanceof Error ? err.message : String(err)}`);
  process.exit(1);
});
