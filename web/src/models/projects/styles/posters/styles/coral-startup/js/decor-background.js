// Coral startup: coral and teal waves rolling across the foot of the page, placed behind the content of every poster.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('left:-10%;right:-10%;bottom:-120px;height:320px;border-radius:50% 50% 0 0;background:var(--accent);opacity:.9');
    add('left:-20%;right:20%;bottom:-160px;height:300px;border-radius:50% 50% 0 0;background:var(--accent2);opacity:.85');
  }
  function run() {
    Array.prototype.forEach.call(document.querySelectorAll('.poster'), function (host, i) {
      var first = host.firstChild;
      decorate(host, i, function (css, text) {
        var el = document.createElement('div');
        el.setAttribute('aria-hidden', 'true');
        el.setAttribute('data-decor', '');
        el.style.cssText = 'position:absolute;pointer-events:none;z-index:-1;' + css;
        if (text) el.textContent = text;
        host.insertBefore(el, first);
        return el;
      });
    });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run);
  else run();
})();
