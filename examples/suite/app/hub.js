"use strict";

const desktop = window.quorvaneDesktop;
const $ = (id) => document.getElementById(id);

function say(text, isError = false) {
  $("status").textContent = text;
  $("status").classList.toggle("error", isError);
}

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className) node.className = className;
  return node;
}

// The event list keeps the newest entries only, so that a busy client or a long session cannot grow the page
// without end.
const mostEvents = 200;

function logEvent(text) {
  const events = $("events");
  events.append(element("li", text));
  while (events.children.length > mostEvents) events.firstElementChild.remove();
}

async function showWindows() {
  const list = await desktop.windows.list();
  $("windows").replaceChildren(...list.map((entry) => {
    const item = element("li", entry.title + " (" + entry.id + ")", entry.focused ? "focused" : "");
    item.title = "Bring " + entry.id + " to the front";
    item.addEventListener("click", () => desktop.windows.focus(entry.id).catch((e) => say(e.message, true)));
    return item;
  }));
}

async function open(app, withFile) {
  try {
    let paths = [];
    if (withFile) {
      paths = await desktop.openDialog({ title: "Open in " + app.name });
      if (!paths) return;
    }
    const { id } = await desktop.windows.open({ app: app.id, paths });
    say("Opened " + app.name + " as " + id);
  } catch (error) {
    say(error.code + ": " + error.message, true);
  }
}

// The apps of apps.json whose page is really there.
async function findApps() {
  const listed = await (await fetch("apps.json")).json();
  const found = [];
  for (const app of listed) {
    const reply = await fetch("apps/" + app.id + "/index.html", { method: "HEAD" });
    if (reply.ok) found.push(app);
  }
  return found;
}

// The MCP endpoint: tools on this machine reach the hub through it with the bearer token, which is never shown,
// only copied.
const mcpVersions = ["2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"];
const tools = [{
  name: "list_apps",
  description: "The apps of this suite and the windows open right now",
  inputSchema: { type: "object", properties: {} },
}];
let endpoint = { running: false };

function showEndpoint(status) {
  endpoint = status;
  $("control-state").textContent = status.running ? "on" : "off";
  $("control-toggle").textContent = status.running ? "Stop" : "Start";
  $("control-url").textContent = status.running ? status.url : "";
}

async function toggleEndpoint() {
  try {
    if (endpoint.running) {
      await desktop.control.stop();
      showEndpoint({ running: false });
    } else {
      showEndpoint(await desktop.control.start());
    }
  } catch (error) {
    say(error.code + ": " + error.message, true);
  }
}

async function copyToken() {
  if (!endpoint.running) {
    say("Start the endpoint first", true);
    return;
  }
  try {
    await navigator.clipboard.writeText(endpoint.token);
    say("Token copied: point your MCP client at " + endpoint.url);
  } catch (error) {
    say("Cannot copy: " + error.message, true);
  }
}

async function renewToken() {
  try {
    await desktop.control.newToken();
    showEndpoint(await desktop.control.server());
    say("New token: clients have to connect again");
  } catch (error) {
    say(error.code + ": " + error.message, true);
  }
}

// Answers one relayed JSON-RPC message; notifications and client responses need no answer of their own.
async function answerMcp(message, session) {
  const id = message.id;
  if (id === undefined || message.method === undefined) return null;
  const result = (value) => ({ jsonrpc: "2.0", id, result: value });
  const error = (code, text) => ({ jsonrpc: "2.0", id, error: { code, message: text } });
  logEvent("mcp " + message.method + " (" + session.id.slice(0, 12) + ")");
  switch (message.method) {
  case "initialize": {
    const asked = message.params && message.params.protocolVersion;
    return result({
      protocolVersion: mcpVersions.includes(asked) ? asked : mcpVersions[0],
      capabilities: { tools: {} },
      serverInfo: { name: "vantry-hub", version: "0.1.0" },
    });
  }
  case "ping":
    return result({});
  case "tools/list":
    return result({ tools });
  case "tools/call": {
    if (!message.params || message.params.name !== "list_apps") return error(-32602, "Unknown tool");
    const windows = await desktop.windows.list();
    const text = JSON.stringify({ apps: apps.map((app) => app.id), windows });
    return result({ content: [{ type: "text", text }] });
  }
  default:
    return error(-32601, "Method not found");
  }
}

let apps = [];

async function start() {
  apps = await findApps();
  $("apps").replaceChildren(...apps.map((app) => {
    const card = element("li");
    card.append(element("strong", app.name), element("p", app.about));
    const plain = element("button", "Open");
    plain.addEventListener("click", () => open(app, false));
    const withFile = element("button", "Open with a file…");
    withFile.addEventListener("click", () => open(app, true));
    card.append(plain, withFile);
    return card;
  }));
  if (apps.length === 0) say("No apps found under apps/.", true);

  if (!desktop || !desktop.windows) return;
  const info = await desktop.info();
  $("about").textContent = "suite shell " + info.shell + " on " + info.platform;
  desktop.windows.onChange((event) => {
    logEvent(event.type + " " + event.id);
    showWindows();
  });
  $("refresh").addEventListener("click", showWindows);
  await showWindows();


  // Files handed to the program, at its start or later, open in the first app.
  const openFiles = (paths) => apps.length > 0 && desktop.windows.open({ app: apps[0].id, paths })
    .then(({ id }) => say("Opened " + paths.length + " file(s) in " + id), (error) => say(error.message, true));
  const launched = await desktop.launchFiles();
  if (launched.length > 0) openFiles(launched);
  desktop.onOpenFiles(openFiles);
}

// The endpoint's controls work from the first moment, before the apps are found.
if (desktop && desktop.control) {
  $("endpoint").hidden = false;
  $("control-toggle").addEventListener("click", toggleEndpoint);
  $("control-copy").addEventListener("click", copyToken);
  $("control-renew").addEventListener("click", renewToken);
  desktop.control.onRequest((message, session, reply) => {
    answerMcp(message, session).then(reply, (failure) =>
      reply({ jsonrpc: "2.0", id: message.id ?? null, error: { code: -32603, message: String(failure) } }));
  });
  desktop.control.server().then(showEndpoint, (error) => say(error.message, true));
}

start().catch((error) => say(error.message, true));
