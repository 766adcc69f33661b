"use strict";

// Times writeFile and readFile of one large buffer from the page. The launch file (which grants its folder) holds
// the parameters. The harness alternates the page's repetitions with the plain program's: repetition i starts when
// the file "go-i" appears, and its times go back as "done-i.json" in the same folder.
(async () => {
  const desktop = window.quorvaneDesktop;
  const [launch] = await desktop.launchFiles();
  const folder = launch.slice(0, launch.lastIndexOf("/"));
  const report = (name, value) =>
    desktop.writeFile(folder + "/" + name, new TextEncoder().encode(JSON.stringify(value)));
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  try {
    const params = JSON.parse(new TextDecoder().decode(await desktop.readFile(launch)));
    const size = params.bytes;
    // The pattern of the plain program, so both write the same bytes.
    const data = new Uint8Array(size);
    for (let i = 0; i < size; ++i) data[i] = (i * 131 + 7) & 255;
    await report("page-ready.json", {});

    const path = folder + "/page.bin";
    for (let i = 0; i < params.repetitions; ++i) {
      while ((await desktop.stat(folder + "/go-" + i)) === null) await pause(5);

      let start = performance.now();
      await desktop.writeFile(path, data);
      const writeMs = performance.now() - start;

      start = performance.now();
      const back = await desktop.readFile(path);
      const readMs = performance.now() - start;

      if (back.length !== size) throw new Error(path + " came back with " + back.length + " bytes");
      for (let j = 0; j < size; j += 4093)
        if (back[j] !== data[j]) throw new Error(path + " came back different at " + j);
      await report("done-" + i + ".json", { write_ms: writeMs, read_ms: readMs });
    }
  } catch (error) {
    await report("page-error.json", { error: String(error && error.message ? error.message : error) });
  }
})();
