"use strict";

const desktop = window.quorvaneDesktop;
const $ = (id) => document.getElementById(id);

async function show(path) {
  try {
    const bytes = await desktop.readFile(path);
    $("text").textContent = new TextDecoder().decode(bytes.subarray(0, 4096));
    $("status").textContent = path + ": " + bytes.length + " bytes";
  } catch (error) {
    $("status").textContent = error.message;
  }
}

async function start() {
  $("close").addEventListener("click", () => desktop.windows.closeSelf());
  $("hub").addEventListener("click", () => desktop.windows.focusHub());
  const files = await desktop.launchFiles();
  if (files.length === 0) $("files").append(Object.assign(document.createElement("li"), { textContent: "no files" }));
  for (const path of files) {
    const item = Object.assign(document.createElement("li"), { textContent: path });
    item.addEventListener("click", () => show(path));
    $("files").append(item);
  }
  if (files.length > 0) await show(files[0]);
}

start();
