// People’s platform: an activist banner: diagonal stripes in poster red, blue and yellow, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('right:-80px;top:-80px;width:360px;height:360px;transform:rotate(45deg);background:repeating-linear-gradient(90deg,var(--accent2) 0 28px,var(--accent3) 28px 56px,var(--accent) 56px 84px)');
    add('left:0;right:0;bottom:0;height:14px;background:var(--accent)');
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
