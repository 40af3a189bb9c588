// Sakura chroma: rainbow cassette ribbons running along the bottom and up the right side, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    var cs = ['var(--accent)', 'var(--accent2)', '#F2C94C', 'var(--accent3)', '#2D6CDF'];
    for (var k = 0; k < cs.length; k++) {
      add('left:0;right:' + (90 + k * 22) + 'px;bottom:' + (30 + k * 14) + 'px;height:14px;background:' + cs[k]);
      add('right:' + (90 + k * 22) + 'px;top:0;bottom:' + (30 + k * 14) + 'px;width:14px;background:' + cs[k]);
    }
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
