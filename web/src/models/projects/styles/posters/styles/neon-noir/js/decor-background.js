// Neon noir: cyan and magenta neon tubes glowing along the frame, placed behind the content of every poster.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('left:40px;right:40px;top:40px;height:4px;border-radius:4px;background:var(--accent);box-shadow:0 0 14px var(--accent),0 0 34px var(--accent)');
    add('right:40px;top:40px;bottom:40px;width:4px;border-radius:4px;background:var(--accent2);box-shadow:0 0 14px var(--accent2),0 0 34px var(--accent2)');
    add('left:-20%;bottom:-10%;width:80%;aspect-ratio:1;border-radius:50%;background:radial-gradient(circle,var(--accent2),transparent 62%);opacity:.25;filter:blur(30px)');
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
