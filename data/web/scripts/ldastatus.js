// The status block of the administration pages. The page carries it as an applet element
// whose parameters hold the message, its severity, the page id, the run state and host
// name ("subtitle": "<0> " stopped, "<1> " running, "<2> " unknown, then the host), help
// links and the address of the server-properties data ("mapFile"). Browsers no longer
// run applets, so this script reads those parameters and shows them as HTML.
(function () {
  "use strict";
  var SEVERITY = ["", "information", "warning", "error"];
  var RUN_STATE = { "<0>": "stopped", "<1>": "running", "<2>": "state unknown" };

  function parameters(applet) {
    var values = {};
    var params = applet.getElementsByTagName("param");
    for (var i = 0; i < params.length; i++) {
      values[params[i].getAttribute("name")] = params[i].getAttribute("value") || "";
    }
    return values;
  }

  function element(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function link(text, href, id) {
    var a = element("a", "lda-status-help", text);
    a.href = href;
    a.target = "ldahelp";
    if (id) a.id = id;
    return a;
  }

  // "name=value" lines of srvweb's answer (values HTML-escaped).
  function parseProperties(text) {
    var values = {};
    var decoder = document.createElement("textarea");
    text.split("\n").forEach(function (line) {
      var at = line.indexOf("=");
      if (at > 0) {
        decoder.innerHTML = line.substring(at + 1);
        values[line.substring(0, at)] = decoder.value;
      }
    });
    return values;
  }

  function show(applet) {
    var p = parameters(applet);
    var severity = parseInt(p.severity || "0", 10);
    var block = element("div", "lda-status lda-severity-" + (SEVERITY[severity] || "none"));
    block.id = "lda-status";
    block.setAttribute("data-severity", String(isNaN(severity) ? 0 : severity));
    if (p.objectid) block.setAttribute("data-page", p.objectid);

    var line = element("div", "lda-status-line");
    var subtitle = p.subtitle || "";
    var state = RUN_STATE[subtitle.substring(0, 3)];
    if (state !== undefined) {
      var server = element("span", "lda-status-server");
      server.id = "lda-status-server";
      server.textContent = "Server " + subtitle.substring(4) + ": " + state;
      server.setAttribute("data-state", subtitle.substring(1, 2));
      line.appendChild(server);
    }
    if (p.title) line.appendChild(element("span", "lda-status-title", p.title));
    var user = element("span", "lda-status-user");
    user.id = "lda-status-user";
    line.appendChild(user);
    var helps = element("span", "lda-status-helps");
    if (p.fieldHelpUrl) helps.appendChild(link("Field help", p.fieldHelpUrl));
    if (p.helpTopicsUrl) helps.appendChild(link("Help topics", p.helpTopicsUrl));
    if (p.helpIndexUrl) helps.appendChild(link("Help index", p.helpIndexUrl));
    line.appendChild(helps);
    block.appendChild(line);

    var message = element("div", "lda-status-message", p.message || "");
    message.id = "lda-status-message";
    message.setAttribute("role", severity >= 2 ? "alert" : "status");
    block.appendChild(message);
    applet.parentNode.insertBefore(block, applet);
    applet.style.display = "none";

    if (p.globalpropertieschanged === "true" && window.top !== window) {
      var banner = window.top.frames && window.top.frames.banner;
      if (banner && banner.location) banner.location.reload();
    }
    if (!p.mapFile || !window.fetch) return;
    fetch(p.mapFile, { credentials: "same-origin" })
      .then(function (answer) { return answer.ok ? answer.text() : ""; })
      .then(function (text) {
        var props = parseProperties(text);
        if (props.IsAuthenticated === "Yes") {
          user.textContent = "Signed on as " + props.Username +
              (props.IsAdmin === "Yes" ? " (administrator)" : "");
        }
        if (!helps.firstChild && props.IsLocalePathPresent === "Yes" && p.objectid) {
          helps.appendChild(link("Help", "/ldap/" + encodeURIComponent(props.LocalePath) +
              "/help/" + encodeURIComponent(p.objectid) + ".htm", "lda-status-help"));
        }
      })
      .catch(function () {});
  }

  var applets = document.getElementsByTagName("applet");
  for (var i = 0; i < applets.length; i++) {
    if ((applets[i].getAttribute("code") || "").indexOf("CorvaneApplet") >= 0) show(applets[i]);
  }
})();
