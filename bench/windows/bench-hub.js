"use strict";

// Added by the windows benchmark to its copy of the hub, just before the hub's own script. The launch file holds
// the plan ({"windows": N}); the hub says when it is up, waits for the harness's go (the harness first takes the
// memory of the hub alone), then asks for N app windows at once, each with a file of its own in the launch file's
// folder, into which that window's page writes when it is ready.
(async () => {
  const desktop = window.quorvaneDesktop;
  const [plan] = await desktop.launchFiles();
  const folder = plan.slice(0, plan.lastIndexOf("/"));
  const read = async () => JSON.parse(new TextDecoder().decode(await desktop.readFile(plan)));
  const write = (value) => desktop.writeFile(plan, new TextEncoder().encode(JSON.stringify(value)));
  const { windows } = await read();
  await write({ windows, hub_ready_ms: Date.now() });
  while (!(await read()).go) await new Promise((resolve) => setTimeout(resolve, 20));
  const asked_ms = Date.now();
  const opened = await Promise.all(Array.from({ length: windows }, (_, i) =>
    desktop.windows.open({ app: "notes", paths: [folder + "/window-" + i + ".txt"] })));
  await write({ windows, asked_ms, answered_ms: Date.now(), ids: opened.map((entry) => entry.id) });
})();
