// Mat: mid-century shapes: a burnt-orange half disc over a sage circle, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('right:70px;top:80px;width:260px;height:260px;border-radius:50%;background:var(--accent2);opacity:.85');
    add('right:150px;top:210px;width:260px;height:130px;border-radius:0 0 130px 130px;background:var(--accent)');
    add('left:var(--pad-x);bottom:44px;width:60px;height:60px;border:3px solid var(--accent);border-radius:50%');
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
