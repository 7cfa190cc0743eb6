/*
 * Keeps the browser side of a flame graph as one string constant. In it, init() has to run before
 * anything else, since it looks up the elements, reads the settings and fills state with one
 * record per <g>, whose index is stored on the node as frameIndex. Mouse events reach a record
 * through frameOf(), which climbs from the event target to the node carrying that index. The
 * records keep the original x, width and fill, and zooming, searching and resetting work from
 * these rather than from what is drawn, so a zoom can follow another without an unzoom between.
 * Readouts also go to an embedding page through tellPage().
 */
#include "render/flamegraph/script.h"

namespace render::flamegraph {

const char* const FLAMEGRAPH_SCRIPT = R"JS("use strict";
var frames, details, searchButton, unzoomButton, matchedText;
var state = [], totalWidth = 0, fontSize = 12, fontWidth = 0.59, inverted = false, nameType = "";
var currentSearch = null, searchColor = "rgb(230,0,230)", EPS = 1e-4;

function init(evt) {
  frames = document.getElementById("frames");
  details = document.getElementById("details").firstChild;
  searchButton = document.getElementById("search");
  unzoomButton = document.getElementById("unzoom");
  matchedText = document.getElementById("matched");
  totalWidth = parseFloat(frames.getAttribute("width"));
  fontSize = parseFloat(frames.getAttribute("data-font-size"));
  fontWidth = parseFloat(frames.getAttribute("data-font-width"));
  inverted = frames.getAttribute("data-inverted") === "1";
  nameType = frames.getAttribute("data-name-type") || "";
  var groups = frames.getElementsByTagName("g");
  for (var i = 0; i < groups.length; i++) {
    var g = groups[i], rect = g.getElementsByTagName("rect")[0];
    var label = g.getElementsByTagName("title")[0].textContent;
    g.frameIndex = i;
    var name = label.replace(/ \([^()]*\)$/, "");
    state.push({g: g, rect: rect, text: g.getElementsByTagName("text")[0], label: label, name: name,
                shown: g.getAttribute("data-label") || name,
                // What a search matches: the full text, with plain spaces.
                searchable: name.replace(/\u00a0/g, " ").toLowerCase(),
                x: parseFloat(rect.getAttribute("x")), w: parseFloat(rect.getAttribute("width")),
                y: parseFloat(rect.getAttribute("y")), fill: rect.getAttribute("fill")});
  }
  frames.addEventListener("click", function (e) { var f = frameOf(e.target); if (f) zoom(f); }, false);
  frames.addEventListener("mouseover", function (e) {
    var f = frameOf(e.target);
    if (f) { details.nodeValue = nameType + " " + f.label; tellPage("hover", f.label); }
  }, false);
  frames.addEventListener("mouseout", function (e) {
    if (frameOf(e.target)) { details.nodeValue = " "; tellPage("hover", ""); }
  }, false);
  // A page that shows this graph may search it (a table row's link).
  window.addEventListener("message", function (e) {
    if (e.data && e.data.corvelant === "search" && typeof e.data.term === "string") search(e.data.term);
  }, false);
  unzoomButton.addEventListener("click", function () { unzoom(); }, false);
  searchButton.addEventListener("click", function () {
    if (currentSearch !== null) resetSearch(); else searchPrompt();
  }, false);
  window.addEventListener("keydown", function (e) {
    if (e.keyCode === 114 || ((e.ctrlKey || e.metaKey) && e.keyCode === 70)) { e.preventDefault(); searchPrompt(); }
    else if (e.key === "Escape") resetSearch();
  }, false);
  // The page may search from now on. It cannot tell by looking in: a page
  // opened from file:// may not see into this document.
  tellPage("ready", "");
}

// The page around an embedded graph shows the readouts where they are in
// view (the graph's own line is at its bottom, often scrolled away).
function tellPage(what, text) {
  if (window.parent && window.parent !== window) window.parent.postMessage({corvelant: what, text: text}, "*");
}

function frameOf(node) {
  while (node && node !== frames) {
    if (node.frameIndex !== undefined) return state[node.frameIndex];
    node = node.parentNode;
  }
  return null;
}

// Shows as much of the frame's text as fits, ending in an ellipsis.
function fitText(f, widthPercent) {
  var fit = Math.floor((widthPercent / 100 * totalWidth - 6) / (fontSize * fontWidth));
  var chars = Array.from(f.shown);
  if (fit < 3) f.text.textContent = "";
  else f.text.textContent = chars.length <= fit ? f.shown : chars.slice(0, fit - 1).join("") + "\u2026";
}

function place(f, x, w) {
  f.rect.setAttribute("x", x.toFixed(4) + "%");
  f.rect.setAttribute("width", w.toFixed(4) + "%");
  f.text.setAttribute("x", x.toFixed(4) + "%");
  f.g.classList.remove("hide");
  fitText(f, w);
}

function hide(f) { f.g.classList.add("hide"); }

function deeper(f, z) { return inverted ? f.y > z.y : f.y < z.y; }

function zoom(z) {
  unzoomButton.classList.remove("hide");
  for (var i = 0; i < state.length; i++) {
    var f = state[i];
    f.g.classList.remove("parent");
    if (f === z || deeper(f, z)) {
      if (f.x >= z.x - EPS && f.x + f.w <= z.x + z.w + EPS) place(f, (f.x - z.x) / z.w * 100, f.w / z.w * 100);
      else hide(f);
    } else if (f.x <= z.x + EPS && f.x + f.w >= z.x + z.w - EPS) {
      place(f, 0, 100);
      f.g.classList.add("parent");
    } else {
      hide(f);
    }
  }
}

function unzoom() {
  unzoomButton.classList.add("hide");
  for (var i = 0; i < state.length; i++) {
    state[i].g.classList.remove("parent");
    place(state[i], state[i].x, state[i].w);
  }
}

// A plain piece of text by default (any case); /between slashes/ a regular
// expression.
function searchPrompt(message) {
  var term = prompt((message ? message + "\n\n" : "") +
                    "Search for text in the frames (or a /regular expression/):", currentSearch || "");
  if (term === null || term === "") resetSearch(); else search(term);
}

function matcher(term) {
  var regular = term.length > 2 && term.charAt(0) === "/" && term.charAt(term.length - 1) === "/";
  if (!regular) {
    var plain = term.replace(/\u00a0/g, " ").toLowerCase();
    return function (f) { return f.searchable.indexOf(plain) >= 0; };
  }
  var re = new RegExp(term.slice(1, -1));
  return function (f) { return re.test(f.name) || re.test(f.searchable); };
}

function search(term) {
  var matches;
  try { matches = matcher(term); } catch (e) { searchPrompt("Not a valid regular expression: " + e.message); return; }
  var spans = [];
  for (var i = 0; i < state.length; i++) {
    var f = state[i];
    if (matches(f)) { f.rect.setAttribute("fill", searchColor); spans.push([f.x, f.x + f.w]); }
    else f.rect.setAttribute("fill", f.fill);
  }
  currentSearch = term;
  searchButton.firstChild.nodeValue = "Reset Search";
  spans.sort(function (a, b) { return a[0] - b[0]; });
  var covered = 0, end = -1;
  for (var j = 0; j < spans.length; j++) {
    var s = spans[j];
    if (s[0] >= end) { covered += s[1] - s[0]; end = s[1]; }
    else if (s[1] > end) { covered += s[1] - end; end = s[1]; }
  }
  matchedText.firstChild.nodeValue = (spans.length ? "Matched: " + Math.min(covered, 100).toFixed(1) + "%"
                                                   : "No frame matches " + term);
  matchedText.classList.remove("hide");
  tellPage("matched", term + ": " + matchedText.firstChild.nodeValue);
}

function resetSearch() {
  if (currentSearch === null) return;
  for (var i = 0; i < state.length; i++) state[i].rect.setAttribute("fill", state[i].fill);
  currentSearch = null;
  searchButton.firstChild.nodeValue = "Search";
  matchedText.classList.add("hide");
  tellPage("matched", "");
}
)JS";

}  // namespace render::flamegraph
