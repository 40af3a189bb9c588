// Bold poster: a red block cut into the right edge and a heavy black base rule, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('right:0;top:' + (i % 2 ? '56%' : '0') + ';width:18%;height:44%;background:var(--accent)');
    add('left:var(--pad-x);right:var(--pad-x);bottom:60px;height:8px;background:var(--ink)');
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
