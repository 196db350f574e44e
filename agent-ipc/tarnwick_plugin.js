// Added by Ombrix (ombrix-agent tarnwick-report).
// Reports which Tarnwick conversation runs in this Ombrix pane and whether it is working, waiting for you,
// done or failed, so Ombrix can mark its tab and offer to resume it after a restart. Remove it in Ombrix's Settings → Agents → Tarnwick, or with `ombrix-agent tarnwick-mcp uninstall`.
import { spawn, spawnSync } from "node:child_process";
import { randomUUID } from "node:crypto";
const [companion] = [/* companion */];
const validId = /^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$/;
const validEpoch = /^[1-9][0-9]*$/;
const limit = 1000;
const reporter = randomUUID();
let sequence = 0;
let current = null;
let currentOwner = null;
let shown = null;
let started = null;
let registration = null;
let generation = 0;

function isValid(id) {
  return typeof id === "string" && validId.test(id);
}

function remember(collection, key, value) {
  if (collection instanceof Map) {
    collection.delete(key);
    collection.set(key, value);
  } else {
    collection.delete(key);
    collection.add(key);
  }
  while (collection.size > limit) {
    collection.delete(collection.keys().next().value);
  }
}

function register() {
  return new Promise((resolve) => {
    let output = "";
    let settled = false;
    const done = (ok) => {
      if (settled) return;
      settled = true;
      resolve(ok);
    };
    let child;
    try {
      child = spawn(companion, ["tarnwick-reporter", reporter], {
        stdio: ["ignore", "pipe", "ignore"],
        timeout: 5000,
      });
    } catch {
      done(false);
      return;
    }
    child.on("error", () => done(false));
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
      if (output.length < 4096) output += chunk;
    });
    child.on("close", () => {
      let epoch = null;
      try {
        const reply = JSON.parse(output);
        const value = reply && reply.data ? reply.data.epoch : undefined;
        if (typeof value === "string" && validEpoch.test(value)) epoch = value;
      } catch {
        epoch = null;
      }
      if (epoch === null) {
        done(false);
        return;
      }
      started = epoch;
      generation += 1;
      done(true);
    });
  });
}

function ready() {
  if (started !== null) return Promise.resolve(true);
  if (registration === null) {
    registration = register().then((ok) => {
      registration = null;
      return ok;
    });
  }
  return registration;
}

function forget(reportGeneration, reportSequence) {
  if (reportGeneration !== generation || reportSequence !== sequence) return;
  started = null;
  current = null;
  currentOwner = null;
  shown = null;
}

function report(event, id) {
  if (started === null || !isValid(id)) return;
  sequence += 1;
  const reportSequence = sequence;
  const reportGeneration = generation;
  const args = ["tarnwick-report", event, id, reporter, String(reportSequence), started];
  let child;
  try {
    child = spawn(companion, args, { detached: true, stdio: ["ignore", "pipe", "ignore"] });
  } catch {
    forget(reportGeneration, reportSequence);
    return;
  }
  let output = "";
  let failed = false;
  child.on("error", () => {
    failed = true;
    forget(reportGeneration, reportSequence);
  });
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => {
    if (output.length < 4096) output += chunk;
  });
  child.on("close", () => {
    if (failed) return;
    let ok = false;
    try {
      const reply = JSON.parse(output);
      ok = reply !== null && typeof reply === "object" && reply.ok === true;
    } catch {
      ok = false;
    }
    if (!ok) forget(reportGeneration, reportSequence);
  });
  child.unref();
  child.stdout.unref();
}

function finish() {
  if (current === null) return;
  report("end", current);
  current = null;
  currentOwner = null;
  shown = null;
}

process.on("exit", () => {
  if (current === null || started === null) return;
  sequence += 1;
  try {
    spawnSync(companion, ["tarnwick-report", "end", current, reporter, String(sequence), started], {
      stdio: "ignore",
      timeout: 2000,
    });
  } catch {
    // Tarnwick is exiting; nothing is left to tell.
  }
  current = null;
});

export const OmbrixConversationReport = async (input) => {
  const instance = { disposed: false };
  const parents = new Map();
  const busy = new Set();
  const lifecycle = input && input.lifecycle;
  if (lifecycle && typeof lifecycle.onDispose === "function") {
    lifecycle.onDispose(() => {
      instance.disposed = true;
      if (currentOwner === instance) finish();
    });
  }

  const root = (id) => {
    let session = id;
    for (let step = 0; step < 16; step += 1) {
      const parent = parents.get(session);
      if (!isValid(parent)) break;
      session = parent;
    }
    return session;
  };

  const start = (id) => {
    if (!isValid(id)) return;
    if (id === current) {
      currentOwner = instance;
      return;
    }
    current = id;
    currentOwner = instance;
    shown = null;
    report("start", id);
  };

  const activity = (kind, id) => {
    if (!isValid(id) || id !== current || shown === kind) return;
    shown = kind;
    report(kind, id);
  };

  await ready();

  return {
    event: async (argument) => {
      if (instance.disposed) return;
      const event = argument && argument.event;
      if (!event || typeof event !== "object") return;
      const properties = event.properties && typeof event.properties === "object" ? event.properties : {};
      const info = properties.info && typeof properties.info === "object" ? properties.info : null;
      if (info && isValid(info.id) && info.parentID !== undefined && info.parentID !== null) {
        remember(parents, info.id, info.parentID);
      }
      const sessionID = properties.sessionID;
      switch (event.type) {
        case "permission.asked":
        case "question.asked":
          if (isValid(sessionID)) activity("waiting", root(sessionID));
          break;
        case "permission.replied":
        case "question.replied":
        case "question.rejected":
          if (isValid(sessionID) && shown === "waiting") activity("working", root(sessionID));
          break;
        case "session.error":
          if (isValid(sessionID)) activity("error", sessionID);
          break;
        case "session.status": {
          if (!isValid(sessionID)) break;
          const status = properties.status && typeof properties.status === "object" ? properties.status : {};
          if (status.type !== "busy") {
            busy.delete(sessionID);
            break;
          }
          remember(busy, sessionID);
          const parent = parents.get(sessionID);
          if (isValid(parent) && busy.has(parent)) break;
          if (!(await ready()) || instance.disposed) break;
          start(sessionID);
          activity("working", sessionID);
          break;
        }
        case "session.idle":
          if (!isValid(sessionID)) break;
          busy.delete(sessionID);
          if (shown === "working" || shown === "waiting") activity("done", sessionID);
          break;
        case "session.created":
          if (!info || !isValid(info.id) || (info.parentID !== undefined && info.parentID !== null)) break;
          if (!(await ready()) || instance.disposed) break;
          start(info.id);
          break;
        case "session.deleted":
          if (!info || !isValid(info.id) || info.id !== current) break;
          if (!(await ready()) || instance.disposed || info.id !== current) break;
          report("end", info.id);
          current = null;
          currentOwner = null;
          shown = null;
          break;
        default:
          break;
      }
    },
  };
};
