"use strict";

// For the baseline window only, through --script: the members of the shell's page object that the example app
// calls while it starts. Each call makes one round trip to the window's message handler, as the shell's do to the
// shell, so that the app does the same work in both windows and its changes reach the screen at about the same
// moment. Without it the app finds no shell and never changes its first frame.
(() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qvbench;
  if (!handler || window.quorvaneDesktop) return;
  const roundTrip = () => handler.postMessage("stand-in");
  window.quorvaneDesktop = Object.freeze({
    info: async () => {
      await roundTrip();
      return { name: "Velbrook", version: "0.1.0", shell: "0.4.0", platform: "linux" };
    },
    launchFiles: async () => {
      await roundTrip();
      return [];
    },
    onOpenFiles: () => {},
  });
})();
