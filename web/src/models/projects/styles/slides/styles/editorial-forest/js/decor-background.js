// Editorial forest: two quiet leaf shapes leaning in from the corner, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('right:-30px;top:-50px;width:220px;height:340px;border-radius:0 100% 0 100%;background:var(--accent2, var(--accent));opacity:.28;transform:rotate(18deg)');
    add('right:120px;top:-80px;width:120px;height:260px;border-radius:0 100% 0 100%;background:var(--accent);opacity:.32;transform:rotate(-12deg)');
    add('left:var(--pad-x);bottom:40px;width:50px;height:2px;background:var(--accent)');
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
