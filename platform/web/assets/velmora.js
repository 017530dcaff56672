// The page script: unlocks the page once it has loaded, posts events, locks the
// page and shows the busy animation while a post is served, shows alerts.
(function () {
  "use strict";

  function busy(body) {
    var overlay = document.getElementById("iw-busy");
    if (!overlay) return;
    if (body.dataset.loadingAnimation === "1") overlay.classList.add("iw-animate");
    overlay.hidden = false;
  }

  function start() {
    var body = document.body;
    var form = document.getElementById("iw-form");
    if (!form) return;
    var submitting = false;

    function post(source) {
      if (submitting) return;
      submitting = true;
      form.elements["_event"].value = source.getAttribute("data-event");
      form.elements["_args"].value = source.getAttribute("data-args") || "";
      if (body.dataset.lockOnSubmit === "1") form.inert = true;
      busy(body);
      form.submit();
    }

    form.addEventListener("click", function (e) {
      var source = e.target.closest("[data-event]");
      if (source && form.contains(source)) {
        e.preventDefault();
        post(source);
      }
    });
    form.addEventListener("keydown", function (e) {
      var source = e.target.closest("td[data-event], th[data-event]");
      if (source && (e.key === "Enter" || e.key === " ")) {
        e.preventDefault();
        post(source);
      }
    });
    // Enter in an edit would submit the form without an event: keep it still.
    form.addEventListener("submit", function (e) {
      if (!submitting) e.preventDefault();
    });
    // Back from the history cache: the page is live again.
    window.addEventListener("pageshow", function (e) {
      if (e.persisted) {
        submitting = false;
        form.inert = false;
        var overlay = document.getElementById("iw-busy");
        if (overlay) overlay.hidden = true;
      }
    });

    form.inert = false;

    var alerts = [];
    try {
      alerts = JSON.parse(body.dataset.alerts || "[]");
    } catch (err) {
      alerts = [];
    }
    // After the first paint, so the page shows behind the box.
    window.setTimeout(function () {
      for (var i = 0; i < alerts.length; i++) window.alert(String(alerts[i]));
    }, 0);
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
