"use strict";

// For the bare program only: the members of the shell's page object that the hub, the notes app and the
// benchmark's scripts call, each answered after a round trip to the program, so that both do the same work.
(() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qvbench;
  if (!handler || window.quorvaneDesktop) return;
  const ask = (message) => handler.postMessage(message);
  const listeners = [];
  window.quorvaneDesktop = Object.freeze({
    info: async () => {
      await ask({ op: "stand-in" });
      return { name: "Vantry", version: "0.1.0", shell: "0.4.0", platform: "linux" };
    },
    launchFiles: () => ask({ op: "launchFiles" }),
    onOpenFiles: () => {},
    readFile: async (path) => new TextEncoder().encode(await ask({ op: "read", path })),
    writeFile: (path, bytes) => ask({ op: "write", path, text: new TextDecoder().decode(bytes) }),
    windows: Object.freeze({
      open: async (options) => {
        const answer = await ask({ op: "open", app: options.app, paths: options.paths || [] });
        // The shell tells the hub of each window it opened; the hub then asks for the list again.
        for (const listener of listeners) listener({ type: "opened", id: answer.id });
        return answer;
      },
      list: () => ask({ op: "list" }),
      onChange: (listener) => listeners.push(listener),
      focus: () => ask({ op: "stand-in" }),
      focusHub: () => ask({ op: "stand-in" }),
      closeSelf: () => ask({ op: "stand-in" }),
    }),
  });
})();
