// Test page served by the desktop program's test build. It asks the recording fake service on 127.0.0.1:1777
// what to do (through the program's own HTTP plug-in) and reports results back there.
const SERVICE = "http://127.0.0.1:1777";
const call = (cmd, args) => window.webkit.messageHandlers.zelto.postMessage({ cmd, args });

async function http(method, url, data = null, headers = [["Content-Type", "application/json"]]) {
  const rid = await call("plugin:http|fetch", { clientConfig: { method, url, headers, data } });
  const response = await call("plugin:http|fetch_send", { rid });
  const body = await call("plugin:http|fetch_read_body", { rid: response.rid });
  return { ...response, body };
}

async function mode() {
  try {
    return (await http("GET", SERVICE + "/mode")).body.trim();
  } catch (e) {
    return "idle";
  }
}

const results = [];
async function ok(name, cmd, args, check) {
  try {
    const value = await call(cmd, args);
    const good = check(value);
    results.push({ name, pass: !!good, got: value });
    return value;
  } catch (e) {
    results.push({ name, pass: false, error: String(e && e.message) });
  }
}
async function refused(name, cmd, args, pattern) {
  try {
    const value = await call(cmd, args);
    results.push({ name, pass: false, got: value });
  } catch (e) {
    const message = String(e && e.message);
    results.push({ name, pass: message.includes(pattern), error: message });
  }
}
const expect = (name, pass, got) => results.push({ name, pass: !!pass, got });

function frameOutcome() {
  return new Promise((resolve) => {
    window.addEventListener("message", (event) => {
      if (event.data && event.data.frame) resolve(event.data.frame);
    });
    const frame = document.createElement("iframe");
    frame.src = "http://localhost:1777/frame.html";
    document.getElementById("frames").appendChild(frame);
    setTimeout(() => resolve("timeout"), 5000);
  });
}

async function bridgeSuite() {
  const os = window.__ZELTO_OS__;
  expect("os injected", os && os.platform === "linux" && os.family === "unix" && os.arch === "x86_64" && os.version, os);

  // The program's ten commands.
  await ok("get_locale default", "get_locale", {}, (v) => v === "zh-CN");
  await ok("set_locale", "set_locale", { locale: "en" }, (v) => v === null);
  await ok("get_locale normalised", "get_locale", {}, (v) => v === "en-US");
  await refused("set_locale missing key", "set_locale", {}, "missing required key locale");
  await refused("set_locale wrong type", "set_locale", { locale: 5 }, "invalid type");
  await ok("nothing run on bad args", "get_locale", {}, (v) => v === "en-US");
  await ok("extra keys ignored", "set_locale", { locale: "ja-JP", extra: true }, (v) => v === null);
  await ok("get_locale ja", "get_locale", {}, (v) => v === "ja");
  await ok("get_app_dir", "get_app_dir", {}, (v) => typeof v === "string" && v.startsWith("/"));
  await ok("hide_window", "hide_window", {}, (v) => v === null);
  await ok("show_window", "show_window", {}, (v) => v === null);
  await refused("apply_update_now", "apply_update_now", {}, "No update available");
  await ok("get_update_status", "get_update_status", {}, (v) => v === null);
  await ok("check_update_now", "check_update_now", {}, (v) => v === "Already on latest version");
  await ok("get_windows_service_logs", "get_windows_service_logs", { providerName: "zelto", maxCount: 5 },
           (v) => Array.isArray(v) && v.length === 0);
  await refused("get_windows_service_logs negative count", "get_windows_service_logs",
                { providerName: "x", maxCount: -1 }, "maxCount");
  await refused("get_windows_service_logs missing name", "get_windows_service_logs", { maxCount: 1 },
                "missing required key providerName");
  await ok("upload_service_log_command", "upload_service_log_command",
           { params: { reason: "user_feedback_report", email: null, feedbackId: "f-1" } },
           (v) => v && v.success === false && Array.isArray(v.uploaded_files) && typeof v.error === "string" &&
                  Object.keys(v).join() === "success,uploaded_files,error");
  await refused("upload_service_log_command bad params", "upload_service_log_command", { params: {} },
                "missing field `reason`");
  await refused("args not a map", "get_locale", [1, 2], "expected a map");
  for (const name of ["Set_locale", "set_locale ", "set-locale", "stop"]) {
    await refused("unknown " + JSON.stringify(name), name, {}, "Command " + name + " not found");
  }

  // Plug-ins.
  await ok("app version", "plugin:app|version", {}, (v) => v === "0.3.18");
  try {
    const echo = await http("POST", SERVICE + "/echo", '{"a":1}', [["Content-Type", "application/json"], ["X-Zelto-Test", "yes"]]);
    const seen = JSON.parse(echo.body);
    expect("http fetch to loopback", echo.status === 200 && echo.statusText === "OK" && seen.method === "POST" &&
           seen.body === '{"a":1}' && seen.headers["x-zelto-test"] === "yes" &&
           echo.headers.some(([n, v]) => n === "content-type" && v === "application/json"), { echo, seen });
  } catch (e) {
    expect("http fetch to loopback", false, String(e.message));
  }
  try {
    const redirect = await http("GET", SERVICE + "/redirect");
    expect("http redirect not followed", redirect.status === 302, redirect.status);
  } catch (e) {
    expect("http redirect not followed", false, String(e.message));
  }
  try {
    const invalid = await http("GET", SERVICE + "/bytes");
    expect("http body invalid UTF-8 replaced", invalid.body === "a\uFFFDb", invalid.body);
  } catch (e) {
    expect("http body invalid UTF-8 replaced", false, String(e.message));
  }
  const outOfScope = ["https://127.0.0.1:1777/core", "http://evil.test:1777/", "http://127.0.0.1:80@evil.test/",
                      "http://user:pw@127.0.0.1:1777/echo", "http://192.0.2.1:1777/"];
  for (const url of outOfScope) {
    await refused("http scope " + url, "plugin:http|fetch",
                  { clientConfig: { method: "GET", url, headers: [], data: null } },
                  "url not allowed on the configured scope: " + url);
  }
  try {
    const rid = await call("plugin:http|fetch", { clientConfig: { method: "GET", url: "http://127.0.0.1:9/", headers: [], data: null } });
    await refused("http transport error", "plugin:http|fetch_send", { rid }, "error sending request");
  } catch (e) {
    expect("http transport error", false, String(e.message));
  }
  await refused("http header injection", "plugin:http|fetch",
                { clientConfig: { method: "GET", url: SERVICE + "/echo", headers: [["X-A", "1\r\nX-B: 2"]], data: null } },
                "invalid header");
  await ok("clipboard write", "plugin:clipboard-manager|write_text", { text: "zelto-clipboard-check" }, (v) => v === null);
  await refused("clipboard read refused", "plugin:clipboard-manager|read_text", {},
                "plugin:clipboard-manager|read_text not allowed by the capability grant");
  await refused("store refused", "plugin:store|get", { key: "x" }, "plugin:store|get not allowed by the capability grant");
  await refused("granted but not offered", "plugin:fs|exists", { path: "/" },
                "plugin:fs|exists is not supported on this platform");
  await refused("shell open file refused", "plugin:shell|open", { path: "file:///etc/passwd" }, "not allowed");
  await refused("opener javascript refused", "plugin:opener|open_url", { url: "javascript:alert(1)" }, "not allowed");
  const id = await ok("event listen", "plugin:event|listen", { event: "update-ready", handler: 7 },
                      (v) => Number.isInteger(v));
  await ok("event unlisten", "plugin:event|unlisten", { event: "update-ready", eventId: id }, (v) => v === null);
  await refused("process exit wrong type", "plugin:process|exit", { code: "3" }, "invalid type");

  // The main frame stays on our own origin; other pages go to the system's URL opener.
  const popup = window.open("http://localhost:1777/popup", "_blank");
  expect("new window refused", popup === null, String(popup));
  const here = location.href;
  location.href = "http://localhost:1777/nav-target";
  await new Promise((r) => setTimeout(r, 1500));
  expect("main frame stays on our origin", location.href === here, location.href);

  const frame = await frameOutcome();
  expect("call from a frame of another origin refused", frame.startsWith("refused") || frame === "no-handler", frame);
  await ok("still answering after the frame's calls", "get_locale", {}, (v) => typeof v === "string");
}

async function main() {
  document.getElementById("status").textContent = "page loaded";
  let current = await mode();
  if (current === "bridge") {
    try {
      await bridgeSuite();
    } catch (e) {
      results.push({ name: "suite ran to its end", pass: false, error: String(e && e.stack) });
    }
    await http("POST", SERVICE + "/record", JSON.stringify(results));
    // The harness reads the clipboard while we still own it, then lets us exit.
    while ((await mode()) !== "exit") await new Promise((r) => setTimeout(r, 100));
    await call("plugin:process|exit", { code: 3 });
    return;
  }
  // Other modes: act once on each new word of the harness ("show", "locale:<tag>", "check_update[#n]",
  // "plugin:<name>|<command>[#n]", "upload").
  let done = "";
  for (;;) {
    if (current !== done) {
      done = current;
      if (current === "show") {
        await call("show_window", {});
      } else if (current.startsWith("locale:")) {
        const locale = current.slice("locale:".length);
        await call("set_locale", { locale });
        await http("POST", SERVICE + "/record", JSON.stringify({ locale }));
      } else if (current.startsWith("check_update")) {
        // Not awaited: an update may end the program before it answers.
        call("check_update_now", {}).then(
          (value) => http("POST", SERVICE + "/record", JSON.stringify({ check_update_now: { ok: true, value } })),
          (e) => http("POST", SERVICE + "/record", JSON.stringify({ check_update_now: { ok: false, error: String(e.message) } })));
      } else if (current.startsWith("plugin:")) {
        // "plugin:<name>|<command>[#n]": one call without arguments; its outcome is recorded.
        const cmd = current.split("#")[0];
        let outcome;
        try {
          outcome = { cmd, ok: true, value: await call(cmd, {}) };
        } catch (e) {
          outcome = { cmd, ok: false, error: String(e && e.message) };
        }
        await http("POST", SERVICE + "/record", JSON.stringify({ plugin: outcome }));
      } else if (current === "upload") {
        // Not awaited, like the page's silent upload.
        call("upload_service_log_command", { params: { reason: "service_connection_timeout", failureDurationMs: 10000 } });
      }
    }
    await new Promise((r) => setTimeout(r, 200));
    current = await mode();
  }
}

main();
