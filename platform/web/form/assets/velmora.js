// The page script: unlocks the page once it has loaded, posts events, locks the
// page and shows the busy animation while a post is served, shows alerts, puts
// the focus where the server says, and fits labels' text to their boxes.
(function () {
  "use strict";

  // The layout's boxes fit its texts in the designer's font; the browser's may
  // be a few per cent wider. A label's text that is at most this much wider
  // than the room in its box is set that much tighter, so that it keeps to its
  // box on one line; a wider one wraps inside the box (or, on a label that does
  // not wrap, runs on).
  var TIGHTEN_AT_MOST = 0.04;

  function textWidth(el) {
    var range = document.createRange();
    range.selectNodeContents(el);
    return range.getBoundingClientRect().width;
  }

  function room(el, style) {
    return el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  }

  function fitLabels() {
    var labels = Array.prototype.slice.call(document.querySelectorAll(".iw-label"));
    // Each pass reads or writes every label, so the page is laid out once for each.
    labels.forEach(function (el) {
      el.style.letterSpacing = "";
      el.style.whiteSpace = "nowrap";
    });
    var fits = labels.map(function (el) {
      var style = getComputedStyle(el);
      var width = textWidth(el);
      var space = room(el, style);
      var chars = el.textContent.length;
      if (width <= space || width > space * (1 + TIGHTEN_AT_MOST) || chars === 0) return null;
      // Half a pixel to spare, for the rounding of the lines' widths.
      return ((space - 0.5 - width) / chars).toFixed(3) + "px";
    });
    labels.forEach(function (el, i) {
      if (fits[i]) el.style.letterSpacing = fits[i];
      else el.style.whiteSpace = "";
    });
    // Where the tighter text still does not fit, it wraps as set.
    labels.forEach(function (el, i) {
      if (fits[i] && textWidth(el) > room(el, getComputedStyle(el))) {
        el.style.letterSpacing = "";
        el.style.whiteSpace = "";
      }
    });
    liftRegions(labels);
  }

  // A label's lines that run out of its region would lie under the regions
  // made after it: such a region is lifted above its neighbours, and the label
  // grows down over its lines in the region's colour, so that what it runs
  // over (a border, say) does not cross its text.
  function liftRegions(labels) {
    labels.forEach(function (el) {
      if (el.dataset.height !== undefined) {
        el.style.height = el.dataset.height;
        el.style.backgroundColor = el.dataset.background;
        delete el.dataset.height;
        delete el.dataset.background;
      }
    });
    labels.forEach(function (el) {
      var range = document.createRange();
      range.selectNodeContents(el);
      var text = range.getBoundingClientRect();
      var grown = false;
      for (var r = el.parentElement; r; r = r.parentElement) {
        if (!r.classList.contains("iw-region")) continue;
        var box = r.getBoundingClientRect();
        if (text.bottom <= box.bottom && text.right <= box.right) continue;
        if (r.dataset.lifted !== "1") {
          r.style.zIndex = String((parseInt(getComputedStyle(r).zIndex, 10) || 0) + 1);
          r.dataset.lifted = "1";
        }
        if (!grown) {
          grown = true;
          el.dataset.height = el.style.height;
          el.dataset.background = el.style.backgroundColor;
          el.style.height = Math.ceil(text.bottom - el.getBoundingClientRect().top) + "px";
          if (getComputedStyle(el).backgroundColor === "rgba(0, 0, 0, 0)") {
            el.style.backgroundColor = getComputedStyle(r).backgroundColor;
          }
        }
      }
    });
  }

  // The control data-focus names, or the part of it data-focus-part names (a
  // grid cell by its "row,column"), else its first focusable part. Focusing
  // scrolls nothing: the page shows what it showed.
  function focusActive(body) {
    var id = body.dataset.focus;
    var control = id ? document.getElementById(id) : null;
    if (!control) return;
    var target = null;
    var part = body.dataset.focusPart;
    var parts = control.querySelectorAll("[data-args]");
    for (var i = 0; part && i < parts.length; i++) {
      if (parts[i].getAttribute("data-args") === part) target = parts[i];
    }
    if (!target && control.tabIndex >= 0 && !control.classList.contains("iw-region")) target = control;
    if (!target) target = control.querySelector("[tabindex='0'], input:not([type=hidden]), button");
    if (target) target.focus({ preventScroll: true });
  }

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
    focusActive(body);
        var overlay = document.getElementById("iw-busy");
        if (overlay) overlay.hidden = true;
      }
    });

    form.inert = false;
    focusActive(body);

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

  function ready() {
    fitLabels();
    // A change of zoom changes the text's widths a little.
    var fitting = false;
    window.addEventListener("resize", function () {
      if (fitting) return;
      fitting = true;
      window.requestAnimationFrame(function () {
        fitting = false;
        fitLabels();
      });
    });
    start();
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", ready);
  } else {
    ready();
  }
})();
