// The preview panel's automation object, installed at document start in the
// main frame of every page the panel loads. The program calls its functions
// as the bodies of its own script calls and reads their return values; the
// object posts nothing. It keeps its own references to what it relies on,
// taken before any page script runs, so a page that replaces them later
// (JSON.stringify, eval, the console) does not change the answers.
(function () {
  "use strict";
  if (window.top !== window || window.__vesk) return;

  var W = window, D = document;
  var stringify = JSON.stringify.bind(JSON);
  var globalEval = W.eval;
  var freeze = Object.freeze, defineProperty = Object.defineProperty, getProto = Object.getPrototypeOf;
  var describe = Object.getOwnPropertyDescriptor;
  var setTimer = W.setTimeout.bind(W);
  var now = Date.now;
  var PromiseCtor = W.Promise;
  var StringCtor = String;
  var arrayFrom = Array.from;

  var REF = "data-vesk-ref";
  var MAX_NODES = 100, MAX_HEADINGS = 15, MAX_LINES = 200, SHOW_LINES = 50;
  var CONTROLS = "a[href],button,input,select,textarea,summary,[contenteditable=''],[contenteditable='true']," +
    "[role=button],[role=link],[role=checkbox],[role=tab],[role=menuitem],[role=searchbox]";

  // Texts are cut by characters (code points), not UTF-16 units.
  function cut(text, n) {
    text = StringCtor(text == null ? "" : text);
    if (text.length <= n) return text;
    var chars = arrayFrom(text);
    return chars.length <= n ? text : chars.slice(0, n).join("");
  }
  function fold(text) { return StringCtor(text == null ? "" : text).replace(/\s+/g, " ").trim(); }

  // ---------------------------------------------------------------- console
  var lines = [];
  function keep(level, text) {
    lines.push(level + ": " + cut(text, 300));
    if (lines.length > MAX_LINES) lines.splice(0, lines.length - MAX_LINES);
  }
  function argText(a) {
    if (typeof a === "string") return a;
    if (a instanceof Error) return StringCtor(a.stack || a.message || a);
    try {
      var s = stringify(a);
      if (s !== undefined) return s;
    } catch (e) { /* a cycle or a throwing getter: its string form */ }
    try { return StringCtor(a); } catch (e) { return "[unprintable]"; }
  }
  ["log", "info", "warn", "error"].forEach(function (level) {
    var own = W.console && W.console[level];
    if (typeof own !== "function") return;
    W.console[level] = function () {
      try { keep(level, arrayFrom(arguments).map(argText).join(" ")); } catch (e) { /* never break the page */ }
      return own.apply(this, arguments);
    };
  });
  W.addEventListener("error", function (e) {
    var t = e && e.target;
    if (t && t !== W && t.tagName) {
      keep("error", "failed to load " + (t.src || t.href || t.currentSrc || t.tagName.toLowerCase()));
    } else {
      keep("error", "uncaught " + ((e && e.message) || (e && e.error && e.error.message) || "error"));
    }
  }, true);
  W.addEventListener("unhandledrejection", function (e) {
    var r = e && e.reason;
    keep("error", "unhandled rejection " + (r && r.message ? r.message : argText(r)));
  });

  // ---------------------------------------------------------------- elements
  function visible(el) {
    var r = el.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) return false;
    var s = W.getComputedStyle(el);
    return s.display !== "none" && s.visibility !== "hidden";
  }
  function isSecret(el) {
    if (el.tagName === "INPUT" && StringCtor(el.type).toLowerCase() === "password") return true;
    var ac = StringCtor(el.getAttribute("autocomplete") || "").toLowerCase().split(/\s+/);
    return ac.some(function (w) {
      return w === "current-password" || w === "new-password" || w === "one-time-code" || w.indexOf("cc-") === 0;
    });
  }
  function roleOf(el) {
    var explicit = el.getAttribute("role");
    if (explicit) return explicit;
    var tag = el.tagName.toLowerCase();
    if (tag === "a") return "link";
    if (tag === "button" || tag === "summary") return "button";
    if (tag === "select") return "combobox";
    if (tag === "textarea") return "textbox";
    if (tag === "input") {
      var type = StringCtor(el.type || "text").toLowerCase();
      if (type === "checkbox" || type === "radio") return type;
      if (type === "submit" || type === "button" || type === "reset" || type === "image") return "button";
      if (type === "search") return "searchbox";
      if (type === "range") return "slider";
      return "textbox";
    }
    if (el.isContentEditable) return "textbox";
    return tag;
  }
  function nameOf(el) {
    var candidates = [el.getAttribute("aria-label"), el.innerText,
      "value" in el && !isSecret(el) ? el.value : "", el.getAttribute("placeholder"), el.getAttribute("title")];
    for (var i = 0; i < candidates.length; i++) {
      var t = fold(candidates[i]);
      if (t) return cut(t, 90);
    }
    return el.tagName.toLowerCase();
  }
  function hasValue(el) {
    var tag = el.tagName;
    if (tag === "TEXTAREA" || tag === "SELECT") return true;
    if (tag !== "INPUT") return false;
    return !/^(checkbox|radio|submit|button|reset|image|file|hidden)$/i.test(el.type);
  }
  function find(ref) {
    var el = D.querySelector("[" + REF + "=" + stringify(StringCtor(ref)) + "]");
    if (!el) throw new Error("no element with ref " + ref + " — take a fresh snapshot");
    if (!visible(el)) throw new Error("element " + ref + " is no longer visible — take a fresh snapshot");
    return el;
  }
  function center(el) { el.scrollIntoView({ block: "center", inline: "center", behavior: "instant" }); }
  function pageText() { return fold((D.body && D.body.innerText) || ""); }
  function fire(el, type) { el.dispatchEvent(new Event(type, { bubbles: true })); }
  function key(el, type, k) {
    return el.dispatchEvent(new KeyboardEvent(type, { key: k, bubbles: true, cancelable: true }));
  }
  function submitForm(form) {
    if (typeof form.requestSubmit === "function") form.requestSubmit(); else form.submit();
  }

  function snapshot() {
    arrayFrom(D.querySelectorAll("[" + REF + "]")).forEach(function (el) { el.removeAttribute(REF); });
    var nodes = [];
    var all = D.querySelectorAll(CONTROLS);
    for (var i = 0; i < all.length && nodes.length < MAX_NODES; i++) {
      var el = all[i];
      if (!visible(el)) continue;
      var ref = "e" + (nodes.length + 1);
      el.setAttribute(REF, ref);
      var node = { ref: ref, role: roleOf(el), name: nameOf(el) };
      if (hasValue(el) && el.value) node.value = isSecret(el) ? "[hidden]" : cut(el.value, 80);
      if (el.tagName === "A" && el.href) node.href = cut(el.href, 140);
      if (el.checked === true || el.getAttribute("aria-checked") === "true") node.checked = true;
      nodes.push(node);
    }
    var headings = [];
    var hs = D.querySelectorAll("h1,h2,h3");
    for (var j = 0; j < hs.length && headings.length < MAX_HEADINGS; j++) {
      if (!visible(hs[j])) continue;
      var h = fold(hs[j].innerText);
      if (h) headings.push(cut(h, 110));
    }
    return { url: W.location.href, title: D.title, ready: D.readyState, headings: headings, nodes: nodes,
      text: cut(pageText(), 1000) };
  }

  function click(ref) {
    var el = find(ref);
    center(el);
    if (typeof el.focus === "function") el.focus();
    if (typeof el.click === "function") el.click();
    else el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, view: W }));
    return { clicked: ref, name: nameOf(el), url: W.location.href };
  }

  function setValue(el, text) {
    if (el.isContentEditable && !("value" in el)) {
      el.textContent = text;
      return;
    }
    var proto = getProto(el), d = null;
    while (proto && !(d = describe(proto, "value"))) proto = getProto(proto);
    if (d && d.set) d.set.call(el, text); else el.value = text;
  }
  function type(ref, text, submit) {
    var el = find(ref);
    center(el);
    if (typeof el.focus === "function") el.focus();
    text = StringCtor(text == null ? "" : text);
    setValue(el, text);
    fire(el, "input");
    fire(el, "change");
    var submitted = false;
    if (submit) {
      if (el.form) submitForm(el.form); else key(el, "keydown", "Enter");
      submitted = true;
    }
    return { typed: ref, chars: arrayFrom(text).length, submitted: submitted };
  }

  function press(k, ref) {
    var el = ref ? find(ref) : (D.activeElement || D.body);
    if (ref && typeof el.focus === "function") el.focus();
    var proceed = key(el, "keydown", k);
    key(el, "keyup", k);
    var field = el.tagName === "INPUT" || el.tagName === "SELECT";
    if (k === "Enter" && proceed && field && el.form) submitForm(el.form);
    return { pressed: k, on: el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") };
  }

  function scroll(direction, ref) {
    if (ref) center(find(ref));
    else if (direction === "top") W.scrollTo({ top: 0, behavior: "instant" });
    else if (direction === "bottom") W.scrollTo({ top: D.documentElement.scrollHeight, behavior: "instant" });
    else W.scrollBy({ top: (direction === "up" ? -0.8 : 0.8) * W.innerHeight, behavior: "instant" });
    return { scrollY: W.scrollY, pageHeight: D.documentElement.scrollHeight, viewHeight: W.innerHeight };
  }

  function logs() {
    return lines.length ? lines.slice(-SHOW_LINES).join("\n") : "(no console output)";
  }

  function evaluate(code) {
    var v = (0, globalEval)(StringCtor(code));
    if (v === undefined) return "undefined";
    var text;
    try { text = stringify(v); } catch (e) { text = undefined; }
    if (text === undefined) text = StringCtor(v);
    return cut(text, 4000);
  }

  function reply(id, ok, payload) {
    return ok ? { wvk: id, ok: true, result: payload === undefined ? null : payload }
      : { wvk: id, ok: false, error: StringCtor(payload) };
  }

  // Resolves with the reply itself: found, or the reason it stopped.
  function waitFor(id, spec) {
    spec = spec || {};
    var limit = typeof spec.timeout_ms === "number" ? spec.timeout_ms : 8000;
    var start = now();
    return new PromiseCtor(function (resolve) {
      function poll() {
        var found = false;
        if (spec.selector != null) {
          try { found = !!D.querySelector(spec.selector); } catch (e) {
            resolve(reply(id, false, "invalid selector " + spec.selector + ": " + ((e && e.message) || e)));
            return;
          }
        } else if (spec.text != null) {
          found = ((D.body && D.body.innerText) || "").indexOf(StringCtor(spec.text)) >= 0;
        }
        var waited = now() - start;
        if (found) return resolve(reply(id, true, { found: true, ms: waited }));
        if (waited >= limit) return resolve(reply(id, false, "timed out after " + limit + "ms"));
        setTimer(poll, 250);
      }
      setTimer(poll, 200);
    });
  }

  var api = freeze({ reply: reply, snapshot: snapshot, click: click, type: type, press: press, scroll: scroll,
    logs: logs, evaluate: evaluate, waitFor: waitFor });
  defineProperty(W, "__vesk", { value: api, writable: false, configurable: false, enumerable: false });
})();
