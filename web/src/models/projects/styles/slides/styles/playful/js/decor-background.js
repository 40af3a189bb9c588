// Playful: three soft colour blobs peeking in from the corners, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    var r = ['58% 42% 63% 37% / 45% 55% 45% 55%', '40% 60% 35% 65% / 60% 40% 60% 40%'];
    add('right:-90px;top:-110px;width:340px;height:300px;border-radius:' + r[i % 2] + ';background:var(--accent2);opacity:.85');
    add('left:-80px;bottom:-120px;width:300px;height:280px;border-radius:' + r[(i + 1) % 2] + ';background:var(--accent3);opacity:.9');
    add('right:14%;bottom:-40px;width:90px;height:90px;border-radius:50%;background:var(--accent);opacity:.9');
  }
  function run() {
    Array.prototype.forEach.call(document.querySelectorAll('.slide'), function (host, i) {
      var first = host.firstChild;
      decorate(host, i, function (css, text) {
        var el = document.createElement('div');
        el.setAttribute('aria-hidden', 'true');
        el.className = 'decor';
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
