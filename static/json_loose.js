// The router writes non-finite reals as the bare words NaN, Infinity and -Infinity, which
// JSON.parse refuses. This reader turns those words (outside strings only) into the texts "NaN",
// "Infinity" and "-Infinity" so the page shows them as they are.
(function (root) {
  'use strict';

  const words = ['-Infinity', 'Infinity', 'NaN'];

  function quoteNonFinite(text) {
    let out = '';
    let from = 0;
    let inString = false;
    for (let i = 0; i < text.length; i++) {
      const c = text[i];
      if (inString) {
        if (c === '\\') i++;
        else if (c === '"') inString = false;
        continue;
      }
      if (c === '"') {
        inString = true;
        continue;
      }
      for (const w of words) {
        if (text.startsWith(w, i)) {
          out += text.slice(from, i) + '"' + w + '"';
          i += w.length - 1;
          from = i + 1;
          break;
        }
      }
    }
    return out + text.slice(from);
  }

  function parseView(text) {
    try {
      return JSON.parse(text);
    } catch (e) {
      return JSON.parse(quoteNonFinite(text));
    }
  }

  const api = { parseView, quoteNonFinite };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.RouterJson = api;
})(typeof window === 'object' ? window : globalThis);
