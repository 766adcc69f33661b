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

async function start() {
  const apps = await findApps();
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
    $("events").append(element("li", event.type + " " + event.id));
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

start().catch((error) => say(error.message, true));
