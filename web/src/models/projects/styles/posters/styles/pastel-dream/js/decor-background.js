// Pastel dream: soft lavender and mint clouds drifting in the corners, placed behind the content of every poster.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('left:-120px;top:-80px;width:480px;height:300px;border-radius:50%;background:var(--accent3);opacity:.9;filter:blur(6px)');
    add('right:-140px;top:280px;width:420px;height:260px;border-radius:50%;background:var(--accent2);opacity:.6;filter:blur(8px)');
    add('left:20%;bottom:-120px;width:600px;height:300px;border-radius:50%;background:var(--accent);opacity:.3;filter:blur(10px)');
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
