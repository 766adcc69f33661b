"use strict";

const desktop = window.quorvaneDesktop;
const $ = (id) => document.getElementById(id);
let currentPath = null;

function say(text, isError = false) {
  $("status").textContent = text;
  $("status").classList.toggle("error", isError);
}

function showPath(path) {
  currentPath = path;
  $("path").textContent = path || "";
  $("save").disabled = !path;
}

function addFiles(paths) {
  for (const path of paths) {
    const item = document.createElement("li");
    item.textContent = path;
    item.title = "Open " + path;
    item.addEventListener("click", () => openPath(path));
    $("files").append(item);
  }
}

async function openPath(path) {
  try {
    const bytes = await desktop.readFile(path);
    $("text").value = new TextDecoder().decode(bytes);
    showPath(path);
    say("Opened " + path + " (" + bytes.length + " bytes)");
  } catch (error) {
    say(error.message, true);
  }
}

async function saveTo(path) {
  try {
    await desktop.writeFile(path, new TextEncoder().encode($("text").value));
    showPath(path);
    say("Saved " + path);
  } catch (error) {
    say(error.message, true);
  }
}

const filters = [
  { name: "Text", extensions: ["txt", "md", "json", "csv"] },
  { name: "Drawings", extensions: ["qvsheets"] },
];

async function openWithDialog() {
  const paths = await desktop.openDialog({ title: "Open", filters });
  if (!paths) return;
  addFiles(paths);
  await openPath(paths[0]);
}

async function openFolderWithDialog() {
  const folder = await desktop.openFolderDialog({ title: "Open folder" });
  if (!folder) return;
  const entries = await desktop.listDir(folder);
  addFiles(entries.filter((entry) => !entry.dir).map((entry) => folder.replace(/\/$/, "") + "/" + entry.name));
  say(`${folder}: ${entries.length} entries`);
}

async function saveWithDialog() {
  const path = await desktop.saveDialog({ title: "Save as", defaultPath: currentPath || "untitled.txt", filters });
  if (path) await saveTo(path);
}

// The header tells who is signed in; the sign-in itself happens in the shell's own window.
function showAccount(status) {
  const texts = {
    unknown: "Account: …",
    signed_out: "Not signed in",
    waiting: "Waiting for approval on the website",
    signed_in: "Signed in",
  };
  let text = texts[status.state] || "";
  if (status.state === "signed_in" && status.user) text += " as " + (status.user.name || status.user.email || "you");
  $("account-state").textContent = text;
  $("sign-in").textContent = status.state === "signed_in" ? "Account…" : "Sign in…";
}

async function startAccount() {
  if (!desktop.account) return;
  $("account").hidden = false;
  showAccount({ state: "unknown" });
  desktop.account.onChange(showAccount);
  $("sign-in").addEventListener("click", reportErrors(() => desktop.account.open()));
  showAccount(await desktop.account.status());
}

const reportErrors = (action) => () => action().catch((error) => say(error.message, true));

async function start() {
  if (!desktop) return;
  const info = await desktop.info();
  $("about").textContent = `${info.name || "Velbrook"} ${info.version} · shell ${info.shell} · ${info.platform}`;
  startAccount().catch((error) => say(error.message, true));

  $("save").addEventListener("click", () => currentPath && saveTo(currentPath));
  $("open").addEventListener("click", reportErrors(openWithDialog));
  $("open-folder").addEventListener("click", reportErrors(openFolderWithDialog));
  $("save-as").addEventListener("click", reportErrors(saveWithDialog));

  const launched = await desktop.launchFiles();
  addFiles(launched);
  desktop.onOpenFiles((paths) => {
    addFiles(paths);
    openPath(paths[0]);
  });
  if (launched.length) await openPath(launched[0]);
}

start().catch((error) => say(error.message, true));
