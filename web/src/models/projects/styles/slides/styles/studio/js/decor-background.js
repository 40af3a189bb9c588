// Studio: a giant star glyph bleeding off the right edge and a yellow baseline bar, placed behind the content of every slide.
(function () {
  'use strict';
  var GLYPH = '✶';
  function decorate(host, i, add) {
    add('right:-60px;bottom:-150px;font:400 620px/1 var(--font-head);color:var(--accent);opacity:.12', GLYPH);
    add('left:var(--pad-x);bottom:48px;width:64px;height:6px;background:var(--accent)');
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
