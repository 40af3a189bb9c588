// Creative mode: multi-colour shapes scattered along the edges, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('right:80px;top:60px;width:90px;height:90px;border-radius:50%;background:var(--accent)');
    add('right:200px;top:40px;width:60px;height:60px;background:var(--accent2);transform:rotate(12deg)');
    add('right:60px;bottom:70px;width:0;height:0;border-left:50px solid transparent;border-right:50px solid transparent;border-bottom:86px solid var(--accent3)');
    add('left:0;bottom:0;width:100%;height:10px;background:linear-gradient(90deg,var(--accent) 0 33%,var(--accent2) 33% 66%,var(--accent3) 66%)');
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
