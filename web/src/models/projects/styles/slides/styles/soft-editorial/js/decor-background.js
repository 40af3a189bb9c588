// Soft editorial: a faint sage watercolour wash behind the top-right corner, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('right:-10%;top:-30%;width:60%;aspect-ratio:1.3;border-radius:50%;background:radial-gradient(ellipse,var(--accent),transparent 68%);opacity:.28');
    add('left:var(--pad-x);right:var(--pad-x);bottom:44px;height:0;border-top:var(--rule)');
  }
  function run() {
    Array.prototype.forEach.call(document.querySelectorAll('.slide'), function (host, i) {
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
