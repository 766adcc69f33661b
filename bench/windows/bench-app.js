"use strict";

// Added by the windows benchmark to its copy of the notes app, just before the app's own script: the window's
// file comes as its launch file, and the page writes the moment it knew it into it.
(async () => {
  const desktop = window.quorvaneDesktop;
  const [mark] = await desktop.launchFiles();
  await desktop.writeFile(mark, new TextEncoder().encode(JSON.stringify({ ready_ms: Date.now() })));
})();
