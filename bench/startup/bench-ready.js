"use strict";

// Added by the start-up benchmark to its copy of the app, just before the app's own script: once the launch files
// are known, the page is ready, and it writes that moment into the launch file. In the shell the page asks through
// its bridge; in the baseline window, through the window's message handler.
(async () => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const baseline = handlers && handlers.qvbench;
  const files = baseline ? await baseline.postMessage("launchFiles") : await window.quorvaneDesktop.launchFiles();
  const navigation = performance.getEntriesByType("navigation")[0];
  const mark = JSON.stringify({
    ready_ms: Date.now(),
    time_origin_ms: performance.timeOrigin,
    since_origin_ms: performance.now(),
    response_end_ms: navigation ? navigation.responseEnd : null,
  });
  if (baseline) await baseline.postMessage({ path: files[0], text: mark });
  else await window.quorvaneDesktop.writeFile(files[0], new TextEncoder().encode(mark));
})();
